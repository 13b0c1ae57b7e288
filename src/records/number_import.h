// Loading a number list into the outbound table, and deleting it.
//
// The list is 8-bit text, one number per line (LF ends a line, a CR before it stays and ends the
// number). A row's number is the line's digits as people write them: the separators space, '-',
// '.', '(' and ')' between them are dropped, a '+' in front is kept, and any other character ends
// the number; at most 23 characters are kept, and no more than the first 256 bytes of a line
// are looked at. A line without digits makes no row. The first line
// shorter than 3 bytes (a CR counted) ends the list, and at most 10000 rows are taken.
//
// The "上传号码" button: call ImportRefusal first; when it returns a text, show it and stop.
// Otherwise show the file dialog; on OK call ImportNumbers with the chosen path and show the
// text it returns, if any. The "删除" button: call DeleteNumbers and show the text it returns.
// Texts are UTF-8, for a message box captioned "Callforge".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/records.h"

namespace callforge {

inline constexpr char kTaskExistsMessage[] = "任务已存在!";
inline constexpr char kReadFileFailedMessage[] = "读取文件失败!";
inline constexpr char kNoTaskMessage[] = "没有任务!";
inline constexpr char kStopTaskFirstMessage[] = "请先停止任务!";

// Lines shorter than this end the list.
constexpr uint64_t kMinNumberLine = 3;

// Receives each loaded row in table order, for the outbound list view to append
// ("%d" row + 1, "%s" Number, "--").
using OutboundRowSink = std::function<void(uint32_t row, const CallRecord& record)>;

// nullptr when a list may be loaded (no task: Task is NoTask), else the refusal text.
const char* ImportRefusal(const CCallforgeDoc& doc);

// Loads the list at path into outbound rows 0.., sets OutCount, NextNumber and CompletedCount,
// hands every row to appendRow (may be empty), then sets NumbersLoaded; *skipped (when given)
// gets the number of lines passed over for holding no number. Returns nullptr when
// loaded; otherwise the text to show, and the document is unchanged: ImportRefusal's text, or
// kReadFileFailedMessage when the file cannot be opened or read to its end. The file is read
// in full before the table is touched, so the engine never sees a half-loaded table.
const char* ImportNumbers(CCallforgeDoc& doc, const std::string& path,
                          const OutboundRowSink& appendRow = {}, uint32_t* skipped = nullptr);

// Reads the list at path by the rules above, taking at most maxRows numbers, each handed to
// take in order (kNumberSize bytes, terminated); *skipped (when given) gets the lines passed
// over. False when the file cannot be opened or read to its end.
bool ReadNumberList(const std::string& path, uint32_t maxRows,
                    const std::function<void(const char* number)>& take,
                    uint32_t* skipped = nullptr);

// The one message shown after an import that skipped lines without a number.
std::string SkippedLinesMessage(uint32_t lines);

// Deletes the loaded list: clears every outbound row, OutCount, NextNumber, CompletedCount, all
// OutRowChanged flags and NumbersLoaded, then calls clearView (may be empty) to empty the
// outbound list view. Refused with kNoTaskMessage when Task is NoTask and with
// kStopTaskFirstMessage unless Task is TaskStopped or TaskDone; nullptr when deleted.
const char* DeleteNumbers(CCallforgeDoc& doc, const std::function<void()>& clearView = {});

}  // namespace callforge
