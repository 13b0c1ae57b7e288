// The number list on any bytes: every loaded row is the leading digits of its line (at most
// 23), in file order, never more than 10000 rows; deleting the list empties the table again.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "records/number_import.h"

using namespace callforge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto doc = std::make_unique<CCallforgeDoc>();
  const std::string path = fuzz::ScratchDir() + "/numbers.txt";
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::WriteFile(path, text);

  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }

  uint32_t sunk = 0;
  const char* refusal = ImportNumbers(*doc, path, [&](uint32_t row, const CallRecord& rec) {
    FUZZ_CHECK(row == sunk++);
    FUZZ_CHECK(&rec == &doc->OutRecord(row));
  });
  FUZZ_CHECK(refusal == nullptr);
  FUZZ_CHECK(doc->NumbersLoaded == 1);
  FUZZ_CHECK(doc->OutCount <= kMaxOutRecords && doc->OutCount <= lines.size());
  FUZZ_CHECK(sunk == doc->OutCount);
  FUZZ_CHECK(doc->NextNumber == 0 && doc->CompletedCount == 0);
  for (uint32_t r = 0; r < doc->OutCount; ++r) {
    const CallRecord& rec = doc->OutRecord(r);
    FUZZ_CHECK(std::memchr(rec.Number, 0, kNumberSize) != nullptr);
    std::string digits;
    for (char c : lines[r]) {
      if (c < '0' || c > '9' || digits.size() == kNumberSize - 1) break;
      digits += c;
    }
    FUZZ_CHECK(digits == rec.Number);
    FUZZ_CHECK(rec.Status == NotCalled);
  }

  doc->Task = TaskStopped;
  FUZZ_CHECK(DeleteNumbers(*doc) == nullptr);
  FUZZ_CHECK(doc->OutCount == 0 && doc->NumbersLoaded == 0);
  doc->Task = NoTask;
  return 0;
}
