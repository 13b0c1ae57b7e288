#include "records/number_import.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "records/line_reader.h"

namespace callforge {

namespace {

constexpr size_t kMaxNumberDigits = kNumberSize - 1;

void ClearOutboundRows(CCallforgeDoc& doc) {
  std::memset(&doc.CallRecords[0], 0, sizeof(CallRecord) * kMaxOutRecords);
}

}  // namespace

const char* ImportRefusal(const CCallforgeDoc& doc) {
  return doc.Task == NoTask ? nullptr : kTaskExistsMessage;
}

const char* ImportNumbers(CCallforgeDoc& doc, const std::string& path,
                          const OutboundRowSink& appendRow) {
  if (const char* refusal = ImportRefusal(doc)) return refusal;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return kReadFileFailedMessage;

  // The whole list is read before the table changes, so a read error leaves it as it was.
  struct Number {
    char Digits[kNumberSize];
  };
  auto numbers = std::make_unique<Number[]>(kMaxOutRecords);
  uint32_t count = 0;
  LineReader reader(file.get(), kMaxNumberDigits);
  while (count < kMaxOutRecords && reader.Next()) {
    if (reader.Length() < kMinNumberLine) break;
    std::string_view line = reader.Line();
    size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
    std::memcpy(numbers[count].Digits, line.data(), n);
    ++count;
  }
  if (reader.Failed()) return kReadFileFailedMessage;
  file.reset();

  ClearOutboundRows(doc);
  for (uint32_t i = 0; i < count; ++i) {
    CallRecord& record = doc.OutRecord(i);
    std::memcpy(record.Number, numbers[i].Digits, kNumberSize);
    record.Status = NotCalled;
  }
  doc.OutCount = count;
  doc.NextNumber = 0;
  doc.ReturnedCount = 0;
  // A list is loaded only after a delete or at start, where nothing is completed; zero it all
  // the same so the job's completion count can never run ahead of the new list.
  doc.CompletedCount = 0;
  if (appendRow)
    for (uint32_t i = 0; i < count; ++i) appendRow(i, doc.OutRecord(i));
  doc.NumbersLoaded = 1;
  return nullptr;
}

const char* DeleteNumbers(CCallforgeDoc& doc, const std::function<void()>& clearView) {
  if (doc.Task == NoTask) return kNoTaskMessage;
  if (doc.Task != TaskStopped && doc.Task != TaskDone) return kStopTaskFirstMessage;
  doc.NumbersLoaded = 0;
  ClearOutboundRows(doc);
  doc.OutCount = 0;
  doc.NextNumber = 0;
  doc.ReturnedCount = 0;
  doc.CompletedCount = 0;
  std::memset(doc.OutRowChanged, 0, sizeof(doc.OutRowChanged));
  if (clearView) clearView();
  return nullptr;
}

}  // namespace callforge
