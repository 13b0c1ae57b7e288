#include "records/job_list.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/gbk.h"
#include "records/line_reader.h"
#include "records/number_import.h"

namespace callforge {

namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Well-formed UTF-8 lead and continuation bytes; enough to tell a UTF-8 name from a GBK one.
bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t follow;
    if (c < 0x80)
      follow = 0;
    else if (c >= 0xC2 && c <= 0xDF)
      follow = 1;
    else if (c >= 0xE0 && c <= 0xEF)
      follow = 2;
    else if (c >= 0xF0 && c <= 0xF4)
      follow = 3;
    else
      return false;
    if (i + follow >= s.size()) return false;
    for (size_t k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

}  // namespace

std::string ListFileHash(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!file || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, file.get())) > 0)
    if (EVP_DigestUpdate(ctx.get(), block, n) != 1) return {};
  if (std::ferror(file.get())) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string ListFileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return IsUtf8(name) ? name : GbkToUtf8(name);
}

LoadedList LoadJobList(CCallforgeDoc& doc, Journal* log, const std::string& path) {
  LoadedList list;
  uint32_t loaded = 0;
  list.Failure = ImportNumbers(
      doc, path, [&loaded](uint32_t, const CallRecord&) { ++loaded; }, &list.Skipped);
  if (list.Failure) {
    list.Skipped = 0;
    return list;
  }
  list.Loaded = loaded;
  list.Name = ListFileName(path);
  if (!log || !log->IsOpen()) return list;
  list.Hash = ListFileHash(path);
  if (list.Hash.empty()) return list;
  const JournalJobSummary job = log->UnfinishedJob(list.Hash);
  if (job.Id == 0 || !log->SettledRows(job.Id, list.Unfinished.Rows)) return list;
  ResumableJob& found = list.Unfinished;
  found.Id = job.Id;
  found.ListName = job.ListName;
  found.Created = job.Created;
  found.Numbers = job.Numbers;
  found.Settled = 0;
  for (const JournalSettledRow& r : found.Rows)
    if (r.Row < job.Numbers && IsSettledOut(r.Record.Status)) ++found.Settled;
  return list;
}

uint32_t OpenListJob(CCallforgeDoc& doc, Journal* log, const CallTime& now, const LoadedList& list,
                     bool resume) {
  if (list.Failure || !log || list.Hash.empty()) return 0;
  if (resume && list.Unfinished.Id != 0) {
    // The rows come back first: a journal that cannot mark the resumption says so, and the job
    // is shown as it stands but cannot start (nothing settled is dialled again).
    const uint32_t restored = RestoreSettledRows(doc, list.Unfinished.Rows);
    log->MarkResumed(list.Unfinished.Id, now);
    return restored;
  }
  log->BeginJob(list.Name.c_str(), list.Hash, doc.OutCount, doc.Settings, now);
  return 0;
}

std::string ResumeFacts(const ResumableJob& job) {
  return "号码文件: " + job.ListName + "\n开始时间: " + job.Created +
         "\n已完成: " + std::to_string(job.Settled) + " / " + std::to_string(job.Numbers) +
         " 个号码";
}

}  // namespace callforge
