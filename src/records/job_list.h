// Loading a number list as a job: the list goes into the outbound table, and the journal either
// takes up the unfinished job of the same list again or begins a new one. Both heads (the window
// and the program without one) call these two steps and decide only the question between them:
//
//   LoadedList list = LoadJobList(doc, engine.Log, path);
//   if (list.Failure) { show it; stop; }
//   bool resume = list.Unfinished.Id != 0 && <ask, or take an option>;
//   OpenListJob(doc, engine.Log, clock.LocalNow(), list, resume);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/journal.h"

namespace callforge {

// Asked when a loaded list is the one of a job the journal holds unfinished.
inline constexpr char kResumeQuestion[] = "该号码文件有未完成的任务，是否继续?";

// The unfinished job of a loaded list, as the resume question shows it.
struct ResumableJob {
  int64_t Id = 0;        // 0: there is none
  std::string ListName;  // UTF-8, the file's name when the job began
  std::string Created;   // when it began, "YYYY-MM-DD hh:mm:ss" local time
  uint32_t Numbers = 0;  // rows of its list
  uint32_t Settled = 0;  // of them, rows with a settled call
  // Its settled rows, read before the question is asked: a resume brings them back even when
  // the journal can no longer be written.
  std::vector<JournalSettledRow> Rows;
};

struct LoadedList {
  // The text to show when nothing was loaded (ImportNumbers' refusal or failure); the rest is
  // then empty.
  const char* Failure = nullptr;
  uint32_t Loaded = 0;   // rows loaded
  uint32_t Skipped = 0;  // lines passed over for holding no number (SkippedLinesMessage)
  std::string Name;      // the file's name, UTF-8
  std::string Hash;  // The facts that come with kResumeQuestion, one a line: the list's name, when
                     // its job began and
  // how many of its numbers are settled. UTF-8.
  std::string ResumeFacts(const ResumableJob& job);

  // SHA-256 of the file, hex; empty when there is no journal
  ResumableJob Unfinished;
};

// The facts that come with kResumeQuestion, one a line: the list's name, when its job began and
// how many of its numbers are settled. UTF-8.
std::string ResumeFacts(const ResumableJob& job);

// SHA-256 of the file at path in lower-case hex: the same list loaded again finds its job in the
// journal. Empty when the file cannot be read.
std::string ListFileHash(const std::string& path);

// The file name of path (its last part), as UTF-8: a name that is not UTF-8 is taken as GBK.
std::string ListFileName(const std::string& path);

// Loads the list at path into the outbound table (ImportNumbers, its rules and texts) and, when
// log is an open journal, looks for the list's unfinished job and reads its settled rows; when
// they cannot be read there is nothing to ask (Unfinished.Id 0). log may be null.
LoadedList LoadJobList(CCallforgeDoc& doc, Journal* log, const std::string& path);

// The journal's job for a list LoadJobList loaded: with resume (and an unfinished job), that job
// goes on and its settled rows come back into the table; otherwise a new job begins, created now.
// Returns the rows restored. log may be null.
uint32_t OpenListJob(CCallforgeDoc& doc, Journal* log, const CallTime& now, const LoadedList& list,
                     bool resume);

}  // namespace callforge
