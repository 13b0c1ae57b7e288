#include "records/number_import.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/list_source.h"

namespace callforge {

namespace {

constexpr size_t kMaxNumberChars = kNumberSize - 1;
// Enough of a line for a number written with separators between its digits.
constexpr size_t kKeepLineBytes = 256;
// Groups joined across a blank: the longest group written inside a number, and the most digits
// they make together (the longest international number).
constexpr size_t kMaxBlankGroup = 4;
constexpr size_t kMaxBlankJoined = 15;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsJoiner(char c) {
  return c == '-' || c == '.' || c == '(' || c == ')';
}

// The digits of the group at the start of text: digits and joiners up to anything else.
size_t GroupDigits(std::string_view text) {
  size_t digits = 0;
  for (char c : text) {
    if (IsDigit(c))
      ++digits;
    else if (!IsJoiner(c))
      break;
  }
  return digits;
}

// A line of blanks, tabs and a CR holds nothing.
bool HoldsSomething(std::string_view line) {
  return line.find_first_not_of(" \t\r") != std::string_view::npos;
}

void ClearOutboundRows(CCallforgeDoc& doc) {
  std::memset(&doc.CallRecords[0], 0, sizeof(CallRecord) * kMaxOutRecords);
}

}  // namespace

const char* ImportRefusal(const CCallforgeDoc& doc) {
  return doc.Task == NoTask ? nullptr : kTaskExistsMessage;
}

bool ListLineNumber(std::string_view line, char* out) {
  std::memset(out, 0, kNumberSize);
  size_t n = 0, digits = 0;
  size_t lastRun = 0;  // digits of the last group of digits read
  bool inRun = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (IsDigit(c)) {
      lastRun = inRun ? lastRun + 1 : 1;
      inRun = true;
      ++digits;
      if (n < kMaxNumberChars) out[n++] = c;
      continue;
    }
    inRun = false;
    if (c == '+' && n == 0) {
      out[n++] = c;
    } else if (IsJoiner(c) || (c == ' ' && digits == 0)) {
      // dropped: between digits, or in front of the number
    } else if (c == ' ' && lastRun <= kMaxBlankGroup && i + 1 < line.size() && line[i + 1] != ' ') {
      // One blank inside a number written in groups: what follows must be digits that keep it a
      // phone number's length, or it is a field of its own.
      const size_t next = GroupDigits(line.substr(i + 1));
      if (next == 0 || digits + next > kMaxBlankJoined) break;
    } else {
      break;
    }
  }
  if (digits == 0 || digits > kMaxNumberDigits) {
    std::memset(out, 0, kNumberSize);
    return false;
  }
  return true;
}

void ParseNumberList(std::string_view text, uint32_t maxRows,
                     const std::function<void(const char* number)>& take, ListFacts* facts) {
  ListFacts f;
  uint32_t count = 0, lineNo = 0;
  size_t at = 0;
  // The next line, without its LF; a last line without one is a line too.
  auto nextLine = [&](std::string_view& line) {
    if (at >= text.size()) return false;
    const size_t lf = text.find('\n', at);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    return true;
  };
  char number[kNumberSize];
  std::string_view line;
  while (count < maxRows && nextLine(line)) {
    if (line.size() < kMinNumberLine) {
      f.End = ListEnd::EmptyLine;
      f.EndLine = lineNo;
      break;
    }
    // A byte-order mark that an editor put in front of the text is no part of it.
    if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (!ListLineNumber(line.substr(0, kKeepLineBytes), number)) {
      ++f.Skipped;  // no number on it: no row, which would dial nothing
      continue;
    }
    take(number);
    if (++count == maxRows) {
      f.End = ListEnd::Limit;
      f.EndLine = lineNo;
    }
  }
  // What is not read is counted, so that no number is dropped without a word.
  while (f.End != ListEnd::AtEnd && nextLine(line))
    if (HoldsSomething(line)) ++f.NotRead;
  if (f.NotRead == 0) {
    f.End = ListEnd::AtEnd;
    f.EndLine = 0;
  }
  if (facts) *facts = f;
}

const char* ImportNumbers(CCallforgeDoc& doc, const std::string& path,
                          const OutboundRowSink& appendRow, ListFacts* facts) {
  if (const char* refusal = ImportRefusal(doc)) return refusal;
  std::string text;
  if (!ReadListSource(path, text, nullptr)) return kReadFileFailedMessage;
  return ImportNumberText(doc, text, appendRow, facts);
}

const char* ImportNumberText(CCallforgeDoc& doc, std::string_view text,
                             const OutboundRowSink& appendRow, ListFacts* facts) {
  if (const char* refusal = ImportRefusal(doc)) return refusal;
  // The whole list is read before the table changes.
  struct Number {
    char Digits[kNumberSize];
  };
  auto numbers = std::make_unique<Number[]>(kMaxOutRecords);
  uint32_t count = 0;
  ListFacts found;
  ParseNumberList(
      text, kMaxOutRecords,
      [&](const char* number) { std::memcpy(numbers[count++].Digits, number, kNumberSize); },
      &found);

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
  if (facts) *facts = found;
  return nullptr;
}

std::string SkippedLinesMessage(uint32_t lines) {
  return "已跳过 " + std::to_string(lines) + " 行: 行中没有号码。";
}

std::string ListNoticeMessage(const ListFacts& facts) {
  std::string text;
  if (facts.Skipped > 0) text = SkippedLinesMessage(facts.Skipped);
  if (facts.NotRead == 0) return text;
  if (!text.empty()) text += "\n";
  const std::string lines = std::to_string(facts.NotRead), at = std::to_string(facts.EndLine);
  if (facts.End == ListEnd::EmptyLine)
    text += "第 " + at + " 行是空行, 号码到此为止: 其后 " + lines + " 行未读取。";
  else
    text += "号码已达上限 " + std::to_string(kMaxOutRecords) + " 个 (第 " + at + " 行): 其后 " +
            lines + " 行未读取。";
  return text;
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
