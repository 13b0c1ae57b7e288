// When people answer: the answered share of outbound calls by hour of the day, over every job in
// the call journal, for choosing the four daily windows of a job. Every settled outbound call
// counts, a number dialled again after no answer once per call, in the hour (local time) it
// was dialled. An hour without calls holds none, which is not the same as a share of zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace callforge {

class Journal;

struct HourlyAnswers {
  uint32_t Calls[24] = {};     // settled outbound calls dialled in that hour
  uint32_t Answered[24] = {};  // of them, answered
  bool HasCalls(int hour) const { return Calls[hour] > 0; }
  // Answered / calls, 0 to 1; only for an hour that HasCalls.
  double Share(int hour) const {
    return Calls[hour] ? static_cast<double>(Answered[hour]) / Calls[hour] : 0.0;
  }
};

// Reads the figures from an open journal; false when the database cannot be read (or the read
// was interrupted), out then left as it was.
bool ReadAnsweredByHour(sqlite3* db, HourlyAnswers& out);

// The file of an open journal, for a reader of its own; empty when it is not open or in memory.
std::string JournalFilePath(Journal& journal);

// The query costs a pass over every call of the journal, which takes seconds with hundreds of
// thousands of them: this reads it on a thread of its own, on a read-only connection of its own
// to the journal file, and hands the result to done on that thread. Destroying the reader
// interrupts the query and waits for the thread.
class AnsweredByHourReader {
 public:
  using Done = std::function<void(bool ok, const HourlyAnswers& hours)>;
  AnsweredByHourReader(std::string journalPath, Done done);
  ~AnsweredByHourReader();
  AnsweredByHourReader(const AnsweredByHourReader&) = delete;
  AnsweredByHourReader& operator=(const AnsweredByHourReader&) = delete;

 private:
  void Run(const std::string& path, const Done& done);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;  // the thread's connection while open, under mutex_
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace callforge
