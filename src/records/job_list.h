// Loading a number list as a job: the list goes into the outbound table, and the journal either
// takes up the unfinished job of the same list again or begins a new one. Both heads (the window
// and the program without one) call these two steps and decide only the question between them:
//
//   LoadedList list = LoadJobList(doc, engine.Log, path);
//   if (list.Failure) { show it; stop; }
//   bool resume = (list.Unfinished.Id != 0 || list.Similar.Id != 0) && <ask, or take an option>;
//   OpenListJob(doc, engine.Log, clock.LocalNow(), list, resume);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/callforge_settings.h"
#include "records/journal.h"
#include "records/number_import.h"

namespace callforge {

// Asked when a loaded list is the one of a job the journal holds unfinished.
inline constexpr char kResumeQuestion[] = "该号码文件有未完成的任务，是否继续?";
// Asked when a list of the same name had a job (finished or not) and most of the numbers it
// dialled are in this list: a list that grew or was edited since.
inline constexpr char kCarryQuestion[] =
    "同名号码文件已有任务，其中大部分号码也在本文件中。已完成的号码是否不再呼叫?";

// An earlier job of a loaded list, as the question shows it.
struct ResumableJob {
  int64_t Id = 0;        // 0: there is none
  std::string ListName;  // UTF-8, the file's name when the job began
  std::string Created;   // when it began, "YYYY-MM-DD hh:mm:ss" local time
  bool Finished = false;
  uint32_t Numbers = 0;  // rows of its list
  // Unfinished: its rows with a settled call. Carried: this list's rows whose number it settled.
  uint32_t Settled = 0;
  uint32_t Known = 0;   // carried: the numbers it dialled (the journal keeps no others)
  uint32_t InList = 0;  // carried: of them, those in this list
  // The rows of this list it settled, read before the question is asked: an answer Yes brings
  // them back even when the journal can no longer be written.
  std::vector<JournalSettledRow> Rows;
};

struct LoadedList {
  // The text to show when nothing was loaded (ImportNumbers' refusal or failure); the rest is
  // then empty.
  const char* Failure = nullptr;
  int Error = 0;        // errno's code when the file could not be read
  uint32_t Loaded = 0;  // rows loaded
  ListFacts Facts;      // lines passed over, lines not read (ListNoticeMessage)
  std::string Name;     // the file's name, UTF-8
  std::string Hash;     // SHA-256 of the list's bytes, hex; empty when there is no journal
  // The unfinished job of these very bytes (kResumeQuestion).
  ResumableJob Unfinished;
  // Else the newest job of a list of the same name, when most numbers it dialled are in this
  // one (kCarryQuestion); Id 0 when there is none or it has too little in common.
  ResumableJob Similar;
};

// The facts that come with kResumeQuestion, one a line: the list's name, when its job began and
// how many of its numbers are settled. UTF-8.
std::string ResumeFacts(const ResumableJob& job);

// The facts that come with kCarryQuestion, one a line: the earlier list's name, when its job
// began, how many of the numbers it dialled are in this list and how many of those it settled.
std::string CarryFacts(const ResumableJob& job);

// SHA-256 of the file at path in lower-case hex: the same list loaded again finds its job in the
// journal. Empty when the file cannot be read.
std::string ListFileHash(const std::string& path);
// The same of a list's bytes.
std::string ListTextHash(std::string_view text);

// The file name of path (its last part), as UTF-8: a name that is not UTF-8 is taken as GBK.
std::string ListFileName(const std::string& path);

// Loads the list at path into the outbound table (ImportNumbers, its rules and texts; the file
// is read once) and, when log is an open journal, looks for the list's unfinished job or a job
// of a list of the same name it has most numbers of, and reads what they settled; when that
// cannot be read there is nothing to ask. log may be null.
LoadedList LoadJobList(CCallforgeDoc& doc, Journal* log, const std::string& path);
// The same from the list's bytes, read already, and its file name (UTF-8).
LoadedList LoadJobListText(CCallforgeDoc& doc, Journal* log, const std::string& name,
                           std::string_view text);

// The journal's job for a list LoadJobList loaded: with resume and an unfinished job, that job
// goes on and its settled rows come back into the table; otherwise a new job begins, created
// now, and with resume and a similar job the rows of the numbers that job settled come back
// and the new job carries on from it (Journal::MarkCarried). Returns the rows restored. log may
// be null.
// rules: the job's retry rules; under the rule for cut calls, the calls the job had in progress
// when the program ended count as attempts cut by the lost station (SettleStationCuts).
uint32_t OpenListJob(CCallforgeDoc& doc, Journal* log, const CallTime& now, const LoadedList& list,
                     bool resume, const records::RetryRules* rules = nullptr);

}  // namespace callforge
