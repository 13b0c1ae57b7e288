// The do-not-call list ("免打扰号码") as files: imported from a file of numbers (one a line, read
// by the rules of number lists, without their limit of rows), exported the same way. The list
// itself lives in the journal (Journal::AddDoNotCall), shared by every job of the folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/number_import.h"

namespace callforge {

class Journal;

// Shown when the journal cannot take the list.
inline constexpr char kDoNotCallNotRecorded[] = "免打扰号码无法写入呼叫日志!";
// The most numbers a do-not-call list file may hold.
constexpr uint32_t kMaxDoNotCallImport = 10'000'000;

struct DoNotCallImport {
  uint32_t Numbers = 0;  // numbers read from the file
  uint32_t Added = 0;    // of them, new to the list (the rest were on it in some form)
  ListFacts Facts;       // lines passed over or not read
};

// Reads the file at path and adds its numbers to journal's list, with "导入 <file name>" as their
// source. nullptr when done; else the text to show (kReadFileFailedMessage, or
// kDoNotCallNotRecorded), and the list is unchanged.
const char* ImportDoNotCall(Journal& journal, const std::string& path, const CallTime& now,
                            DoNotCallImport* result = nullptr);
// Reads the file's numbers (the list is kept elsewhere: a fleet's database); *source gets
// "导入 <file name>". nullptr when read, else kReadFileFailedMessage.
const char* ReadDoNotCallFile(const std::string& path, std::vector<std::string>& numbers,
                              DoNotCallImport* result, std::string* source);
// Writes numbers one a line ("%s\r\n"); nullptr when written, else the text to show.
const char* WriteDoNotCallFile(const std::string& path, const std::vector<std::string>& numbers);
// Writes the list's numbers as they were written, one a line ("%s\r\n"), to path; *count (when
// given) gets how many. nullptr when written; else the text to show (kOpenFileFailedMessage,
// kWriteFileFailedMessage, or kReadFileFailedMessage when the journal cannot be read).
const char* ExportDoNotCall(Journal& journal, const std::string& path, uint32_t* count = nullptr);

// "免打扰号码: 已导入 N 个, 新增 M 个。", and the lines passed over, one a line.
std::string DoNotCallImportMessage(const DoNotCallImport& result);

}  // namespace callforge
