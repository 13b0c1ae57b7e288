// The call journal: every job, settled call, short message and prompt upload, kept as it happens
// in a SQLite database, so that nothing settled is lost when the program ends mid-job and an
// interrupted job can be taken up again. The engine calls it through the hooks below. A journal
// that cannot be written (a read-only folder, a full disk) is still read, so that what was
// settled is never dialled again; it says so once, and a job whose results it cannot record
// does not dial (the scheduler stops it). The schema is described in the README.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/records.h"
#include "platform/seams.h"
#include "records/number_key.h"

struct sqlite3;

namespace callforge {

struct Engine;
struct SimUse;

inline constexpr char kJournalFileName[] = "callforge.db";
// A start refused while the journal cannot record what the job settles (the journal said why
// when it found out).
inline constexpr char kJournalCannotRecordText[] = "呼叫日志无法记录结果，不能外呼!";
constexpr int kJournalSchemaVersion = 6;
// "CFJL": marks the file as ours, so a foreign database is never written into.
constexpr int32_t kJournalApplicationId = 0x43464A4C;

// The SIM and phone a call went out on, and the SIM's run of failed or short calls after it.
struct SimOfCall {
  std::string Imsi, Imei;
  int Strain = 0;
};

// An outbound row a job settled, as a resumed job shows it again.
struct JournalSettledRow {
  uint32_t Row;
  CallRecord Record;
};

// An outbound call dialled and never settled: in progress when the program ended.
struct JournalCutCall {
  int64_t Id = 0;
  uint32_t Row = 0;
  std::string Number;  // GBK
  CallTime Started{};
  uint8_t Port = 0;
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
  uint32_t Keyed = 0;      // answered calls in which the other party pressed a key
  uint32_t DoNotCall = 0;  // numbers settled as on the do-not-call list, never dialled
};

// A result (or a notice owed) of a shared campaign the fleet has not acknowledged yet, kept in
// the journal for the layer that delivers it: the journal stores these fields and nothing of
// what they mean.
struct OutboxEntry {
  int64_t Id = 0;  // the journal's; entries read back oldest first
  uint8_t Kind = 0;
  int64_t Campaign = 0, Station = 0, Token = 0;
  uint32_t Row = 0;
  bool Interrupted = false;
  uint8_t Status = 0;
  uint32_t TalkSeconds = 0;
  std::string Keys;
  uint8_t Port = 0;
  // The SIM and phone the call went out on ("" when not read, and in entries a journal kept
  // before it stored them), whether the dial was refused, and the seconds from dial to end.
  std::string Imsi, Imei;
  bool Refused = false;
  uint32_t DialToEndSeconds = 0;
};

// A number of a shared campaign this folder's station holds: claimed, or dialled.
struct HeldEntry {
  int64_t Campaign = 0, Station = 0, Token = 0;
  uint32_t Row = 0;
  bool Dialled = false;
};

class Journal {
 public:
  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the journal at path, creating it when missing. Where it cannot be written (a
  // read-only file or folder) it is opened for reading only: IsOpen() and not CanRecord(), the
  // reads below work and the writes do nothing. False when it cannot even be read. Either way
  // the reason goes to ui (when given) as one message, and Problem() holds it.
  bool Open(const char* path, EngineUi* ui);
  // The journal can be read.
  bool IsOpen() const { return db_ != nullptr; }
  // The journal records what happens. False from the first write that fails (a full disk, a
  // lock held too long): the journal then closes.
  bool CanRecord() const { return db_ != nullptr && writable_; }
  // Why the journal cannot record (SQLite's or the system's words), empty while it can; kept
  // after Close.
  const std::string& Problem() const { return problem_; }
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
  // The newest job of a list of that name, finished or not, that dialled at least one number or
  // carried on from another job (Id 0 when there is none).
  JournalJobSummary LatestJobNamed(const std::string& listName);
  // Every number the job dialled outbound, and the jobs it carried on from (MarkCarried), each
  // once with its latest settled record (Status NotCalled when dialled and never settled), in
  // the order first dialled. False when they cannot be read: the journal then reports it and
  // closes.
  bool JobNumbers(int64_t jobId, std::vector<CallRecord>& numbers);
  // The current job takes the numbers job from settled as settled (a list that grew or changed
  // carries on from the job of its earlier form): recorded as its event "carry:ID", so that a
  // resume of it later finds them too. False when that cannot be written.
  bool MarkCarried(int64_t from, const CallTime& now);
  // The settled outbound rows of a job, in row order (a row settled twice: its last settling,
  // with DialRefusals the number of the row's dials the network refused over all its calls).
  // False when they cannot be read: the journal then reports it and closes.
  bool SettledRows(int64_t jobId, std::vector<JournalSettledRow>& rows);
  // The job is taken up again: calls it dialled without settling (in progress when the program
  // ended) are marked interrupted, as they are dialled again, and the resumption is recorded.
  // False when that cannot be written (another program holds the lock, a read-only file, a full
  // disk): the journal then reports it (and closes, unless it was opened for reading only), and
  // the job cannot dial.
  bool MarkResumed(int64_t jobId, const CallTime& now);
  // The job's outbound calls dialled and never settled, in the order dialled (empty when they
  // cannot be read: the journal then reports it and closes).
  std::vector<JournalCutCall> CutCalls(int64_t jobId);
  // One of them is settled after all, as record (its attempts counted), at end: its row is
  // completed, still marked interrupted, with the job's counts and the number's attempts. The
  // job must be the current one (MarkResumed). False when that cannot be written.
  bool SettleCutCall(const JournalCutCall& call, const CallRecord& record, const CallTime& end);
  // Both: the rows read come back whether or not the mark could be written.
  std::vector<JournalSettledRow> ResumeJob(int64_t jobId, const CallTime& now);
  // The list was deleted: calls from now on belong to no job.
  void EndList() { job_ = 0; }
  int64_t CurrentJob() const { return job_; }

  // The job state after a scheduler tick: a start, a stop and the end are recorded as events.
  void NoteTask(uint8_t task, const CallTime& now);
  uint8_t LastTask() const { return lastTask_; }
  // An outbound call of row is being dialled on slot's phone. False when that cannot be recorded:
  // the dial must not go out.
  // imsi and imei: the SIM and the phone it goes out on ("" when unknown).
  bool CallDialled(unsigned slot, uint8_t port, uint32_t row, const CallRecord& record,
                   const std::string& imsi = {}, const std::string& imei = {});
  // A call has settled: its final record, the phone, the end time; refused: why its dial was
  // refused (DeviceSlot::DialRefused; 0 for a call placed).
  // sim: the SIM and phone it went out on, and the SIM's run of failed or short calls after it.
  void CallSettled(bool outbound, unsigned slot, uint8_t port, uint32_t row,
                   const CallRecord& record, const CallTime& end, uint8_t refused = 0,
                   const SimOfCall& sim = {});
  // A SIM's figures as the calls and locks kept show them at now (local seconds): the day's
  // calls and talk, the last hour's dials, the last dial, its run of failed or short calls, a
  // lock still resting, and its totals.
  void LoadSimUse(SimUse& use, int64_t now);
  // A SIM was locked at at, resting until use.RestUntil; a lock lifted by hand.
  void SimLocked(const SimUse& use, int64_t at);
  void SimLockLifted(const std::string& imsi, int64_t at);
  // Every SIM that dialled out or was locked, by IMSI in order.
  std::vector<std::string> KnownSims();
  // Whether the SIM has a lock not lifted by hand (a guard asks this of a SIM it holds resting:
  // a lift written by another program, `callforge-station --lift-sim`, frees it).
  bool SimLockStands(const std::string& imsi);
  // A lock lifted by hand from outside the guard (now, local seconds).
  enum class SimLift { Lifted, NotLocked, Unknown, Failed };
  SimLift LiftSimLock(const std::string& imsi, int64_t now);
  // The SIM and phone of calls, for the call report: the job's outbound calls by row (a row's
  // latest call), and the incoming calls since since ("YYYY-MM-DD hh:mm:ss") by number (GBK) and
  // start time, keyed number + "\t" + time.
  std::map<uint32_t, SimOfCall> JobCallSims(int64_t job);
  std::map<std::string, SimOfCall> IncomingCallSims(const std::string& since);
  // A short message went out (sent) or failed. number and text are GBK.
  void SmsResult(uint8_t port, const char* number, const char* text, bool sent,
                 const CallTime& now);
  // A prompt upload to a phone ended.
  void PromptUpload(uint8_t port, uint32_t bytes, bool ok, const CallTime& now);

  // The outbox. An entry staged is written by the next CallSettled, in the same transaction as
  // the call (and the number's hold goes in it); AddOutbox writes one on its own. A closed
  // journal keeps none: the deliverer keeps its own copy in memory while the program runs.
  void StageOutbox(const OutboxEntry& e) { staged_.push_back(e); }
  void AddOutbox(const OutboxEntry& e);
  // Every entry, oldest first (empty when the journal is closed).
  std::vector<OutboxEntry> Outbox();
  // Removes the entries of that kind, campaign, station and token.
  void RemoveOutbox(const OutboxEntry& e);
  // Numbers held: a claim, its dial (written before the dial command goes out), its end.
  void Hold(const HeldEntry& h);
  void HoldDialled(int64_t campaign, int64_t token);
  void Release(int64_t campaign, int64_t token);
  std::vector<HeldEntry> Held();

  // The do-not-call list, shared by every job of this folder. Numbers are compared by their
  // NumberKey under the country code set here (kDefaultCountryCode until set).
  void SetCountryCode(const std::string& code) { countryCode_ = code; }
  // Adds numbers (GBK, as written) from source ("导入 FILE", "呼叫 ID"): a number whose key is on
  // the list already, or that has no digits, is passed over. *added (when given): the numbers
  // new to the list. All or none are added; false when they cannot be written.
  bool AddDoNotCall(const std::vector<std::string>& numbers, const std::string& source,
                    const CallTime& now, uint32_t* added = nullptr);
  // The party of slot's outbound call pressed the opt-out key: number (GBK) goes on the list at
  // once, with the call as its source ("呼叫 ID").
  bool OptOut(unsigned slot, const char* number, const CallTime& now);
  // number (GBK) is on the list, in whatever form either was written.
  bool OnDoNotCall(const char* number);
  // The list's numbers as written (GBK), in the order they were added. False when they cannot be
  // read.
  bool DoNotCallNumbers(std::vector<std::string>& numbers);

  // The job's numbers waiting for a retry, and the earliest due time of them ("YYYY-MM-DD
  // hh:mm:ss"; "" when none waits). False when they cannot be read.
  bool PendingRetries(int64_t jobId, uint32_t& pending, std::string& next);
  // Past jobs, newest first, at most limit.
  std::vector<JournalJobSummary> History(unsigned limit);

 private:
  bool Prepare();
  // Opens path for reading only (the read-write open found it read-only); false when it cannot
  // be read either. reason: why it cannot be written.
  bool OpenReadOnly(const char* path, const std::string& reason);
  // Adds a settled outbound call of the current job to its outcome counts.
  bool CountOutcome(int64_t call, uint32_t row, const CallRecord& record);
  // Folding the log back into the database syncs the disk, which can take tens of
  // milliseconds: a thread of its own does it, on its own connection, so that a commit on the
  // window's thread only appends to the log, and the log stays small during the run.
  void StartCheckpoints(const char* path);
  void StopCheckpoints();
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  // The current job's row of a number whose call settled: its attempts, the next one due, its
  // outcome (inside the caller's transaction).
  bool KeepNumber(uint32_t row, const CallRecord& record);
  // Writes the staged outbox entries (inside the caller's transaction).
  bool WriteStaged();
  // Whether the outbox has the columns of a result's SIM (a journal made earlier may not).
  bool OutboxKeepsSims();
  // Reports the failure once and closes the journal.
  void Fail(const char* what);
  // The one message of a journal that cannot record: state ("无法使用", "只能读取") and why.
  void Report(const char* state, const std::string& reason);

  sqlite3* db_ = nullptr;
  EngineUi* ui_ = nullptr;
  bool reported_ = false;
  bool writable_ = false;
  std::string problem_;
  int64_t job_ = 0;
  uint8_t lastTask_ = NoTask;
  int64_t slotCall_[kSlotCount] = {};
  std::vector<OutboxEntry> staged_;
  std::string countryCode_ = kDefaultCountryCode;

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
// The table's settled rows counted again, and the next number to hand out the first row not
// settled.
void CountSettledRows(CCallforgeDoc& doc);

// Lets a SIM guard take its counts from the journal and record its locks there.
class SimGuard;
void KeepSimUseIn(Journal& journal, SimGuard& guard);

// The engine's hooks: each does nothing when the engine has no journal.
// False when the dial of slot's row cannot be recorded: it must not go out.
bool JournalCallDialled(Engine& engine, unsigned slot);
// The engine keeps a journal, and it cannot record: no job may dial.
bool JournalCannotRecord(const Engine& engine);
void JournalCallSettled(Engine& engine, unsigned slot, bool outbound);
void JournalTask(Engine& engine);
// The number of slot's outbound row is on the do-not-call list (false without a journal).
bool JournalOnDoNotCall(Engine& engine, unsigned slot);
// The party of slot's outbound call asked not to be called again.
void JournalOptOut(Engine& engine, unsigned slot);
void JournalSms(Engine& engine, unsigned slot, bool sent);
void JournalUpload(Engine& engine, unsigned slot, bool ok);

// "YYYY-MM-DD hh:mm:ss".
std::string FormatCallTime(const CallTime& t);

}  // namespace callforge
