// The number list on any bytes: every loaded row is the number of a line that has one (its
// digits without the separators space - . ( ), a '+' in front kept, at most 23 characters), in
// file order, never more than 10000 rows, never an empty number; the lines without one are
// counted; deleting the list empties the table again.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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

  // The rows expected, read here on its own: the list ends at the first line shorter than 3
  // bytes (or after the last line); a byte-order mark in front of the first line is no text.
  std::vector<std::string> expected;
  uint32_t expectedSkips = 0;
  for (size_t i = 0; i < lines.size() && expected.size() < kMaxOutRecords; ++i) {
    std::string line = lines[i];
    if (line.size() < 3) break;
    line.resize(std::min<size_t>(line.size(), 256));  // no more of a line is looked at
    if (i == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    std::string number;
    bool anyDigit = false;
    for (char c : line) {
      const bool digit = c >= '0' && c <= '9';
      const bool plus = c == '+' && number.empty();
      if (!digit && !plus && std::string_view(" -.()").find(c) == std::string_view::npos) break;
      anyDigit = anyDigit || digit;
      if ((digit || plus) && number.size() < kNumberSize - 1) number += c;
    }
    if (anyDigit)
      expected.push_back(number);
    else
      ++expectedSkips;
  }

  uint32_t sunk = 0;
  uint32_t skipped = 0;
  const char* refusal = ImportNumbers(
      *doc, path,
      [&](uint32_t row, const CallRecord& rec) {
        FUZZ_CHECK(row == sunk++);
        FUZZ_CHECK(&rec == &doc->OutRecord(row));
      },
      &skipped);
  FUZZ_CHECK(refusal == nullptr);
  FUZZ_CHECK(doc->NumbersLoaded == 1);
  FUZZ_CHECK(doc->OutCount <= kMaxOutRecords && doc->OutCount == expected.size());
  FUZZ_CHECK(sunk == doc->OutCount);
  FUZZ_CHECK(skipped == expectedSkips);
  FUZZ_CHECK(doc->NextNumber == 0 && doc->CompletedCount == 0);
  for (uint32_t r = 0; r < doc->OutCount; ++r) {
    const CallRecord& rec = doc->OutRecord(r);
    FUZZ_CHECK(std::memchr(rec.Number, 0, kNumberSize) != nullptr);
    FUZZ_CHECK(rec.Number[0] != '\0');
    FUZZ_CHECK(expected[r] == rec.Number);
    FUZZ_CHECK(rec.Status == NotCalled);
  }

  doc->Task = TaskStopped;
  FUZZ_CHECK(DeleteNumbers(*doc) == nullptr);
  FUZZ_CHECK(doc->OutCount == 0 && doc->NumbersLoaded == 0);
  doc->Task = NoTask;
  return 0;
}
