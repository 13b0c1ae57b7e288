// Loading a number list into the outbound table, and deleting it.
//
// The list is 8-bit text, one number per line (LF ends a line, a CR before it stays and ends the
// number); no more than the first 256 bytes of a line are looked at. A row's number is the first
// field of its line, as people write a phone number:
//   - its digits, with '-', '.', '(' and ')' between them dropped and a '+' in front kept;
//   - a single blank between two groups of digits is dropped too when the digits form one
//     number: the group before it has at most 4 digits (numbers are written in short groups,
//     "138 0013 8000", "+86 138 0013 8000", "(010) 6552 1234") and the digits joined stay at
//     most 15, the longest international number. Otherwise the blank starts a second field:
//     "13800138003 2024-05-01" is the number 13800138003 and a date;
//   - anything else ends the number: two blanks, a tab, a comma, a semicolon, a letter, a CR.
// A line without digits, or whose number has more than 20 digits (no phone number is that long:
// joined columns, an ID), makes no row and is counted. The first line shorter than 3 bytes (a CR
// counted) ends the list, and at most 10000 rows are taken; the lines after either end that
// hold anything are counted as not read, and the operator is told.
//
// The "上传号码" button: call ImportRefusal first; when it returns a text, show it and stop.
// Otherwise show the file dialog; on OK call ImportNumbers with the chosen path and show the
// text it returns, if any. The "删除" button: call DeleteNumbers and show the text it returns.
// Texts are UTF-8, for a message box captioned "Callforge".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/records.h"

namespace callforge {

inline constexpr char kTaskExistsMessage[] = "任务已存在!";
inline constexpr char kReadFileFailedMessage[] = "读取文件失败!";
inline constexpr char kNoTaskMessage[] = "没有任务!";
inline constexpr char kStopTaskFirstMessage[] = "请先停止任务!";

// Lines shorter than this end the list.
constexpr uint64_t kMinNumberLine = 3;
// A number of more digits is none.
constexpr size_t kMaxNumberDigits = 20;

// Why a list ended before its last line.
enum class ListEnd : uint8_t {
  AtEnd,      // every line was read
  EmptyLine,  // a line shorter than kMinNumberLine ended it
  Limit,      // the most rows a list may hold were taken
};

// What the operator is told about a list beside its numbers.
struct ListFacts {
  uint32_t Skipped = 0;  // lines passed over: no number on them
  // Lines after the end that hold anything but blanks; End and EndLine say why (AtEnd and 0
  // when there are none).
  uint32_t NotRead = 0;
  ListEnd End = ListEnd::AtEnd;
  uint32_t EndLine = 0;  // the empty line's number, or the last line read at the limit (from 1)
};

// Receives each loaded row in table order, for the outbound list view to append
// ("%d" row + 1, "%s" Number, "--").
using OutboundRowSink = std::function<void(uint32_t row, const CallRecord& record)>;

// nullptr when a list may be loaded (no task: Task is NoTask), else the refusal text.
const char* ImportRefusal(const CCallforgeDoc& doc);

// Loads the list at path into outbound rows 0.., sets OutCount, NextNumber and CompletedCount,
// hands every row to appendRow (may be empty), then sets NumbersLoaded; *facts (when given)
// gets what was passed over. Returns nullptr when loaded; otherwise the text to show, and the
// document is unchanged: ImportRefusal's text, or kReadFileFailedMessage when the file cannot
// be read to its end. The file is read once, in full, before the table is touched, so the
// engine never sees a half-loaded table (and a pipe is read only once: ReadListSource).
const char* ImportNumbers(CCallforgeDoc& doc, const std::string& path,
                          const OutboundRowSink& appendRow = {}, ListFacts* facts = nullptr);
// The same from the list's bytes, read already.
const char* ImportNumberText(CCallforgeDoc& doc, std::string_view text,
                             const OutboundRowSink& appendRow = {}, ListFacts* facts = nullptr);

// Reads the list in text by the rules above, taking at most maxRows numbers, each handed to
// take in order (kNumberSize bytes, terminated); *facts (when given) gets what was passed over.
void ParseNumberList(std::string_view text, uint32_t maxRows,
                     const std::function<void(const char* number)>& take,
                     ListFacts* facts = nullptr);

// The first field of line as a number by the rules above, into out (kNumberSize bytes,
// terminated); false (out empty) when the line holds none.
bool ListLineNumber(std::string_view line, char* out);

// The one message shown after an import that skipped lines without a number.
std::string SkippedLinesMessage(uint32_t lines);
// What the window says after an import about lines passed over or not read, one a line; empty
// when there is nothing to say.
std::string ListNoticeMessage(const ListFacts& facts);

// Deletes the loaded list: clears every outbound row, OutCount, NextNumber, CompletedCount, all
// OutRowChanged flags and NumbersLoaded, then calls clearView (may be empty) to empty the
// outbound list view. Refused with kNoTaskMessage when Task is NoTask and with
// kStopTaskFirstMessage unless Task is TaskStopped or TaskDone; nullptr when deleted.
const char* DeleteNumbers(CCallforgeDoc& doc, const std::function<void()>& clearView = {});

}  // namespace callforge
