#include "records/job_list.h"

#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/scheduler.h"
#include "platform/gbk.h"
#include "platform/list_source.h"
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

// The hex SHA-256 of what feed() hands to its argument; empty on a failure.
std::string Sha256Hex(const std::function<bool(EVP_MD_CTX*)>& feed) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 || !feed(ctx.get()))
    return {};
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

}  // namespace

std::string ListFileHash(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return {};
  return Sha256Hex([&](EVP_MD_CTX* ctx) {
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0)
      if (EVP_DigestUpdate(ctx, block, n) != 1) return false;
    return !std::ferror(file.get());
  });
}

std::string ListTextHash(std::string_view text) {
  return Sha256Hex(
      [&](EVP_MD_CTX* ctx) { return EVP_DigestUpdate(ctx, text.data(), text.size()) == 1; });
}

std::string ListFileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return IsUtf8(name) ? name : GbkToUtf8(name);
}

namespace {

// The rows of the loaded list whose numbers are settled in numbers, but not those of a number
// in skip (settled at its own row already); each number counted once in *matched when known.
std::vector<JournalSettledRow> RowsByNumber(CCallforgeDoc& doc,
                                            const std::vector<CallRecord>& numbers,
                                            const std::unordered_set<std::string>& skip,
                                            uint32_t* matched) {
  std::unordered_map<std::string, const CallRecord*> byNumber;
  for (const CallRecord& r : numbers) byNumber.emplace(r.Number, &r);
  std::unordered_set<std::string> seen;
  std::vector<JournalSettledRow> rows;
  for (uint32_t i = 0; i < doc.OutCount; ++i) {
    const std::string number = doc.OutRecord(i).Number;
    const auto it = byNumber.find(number);
    if (it == byNumber.end() || skip.count(number)) continue;
    if (matched && seen.insert(number).second) ++*matched;
    if (IsSettledOut(it->second->Status)) rows.push_back({i, *it->second});
  }
  return rows;
}

}  // namespace

LoadedList LoadJobList(CCallforgeDoc& doc, Journal* log, const std::string& path) {
  LoadedList failed;
  if ((failed.Failure = ImportRefusal(doc))) return failed;
  std::string text;
  if (!ReadListSource(path, text, &failed.Error)) {
    failed.Failure = kReadFileFailedMessage;
    return failed;
  }
  return LoadJobListText(doc, log, ListFileName(path), text);
}

LoadedList LoadJobListText(CCallforgeDoc& doc, Journal* log, const std::string& name,
                           std::string_view text) {
  LoadedList list;
  uint32_t loaded = 0;
  list.Failure = ImportNumberText(
      doc, text, [&loaded](uint32_t, const CallRecord&) { ++loaded; }, &list.Facts);
  if (list.Failure) {
    list.Facts = {};
    return list;
  }
  list.Loaded = loaded;
  list.Name = name;
  if (!log || !log->IsOpen()) return list;
  list.Hash = ListTextHash(text);
  if (list.Hash.empty()) return list;
  std::vector<CallRecord> numbers;
  const JournalJobSummary job = log->UnfinishedJob(list.Hash);
  if (job.Id != 0) {
    ResumableJob& found = list.Unfinished;
    if (!log->SettledRows(job.Id, found.Rows) || !log->JobNumbers(job.Id, numbers)) {
      found.Rows.clear();
      return list;
    }
    // Its own rows, then the numbers of the jobs it carried on from that it did not settle.
    std::unordered_set<std::string> own;
    for (const JournalSettledRow& r : found.Rows) own.insert(r.Record.Number);
    for (const JournalSettledRow& r : RowsByNumber(doc, numbers, own, nullptr))
      found.Rows.push_back(r);
    found.Id = job.Id;
    found.ListName = job.ListName;
    found.Created = job.Created;
    found.Numbers = job.Numbers;
    for (const JournalSettledRow& r : found.Rows)
      if (r.Row < job.Numbers && IsSettledOut(r.Record.Status)) ++found.Settled;
    return list;
  }
  // A list that changed since its job (a number added, a few edited) has other bytes: its
  // name and the numbers it shares with the job find it.
  const JournalJobSummary named = log->LatestJobNamed(name);
  if (named.Id == 0 || !log->JobNumbers(named.Id, numbers) || numbers.empty()) return list;
  ResumableJob similar;
  similar.Known = static_cast<uint32_t>(numbers.size());
  similar.Rows = RowsByNumber(doc, numbers, {}, &similar.InList);
  if (similar.InList * 2 <= similar.Known) return list;  // not most of them: another list
  similar.Id = named.Id;
  similar.ListName = named.ListName;
  similar.Created = named.Created;
  similar.Finished = named.Finished;
  similar.Numbers = named.Numbers;
  similar.Settled = static_cast<uint32_t>(similar.Rows.size());
  list.Similar = std::move(similar);
  return list;
}

uint32_t OpenListJob(CCallforgeDoc& doc, Journal* log, const CallTime& now, const LoadedList& list,
                     bool resume, const records::RetryRules* rules) {
  if (list.Failure || !log || list.Hash.empty()) return 0;
  if (resume && list.Unfinished.Id != 0) {
    // The rows come back first: a journal that cannot mark the resumption says so, and the job
    // is shown as it stands but cannot start (nothing settled is dialled again).
    uint32_t restored = RestoreSettledRows(doc, list.Unfinished.Rows);
    if (log->MarkResumed(list.Unfinished.Id, now) && rules)
      restored += SettleStationCuts(doc, *log, list.Unfinished.Id, *rules, now);
    return restored;
  }
  const bool carry = resume && list.Similar.Id != 0;
  const uint32_t restored = carry ? RestoreSettledRows(doc, list.Similar.Rows) : 0;
  log->BeginJob(list.Name.c_str(), list.Hash, doc.OutCount, doc.Settings, now);
  if (carry) log->MarkCarried(list.Similar.Id, now);
  return restored;
}

std::string ResumeFacts(const ResumableJob& job) {
  return "号码文件: " + job.ListName + "\n开始时间: " + job.Created +
         "\n已完成: " + std::to_string(job.Settled) + " / " + std::to_string(job.Numbers) +
         " 个号码";
}

std::string CarryFacts(const ResumableJob& job) {
  return "号码文件: " + job.ListName + "\n开始时间: " + job.Created + "\n该任务拨过的 " +
         std::to_string(job.Known) + " 个号码中, 本文件有 " + std::to_string(job.InList) +
         " 个, 其中已完成 " + std::to_string(job.Settled) + " 个";
}

}  // namespace callforge
