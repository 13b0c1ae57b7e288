// The number list on any bytes: every loaded row is the number of a line that has one (the
// first field: its digits without the joiners - . ( ) and the single blanks between short
// groups, a '+' in front kept, at most 20 digits), in file order, never more than 10000 rows,
// never an empty number; the lines without one are counted, and so are the lines an empty line
// or the limit keeps from being read; deleting the list empties the table again.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "records/number_import.h"

using namespace callforge;

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A line's number, read field by field: the text up to the first byte that cannot be in a
// number (and a '+' that is not the first sign) split at blanks into groups; a group joins the
// number when the one before ends in at most 4 digits and the digits stay at most 15.
std::string FirstFieldNumber(const std::string& line) {
  size_t end = 0;
  bool signSeen = false;
  for (; end < line.size(); ++end) {
    const char c = line[end];
    if (c == '+') {
      if (signSeen) break;
      signSeen = true;
    } else if (IsDigit(c)) {
      signSeen = true;  // a '+' after a digit ends the number
    } else if (std::string_view(" -.()").find(c) == std::string_view::npos) {
      break;
    }
  }
  std::string head = line.substr(0, end);
  // What stands before the first digit: blanks, joiners, one '+'.
  const size_t first = head.find_first_of("0123456789");
  if (first == std::string::npos) return "";
  const bool plus = head.substr(0, first).find('+') != std::string::npos;
  std::vector<std::string> groups;
  for (size_t at = first;;) {
    const size_t blank = head.find(' ', at);
    groups.push_back(head.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  auto digitsOf = [](const std::string& g) {
    std::string d;
    for (char c : g)
      if (IsDigit(c)) d += c;
    return d;
  };
  auto lastRun = [](const std::string& g) {
    size_t run = 0, last = 0;
    bool in = false;
    for (char c : g) {
      if (IsDigit(c)) {
        run = in ? run + 1 : 1;
        last = run;
      }
      in = IsDigit(c);
    }
    return last;
  };
  std::string digits = digitsOf(groups[0]);
  for (size_t g = 1; g < groups.size(); ++g) {
    const std::string next = digitsOf(groups[g]);
    if (lastRun(groups[g - 1]) > 4 || next.empty() || digits.size() + next.size() > 15) break;
    digits += next;
  }
  if (digits.size() > 20) return "";
  return (plus ? "+" : "") + digits;
}

}  // namespace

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
  size_t i = 0;
  bool ended = false;
  for (; i < lines.size() && expected.size() < kMaxOutRecords; ++i) {
    std::string line = lines[i];
    if (line.size() < 3) {
      ended = true;
      break;
    }
    line.resize(std::min<size_t>(line.size(), 256));  // no more of a line is looked at
    if (i == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const std::string number = FirstFieldNumber(line);
    if (!number.empty())
      expected.push_back(number);
    else
      ++expectedSkips;
  }
  // The lines after the end that hold anything but blanks are not read, and counted.
  uint32_t expectedNotRead = 0;
  if (ended || expected.size() == kMaxOutRecords)
    for (size_t k = ended ? i + 1 : i; k < lines.size(); ++k)
      if (lines[k].find_first_not_of(" \t\r") != std::string::npos) ++expectedNotRead;

  uint32_t sunk = 0;
  ListFacts facts;
  const char* refusal = ImportNumbers(
      *doc, path,
      [&](uint32_t row, const CallRecord& rec) {
        FUZZ_CHECK(row == sunk++);
        FUZZ_CHECK(&rec == &doc->OutRecord(row));
      },
      &facts);
  FUZZ_CHECK(refusal == nullptr);
  FUZZ_CHECK(doc->NumbersLoaded == 1);
  FUZZ_CHECK(doc->OutCount <= kMaxOutRecords && doc->OutCount == expected.size());
  FUZZ_CHECK(sunk == doc->OutCount);
  FUZZ_CHECK(facts.Skipped == expectedSkips);
  FUZZ_CHECK(facts.NotRead == expectedNotRead);
  FUZZ_CHECK((facts.NotRead == 0) == (facts.End == ListEnd::AtEnd));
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
