#include "records/number_import.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "records/line_reader.h"

namespace callforge {

namespace {

constexpr size_t kMaxNumberChars = kNumberSize - 1;
// Enough of a line for a number written with separators between its digits.
constexpr size_t kKeepLineBytes = 256;

bool IsSeparator(char c) {
  return c == ' ' || c == '-' || c == '.' || c == '(' || c == ')';
}

// A line's number as people write it: its digits, without the separators written between them,
// and a '+' in front of them kept; it ends at the first other character. Returns the number of
// digits found (0: the line holds no number); out gets at most 23 characters.
size_t ReadListNumber(std::string_view line, char* out) {
  size_t n = 0, digits = 0;
  for (char c : line) {
    if (c >= '0' && c <= '9') {
      ++digits;
      if (n < kMaxNumberChars) out[n++] = c;
    } else if (c == '+' && n == 0) {
      out[n++] = c;
    } else if (!IsSeparator(c)) {
      break;
    }
  }
  return digits;
}

void ClearOutboundRows(CCallforgeDoc& doc) {
  std::memset(&doc.CallRecords[0], 0, sizeof(CallRecord) * kMaxOutRecords);
}

}  // namespace

const char* ImportRefusal(const CCallforgeDoc& doc) {
  return doc.Task == NoTask ? nullptr : kTaskExistsMessage;
}

bool ReadNumberList(const std::string& path, uint32_t maxRows,
                    const std::function<void(const char* number)>& take, uint32_t* skipped) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  uint32_t count = 0;
  uint32_t skippedLines = 0;
  bool firstLine = true;
  char digits[kNumberSize];
  LineReader reader(file.get(), kKeepLineBytes);
  while (count < maxRows && reader.Next()) {
    if (reader.Length() < kMinNumberLine) break;
    std::string_view line = reader.Line();
    // A byte-order mark that an editor put in front of the text is no part of it.
    if (firstLine && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    firstLine = false;
    std::memset(digits, 0, kNumberSize);
    if (ReadListNumber(line, digits) == 0) {
      ++skippedLines;  // no number on it: no row, which would dial nothing
      continue;
    }
    take(digits);
    ++count;
  }
  if (reader.Failed()) return false;
  if (skipped) *skipped = skippedLines;
  return true;
}

const char* ImportNumbers(CCallforgeDoc& doc, const std::string& path,
                          const OutboundRowSink& appendRow, uint32_t* skipped) {
  if (const char* refusal = ImportRefusal(doc)) return refusal;
  // The whole list is read before the table changes, so a read error leaves it as it was.
  struct Number {
    char Digits[kNumberSize];
  };
  auto numbers = std::make_unique<Number[]>(kMaxOutRecords);
  uint32_t count = 0;
  uint32_t skippedLines = 0;
  if (!ReadNumberList(
          path, kMaxOutRecords,
          [&](const char* number) { std::memcpy(numbers[count++].Digits, number, kNumberSize); },
          &skippedLines))
    return kReadFileFailedMessage;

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
  if (skipped) *skipped = skippedLines;
  return nullptr;
}

std::string SkippedLinesMessage(uint32_t lines) {
  return "已跳过 " + std::to_string(lines) + " 行: 行中没有号码。";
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
