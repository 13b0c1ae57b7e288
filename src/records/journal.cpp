#include "records/journal.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/engine.h"
#include "engine/sim_guard.h"
#include "platform/gbk.h"
#include "records/number_key.h"
#include "records/settings_file.h"

namespace callforge {

namespace {

// Version 1 of the schema; a new file is made as version 1 and brought up to date as an old one
// is. Every statement below binds its values: nothing from a list, a phone or the operator is
// ever pasted into SQL text.
constexpr char kSchema[] = R"sql(
CREATE TABLE jobs(
  id INTEGER PRIMARY KEY,
  list_name TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  numbers INTEGER NOT NULL,
  settings TEXT NOT NULL,
  created TEXT NOT NULL,
  finished TEXT
);
CREATE INDEX jobs_by_hash ON jobs(content_hash);
CREATE TABLE job_events(
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL REFERENCES jobs(id),
  kind TEXT NOT NULL,
  at TEXT NOT NULL
);
CREATE TABLE calls(
  id INTEGER PRIMARY KEY,
  job_id INTEGER REFERENCES jobs(id),
  direction TEXT NOT NULL,
  row INTEGER NOT NULL,
  number TEXT NOT NULL,
  port INTEGER NOT NULL,
  status INTEGER NOT NULL,
  status_text TEXT NOT NULL,
  started TEXT NOT NULL,
  ended TEXT,
  talk_seconds INTEGER NOT NULL DEFAULT 0,
  keys TEXT NOT NULL DEFAULT '',
  recording TEXT NOT NULL DEFAULT '',
  interrupted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX calls_by_job ON calls(job_id, direction, row);
CREATE TABLE messages(
  id INTEGER PRIMARY KEY,
  port INTEGER NOT NULL,
  number TEXT NOT NULL,
  text TEXT NOT NULL,
  result TEXT NOT NULL,
  at TEXT NOT NULL
);
CREATE TABLE uploads(
  id INTEGER PRIMARY KEY,
  port INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  result TEXT NOT NULL,
  at TEXT NOT NULL
);
)sql";

// Version 2: each job keeps the outcome counts of its rows' latest settled calls, updated as calls
// settle, so the history reads one row per job instead of every call. An existing journal gets
// them worked out once, from its calls.
std::string UpgradeTo2() {
  const std::string ok = std::to_string(Succeeded), noAnswer = std::to_string(NoAnswer),
                    failed = std::to_string(Failed);
  return "ALTER TABLE jobs ADD COLUMN answered INTEGER NOT NULL DEFAULT 0;"
         "ALTER TABLE jobs ADD COLUMN no_answer INTEGER NOT NULL DEFAULT 0;"
         "ALTER TABLE jobs ADD COLUMN failed INTEGER NOT NULL DEFAULT 0;"
         "ALTER TABLE jobs ADD COLUMN keyed INTEGER NOT NULL DEFAULT 0;"
         "UPDATE jobs SET answered = o.a, no_answer = o.n, failed = o.f, keyed = o.k FROM ("
         "  SELECT job_id, sum(status = " +
         ok + ") AS a, sum(status = " + noAnswer +
         ") AS n,"
         "    sum(status = " +
         failed + ") AS f, sum(status = " + ok +
         " AND keys <> '') AS k"
         "  FROM (SELECT job_id, status, keys, max(id) FROM calls WHERE job_id IS NOT NULL"
         "    AND direction = 'out' AND ended IS NOT NULL GROUP BY job_id, row)"
         "  GROUP BY job_id) AS o WHERE jobs.id = o.job_id;";
}

// Version 3: each call keeps why its dial was refused, so a number's refusals count on in a job
// taken up again. Refusals of an earlier Callforge were all held against the number.
std::string UpgradeTo3() {
  return "ALTER TABLE calls ADD COLUMN refused INTEGER NOT NULL DEFAULT 0;"
         "UPDATE calls SET refused = 1 WHERE direction = 'out' AND ended IS NOT NULL AND status "
         "= " +
         std::to_string(NotCalled) + ";";
}

// Version 4: each call keeps the SIM (IMSI) and the phone (IMEI) it went out on, and the SIM's
// run of calls that failed fast or were short after it; locks of SIMs are kept, so the limits
// per SIM hold across a restart. Calls of an earlier Callforge belong to no SIM.
std::string UpgradeTo4() {
  return "ALTER TABLE calls ADD COLUMN imsi TEXT NOT NULL DEFAULT '';"
         "ALTER TABLE calls ADD COLUMN imei TEXT NOT NULL DEFAULT '';"
         "ALTER TABLE calls ADD COLUMN sim_strain INTEGER NOT NULL DEFAULT 0;"
         "CREATE INDEX calls_by_imsi ON calls(imsi, started);"
         "CREATE TABLE sim_locks(id INTEGER PRIMARY KEY, imsi TEXT NOT NULL, port INTEGER NOT "
         "NULL, locked TEXT NOT NULL, rest_until TEXT NOT NULL, lifted TEXT);";
}

// Version 5: the do-not-call list, its numbers as written and the keys they are compared by
// (NumberKey), with where each came from; and each job's count of numbers settled as on it.
std::string UpgradeTo5() {
  return "CREATE TABLE do_not_call("
         "  id INTEGER PRIMARY KEY,"
         "  key TEXT NOT NULL UNIQUE,"
         "  number TEXT NOT NULL,"
         "  source TEXT NOT NULL,"
         "  added TEXT NOT NULL);"
         "ALTER TABLE jobs ADD COLUMN do_not_call INTEGER NOT NULL DEFAULT 0;";
}

// Version 6: each call keeps which attempt of its number it was, and each number of a job has a
// row of its own: its attempts (in all, and on its local day), the most its rule allows, when its
// next attempt is due, its latest outcome and, once no retry is pending, its final one. An earlier
// Callforge settled a row again only when a job was taken up again: its settled calls are counted
// as its attempts.
std::string UpgradeTo6() {
  const std::string settled = "status IN (" + std::to_string(Succeeded) + ", " +
                              std::to_string(Failed) + ", " + std::to_string(NoAnswer) + ", " +
                              std::to_string(DoNotCall) + ")";
  return "ALTER TABLE calls ADD COLUMN attempt INTEGER NOT NULL DEFAULT 1;"
         "CREATE TABLE numbers("
         "  job_id INTEGER NOT NULL REFERENCES jobs(id),"
         "  row INTEGER NOT NULL,"
         "  number TEXT NOT NULL,"
         "  attempts INTEGER NOT NULL,"
         "  day INTEGER NOT NULL DEFAULT 0,"
         "  day_attempts INTEGER NOT NULL DEFAULT 0,"
         "  allowed INTEGER NOT NULL DEFAULT 0,"
         "  due TEXT,"
         "  last_status INTEGER NOT NULL,"
         "  final_status INTEGER,"
         "  PRIMARY KEY (job_id, row));"
         "UPDATE calls SET attempt = max(1, (SELECT count(*) FROM calls AS c WHERE c.job_id = "
         "calls.job_id AND c.direction = 'out' AND c.row = calls.row AND c.id <= calls.id AND "
         "c.ended IS NOT NULL AND c." +
         settled +
         ")) WHERE job_id IS NOT NULL AND direction = 'out';"
         "INSERT INTO numbers(job_id, row, number, attempts, last_status, final_status) "
         "SELECT job_id, row, number, n, status, status FROM ("
         "  SELECT job_id, row, number, status, max(id), count(*) AS n FROM calls"
         "  WHERE job_id IS NOT NULL AND direction = 'out' AND ended IS NOT NULL AND " +
         settled + " GROUP BY job_id, row);";
}

// The fleet's outbox and the numbers held for a shared campaign: made in any journal that lacks
// them, whatever its version.
constexpr char kFleetTables[] = R"sql(
CREATE TABLE IF NOT EXISTS outbox(
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  campaign INTEGER NOT NULL,
  station INTEGER NOT NULL,
  token INTEGER NOT NULL,
  row INTEGER NOT NULL,
  interrupted INTEGER NOT NULL,
  status INTEGER NOT NULL,
  talk_seconds INTEGER NOT NULL,
  keys TEXT NOT NULL,
  port INTEGER NOT NULL,
  imsi TEXT NOT NULL DEFAULT '',
  imei TEXT NOT NULL DEFAULT '',
  refused INTEGER NOT NULL DEFAULT 0,
  dial_to_end INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS held(
  campaign INTEGER NOT NULL,
  station INTEGER NOT NULL,
  token INTEGER NOT NULL,
  row INTEGER NOT NULL,
  dialled INTEGER NOT NULL,
  PRIMARY KEY (campaign, token));
)sql";

// The SIM of a result in the outbox, added to an outbox made before it was kept. An earlier
// Callforge names the columns it writes and reads: the defaults fill them in for its entries.
constexpr char kOutboxSimColumns[] =
    "ALTER TABLE outbox ADD COLUMN imsi TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE outbox ADD COLUMN imei TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE outbox ADD COLUMN refused INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE outbox ADD COLUMN dial_to_end INTEGER NOT NULL DEFAULT 0;";

// The SQL that takes a journal of version from to the current one.
std::string Upgrades(int64_t from) {
  std::string sql;
  if (from < 2) sql += UpgradeTo2();
  if (from < 3) sql += UpgradeTo3();
  if (from < 4) sql += UpgradeTo4();
  if (from < 5) sql += UpgradeTo5();
  if (from < 6) sql += UpgradeTo6();
  return sql;
}

// One prepared statement, finalized on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  Stmt(sqlite3* db, const std::string& sql) : Stmt(db, sql.c_str()) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool Ok() const { return s_ != nullptr; }
  // Ready to step again, with new values bound.
  void Reset() {
    if (s_) sqlite3_reset(s_);
  }
  Stmt& Bind(int i, int64_t v) {
    if (s_) sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    if (s_) sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindText(int i, const char* v, size_t max) {
    return Bind(i, std::string(v, strnlen(v, max)));
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return s_ ? sqlite3_step(s_) : sqlite3_errcode(db_); }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

bool ParseCallTime(const std::string& text, CallTime& t) {
  unsigned y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  t = CallTime{static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
               static_cast<uint8_t>(h),  static_cast<uint8_t>(mi), static_cast<uint8_t>(s)};
  return true;
}

// Numbers from the network may hold any byte; the journal keeps them as readable text.
std::string NumberText(const char* number) {
  return GbkToUtf8(std::string(number, strnlen(number, kNumberSize)));
}

// Why path cannot be written: the system's words where it has them (a read-only file system, a
// folder or file without write permission), else SQLite's.
std::string WriteRefusal(const std::string& path, const std::string& sqliteWords) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  if (::access(folder.c_str(), W_OK) != 0) return std::strerror(errno);
  if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT) return std::strerror(errno);
  return sqliteWords.empty() ? "attempt to write a readonly database" : sqliteWords;
}

// path as the path of a "file:" URI: '?', '#', '%' and anything unusual escaped.
std::string UriPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::strchr("/._-~", c)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

bool IsRegularFile(const std::string& path, off_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

}  // namespace

std::string FormatCallTime(const CallTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.Year},
                unsigned{t.Month}, unsigned{t.Day}, unsigned{t.Hour}, unsigned{t.Minute},
                unsigned{t.Second});
  return text;
}

Journal::Journal() = default;

Journal::~Journal() {
  Close();
}

void Journal::Close() {
  StopCheckpoints();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  writable_ = false;
  job_ = 0;
  staged_.clear();
}

void Journal::Report(const char* state, const std::string& reason) {
  if (reported_ || !ui_) return;
  reported_ = true;
  const std::string text = "呼叫日志 " + std::string(kJournalFileName) + " " + state + "(" +
                           reason + ")，结果无法记录，不能外呼!";
  ui_->MessageBox(text.c_str(), -1);
}

void Journal::Fail(const char* what) {
  std::string reason = db_ ? sqlite3_errmsg(db_) : what;
  Close();
  problem_ = reason.empty() ? "unknown error" : reason;
  Report("无法使用", problem_);
}

bool Journal::Open(const char* path, EngineUi* ui) {
  Close();
  ui_ = ui;
  reported_ = false;
  problem_.clear();
  const int rc = sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK && sqlite3_db_readonly(db_, "main") == 0) {
    // Another program holding the file briefly must not stall the window for long.
    sqlite3_busy_timeout(db_, 200);
    if (!Prepare()) Fail("");
    if (!db_) return false;
    writable_ = true;
    StartCheckpoints(path);
    return true;
  }
  // SQLite opens a file it may not write for reading; in a read-only folder a journal in WAL
  // mode cannot be read that way (its index cannot be made), so it is opened again below.
  const std::string sqliteWords = rc == SQLITE_OK ? "" : sqlite3_errmsg(db_);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  if (!IsRegularFile(path)) {
    Fail(rc == SQLITE_OK ? "unable to open database file" : sqliteWords.c_str());
    return false;
  }
  return OpenReadOnly(path, WriteRefusal(path, sqliteWords));
}

bool Journal::OpenReadOnly(const char* path, const std::string& reason) {
  const std::string uri = "file:" + UriPath(path);
  // "mode=ro" reads the log as well, but needs the log's index (-shm) to be there or to be made.
  // "immutable" needs neither and reads the database file alone: only when there is no log with
  // commits in it, which it would not see.
  off_t logSize = 0;
  const bool logHasCommits = IsRegularFile(std::string(path) + "-wal", &logSize) && logSize > 0;
  std::string readError;
  for (const char* query : {"?mode=ro", "?immutable=1"}) {
    if (logHasCommits && std::strcmp(query, "?immutable=1") == 0) break;
    const char* bad = nullptr;
    if (sqlite3_open_v2((uri + query).c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                        nullptr) == SQLITE_OK) {
      Stmt id(db_, "PRAGMA application_id"), version(db_, "PRAGMA user_version");
      if (id.Step() != SQLITE_ROW || version.Step() != SQLITE_ROW)
        bad = sqlite3_errmsg(db_);
      else if (id.Int(0) != kJournalApplicationId)
        bad = "not a Callforge journal";
      else if (version.Int(0) > kJournalSchemaVersion)
        bad = "made by a newer Callforge";
      if (!bad) {
        problem_ = reason;
        Report("只能读取", reason);
        return true;
      }
      readError = bad;
    } else {
      readError = sqlite3_errmsg(db_);
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  Fail((reason + "; " + readError).c_str());
  return false;
}

// Pages in the log (1 MiB of 4 KiB pages) before the checkpoint thread folds them back. Once
// all are folded back, the next commit writes the log from its start again, so its file stays
// near this size.
constexpr int kCheckpointPages = 256;
// A commit that finds the log grown past this (3 MiB) waits for one fold-back. That happens
// only when commits come faster than the disk syncs (no pace three phones can set): each fold-
// back then ends with frames written meanwhile, the log can never start again, and it would grow
// without bound.
constexpr int kCheckpointWaitPages = 768;
constexpr auto kCheckpointWaitLimit = std::chrono::milliseconds(250);

int Journal::OnCommit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  auto* journal = static_cast<Journal*>(self);
  std::unique_lock<std::mutex> lock(journal->checkpointMutex_);
  journal->checkpointDue_ = true;
  // A fold-back that begins after this commit takes every frame of the log.
  const uint64_t wanted = journal->checkpointsBegun_ + 1;
  journal->checkpointWake_.notify_all();
  if (pages >= kCheckpointWaitPages)
    journal->checkpointDone_.wait_for(lock, kCheckpointWaitLimit, [journal, wanted] {
      return journal->checkpointsEnded_ >= wanted || journal->checkpointStop_;
    });
  return SQLITE_OK;
}

void Journal::StartCheckpoints(const char* path) {
  sqlite3_wal_autocheckpoint(db_, 0);
  sqlite3_wal_hook(db_, &Journal::OnCommit, this);
  checkpointDue_ = false;
  checkpointStop_ = false;
  checkpointsBegun_ = checkpointsEnded_ = 0;
  checkpointer_ = std::thread([this, file = std::string(path)] {
    sqlite3* db = nullptr;
    // A connection learns that the database is in WAL mode when it first reads it; until then
    // a checkpoint on it does nothing at all.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) ==
            SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      std::unique_lock<std::mutex> lock(checkpointMutex_);
      for (;;) {
        checkpointWake_.wait(lock, [this] { return checkpointDue_ || checkpointStop_; });
        if (checkpointStop_) break;
        checkpointDue_ = false;
        ++checkpointsBegun_;
        lock.unlock();
        // PASSIVE never holds the writer back. A failure here loses nothing: the log keeps the
        // pages until the next try.
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
        checkpointsEnded_ = checkpointsBegun_;
        checkpointDone_.notify_all();
      }
    }
    sqlite3_close_v2(db);
    // Nobody waits for a thread that is gone.
    std::lock_guard<std::mutex> lock(checkpointMutex_);
    checkpointStop_ = true;
    checkpointDone_.notify_all();
  });
}

void Journal::StopCheckpoints() {
  if (!checkpointer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(checkpointMutex_);
    checkpointStop_ = true;
  }
  checkpointWake_.notify_one();
  checkpointer_.join();
}

bool Journal::Prepare() {
  int64_t appId = 0, version = 0, tables = 0;
  {
    Stmt q(db_, "PRAGMA application_id");
    if (q.Step() != SQLITE_ROW) return false;
    appId = q.Int(0);
  }
  {
    Stmt q(db_, "PRAGMA user_version");
    if (q.Step() != SQLITE_ROW) return false;
    version = q.Int(0);
  }
  {
    Stmt q(db_, "SELECT count(*) FROM sqlite_schema");
    if (q.Step() != SQLITE_ROW) return false;
    tables = q.Int(0);
  }
  const bool fresh = appId == 0 && version == 0 && tables == 0;
  if (!fresh && appId != kJournalApplicationId) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    Fail("not a Callforge journal");
    return true;  // reported already
  }
  if (version > kJournalSchemaVersion) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    Fail("made by a newer Callforge");
    return true;
  }
  {
    // WAL: a commit appends to the log without rewriting the database, and a reader (the
    // history dialog, another tool) never blocks the writer. NORMAL syncs at checkpoints only:
    // a crash of the program loses nothing, a power cut at most the last few calls.
    Stmt q(db_, "PRAGMA journal_mode=WAL");
    if (q.Step() != SQLITE_ROW || q.Text(0) != "wal") return false;
  }
  if (sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  // The fleet's outbox and held numbers: made in any journal that lacks them.
  sqlite3_exec(db_, kFleetTables, nullptr, nullptr, nullptr);
  if (!OutboxKeepsSims()) {
    // One transaction: the outbox gains all its SIM columns or none.
    const std::string add = std::string("BEGIN IMMEDIATE;") + kOutboxSimColumns + "COMMIT;";
    if (sqlite3_exec(db_, add.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (fresh || version < kJournalSchemaVersion) {
    // One transaction: a journal is either left as it was or brought fully up to date.
    const std::string create =
        "BEGIN IMMEDIATE;" +
        (fresh ? std::string(kSchema) +
                     "PRAGMA application_id=" + std::to_string(kJournalApplicationId) + ";"
               : std::string()) +
        Upgrades(fresh ? 1 : version) +
        "PRAGMA user_version=" + std::to_string(kJournalSchemaVersion) + ";COMMIT;";
    if (sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string reason = sqlite3_errmsg(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      Fail(reason.c_str());
      return true;  // reported already
    }
  }
  return true;
}

void Journal::BeginJob(const char* listName, const std::string& contentHash, uint32_t numbers,
                       const DeviceSettings& settings, const CallTime& now) {
  job_ = 0;
  lastTask_ = NoTask;
  for (auto& id : slotCall_) id = 0;
  if (!CanRecord()) return;
  Stmt q(db_,
         "INSERT INTO jobs(list_name, content_hash, numbers, settings, created) "
         "VALUES(?, ?, ?, ?, ?)");
  q.Bind(1, std::string(listName ? listName : ""))
      .Bind(2, contentHash)
      .Bind(3, numbers)
      .Bind(4, FormatJobSettings(settings))
      .Bind(5, FormatCallTime(now));
  if (q.Step() != SQLITE_DONE) return Fail("");
  job_ = sqlite3_last_insert_rowid(db_);
}

bool Journal::SettledRows(int64_t jobId, std::vector<JournalSettledRow>& rows) {
  rows.clear();
  if (!db_) return false;
  Stmt q(db_,
         "SELECT row, number, status, started, talk_seconds, keys, recording, port, refused "
         "FROM calls WHERE job_id = ? AND direction = 'out' AND ended IS NOT NULL "
         "ORDER BY row, id");
  q.Bind(1, jobId);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    JournalSettledRow r{};
    r.Row = static_cast<uint32_t>(q.Int(0));
    const std::string number = Utf8ToGbk(q.Text(1));
    CopyTextField(r.Record.Number, sizeof r.Record.Number, number.c_str(), number.size() + 1);
    r.Record.Status = static_cast<uint8_t>(q.Int(2));
    ParseCallTime(q.Text(3), r.Record.StartTime);
    r.Record.TalkSeconds = static_cast<uint32_t>(q.Int(4));
    const std::string keys = q.Text(5), recording = q.Text(6);
    CopyTextField(r.Record.Keys, sizeof r.Record.Keys, keys.c_str(), keys.size() + 1);
    CopyTextField(r.Record.Recording, sizeof r.Record.Recording, recording.c_str(),
                  recording.size() + 1);
    r.Record.Port = static_cast<uint8_t>(q.Int(7));
    const bool refused = q.Int(8) == 1;
    // A row settled twice keeps its last settling, and the count of its refusals.
    if (!rows.empty() && rows.back().Row == r.Row) {
      r.Record.DialRefusals = rows.back().Record.DialRefusals;
      rows.back() = r;
    } else {
      rows.push_back(r);
    }
    if (refused && rows.back().Record.DialRefusals < 255) ++rows.back().Record.DialRefusals;
  }
  if (rc != SQLITE_DONE) {
    rows.clear();
    Fail("");
    return false;
  }
  // Each number's attempts and the retry it waits for.
  Stmt n(db_,
         "SELECT row, attempts, day, day_attempts, due, allowed FROM numbers WHERE job_id = ? "
         "ORDER BY row");
  n.Bind(1, jobId);
  auto at = rows.begin();
  while ((rc = n.Step()) == SQLITE_ROW) {
    const auto row = static_cast<uint32_t>(n.Int(0));
    while (at != rows.end() && at->Row < row) ++at;
    if (at == rows.end()) break;
    if (at->Row != row) continue;
    CallRecord& rec = at->Record;
    rec.Attempts = static_cast<uint8_t>(std::min<int64_t>(n.Int(1), 255));
    rec.AttemptDay = static_cast<int32_t>(n.Int(2));
    rec.DayAttempts = static_cast<uint8_t>(std::min<int64_t>(n.Int(3), 255));
    rec.AttemptsAllowed = static_cast<uint8_t>(std::min<int64_t>(n.Int(5), 255));
    CallTime due{};
    rec.RetryDue = !n.IsNull(4) && ParseCallTime(n.Text(4), due) ? LocalSeconds(due) : 0;
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    rows.clear();
    Fail("");
    return false;
  }
  return true;
}

bool Journal::MarkResumed(int64_t jobId, const CallTime& now) {
  if (!CanRecord()) return false;
  Stmt mark(db_,
            "UPDATE calls SET interrupted = 1 WHERE job_id = ? AND direction = 'out' "
            "AND ended IS NULL");
  Stmt event(db_, "INSERT INTO job_events(job_id, kind, at) VALUES(?, 'resume', ?)");
  mark.Bind(1, jobId);
  event.Bind(1, jobId).Bind(2, FormatCallTime(now));
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      mark.Step() != SQLITE_DONE || event.Step() != SQLITE_DONE ||
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("");  // the error of the failed step, before the rollback that closing makes
    return false;
  }
  job_ = jobId;
  lastTask_ = NoTask;
  for (auto& id : slotCall_) id = 0;
  return true;
}

std::vector<JournalCutCall> Journal::CutCalls(int64_t jobId) {
  std::vector<JournalCutCall> calls;
  if (!db_) return calls;
  Stmt q(db_,
         "SELECT id, row, number, started, port FROM calls WHERE job_id = ? AND direction = 'out' "
         "AND ended IS NULL ORDER BY id");
  q.Bind(1, jobId);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    JournalCutCall c;
    c.Id = q.Int(0);
    c.Row = static_cast<uint32_t>(q.Int(1));
    c.Number = Utf8ToGbk(q.Text(2));
    ParseCallTime(q.Text(3), c.Started);
    c.Port = static_cast<uint8_t>(q.Int(4));
    calls.push_back(std::move(c));
  }
  if (rc != SQLITE_DONE) {
    calls.clear();
    Fail("");
  }
  return calls;
}

bool Journal::SettleCutCall(const JournalCutCall& call, const CallRecord& record,
                            const CallTime& end) {
  if (!CanRecord() || job_ == 0) return false;
  if (sqlite3_exec(db_, "SAVEPOINT cut", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("");
    return false;
  }
  Stmt q(db_,
         "UPDATE calls SET status = ?1, status_text = ?2, ended = ?3, talk_seconds = 0, "
         "interrupted = 1 WHERE id = ?4 AND ended IS NULL");
  q.Bind(1, record.Status)
      .Bind(2, std::string(CallStatusText(record.Status)))
      .Bind(3, FormatCallTime(end))
      .Bind(4, call.Id);
  if (q.Step() != SQLITE_DONE || !CountOutcome(call.Id, call.Row, record) ||
      !KeepNumber(call.Row, record) ||
      sqlite3_exec(db_, "RELEASE cut", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("");
    return false;
  }
  return true;
}

std::vector<JournalSettledRow> Journal::ResumeJob(int64_t jobId, const CallTime& now) {
  std::vector<JournalSettledRow> rows;
  if (SettledRows(jobId, rows)) MarkResumed(jobId, now);
  return rows;
}

void Journal::NoteTask(uint8_t task, const CallTime& now) {
  const uint8_t last = lastTask_;
  lastTask_ = task;
  if (!CanRecord() || job_ == 0 || task == last) return;
  const char* kind = nullptr;
  if (task == TaskRunning && last != TaskWaiting)
    kind = "start";
  else if (task == TaskStopping)
    kind = "stop";
  else if (task == TaskDone)
    kind = "end";
  if (!kind) return;
  Stmt event(db_, "INSERT INTO job_events(job_id, kind, at) VALUES(?, ?, ?)");
  event.Bind(1, job_).Bind(2, std::string(kind)).Bind(3, FormatCallTime(now));
  if (event.Step() != SQLITE_DONE) return Fail("");
  if (task == TaskDone) {
    Stmt done(db_, "UPDATE jobs SET finished = ? WHERE id = ?");
    done.Bind(1, FormatCallTime(now)).Bind(2, job_);
    if (done.Step() != SQLITE_DONE) return Fail("");
  }
}

bool Journal::CallDialled(unsigned slot, uint8_t port, uint32_t row, const CallRecord& record,
                          const std::string& imsi, const std::string& imei) {
  if (slot >= kSlotCount) return true;
  if (!CanRecord()) return false;
  Stmt q(db_,
         "INSERT INTO calls(job_id, direction, row, number, port, status, status_text, started, "
         "imsi, imei, attempt) VALUES(?, 'out', ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (job_) q.Bind(1, job_);
  q.Bind(2, row)
      .Bind(3, NumberText(record.Number))
      .Bind(4, port)
      .Bind(5, record.Status)
      .Bind(6, std::string(CallStatusText(record.Status)))
      .Bind(7, FormatCallTime(record.StartTime))
      .Bind(8, imsi)
      .Bind(9, imei)
      .Bind(10, int64_t{record.Attempts} + 1);
  if (q.Step() != SQLITE_DONE) {
    Fail("");
    return false;
  }
  slotCall_[slot] = sqlite3_last_insert_rowid(db_);
  return true;
}

void Journal::CallSettled(bool outbound, unsigned slot, uint8_t port, uint32_t row,
                          const CallRecord& record, const CallTime& end, uint8_t refused,
                          const SimOfCall& sim) {
  if (!CanRecord() || slot >= kSlotCount) return staged_.clear();
  const int64_t dialled = outbound ? slotCall_[slot] : 0;
  if (outbound) slotCall_[slot] = 0;
  // The call and its job's counts change together (a savepoint nests in a caller's transaction).
  if (sqlite3_exec(db_, "SAVEPOINT settle", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail("");
  // The dialled row is completed in place; a call the journal did not see start gets a row now.
  Stmt q(db_, dialled ? "UPDATE calls SET number = ?1, port = ?2, status = ?3, status_text = ?4, "
                        "started = ?5, ended = ?6, talk_seconds = ?7, keys = ?8, recording = ?9, "
                        "refused = ?13, imsi = ?14, imei = ?15, sim_strain = ?16 WHERE id = ?10"
                      : "INSERT INTO calls(number, port, status, status_text, started, ended, "
                        "talk_seconds, keys, recording, job_id, direction, row, refused, imsi, "
                        "imei, sim_strain, attempt) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                        "?16, ?17)");
  q.Bind(1, NumberText(record.Number))
      .Bind(2, port)
      .Bind(3, record.Status)
      .Bind(4, std::string(CallStatusText(record.Status)))
      .Bind(5, FormatCallTime(record.StartTime))
      .Bind(6, FormatCallTime(end))
      .Bind(7, record.TalkSeconds)
      .BindText(8, record.Keys, sizeof record.Keys)
      .BindText(9, record.Recording, sizeof record.Recording)
      .Bind(13, refused)
      .Bind(14, sim.Imsi)
      .Bind(15, sim.Imei)
      .Bind(16, sim.Strain);
  if (dialled) {
    q.Bind(10, dialled);
  } else {
    if (job_) q.Bind(10, job_);
    q.Bind(11, std::string(outbound ? "out" : "in"))
        .Bind(12, row)
        .Bind(17, record.Attempts > 0 ? int64_t{record.Attempts} : 1);
  }
  if (q.Step() != SQLITE_DONE) return Fail("");
  const int64_t call = dialled ? dialled : sqlite3_last_insert_rowid(db_);
  if (outbound && job_ != 0 && !CountOutcome(call, row, record)) return Fail("");
  if (outbound && job_ != 0 && IsSettledOut(record.Status) && !KeepNumber(row, record))
    return Fail("");
  if (!WriteStaged()) return Fail("");
  if (sqlite3_exec(db_, "RELEASE settle", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail("");
}

bool Journal::KeepNumber(uint32_t row, const CallRecord& record) {
  Stmt q(db_,
         "INSERT INTO numbers(job_id, row, number, attempts, day, day_attempts, due, last_status, "
         "final_status, allowed) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON "
         "CONFLICT(job_id, row) DO UPDATE SET number = ?3, attempts = ?4, day = ?5, "
         "day_attempts = ?6, due = ?7, last_status = ?8, final_status = ?9, allowed = ?10");
  q.Bind(1, job_)
      .Bind(2, row)
      .Bind(3, NumberText(record.Number))
      .Bind(4, record.Attempts)
      .Bind(5, record.AttemptDay)
      .Bind(6, record.DayAttempts)
      .Bind(8, record.Status)
      .Bind(10, record.AttemptsAllowed);
  if (record.RetryDue != 0)
    q.Bind(7, FormatCallTime(LocalTimeOf(record.RetryDue)));
  else
    q.Bind(9, record.Status);
  return q.Step() == SQLITE_DONE;
}

bool Journal::WriteStaged() {
  while (!staged_.empty()) {
    const OutboxEntry& e = staged_.front();
    Stmt q(db_,
           "INSERT INTO outbox(kind, campaign, station, token, row, interrupted, status, "
           "talk_seconds, keys, port, imsi, imei, refused, dial_to_end) "
           "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.Bind(1, e.Kind)
        .Bind(2, e.Campaign)
        .Bind(3, e.Station)
        .Bind(4, e.Token)
        .Bind(5, e.Row)
        .Bind(6, e.Interrupted ? 1 : 0)
        .Bind(7, e.Status)
        .Bind(8, e.TalkSeconds)
        .Bind(9, e.Keys)
        .Bind(10, e.Port)
        .Bind(11, e.Imsi)
        .Bind(12, e.Imei)
        .Bind(13, e.Refused ? 1 : 0)
        .Bind(14, e.DialToEndSeconds);
    if (q.Step() != SQLITE_DONE) return false;
    // The number's result is kept: it is no longer only held.
    Stmt h(db_, "DELETE FROM held WHERE campaign = ? AND token = ?");
    h.Bind(1, e.Campaign).Bind(2, e.Token);
    if (e.Token != 0 && h.Step() != SQLITE_DONE) return false;
    staged_.erase(staged_.begin());
  }
  return true;
}

void Journal::AddOutbox(const OutboxEntry& e) {
  if (!CanRecord()) return;
  staged_.push_back(e);
  if (sqlite3_exec(db_, "SAVEPOINT outbox", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail("");
  if (!WriteStaged()) return Fail("");
  if (sqlite3_exec(db_, "RELEASE outbox", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail("");
}

std::vector<OutboxEntry> Journal::Outbox() {
  std::vector<OutboxEntry> out;
  if (!db_) return out;
  // A journal opened only to be read may keep an outbox made before the SIM was stored.
  const bool sims = OutboxKeepsSims();
  Stmt q(db_, std::string("SELECT id, kind, campaign, station, token, row, interrupted, status, "
                          "talk_seconds, keys, port, ") +
                  (sims ? "imsi, imei, refused, dial_to_end" : "'', '', 0, 0") +
                  " FROM outbox ORDER BY id");
  while (q.Step() == SQLITE_ROW) {
    OutboxEntry e;
    e.Id = q.Int(0);
    e.Kind = static_cast<uint8_t>(q.Int(1));
    e.Campaign = q.Int(2);
    e.Station = q.Int(3);
    e.Token = q.Int(4);
    e.Row = static_cast<uint32_t>(q.Int(5));
    e.Interrupted = q.Int(6) != 0;
    e.Status = static_cast<uint8_t>(q.Int(7));
    e.TalkSeconds = static_cast<uint32_t>(q.Int(8));
    e.Keys = q.Text(9);
    e.Port = static_cast<uint8_t>(q.Int(10));
    e.Imsi = q.Text(11);
    e.Imei = q.Text(12);
    e.Refused = q.Int(13) != 0;
    e.DialToEndSeconds = static_cast<uint32_t>(q.Int(14));
    out.push_back(std::move(e));
  }
  return out;
}

bool Journal::OutboxKeepsSims() {
  Stmt q(db_, "SELECT count(*) FROM pragma_table_info('outbox') WHERE name = 'dial_to_end'");
  return q.Step() == SQLITE_ROW && q.Int(0) == 1;
}

void Journal::RemoveOutbox(const OutboxEntry& e) {
  if (!CanRecord()) return;
  Stmt q(db_, "DELETE FROM outbox WHERE kind = ? AND campaign = ? AND station = ? AND token = ?");
  q.Bind(1, e.Kind).Bind(2, e.Campaign).Bind(3, e.Station).Bind(4, e.Token);
  if (q.Step() != SQLITE_DONE) return Fail("");
}

void Journal::Hold(const HeldEntry& h) {
  if (!CanRecord()) return;
  Stmt q(db_,
         "INSERT OR REPLACE INTO held(campaign, station, token, row, dialled) "
         "VALUES(?, ?, ?, ?, ?)");
  q.Bind(1, h.Campaign).Bind(2, h.Station).Bind(3, h.Token).Bind(4, h.Row).Bind(5, h.Dialled);
  if (q.Step() != SQLITE_DONE) return Fail("");
}

void Journal::HoldDialled(int64_t campaign, int64_t token) {
  if (!CanRecord()) return;
  Stmt q(db_, "UPDATE held SET dialled = 1 WHERE campaign = ? AND token = ?");
  q.Bind(1, campaign).Bind(2, token);
  if (q.Step() != SQLITE_DONE) return Fail("");
}

void Journal::Release(int64_t campaign, int64_t token) {
  if (!CanRecord()) return;
  Stmt q(db_, "DELETE FROM held WHERE campaign = ? AND token = ?");
  q.Bind(1, campaign).Bind(2, token);
  if (q.Step() != SQLITE_DONE) return Fail("");
}

std::vector<HeldEntry> Journal::Held() {
  std::vector<HeldEntry> out;
  if (!db_) return out;
  Stmt q(db_, "SELECT campaign, station, token, row, dialled FROM held ORDER BY rowid");
  while (q.Step() == SQLITE_ROW) {
    HeldEntry h;
    h.Campaign = q.Int(0);
    h.Station = q.Int(1);
    h.Token = q.Int(2);
    h.Row = static_cast<uint32_t>(q.Int(3));
    h.Dialled = q.Int(4) != 0;
    out.push_back(h);
  }
  return out;
}

namespace {

// The job counts an outcome adds to: answered, no answer, failed, answered with keys, on the
// do-not-call list.
void Tally(int64_t (&counts)[5], int64_t status, bool keyed, int64_t by) {
  if (status == Succeeded) {
    counts[0] += by;
    if (keyed) counts[3] += by;
  } else if (status == NoAnswer) {
    counts[1] += by;
  } else if (status == Failed) {
    counts[2] += by;
  } else if (status == DoNotCall) {
    counts[4] += by;
  }
}

}  // namespace

bool Journal::CountOutcome(int64_t call, uint32_t row, const CallRecord& record) {
  int64_t counts[5] = {};
  {
    // The row's outcome is its latest settled call: one settled before this replaces it.
    Stmt prev(db_,
              "SELECT id, status, keys <> '' FROM calls WHERE job_id = ? AND direction = 'out' "
              "AND row = ? AND ended IS NOT NULL AND id <> ? ORDER BY id DESC LIMIT 1");
    prev.Bind(1, job_).Bind(2, row).Bind(3, call);
    const int rc = prev.Step();
    if (rc == SQLITE_ROW) {
      if (prev.Int(0) > call) return true;  // a later call of the row has settled already
      Tally(counts, prev.Int(1), prev.Int(2) != 0, -1);
    } else if (rc != SQLITE_DONE) {
      return false;
    }
  }
  Tally(counts, record.Status, record.Keys[0] != '\0', 1);
  if (!counts[0] && !counts[1] && !counts[2] && !counts[3] && !counts[4]) return true;
  Stmt up(db_,
          "UPDATE jobs SET answered = answered + ?, no_answer = no_answer + ?, "
          "failed = failed + ?, keyed = keyed + ?, do_not_call = do_not_call + ? WHERE id = ?");
  up.Bind(1, counts[0])
      .Bind(2, counts[1])
      .Bind(3, counts[2])
      .Bind(4, counts[3])
      .Bind(5, counts[4])
      .Bind(6, job_);
  return up.Step() == SQLITE_DONE;
}

void Journal::SmsResult(uint8_t port, const char* number, const char* text, bool sent,
                        const CallTime& now) {
  if (!CanRecord()) return;
  Stmt q(db_, "INSERT INTO messages(port, number, text, result, at) VALUES(?, ?, ?, ?, ?)");
  q.Bind(1, port)
      .Bind(2, NumberText(number))
      .Bind(3, GbkToUtf8(std::string(text, strnlen(text, kSmsTextSize))))
      .Bind(4, std::string(sent ? "OK" : "Failed"))
      .Bind(5, FormatCallTime(now));
  if (q.Step() != SQLITE_DONE) return Fail("");
}

void Journal::PromptUpload(uint8_t port, uint32_t bytes, bool ok, const CallTime& now) {
  if (!CanRecord()) return;
  Stmt q(db_, "INSERT INTO uploads(port, bytes, result, at) VALUES(?, ?, ?, ?)");
  q.Bind(1, port)
      .Bind(2, bytes)
      .Bind(3, std::string(ok ? "OK" : "Failed"))
      .Bind(4, FormatCallTime(now));
  if (q.Step() != SQLITE_DONE) return Fail("");
}

bool Journal::AddDoNotCall(const std::vector<std::string>& numbers, const std::string& source,
                           const CallTime& now, uint32_t* added) {
  if (added) *added = 0;
  if (!CanRecord()) return false;
  // All or none: a list half taken would leave the operator guessing which numbers are on it.
  if (sqlite3_exec(db_, "SAVEPOINT dnc", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("");
    return false;
  }
  Stmt q(db_,
         "INSERT INTO do_not_call(key, number, source, added) VALUES(?, ?, ?, ?) "
         "ON CONFLICT(key) DO NOTHING");
  const std::string at = FormatCallTime(now);
  uint32_t n = 0;
  for (const std::string& number : numbers) {
    const std::string key = NumberKey(number, countryCode_);
    if (key.empty()) continue;
    q.Reset();
    q.Bind(1, key).Bind(2, NumberText(number.c_str())).Bind(3, source).Bind(4, at);
    if (q.Step() != SQLITE_DONE) {
      Fail("");
      return false;
    }
    n += static_cast<uint32_t>(sqlite3_changes(db_));
  }
  if (sqlite3_exec(db_, "RELEASE dnc", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("");
    return false;
  }
  if (added) *added = n;
  return true;
}

bool Journal::OptOut(unsigned slot, const char* number, const CallTime& now) {
  if (slot >= kSlotCount) return false;
  const std::string source = "呼叫 " + std::to_string(slotCall_[slot]);
  return AddDoNotCall({std::string(number, strnlen(number, kNumberSize))}, source, now);
}

bool Journal::OnDoNotCall(const char* number) {
  if (!db_) return false;
  const std::string key =
      NumberKey(std::string_view(number, strnlen(number, kNumberSize)), countryCode_);
  if (key.empty()) return false;
  Stmt q(db_, "SELECT 1 FROM do_not_call WHERE key = ?");
  q.Bind(1, key);
  return q.Step() == SQLITE_ROW;
}

bool Journal::DoNotCallNumbers(std::vector<std::string>& numbers) {
  numbers.clear();
  if (!db_) return false;
  Stmt q(db_, "SELECT number FROM do_not_call ORDER BY id");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) numbers.push_back(Utf8ToGbk(q.Text(0)));
  if (rc != SQLITE_DONE) {
    numbers.clear();
    Fail("");
    return false;
  }
  return true;
}

namespace {

constexpr char kJobSummaryColumns[] =
    "id, list_name, created, finished IS NOT NULL, numbers, answered, no_answer, failed, keyed, "
    "do_not_call";

JournalJobSummary ReadJobSummary(const Stmt& q) {
  JournalJobSummary s;
  s.Id = q.Int(0);
  s.ListName = q.Text(1);
  s.Created = q.Text(2);
  s.Finished = q.Int(3) != 0;
  s.Numbers = static_cast<uint32_t>(q.Int(4));
  s.Answered = static_cast<uint32_t>(q.Int(5));
  s.NoAnswer = static_cast<uint32_t>(q.Int(6));
  s.Failed = static_cast<uint32_t>(q.Int(7));
  s.Keyed = static_cast<uint32_t>(q.Int(8));
  s.DoNotCall = static_cast<uint32_t>(q.Int(9));
  return s;
}

}  // namespace

bool Journal::PendingRetries(int64_t jobId, uint32_t& pending, std::string& next) {
  pending = 0;
  next.clear();
  if (!db_) return false;
  Stmt q(db_, "SELECT count(*), min(due) FROM numbers WHERE job_id = ? AND due IS NOT NULL");
  q.Bind(1, jobId);
  if (q.Step() != SQLITE_ROW) return false;
  pending = static_cast<uint32_t>(q.Int(0));
  next = q.Text(1);
  return true;
}

std::vector<JournalJobSummary> Journal::History(unsigned limit) {
  std::vector<JournalJobSummary> jobs;
  if (!db_) return jobs;
  Stmt q(db_, "SELECT " + std::string(kJobSummaryColumns) + " FROM jobs ORDER BY id DESC LIMIT ?");
  q.Bind(1, limit);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) jobs.push_back(ReadJobSummary(q));
  if (rc != SQLITE_DONE) Fail("");
  return jobs;
}

JournalJobSummary Journal::UnfinishedJob(const std::string& contentHash) {
  if (!db_) return {};
  // The newest unfinished job of the list that dialled at least one number. A job begun anew
  // (the operator did not continue) hides no older one until it has dialled itself.
  Stmt q(db_, "SELECT " + std::string(kJobSummaryColumns) +
                  " FROM jobs WHERE content_hash = ? AND finished IS NULL AND EXISTS(SELECT 1 "
                  "FROM calls WHERE calls.job_id = jobs.id AND direction = 'out') "
                  "ORDER BY id DESC LIMIT 1");
  q.Bind(1, contentHash);
  const int rc = q.Step();
  if (rc == SQLITE_ROW) return ReadJobSummary(q);
  if (rc != SQLITE_DONE) Fail("");
  return {};
}

JournalJobSummary Journal::LatestJobNamed(const std::string& listName) {
  if (!db_) return {};
  // As with UnfinishedJob, a job that has dialled nobody (and carried nothing) hides no older one.
  Stmt q(db_, "SELECT " + std::string(kJobSummaryColumns) +
                  " FROM jobs WHERE list_name = ? AND (EXISTS(SELECT 1 FROM calls WHERE "
                  "calls.job_id = jobs.id AND direction = 'out') OR EXISTS(SELECT 1 FROM "
                  "job_events AS e WHERE e.job_id = jobs.id AND e.kind LIKE 'carry:%')) "
                  "ORDER BY id DESC LIMIT 1");
  q.Bind(1, listName);
  const int rc = q.Step();
  if (rc == SQLITE_ROW) return ReadJobSummary(q);
  if (rc != SQLITE_DONE) Fail("");
  return {};
}

bool Journal::JobNumbers(int64_t jobId, std::vector<CallRecord>& numbers) {
  numbers.clear();
  if (!db_) return false;
  // The job and, through their "carry:ID" events, the jobs it carried on from (UNION: a chain
  // that loops ends).
  Stmt q(db_,
         "WITH RECURSIVE chain(id) AS (SELECT ?1 UNION SELECT CAST(substr(e.kind, 7) AS INTEGER) "
         "FROM job_events AS e JOIN chain ON e.job_id = chain.id WHERE e.kind LIKE 'carry:%') "
         "SELECT number, status, started, talk_seconds, keys, recording, port, ended IS NOT NULL "
         "FROM calls WHERE direction = 'out' AND job_id IN (SELECT id FROM chain) ORDER BY id");
  q.Bind(1, jobId);
  std::unordered_map<std::string, size_t> at;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    CallRecord r{};
    const std::string number = Utf8ToGbk(q.Text(0));
    if (number.empty()) continue;
    CopyTextField(r.Number, sizeof r.Number, number.c_str(), number.size() + 1);
    const bool settled = q.Int(7) != 0 && IsSettledOut(static_cast<uint8_t>(q.Int(1)));
    if (settled) {
      r.Status = static_cast<uint8_t>(q.Int(1));
      ParseCallTime(q.Text(2), r.StartTime);
      r.TalkSeconds = static_cast<uint32_t>(q.Int(3));
      const std::string keys = q.Text(4), recording = q.Text(5);
      CopyTextField(r.Keys, sizeof r.Keys, keys.c_str(), keys.size() + 1);
      CopyTextField(r.Recording, sizeof r.Recording, recording.c_str(), recording.size() + 1);
      r.Port = static_cast<uint8_t>(q.Int(6));
    }
    const auto [it, added] = at.emplace(r.Number, numbers.size());
    if (added)
      numbers.push_back(r);
    else if (settled)  // the latest settling counts; a later dial that did not settle does not
      numbers[it->second] = r;
  }
  if (rc != SQLITE_DONE) {
    numbers.clear();
    Fail("");
    return false;
  }
  return true;
}

bool Journal::MarkCarried(int64_t from, const CallTime& now) {
  if (!CanRecord() || job_ == 0) return false;
  Stmt event(db_, "INSERT INTO job_events(job_id, kind, at) VALUES(?, ?, ?)");
  event.Bind(1, job_).Bind(2, "carry:" + std::to_string(from)).Bind(3, FormatCallTime(now));
  if (event.Step() != SQLITE_DONE) {
    Fail("");
    return false;
  }
  return true;
}

uint32_t RestoreSettledRows(CCallforgeDoc& doc, const std::vector<JournalSettledRow>& rows) {
  uint32_t restored = 0;
  for (const JournalSettledRow& r : rows) {
    if (r.Row >= doc.OutCount || r.Row >= kMaxOutRecords) continue;
    CallRecord& rec = doc.OutRecord(r.Row);
    if (std::strncmp(rec.Number, r.Record.Number, kNumberSize) != 0) continue;
    if (!IsSettledOut(r.Record.Status)) {
      // Not settled, only refused: it is dialled again, its refusals and attempts counting on.
      if (!IsSettledOut(rec.Status)) {
        rec.DialRefusals = r.Record.DialRefusals;
        rec.Attempts = r.Record.Attempts;
        rec.DayAttempts = r.Record.DayAttempts;
        rec.AttemptDay = r.Record.AttemptDay;
        rec.AttemptsAllowed = r.Record.AttemptsAllowed;
      }
      continue;
    }
    if (!IsSettledOut(rec.Status)) ++restored;
    rec = r.Record;
    doc.OutRowChanged[r.Row] = 1;
  }
  CountSettledRows(doc);
  return restored;
}

void CountSettledRows(CCallforgeDoc& doc) {
  doc.CompletedCount = 0;
  doc.NextNumber = doc.OutCount;
  for (uint32_t i = 0; i < doc.OutCount; ++i) {
    if (IsSettledOut(doc.OutRecord(i).Status))
      ++doc.CompletedCount;
    else if (doc.NextNumber == doc.OutCount)
      doc.NextNumber = i;
  }
}

// ---- SIM cards

namespace {

std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

int64_t SecondsOfText(const std::string& text) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &se) != 6) return 0;
  CallTime t{};
  t.Year = static_cast<uint16_t>(y);
  t.Month = static_cast<uint8_t>(mo);
  t.Day = static_cast<uint8_t>(d);
  t.Hour = static_cast<uint8_t>(h);
  t.Minute = static_cast<uint8_t>(mi);
  t.Second = static_cast<uint8_t>(se);
  return LocalSeconds(t);
}

std::string TextOfSeconds(int64_t seconds) {
  return FormatCallTime(LocalTimeOf(seconds));
}

}  // namespace

void Journal::LoadSimUse(SimUse& use, int64_t now) {
  if (!IsOpen()) return;
  const int64_t dayStart = now - ((now % 86400) + 86400) % 86400;
  {
    Stmt q(db_,
           "SELECT count(*), coalesce(sum(CASE WHEN status = ?3 THEN talk_seconds END), 0) "
           "FROM calls WHERE imsi = ?1 AND direction = 'out' AND started >= ?2");
    q.Bind(1, use.Imsi).Bind(2, TextOfSeconds(dayStart)).Bind(3, int64_t{Succeeded});
    if (q.Step() == SQLITE_ROW) {
      use.Day = dayStart / 86400;
      use.CallsToday = static_cast<int>(q.Int(0));
      use.TalkSecondsToday = q.Int(1);
    }
  }
  {
    Stmt q(db_,
           "SELECT started FROM calls WHERE imsi = ? AND direction = 'out' AND started > ? "
           "ORDER BY started");
    q.Bind(1, use.Imsi).Bind(2, TextOfSeconds(now - 3600));
    while (q.Step() == SQLITE_ROW) use.RecentDials.push_back(SecondsOfText(q.Text(0)));
  }
  {
    Stmt q(db_,
           "SELECT count(*), coalesce(sum(status = ?2), 0), coalesce(sum(CASE WHEN status = ?2 "
           "THEN talk_seconds END), 0), max(started) FROM calls WHERE imsi = ?1 AND "
           "direction = 'out'");
    q.Bind(1, use.Imsi).Bind(2, int64_t{Succeeded});
    if (q.Step() == SQLITE_ROW) {
      use.Calls = static_cast<int>(q.Int(0));
      use.Answered = static_cast<int>(q.Int(1));
      use.TalkSeconds = q.Int(2);
      if (!q.IsNull(3)) use.LastDial = SecondsOfText(q.Text(3));
    }
  }
  {
    Stmt q(db_,
           "SELECT sim_strain FROM calls WHERE imsi = ? AND direction = 'out' AND ended IS NOT "
           "NULL ORDER BY id DESC LIMIT 1");
    q.Bind(1, use.Imsi);
    if (q.Step() == SQLITE_ROW) use.Strain = static_cast<int>(q.Int(0));
  }
  {
    Stmt q(db_,
           "SELECT count(*), (SELECT rest_until FROM sim_locks WHERE imsi = ?1 AND lifted IS NULL "
           "ORDER BY id DESC LIMIT 1) FROM sim_locks WHERE imsi = ?1");
    q.Bind(1, use.Imsi);
    if (q.Step() == SQLITE_ROW) {
      use.Locks = static_cast<int>(q.Int(0));
      const int64_t until = q.IsNull(1) ? 0 : SecondsOfText(q.Text(1));
      if (until > now) use.RestUntil = until;
    }
  }
}

void Journal::SimLocked(const SimUse& use, int64_t at) {
  if (!CanRecord()) return;
  Stmt q(db_, "INSERT INTO sim_locks(imsi, port, locked, rest_until) VALUES(?, ?, ?, ?)");
  q.Bind(1, use.Imsi)
      .Bind(2, int64_t{use.Port})
      .Bind(3, TextOfSeconds(at))
      .Bind(4, TextOfSeconds(use.RestUntil ? use.RestUntil : at));
  if (q.Step() != SQLITE_DONE) Fail("");
}

void Journal::SimLockLifted(const std::string& imsi, int64_t at) {
  if (!CanRecord()) return;
  Stmt q(db_, "UPDATE sim_locks SET lifted = ? WHERE imsi = ? AND lifted IS NULL");
  q.Bind(1, TextOfSeconds(at)).Bind(2, imsi);
  if (q.Step() != SQLITE_DONE) Fail("");
}

std::vector<std::string> Journal::KnownSims() {
  std::vector<std::string> sims;
  if (!IsOpen()) return sims;
  Stmt q(db_,
         "SELECT imsi FROM calls WHERE imsi <> '' AND direction = 'out' UNION SELECT imsi FROM "
         "sim_locks ORDER BY 1");
  while (q.Step() == SQLITE_ROW) sims.push_back(q.Text(0));
  return sims;
}

bool Journal::SimLockStands(const std::string& imsi) {
  if (!IsOpen()) return true;
  Stmt q(db_, "SELECT count(*) FROM sim_locks WHERE imsi = ? AND lifted IS NULL");
  q.Bind(1, imsi);
  // A read that fails leaves the lock as the guard holds it.
  return q.Step() != SQLITE_ROW || q.Int(0) > 0;
}

Journal::SimLift Journal::LiftSimLock(const std::string& imsi, int64_t now) {
  if (!IsOpen()) return SimLift::Failed;
  const std::vector<std::string> known = KnownSims();
  if (std::find(known.begin(), known.end(), imsi) == known.end()) return SimLift::Unknown;
  Stmt q(db_,
         "SELECT count(*) FROM sim_locks WHERE imsi = ? AND lifted IS NULL AND rest_until > ?");
  q.Bind(1, imsi).Bind(2, TextOfSeconds(now));
  if (q.Step() != SQLITE_ROW) return SimLift::Failed;
  if (q.Int(0) == 0) return SimLift::NotLocked;
  if (!CanRecord()) return SimLift::Failed;
  Stmt u(db_, "UPDATE sim_locks SET lifted = ? WHERE imsi = ? AND lifted IS NULL");
  u.Bind(1, TextOfSeconds(now)).Bind(2, imsi);
  return u.Step() == SQLITE_DONE ? SimLift::Lifted : SimLift::Failed;
}

std::map<uint32_t, SimOfCall> Journal::JobCallSims(int64_t job) {
  std::map<uint32_t, SimOfCall> sims;
  if (!IsOpen() || job == 0) return sims;
  Stmt q(db_,
         "SELECT row, imsi, imei FROM calls WHERE job_id = ? AND direction = 'out' ORDER BY id");
  q.Bind(1, job);
  while (q.Step() == SQLITE_ROW)
    sims[static_cast<uint32_t>(q.Int(0))] = SimOfCall{q.Text(1), q.Text(2), 0};
  return sims;
}

std::map<std::string, SimOfCall> Journal::IncomingCallSims(const std::string& since) {
  std::map<std::string, SimOfCall> sims;
  if (!IsOpen()) return sims;
  Stmt q(db_,
         "SELECT number, started, imsi, imei FROM calls WHERE direction = 'in' AND started >= ? "
         "ORDER BY id");
  q.Bind(1, since);
  while (q.Step() == SQLITE_ROW)
    sims[q.Text(0) + "\t" + q.Text(1)] = SimOfCall{q.Text(2), q.Text(3), 0};
  return sims;
}

// Lets the SIM limits of engine keep their counts in journal.
void KeepSimUseIn(Journal& journal, SimGuard& guard) {
  guard.Restore = [&journal](SimUse& use, int64_t now) { journal.LoadSimUse(use, now); };
  guard.NoteLock = [&journal](const SimUse& use, int64_t at) { journal.SimLocked(use, at); };
  guard.NoteLift = [&journal](const std::string& imsi, int64_t at) {
    journal.SimLockLifted(imsi, at);
  };
  guard.LockStands = [&journal](const std::string& imsi) { return journal.SimLockStands(imsi); };
}

// ---- the engine's hooks

bool JournalCallDialled(Engine& engine, unsigned slot) {
  if (!engine.Log || slot >= kSlotCount) return true;
  const uint32_t r = engine.Slots[slot].OutRow;
  if (r >= engine.Doc->OutCount || r >= kMaxOutRecords) return true;
  const PortEntry& phone = engine.Doc->Ports[slot];
  return engine.Log->CallDialled(slot, engine.Slots[slot].Port, r, engine.Doc->OutRecord(r),
                                 FieldText(phone.Imsi, sizeof phone.Imsi),
                                 FieldText(phone.Imei, sizeof phone.Imei));
}

bool JournalCannotRecord(const Engine& engine) {
  return engine.Log && !engine.Log->CanRecord();
}

void JournalCallSettled(Engine& engine, unsigned slot, bool outbound) {
  if (slot >= kSlotCount) return;
  const DeviceSlot& s = engine.Slots[slot];
  const CallRecord& rec =
      outbound ? engine.Doc->OutRecord(s.OutRow) : engine.Doc->InRecord(s.InRow);
  const CallTime end = engine.Time->LocalNow();
  const PortEntry& phone = engine.Doc->Ports[slot];
  SimOfCall sim{FieldText(phone.Imsi, sizeof phone.Imsi), FieldText(phone.Imei, sizeof phone.Imei),
                0};
  // The SIM's limits count the outbound call first, so its run of failed calls is kept with it.
  if (outbound && engine.Sims) {
    const int64_t now = LocalSeconds(end);
    engine.Sims->Settled(engine, slot, rec, s.DialRefused != 0, now);
    if (const SimUse* use = engine.Sims->Of(engine, slot, now)) sim.Strain = use->Strain;
  }
  if (!engine.Log) return;
  engine.Log->CallSettled(outbound, slot, s.Port, outbound ? s.OutRow : s.InRow, rec, end,
                          outbound ? s.DialRefused : 0, sim);
}

bool JournalOnDoNotCall(Engine& engine, unsigned slot) {
  if (!engine.Log || slot >= kSlotCount) return false;
  const uint32_t r = engine.Slots[slot].OutRow;
  if (r >= engine.Doc->OutCount || r >= kMaxOutRecords) return false;
  return engine.Log->OnDoNotCall(engine.Doc->OutRecord(r).Number);
}

void JournalOptOut(Engine& engine, unsigned slot) {
  if (!engine.Log || slot >= kSlotCount) return;
  const uint32_t r = engine.Slots[slot].OutRow;
  if (r >= engine.Doc->OutCount || r >= kMaxOutRecords) return;
  engine.Log->OptOut(slot, engine.Doc->OutRecord(r).Number, engine.Time->LocalNow());
}

void JournalTask(Engine& engine) {
  // Every scheduler tick: the clock is read only when the job state moved.
  if (engine.Log && engine.Log->LastTask() != engine.Doc->Task)
    engine.Log->NoteTask(engine.Doc->Task, engine.Time->LocalNow());
}

void JournalSms(Engine& engine, unsigned slot, bool sent) {
  if (!engine.Log || slot >= kSlotCount) return;
  const PortEntry& row = engine.Doc->Ports[slot];
  engine.Log->SmsResult(engine.Slots[slot].Port, row.DialNumber, row.SmsText, sent,
                        engine.Time->LocalNow());
}

void JournalUpload(Engine& engine, unsigned slot, bool ok) {
  if (!engine.Log || slot >= kSlotCount) return;
  engine.Log->PromptUpload(engine.Slots[slot].Port, engine.Slots[slot].UploadLength, ok,
                           engine.Time->LocalNow());
}

}  // namespace callforge
