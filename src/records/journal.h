// The call journal: every job, settled call, short message and prompt upload, kept as it happens
// in a SQLite database, so that nothing settled is lost when the program ends mid-job and an
// interrupted job can be taken up again. The engine calls it through the hooks below; a journal
// that cannot be opened or written says so once and is then left alone, and the program goes on
// without it. The schema is described in the README.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/records.h"
#include "platform/seams.h"

struct sqlite3;

namespace callforge {

struct Engine;

inline constexpr char kJournalFileName[] = "callforge.db";
constexpr int kJournalSchemaVersion = 3;
// "CFJL": marks the file as ours, so a foreign database is never written into.
constexpr int32_t kJournalApplicationId = 0x43464A4C;

// An outbound row a job settled, as a resumed job shows it again.
struct JournalSettledRow {
  uint32_t Row;
  CallRecord Record;
};

// One job as the history dialog shows it.
struct JournalJobSummary {
  int64_t Id = 0;
  std::string ListName;  // UTF-8
  std::string Created;   // "YYYY-MM-DD hh:mm:ss", local time
  bool Finished = false;
  uint32_t Numbers = 0;
  uint32_t Answered = 0;
  uint32_t NoAnswer = 0;
  uint32_t Failed = 0;
  uint32_t Keyed = 0;  // answered calls in which the other party pressed a key
};

class Journal {
 public:
  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the journal at path, creating it when missing. False when it cannot be used: the
  // reason goes to ui (when given) as one message, and every later call does nothing.
  bool Open(const char* path, EngineUi* ui);
  bool IsOpen() const { return db_ != nullptr; }
  void Close();
  // The open database, for tests and for tools that read it alongside.
  sqlite3* Db() const { return db_; }

  // A list has been loaded: a new job of numbers rows. listName is the file's name (UTF-8),
  // contentHash identifies its content.
  void BeginJob(const char* listName, const std::string& contentHash, uint32_t numbers,
                const DeviceSettings& settings, const CallTime& now);
  // The most recent job of that content that has not finished and has dialled at least one
  // number (Id 0 when there is none).
  JournalJobSummary UnfinishedJob(const std::string& contentHash);
  // The settled outbound rows of a job, in row order (a row settled twice: its last settling,
  // with DialRefusals the number of the row's dials the network refused over all its calls).
  // False when they cannot be read: the journal then reports it and closes.
  bool SettledRows(int64_t jobId, std::vector<JournalSettledRow>& rows);
  // The job is taken up again: calls it dialled without settling (in progress when the program
  // ended) are marked interrupted, as they are dialled again, and the resumption is recorded.
  // False when that cannot be written (another program holds the lock, a read-only file, a full
  // disk): the journal then reports it and closes, and the job goes on without it.
  bool MarkResumed(int64_t jobId, const CallTime& now);
  // Both: the rows read come back whether or not the mark could be written.
  std::vector<JournalSettledRow> ResumeJob(int64_t jobId, const CallTime& now);
  // The list was deleted: calls from now on belong to no job.
  void EndList() { job_ = 0; }
  int64_t CurrentJob() const { return job_; }

  // The job state after a scheduler tick: a start, a stop and the end are recorded as events.
  void NoteTask(uint8_t task, const CallTime& now);
  uint8_t LastTask() const { return lastTask_; }
  // An outbound call of row was dialled on slot's phone.
  void CallDialled(unsigned slot, uint8_t port, uint32_t row, const CallRecord& record);
  // A call has settled: its final record, the phone, the end time; refused: why its dial was
  // refused (DeviceSlot::DialRefused; 0 for a call placed).
  void CallSettled(bool outbound, unsigned slot, uint8_t port, uint32_t row,
                   const CallRecord& record, const CallTime& end, uint8_t refused = 0);
  // A short message went out (sent) or failed. number and text are GBK.
  void SmsResult(uint8_t port, const char* number, const char* text, bool sent,
                 const CallTime& now);
  // A prompt upload to a phone ended.
  void PromptUpload(uint8_t port, uint32_t bytes, bool ok, const CallTime& now);

  // Past jobs, newest first, at most limit.
  std::vector<JournalJobSummary> History(unsigned limit);

 private:
  bool Prepare();
  // Adds a settled outbound call of the current job to its outcome counts.
  bool CountOutcome(int64_t call, uint32_t row, const CallRecord& record);
  // Folding the log back into the database syncs the disk, which can take tens of
  // milliseconds: a thread of its own does it, on its own connection, so that a commit on the
  // window's thread only appends to the log, and the log stays small during the run.
  void StartCheckpoints(const char* path);
  void StopCheckpoints();
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  // Reports the failure once and closes the journal.
  void Fail(const char* what);

  sqlite3* db_ = nullptr;
  EngineUi* ui_ = nullptr;
  bool reported_ = false;
  int64_t job_ = 0;
  uint8_t lastTask_ = NoTask;
  int64_t slotCall_[kSlotCount] = {};

  std::thread checkpointer_;
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWake_;
  std::condition_variable checkpointDone_;
  bool checkpointDue_ = false;
  bool checkpointStop_ = false;
  uint64_t checkpointsBegun_ = 0;
  uint64_t checkpointsEnded_ = 0;
};

// Puts a resumed job's settled rows back into the loaded list: a row whose number is the one
// the journal holds gets its record back and counts as completed. NextNumber becomes the first
// row not settled. Returns the rows restored.
uint32_t RestoreSettledRows(CCallforgeDoc& doc, const std::vector<JournalSettledRow>& rows);

// The engine's hooks: each does nothing when the engine has no journal.
void JournalCallDialled(Engine& engine, unsigned slot);
void JournalCallSettled(Engine& engine, unsigned slot, bool outbound);
void JournalTask(Engine& engine);
void JournalSms(Engine& engine, unsigned slot, bool sent);
void JournalUpload(Engine& engine, unsigned slot, bool ok);

// "YYYY-MM-DD hh:mm:ss".
std::string FormatCallTime(const CallTime& t);

}  // namespace callforge
