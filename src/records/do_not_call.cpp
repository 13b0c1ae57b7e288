/*
 * Moves the do-not-call list between files and the journal. ReadDoNotCallFile parses a file into a
 * vector of numbers, with counts and a source text. ImportDoNotCall hands that vector to
 * Journal::AddDoNotCall, and ExportDoNotCall reads the journal's numbers and passes them to
 * WriteDoNotCallFile. Each returns nullptr when done, else a message to show.
 */
#include "records/do_not_call.h"

#include <cstdio>
#include <vector>

#include "platform/list_source.h"
#include "records/call_export.h"
#include "records/journal.h"

namespace callforge {

const char* ReadDoNotCallFile(const std::string& path, std::vector<std::string>& numbers,
                              DoNotCallImport* result, std::string* source) {
  std::string text;
  if (!ReadListSource(path, text, nullptr)) return kReadFileFailedMessage;
  // Counts are gathered locally and copied to *result only on success, so a failed read leaves the
  // caller's values untouched.
  DoNotCallImport r;
  // ParseNumberList appends, so numbers left from an earlier call are dropped first.
  numbers.clear();
  ParseNumberList(
      text, kMaxDoNotCallImport, [&](const char* number) { numbers.emplace_back(number); },
      &r.Facts);
  r.Numbers = static_cast<uint32_t>(numbers.size());
  // Only '/' splits the path: "lists/a.txt" gives "a.txt", and a path without one is used whole.
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (source) *source = "导入 " + name;
  if (result) *result = r;
  return nullptr;
}

const char* ImportDoNotCall(Journal& journal, const std::string& path, const CallTime& now,
                            DoNotCallImport* result) {
  std::vector<std::string> numbers;
  std::string source;
  DoNotCallImport r;
  if (const char* refusal = ReadDoNotCallFile(path, numbers, &r, &source)) return refusal;
  if (!journal.AddDoNotCall(numbers, source, now, &r.Added)) return kDoNotCallNotRecorded;
  if (result) *result = r;
  return nullptr;
}

const char* WriteDoNotCallFile(const std::string& path, const std::vector<std::string>& numbers) {
  // An empty path fails as an unopened file without calling fopen.
  std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
  if (!file) return kOpenFileFailedMessage;
  bool ok = true;
  for (const std::string& n : numbers) {
    if (!ok) break;
    ok = std::fwrite(n.data(), 1, n.size(), file) == n.size() &&
         std::fwrite("\r\n", 1, 2, file) == 2;
  }
  // The file is closed even after a failed write, and a failed close also fails the export, since
  // buffered bytes may be written only then.
  ok = std::fclose(file) == 0 && ok;
  return ok ? nullptr : kWriteFileFailedMessage;
}

const char* ExportDoNotCall(Journal& journal, const std::string& path, uint32_t* count) {
  std::vector<std::string> numbers;
  if (!journal.DoNotCallNumbers(numbers)) return kReadFileFailedMessage;
  if (const char* refusal = WriteDoNotCallFile(path, numbers)) return refusal;
  if (count) *count = static_cast<uint32_t>(numbers.size());
  return nullptr;
}

std::string DoNotCallImportMessage(const DoNotCallImport& result) {
  std::string text = "免打扰号码: 已导入 " + std::to_string(result.Numbers) + " 个, 新增 " +
                     std::to_string(result.Added) + " 个。";
  const std::string notice = ListNoticeMessage(result.Facts);
  if (!notice.empty()) text += "\n" + notice;
  return text;
}

}  // namespace callforge
