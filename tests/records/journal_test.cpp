// The call journal against whole jobs on simulated phones in virtual time: what it holds after a
// job, taking an interrupted job up again, and a journal that cannot be used.
#include "records/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/scheduler.h"
#include "engine/serial_link.h"
#include "files_temp_dir.h"
#include "protocol/sms.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

using files::TempDir;
using phonesim::CallPlan;
using phonesim::Outcome;

// Rows of a query, every column as text ("NULL" for a null).
std::vector<std::vector<std::string>> Query(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    return rows;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      const auto* t = sqlite3_column_text(s, c);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  return rows;
}

std::string One(sqlite3* db, const std::string& sql) {
  auto rows = Query(db, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

struct Number {
  const char* Dialled;
  Outcome Result;
  uint32_t Talk;
  std::vector<phonesim::KeyPress> Keys;
  uint8_t Expect;
};

// Six numbers over three phones: every outcome, keys, recordings.
const std::vector<Number> kList = {
    {"13800000001", Outcome::Answer, 20, {{3, '5'}}, Succeeded},
    {"13800000002", Outcome::NoAnswer, 0, {}, NoAnswer},
    {"13800000003", Outcome::Unreachable, 0, {}, Failed},
    {"13800000004", Outcome::Answer, 5, {}, Succeeded},
    {"13800000005", Outcome::NoCarrier, 0, {}, Failed},
    {"13800000006", Outcome::Answer, 8, {{3, '1'}, {6, '#'}}, Succeeded},
};

class JournalJob : public ::testing::Test {
 protected:
  void SetUp() override {
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());  // recordings land here
    MakeSim();
  }
  // The phones and the engine, as the program starts them.
  void MakeSim() {
    sim = std::make_unique<SimRig>(std::initializer_list<unsigned>{3, 4, 5});
    DeviceSettings& cfg = sim->rig.Doc().Settings;
    cfg.MaxPdd = 10;
    cfg.MaxAlert = 8;
    cfg.MaxTalking = 600;
    cfg.VoiceRecord = 1;
    cfg.ReceiveDtmf = 1;
    for (const Number& n : kList) {
      CallPlan plan;
      plan.Result = n.Result;
      plan.SetupMs = 2500;
      plan.RingSeconds = 1;
      plan.TalkSeconds = n.Talk;
      plan.Keys = n.Keys;
      for (unsigned port : {3, 4, 5}) sim->Phone(port).Config().Plans[n.Dialled] = plan;
    }
    sim->rig.Time().SetLocalStart(2024, 3, 5, 9, 0, 0);
    sim->rig.Start();
  }
  void TearDown() override { std::filesystem::current_path(old); }

  void Attach(unsigned slot, unsigned port) {
    PortHandle h = kInvalidHandle;
    ASSERT_EQ(2, OpenPort(sim->rig.Eng(), port, h));
    DeviceSlot& s = sim->rig.Slot(slot);
    s.Handle = h;
    s.Port = static_cast<uint8_t>(port);
    PortEntry& row = sim->rig.Doc().Ports[slot];
    row.Port = static_cast<uint8_t>(port);
    row.Status = PortReady;
    row.Selected = 1;
    s.Retries = 0;
    SetSlotStep(sim->rig.Eng(), slot, StepReady);
    s.Pause = 0;
    sim->rig.Doc().PhonesFound = slot + 1;
  }
  void Load() {
    CCallforgeDoc& doc = sim->rig.Doc();
    for (uint32_t i = 0; i < kList.size(); ++i)
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "%s", kList[i].Dialled);
    doc.OutCount = static_cast<uint32_t>(kList.size());
    doc.NextNumber = 0;
    doc.CompletedCount = 0;
    doc.NumbersLoaded = 1;
  }
  void OpenJournal() {
    ASSERT_TRUE(journal.Open(dir.Path("callforge.db").c_str(), &sim->rig.Ui()));
    sim->rig.Eng().Log = &journal;
  }
  void StartJobOnThreePhones() {
    for (unsigned i = 0; i < 3; ++i) Attach(i, 3 + i);
    Load();
    journal.BeginJob("numbers.txt", "hash-1", static_cast<uint32_t>(kList.size()),
                     sim->rig.Doc().Settings, sim->rig.Time().LocalNow());
    sim->rig.AdvanceMs(600);  // the scheduler sees the list
    StartJob(sim->rig.Eng());
  }
  bool RunToDone() {
    return sim->rig.RunUntil([&] { return sim->rig.Doc().Task == TaskDone; }, 300000);
  }

  TempDir dir;
  std::filesystem::path old;
  std::unique_ptr<SimRig> sim;
  Journal journal;
};

TEST_F(JournalJob, HoldsEveryCallOfAJobAsTheListEndsIt) {
  OpenJournal();
  StartJobOnThreePhones();
  ASSERT_TRUE(RunToDone());
  sqlite3* db = journal.Db();
  EXPECT_EQ(One(db, "PRAGMA user_version"), std::to_string(kJournalSchemaVersion));
  EXPECT_EQ(One(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(db, "PRAGMA application_id"), std::to_string(kJournalApplicationId));

  CCallforgeDoc& doc = sim->rig.Doc();
  auto calls = Query(db,
                     "SELECT row, number, status, status_text, started, ended, talk_seconds, "
                     "keys, recording, port, interrupted, job_id FROM calls ORDER BY row");
  ASSERT_EQ(calls.size(), kList.size());
  for (size_t i = 0; i < kList.size(); ++i) {
    const auto& c = calls[i];
    const CallRecord& rec = doc.OutRecord(static_cast<uint32_t>(i));
    SCOPED_TRACE(kList[i].Dialled);
    EXPECT_EQ(c[0], std::to_string(i));
    EXPECT_EQ(c[1], kList[i].Dialled);
    EXPECT_EQ(rec.Status, kList[i].Expect);
    EXPECT_EQ(c[2], std::to_string(rec.Status));
    EXPECT_EQ(c[3], CallStatusText(rec.Status));
    EXPECT_EQ(c[4], FormatCallTime(rec.StartTime));
    EXPECT_NE(c[5], "NULL");
    EXPECT_GE(c[5], c[4]);
    EXPECT_EQ(c[6], std::to_string(rec.TalkSeconds));
    EXPECT_EQ(c[7], rec.Keys);
    EXPECT_EQ(c[8], rec.Recording);
    if (rec.Status == Succeeded) {
      EXPECT_TRUE(std::filesystem::exists(dir.Path(c[8]))) << c[8];
      EXPECT_GT(rec.TalkSeconds, 0u);
    } else {
      EXPECT_EQ(c[8], "");
    }
    EXPECT_TRUE(c[9] == "3" || c[9] == "4" || c[9] == "5") << c[9];
    EXPECT_EQ(c[10], "0");
    EXPECT_EQ(c[11], std::to_string(journal.CurrentJob()));
  }
  EXPECT_EQ(calls[0][7], "5");
  EXPECT_EQ(calls[5][7], "1#");
  EXPECT_EQ(Query(db, "SELECT kind FROM job_events ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"start"}, {"end"}}));
  EXPECT_NE(One(db, "SELECT finished FROM jobs"), "NULL");
  EXPECT_EQ(One(db, "SELECT settings LIKE '%MaxAlert=8%' FROM jobs"), "1");
  EXPECT_TRUE(sim->rig.Ui().Messages.empty());

  auto history = journal.History(10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].Finished);
  EXPECT_EQ(history[0].ListName, "numbers.txt");
  EXPECT_EQ(history[0].Numbers, 6u);
  EXPECT_EQ(history[0].Answered, 3u);
  EXPECT_EQ(history[0].NoAnswer, 1u);
  EXPECT_EQ(history[0].Failed, 2u);
  EXPECT_EQ(history[0].Keyed, 2u);
  // A finished job is not offered again.
  EXPECT_EQ(journal.UnfinishedJob("hash-1").Id, 0);
}

TEST_F(JournalJob, IncomingCallsMessagesAndUploadsAreKept) {
  OpenJournal();
  Attach(0, 3);
  CallPlan caller;
  caller.Result = Outcome::Answer;
  caller.RingSeconds = 10;
  caller.TalkSeconds = 4;
  caller.Keys = {{2, '7'}};
  ASSERT_TRUE(sim->Phone(3).Ring("13911112222", sim->rig.NowMs(), caller));
  ASSERT_TRUE(
      sim->rig.RunUntil([&] { return sim->rig.Doc().InRecord(0).Status == InAnswered; }, 60000));
  PortEntry& row = sim->rig.Doc().Ports[0];
  std::snprintf(row.DialNumber, sizeof row.DialNumber, "13911112222");
  std::snprintf(row.SmsText, sizeof row.SmsText, "hello");
  ASSERT_TRUE(sim->rig.RunUntil([&] { return sim->rig.Slot(0).Step == StepReady; }, 60000));
  sim->rig.Slot(0).Retries = 0;
  SetSlotStep(sim->rig.Eng(), 0, StepSmsMode);
  ASSERT_TRUE(sim->rig.RunUntil([&] { return sim->rig.Eng().SmsPopupOpen; }, 60000));

  sqlite3* db = journal.Db();
  auto in = Query(db, "SELECT direction, number, status_text, job_id, recording FROM calls");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0][0], "in");
  EXPECT_EQ(in[0][1], "13911112222");
  EXPECT_EQ(in[0][2], CallStatusText(InAnswered));
  EXPECT_EQ(in[0][3], "NULL");  // no list loaded: no job
  EXPECT_EQ(in[0][4], sim->rig.Doc().InRecord(0).Recording);
  EXPECT_EQ(Query(db, "SELECT port, number, text, result FROM messages"),
            (std::vector<std::vector<std::string>>{{"3", "13911112222", "hello", "OK"}}));

  // A prompt upload, good and failed, per phone.
  journal.PromptUpload(3, 3000, true, sim->rig.Time().LocalNow());
  JournalUpload(sim->rig.Eng(), 0, false);
  EXPECT_EQ(Query(db, "SELECT port, result FROM uploads ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"3", "OK"}, {"3", "Failed"}}));
}

// The program ends in the middle of a job (the journal is left as a kill leaves it); the list
// is loaded again, the job taken up and run to its end. Every number is dialled once, except
// those in progress at the end: those are dialled again and marked so.
TEST_F(JournalJob, AnInterruptedJobGoesOnWhereItStopped) {
  OpenJournal();
  StartJobOnThreePhones();
  auto dialled = [&](unsigned i) {
    const uint8_t step = sim->rig.Slot(i).Step;
    return IsOutCallStep(step) && step >= StepDialSent;
  };
  // A call under way with rows after it settled (the first number talks longest).
  auto settledAfter = [&](unsigned i) {
    for (uint32_t r = sim->rig.Slot(i).OutRow + 1; r < kList.size(); ++r)
      if (IsSettledOut(sim->rig.Doc().OutRecord(r).Status)) return true;
    return false;
  };
  ASSERT_TRUE(sim->rig.RunUntil(
      [&] {
        for (unsigned i = 0; i < 3; ++i)
          if (dialled(i) && settledAfter(i)) return true;
        return false;
      },
      300000));
  std::vector<uint32_t> inProgress;
  for (unsigned i = 0; i < 3; ++i)
    if (dialled(i)) inProgress.push_back(sim->rig.Slot(i).OutRow);
  ASSERT_FALSE(inProgress.empty());
  uint32_t settledBefore = 0;
  for (uint32_t r = 0; r < kList.size(); ++r)
    if (IsSettledOut(sim->rig.Doc().OutRecord(r).Status)) ++settledBefore;
  std::map<std::string, int> dials;
  auto countDials = [&] {
    for (unsigned port : {3, 4, 5})
      for (const auto& call : sim->Phone(port).Calls())
        if (call.Dir == phonesim::Direction::Out) ++dials[call.Number];
  };
  countDials();
  // Gone without a word: no stop, no end.
  sim->rig.Eng().Log = nullptr;
  sim.reset();
  journal.Close();

  MakeSim();
  OpenJournal();
  for (unsigned i = 0; i < 3; ++i) Attach(i, 3 + i);
  Load();
  const int64_t job = journal.UnfinishedJob("hash-1").Id;
  ASSERT_NE(job, 0);
  EXPECT_EQ(journal.UnfinishedJob("another list").Id, 0);
  auto rows = journal.ResumeJob(job, sim->rig.Time().LocalNow());
  EXPECT_EQ(rows.size(), settledBefore);
  EXPECT_EQ(RestoreSettledRows(sim->rig.Doc(), rows), settledBefore);
  EXPECT_EQ(sim->rig.Doc().CompletedCount, settledBefore);
  for (const auto& r : rows) {
    EXPECT_EQ(sim->rig.Doc().OutRecord(r.Row).Status, kList[r.Row].Expect);
    EXPECT_EQ(FormatCallTime(sim->rig.Doc().OutRecord(r.Row).StartTime).substr(0, 10),
              "2024-03-05");
  }
  sim->rig.AdvanceMs(600);
  StartJob(sim->rig.Eng());
  ASSERT_TRUE(RunToDone());
  countDials();

  for (size_t i = 0; i < kList.size(); ++i) {
    const bool again = std::find(inProgress.begin(), inProgress.end(), i) != inProgress.end();
    EXPECT_EQ(dials[kList[i].Dialled], again ? 2 : 1) << kList[i].Dialled;
    EXPECT_EQ(sim->rig.Doc().OutRecord(static_cast<uint32_t>(i)).Status, kList[i].Expect);
  }
  sqlite3* db = journal.Db();
  EXPECT_EQ(One(db, "SELECT count(*) FROM jobs"), "1");
  EXPECT_EQ(One(db, "SELECT count(*) FROM calls WHERE interrupted = 1"),
            std::to_string(inProgress.size()));
  EXPECT_EQ(One(db, "SELECT count(*) FROM calls WHERE interrupted = 1 AND ended IS NULL"),
            std::to_string(inProgress.size()));
  EXPECT_EQ(One(db, "SELECT count(DISTINCT row) FROM calls WHERE ended IS NOT NULL"), "6");
  EXPECT_EQ(Query(db, "SELECT kind FROM job_events ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"start"}, {"resume"}, {"start"}, {"end"}}));
  auto history = journal.History(10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Answered + history[0].NoAnswer + history[0].Failed, 6u);
}

// A journal that cannot be used says so once and is left alone.
TEST(JournalFaults, AnUnusableFileIsReportedOnceAndLeftAlone) {
  TempDir dir;
  auto foreign = [&](const std::string& name, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(dir.Path(name).c_str(), &db);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return dir.Path(name);
  };
  std::filesystem::create_directory(dir.Path("a folder"));
  const struct {
    const char* Name;
    std::string Path;
    std::string Reason;
  } cases[] = {
      {"damaged", dir.Write("damaged.db", std::string(4096, '\x5A')), "not a database"},
      {"foreign", foreign("foreign.db", "CREATE TABLE t(x); INSERT INTO t VALUES(1);"),
       "not a Callforge journal"},
      {"newer", foreign("newer.db", "PRAGMA application_id=1128680012; PRAGMA user_version=9;"),
       "newer"},
      {"a folder", dir.Path("a folder"), "unable to open"},
      {"nowhere to write", "/proc/callforge.db", "unable to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bytes = [&] {
      return std::filesystem::is_regular_file(c.Path) ? files::ReadBytes(c.Path) : "";
    };
    const std::string before = bytes();
    RecordingUi ui;
    Journal journal;
    EXPECT_FALSE(journal.Open(c.Path.c_str(), &ui));
    EXPECT_FALSE(journal.IsOpen());
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_NE(ui.Messages[0].Text.find("callforge.db"), std::string::npos) << ui.Messages[0].Text;
    EXPECT_NE(ui.Messages[0].Text.find(c.Reason), std::string::npos) << ui.Messages[0].Text;
    // Later events do nothing and say nothing more; the file is untouched.
    DeviceSettings settings{};
    journal.BeginJob("x.txt", "h", 1, settings, CallTime{2024, 1, 1, 0, 0, 0});
    journal.SmsResult(3, "1", "t", true, CallTime{2024, 1, 1, 0, 0, 0});
    EXPECT_EQ(journal.UnfinishedJob("h").Id, 0);
    EXPECT_TRUE(journal.History(5).empty());
    EXPECT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(bytes(), before);
  }
}

// Taking a job up again when the journal cannot mark it (another program holds the write lock,
// or the file turned read-only: query_only stands in for it, as root writes any file): the rows
// it read still come back, so no settled number is dialled again, and the fault is told once.
TEST(JournalFaults, AResumeThatCannotBeMarkedStillGivesTheSettledRows) {
  TempDir dir;
  const std::string path = dir.Path("callforge.db");
  constexpr CallTime kAt{2024, 3, 5, 9, 0, 0};
  int64_t job = 0;
  {
    Journal first;
    ASSERT_TRUE(first.Open(path.c_str(), nullptr));
    DeviceSettings settings{};
    first.BeginJob("numbers.txt", "hash-1", 3, settings, kAt);
    job = first.CurrentJob();
    CallRecord rec{};
    for (uint32_t row = 0; row < 3; ++row) {
      std::snprintf(rec.Number, sizeof rec.Number, "1380000000%u", row);
      rec.Status = Dialing;
      first.CallDialled(0, 3, row, rec);
      rec.Status = row == 1 ? NoAnswer : Succeeded;
      if (row != 2) first.CallSettled(true, 0, 3, row, rec, kAt);  // row 2: in progress
    }
  }
  const struct {
    const char* Name;
    const char* OnJournal;  // run on the journal's own connection
    const char* Elsewhere;  // run on another connection, held open during the resume
    const char* Reason;
  } cases[] = {
      {"held by another program", nullptr, "BEGIN IMMEDIATE", "locked"},
      {"read-only", "PRAGMA query_only=1", nullptr, "readonly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RecordingUi ui;
    Journal journal;
    ASSERT_TRUE(journal.Open(path.c_str(), &ui));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    if (c.Elsewhere) {
      ASSERT_EQ(sqlite3_exec(other, c.Elsewhere, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    if (c.OnJournal) {
      ASSERT_EQ(sqlite3_exec(journal.Db(), c.OnJournal, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_EQ(journal.UnfinishedJob("hash-1").Id, job);
    const auto rows = journal.ResumeJob(job, kAt);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Row, 0u);
    EXPECT_EQ(rows[0].Record.Status, Succeeded);
    EXPECT_EQ(rows[1].Row, 1u);
    EXPECT_EQ(rows[1].Record.Status, NoAnswer);
    EXPECT_FALSE(journal.IsOpen());
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_NE(ui.Messages[0].Text.find(c.Reason), std::string::npos) << ui.Messages[0].Text;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
}

// Ten thousand calls dialled and settled as the engine writes them, back to back (far faster than
// three phones settle calls, and faster than the disk syncs): the log is folded back into the
// database during the run and stays small, so little is left to fold back at close or to replay
// after a kill.
TEST(JournalLog, StaysSmallOverTenThousandSettledCalls) {
  TempDir dir;
  const std::string path = dir.Path("callforge.db");
  RecordingUi ui;
  Journal journal;
  ASSERT_TRUE(journal.Open(path.c_str(), &ui));
  DeviceSettings settings{};
  CallTime at{2024, 3, 5, 9, 0, 0};
  journal.BeginJob("numbers.txt", "hash-1", kMaxOutRecords, settings, at);
  std::mt19937 random(7);
  const uint8_t kOutcomes[] = {Succeeded, NoAnswer, Failed};
  uintmax_t largest = 0;
  std::error_code ec;
  for (uint32_t row = 0; row < kMaxOutRecords; ++row) {
    CallRecord rec{};
    std::snprintf(rec.Number, sizeof rec.Number, "1%010u",
                  static_cast<unsigned>(random() % 4000000000u));
    rec.Status = Dialing;
    rec.StartTime = at;
    journal.CallDialled(row % 3, static_cast<uint8_t>(3 + row % 3), row, rec);
    rec.Status = kOutcomes[random() % 3];
    rec.TalkSeconds = rec.Status == Succeeded ? random() % 120 : 0;
    if (rec.Status == Succeeded)
      std::snprintf(rec.Recording, sizeof rec.Recording, "CallOut_%s_2024-03-05_09-00-00.wav",
                    rec.Number);
    at.Second = static_cast<uint8_t>(row % 60);
    journal.CallSettled(true, row % 3, static_cast<uint8_t>(3 + row % 3), row, rec, at);
    const uintmax_t log = std::filesystem::file_size(path + "-wal", ec);
    if (!ec) largest = std::max(largest, log);
  }
  ASSERT_TRUE(journal.IsOpen());
  EXPECT_LT(largest, uintmax_t{4} << 20);
  EXPECT_EQ(One(journal.Db(), "SELECT count(*) FROM calls WHERE ended IS NOT NULL"), "10000");
  EXPECT_TRUE(ui.Messages.empty());
}

// A journal of version 1 (as the program wrote it before jobs kept their outcome counts) is
// brought up to date when opened: the counts are worked out from its calls, a row settled twice
// counting by its latest call, and kept from then on.
TEST(JournalSchema, AVersionOneJournalGetsItsJobsCounted) {
  TempDir dir;
  const std::string path = dir.Path("callforge.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* kVersionOne = R"sql(
      PRAGMA journal_mode=WAL;
      CREATE TABLE jobs(id INTEGER PRIMARY KEY, list_name TEXT NOT NULL,
        content_hash TEXT NOT NULL, numbers INTEGER NOT NULL, settings TEXT NOT NULL,
        created TEXT NOT NULL, finished TEXT);
      CREATE INDEX jobs_by_hash ON jobs(content_hash);
      CREATE TABLE job_events(id INTEGER PRIMARY KEY, job_id INTEGER NOT NULL REFERENCES jobs(id),
        kind TEXT NOT NULL, at TEXT NOT NULL);
      CREATE TABLE calls(id INTEGER PRIMARY KEY, job_id INTEGER REFERENCES jobs(id),
        direction TEXT NOT NULL, row INTEGER NOT NULL, number TEXT NOT NULL,
        port INTEGER NOT NULL, status INTEGER NOT NULL, status_text TEXT NOT NULL,
        started TEXT NOT NULL, ended TEXT, talk_seconds INTEGER NOT NULL DEFAULT 0,
        keys TEXT NOT NULL DEFAULT '', recording TEXT NOT NULL DEFAULT '',
        interrupted INTEGER NOT NULL DEFAULT 0);
      CREATE INDEX calls_by_job ON calls(job_id, direction, row);
      CREATE TABLE messages(id INTEGER PRIMARY KEY, port INTEGER NOT NULL, number TEXT NOT NULL,
        text TEXT NOT NULL, result TEXT NOT NULL, at TEXT NOT NULL);
      CREATE TABLE uploads(id INTEGER PRIMARY KEY, port INTEGER NOT NULL, bytes INTEGER NOT NULL,
        result TEXT NOT NULL, at TEXT NOT NULL);
      PRAGMA application_id=1128680012;
      PRAGMA user_version=1;
      INSERT INTO jobs VALUES(1, 'a.txt', 'ha', 4, '', '2024-03-05 09:00:00', '2024-03-05 10:00:00');
      INSERT INTO jobs VALUES(2, 'b.txt', 'hb', 3, '', '2024-03-06 09:00:00', NULL);
      INSERT INTO calls(job_id, direction, row, number, port, status, status_text, started, ended, keys)
      VALUES(1, 'out', 0, '1', 3, 4, '', '', 'x', '5'),
            (1, 'out', 1, '2', 3, 6, '', '', 'x', ''),
            (1, 'out', 2, '3', 3, 5, '', '', 'x', ''),
            (1, 'out', 3, '4', 3, 1, '', '', NULL, ''),
            (1, 'in', 0, '9', 3, 10, '', '', 'x', '1'),
            (2, 'out', 0, '1', 3, 6, '', '', 'x', ''),
            (2, 'out', 0, '1', 3, 4, '', '', 'x', ''),
            (2, 'out', 1, '2', 3, 0, '', '', 'x', '');
    )sql";
    ASSERT_EQ(sqlite3_exec(db, kVersionOne, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  RecordingUi ui;
  Journal journal;
  ASSERT_TRUE(journal.Open(path.c_str(), &ui));
  EXPECT_EQ(One(journal.Db(), "PRAGMA user_version"), std::to_string(kJournalSchemaVersion));
  // A dial refused before refusals were told apart was held against its number.
  EXPECT_EQ(Query(journal.Db(), "SELECT status, refused FROM calls ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"4", "0"},
                                                   {"6", "0"},
                                                   {"5", "0"},
                                                   {"1", "0"},
                                                   {"10", "0"},
                                                   {"6", "0"},
                                                   {"4", "0"},
                                                   {"0", "1"}}));
  auto counts = [&] {
    std::vector<std::vector<uint32_t>> out;
    for (const JournalJobSummary& j : journal.History(10))
      out.push_back({j.Answered, j.NoAnswer, j.Failed, j.Keyed});
    return out;
  };
  EXPECT_EQ(counts(), (std::vector<std::vector<uint32_t>>{{1, 0, 0, 0}, {1, 1, 1, 1}}));
  EXPECT_EQ(One(journal.Db(), "SELECT count(*) FROM calls"), "8");  // nothing lost
  // Each number's attempts are its settled calls, each call numbered among them.
  EXPECT_EQ(Query(journal.Db(),
                  "SELECT job_id, row, attempts, due, last_status, final_status FROM numbers "
                  "ORDER BY job_id, row"),
            (std::vector<std::vector<std::string>>{{"1", "0", "1", "NULL", "4", "4"},
                                                   {"1", "1", "1", "NULL", "6", "6"},
                                                   {"1", "2", "1", "NULL", "5", "5"},
                                                   {"2", "0", "2", "NULL", "4", "4"}}));
  EXPECT_EQ(One(journal.Db(),
                "SELECT group_concat(attempt, ',') FROM (SELECT attempt FROM calls "
                "WHERE direction = 'out' ORDER BY id)"),
            "1,1,1,1,1,2,1");

  // The unfinished job goes on: its open row settles, then a row settled before is dialled
  // again and settles otherwise; the counts follow each row's latest call.
  ASSERT_NE(journal.ResumeJob(2, CallTime{2024, 3, 7, 9, 0, 0}).size(), 0u);
  CallRecord rec{};
  std::snprintf(rec.Number, sizeof rec.Number, "2");
  rec.Status = Dialing;
  journal.CallDialled(0, 3, 1, rec);
  rec.Status = Failed;
  journal.CallSettled(true, 0, 3, 1, rec, CallTime{2024, 3, 7, 9, 1, 0});
  std::snprintf(rec.Number, sizeof rec.Number, "1");
  rec.Status = Dialing;
  journal.CallDialled(0, 3, 0, rec);
  rec.Status = Succeeded;
  std::snprintf(rec.Keys, sizeof rec.Keys, "7");
  journal.CallSettled(true, 0, 3, 0, rec, CallTime{2024, 3, 7, 9, 2, 0});
  EXPECT_EQ(counts(), (std::vector<std::vector<uint32_t>>{{1, 0, 1, 1}, {1, 1, 1, 1}}));
  EXPECT_TRUE(ui.Messages.empty());

  // A journal already up to date is opened as it is.
  journal.Close();
  ASSERT_TRUE(journal.Open(path.c_str(), &ui));
  EXPECT_EQ(counts(), (std::vector<std::vector<uint32_t>>{{1, 0, 1, 1}, {1, 1, 1, 1}}));
}

// A fleet's result waits in the outbox with the SIM and phone it went out on. An outbox kept by
// an earlier Callforge, without them, gains them as the journal opens: its entries still read
// (with no SIM), an entry written after keeps its SIM, and one written by that earlier Callforge
// (naming only its own columns) still goes in.
TEST(JournalSchema, OutboxResultsKeepTheirSimAndOlderOnesStillRead) {
  TempDir dir;
  const std::string path = dir.Path("callforge.db");
  RecordingUi ui;
  {
    Journal fresh;
    ASSERT_TRUE(fresh.Open(path.c_str(), &ui));
    ASSERT_EQ(sqlite3_exec(fresh.Db(), R"sql(
      DROP TABLE outbox;
      CREATE TABLE outbox(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL,
        campaign INTEGER NOT NULL, station INTEGER NOT NULL, token INTEGER NOT NULL,
        row INTEGER NOT NULL, interrupted INTEGER NOT NULL, status INTEGER NOT NULL,
        talk_seconds INTEGER NOT NULL, keys TEXT NOT NULL, port INTEGER NOT NULL);
      INSERT INTO outbox(kind, campaign, station, token, row, interrupted, status, talk_seconds,
        keys, port) VALUES(1, 7, 2, 41, 5, 0, 4, 33, '1#', 3);
    )sql",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(fresh.Db());
  }
  auto fields = [](const std::vector<OutboxEntry>& entries) {
    std::vector<std::vector<std::string>> out;
    for (const OutboxEntry& e : entries)
      out.push_back({std::to_string(e.Campaign), std::to_string(e.Token), std::to_string(e.Row),
                     std::to_string(e.TalkSeconds), e.Keys, std::to_string(e.Port), e.Imsi, e.Imei,
                     std::to_string(e.Refused), std::to_string(e.DialToEndSeconds)});
    return out;
  };
  const std::vector<std::string> older = {"7", "41", "5", "33", "1#", "3", "", "", "0", "0"};
  Journal journal;
  ASSERT_TRUE(journal.Open(path.c_str(), &ui));
  EXPECT_EQ(fields(journal.Outbox()), (std::vector<std::vector<std::string>>{older}));
  OutboxEntry e;
  e.Kind = 1;
  e.Campaign = 7;
  e.Station = 2;
  e.Token = 42;
  e.Row = 6;
  e.Status = 6;
  e.Port = 4;
  e.Imsi = "460001234567891";
  e.Imei = "861234567890124";
  e.Refused = true;
  e.DialToEndSeconds = 9;
  journal.AddOutbox(e);
  // As an earlier Callforge writes one.
  ASSERT_EQ(sqlite3_exec(journal.Db(),
                         "INSERT INTO outbox(kind, campaign, station, token, row, interrupted, "
                         "status, talk_seconds, keys, port) VALUES(1, 7, 2, 43, 8, 0, 5, 0, '', 7)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(journal.Db());
  const std::vector<std::vector<std::string>> all = {
      older,
      {"7", "42", "6", "0", "", "4", "460001234567891", "861234567890124", "1", "9"},
      {"7", "43", "8", "0", "", "7", "", "", "0", "0"}};
  EXPECT_EQ(fields(journal.Outbox()), all);
  journal.Close();
  ASSERT_TRUE(journal.Open(path.c_str(), &ui));
  EXPECT_EQ(fields(journal.Outbox()), all) << "opened again, the outbox is as it was";
  EXPECT_TRUE(ui.Messages.empty());
}

// The journal fills in the middle of a job, with calls in progress: its results can no longer be
// recorded, so the job stops with one message. The calls in progress end and are hung up, no
// number is dialled after the fault, and a start is refused (with its own message) while the
// journal cannot record.
TEST_F(JournalJob, AJournalThatCannotRecordStopsTheJob) {
  OpenJournal();
  StartJobOnThreePhones();
  CCallforgeDoc& doc = sim->rig.Doc();
  auto calls = [&] {
    size_t n = 0;
    for (unsigned port : {3, 4, 5}) n += sim->Phone(port).Calls().size();
    return n;
  };
  auto active = [&] {
    size_t n = 0;
    for (unsigned port : {3, 4, 5})
      for (const auto& c : sim->Phone(port).Calls()) n += c.End == phonesim::CallEnd::Active;
    return n;
  };
  ASSERT_TRUE(sim->rig.RunUntil([&] { return doc.CompletedCount >= 1 && active() >= 1; }, 300000));
  // No page beyond those the file holds, and every free page and the calls' last page taken: no
  // call can be recorded any more.
  sqlite3* db = journal.Db();
  ASSERT_EQ(sqlite3_exec(db, ("PRAGMA max_page_count=" + One(db, "PRAGMA page_count")).c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  int filler = 0;
  while (sqlite3_exec(db,
                      "INSERT INTO calls(direction, row, number, port, status, status_text, "
                      "started) VALUES('out', -1, '0', 0, 0, '', '')",
                      nullptr, nullptr, nullptr) == SQLITE_OK)
    ASSERT_LT(++filler, 10000);
  ASSERT_EQ(sqlite3_errcode(db), SQLITE_FULL);
  const size_t dialledBefore = calls();
  const uint32_t settledBefore = doc.CompletedCount;
  ASSERT_LT(dialledBefore, kList.size()) << "every number was dialled before the fault";

  ASSERT_TRUE(
      sim->rig.RunUntil([&] { return doc.Task == TaskStopped || doc.Task == TaskDone; }, 300000));
  EXPECT_EQ(doc.Task, TaskStopped) << "the job went on without its journal";
  EXPECT_FALSE(journal.IsOpen());
  ASSERT_EQ(sim->rig.Ui().Messages.size(), 1u);
  EXPECT_NE(sim->rig.Ui().Messages[0].Text.find("full"), std::string::npos)
      << sim->rig.Ui().Messages[0].Text;
  // No dial went out after the fault (one about to would be unrecorded), and every call has been
  // hung up.
  EXPECT_EQ(calls(), dialledBefore);
  EXPECT_EQ(active(), 0u);
  uint32_t notCalled = 0;
  for (uint32_t i = 0; i < kList.size(); ++i) notCalled += doc.OutRecord(i).Status == NotCalled;
  EXPECT_EQ(notCalled, kList.size() - calls());

  const size_t dialled = calls();
  StartJob(sim->rig.Eng());
  sim->rig.AdvanceMs(30000);
  EXPECT_EQ(doc.Task, TaskStopped);
  EXPECT_EQ(calls(), dialled);
  ASSERT_EQ(sim->rig.Ui().Messages.size(), 2u);
  EXPECT_EQ(sim->rig.Ui().Messages[1].Text, kJournalCannotRecordText);

  // What was settled before the fault is in the journal for the next run.
  sim->rig.Eng().Log = nullptr;
  Journal again;
  ASSERT_TRUE(again.Open(dir.Path("callforge.db").c_str(), nullptr));
  std::vector<JournalSettledRow> rows;
  ASSERT_TRUE(again.SettledRows(again.UnfinishedJob("hash-1").Id, rows));
  EXPECT_GE(rows.size(), settledBefore);
}

// Dials the phones refuse (a phone without a network, a barred number) place no call: each
// attempt's row is settled at once as not called, and the barred number's third refusal as
// failed. Nothing is left open for a later resume to mark as interrupted, and a resume restores
// only what was settled by a call.
TEST_F(JournalJob, RefusedDialsAreSettled) {
  OpenJournal();
  sim->Phone(3).Config().Fault.NoNetwork = true;
  CallPlan barred;
  barred.Result = Outcome::Refused;
  const uint32_t barredRow = 3;
  for (unsigned port : {3, 4, 5})
    sim->Phone(port).Config().Plans[kList[barredRow].Dialled] = barred;
  StartJobOnThreePhones();
  ASSERT_TRUE(RunToDone());
  auto expected = [&](uint32_t row) {
    return row == barredRow ? uint8_t{Failed} : kList[row].Expect;
  };
  for (uint32_t i = 0; i < kList.size(); ++i)
    EXPECT_EQ(sim->rig.Doc().OutRecord(i).Status, expected(i)) << i;

  sqlite3* db = journal.Db();
  EXPECT_EQ(One(db, "SELECT count(*) FROM calls WHERE ended IS NULL"), "0");
  uint32_t refused = 0;
  for (unsigned port : {3, 4, 5}) refused += sim->Phone(port).RefusedDials();
  auto attempts = Query(db,
                        "SELECT status_text, ended >= started, interrupted, port IN (3, 4, 5) "
                        "FROM calls WHERE status = 0");
  EXPECT_EQ(attempts.size() + 1, refused) << "every refusal but the barred number's last";
  for (const auto& a : attempts)
    EXPECT_EQ(a, (std::vector<std::string>{CallStatusText(NotCalled), "1", "0", "1"}));
  auto barredCalls =
      Query(db, "SELECT status, status_text FROM calls WHERE row = " + std::to_string(barredRow) +
                    " ORDER BY id");
  ASSERT_EQ(barredCalls.size(), 3u);
  EXPECT_EQ(barredCalls[0][0], "0");
  EXPECT_EQ(barredCalls[1][0], "0");
  EXPECT_EQ(barredCalls[2], (std::vector<std::string>{std::to_string(Failed), "呼叫失败"}));
  auto history = journal.History(10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Answered, 2u);
  EXPECT_EQ(history[0].NoAnswer, 1u);
  EXPECT_EQ(history[0].Failed, 3u);

  // Taken up again (as after a kill): nothing interrupted, every row as the job settled it.
  const int64_t job = journal.CurrentJob();
  sim->rig.Eng().Log = nullptr;
  sim.reset();
  MakeSim();
  Load();
  auto rows = journal.ResumeJob(job, sim->rig.Time().LocalNow());
  EXPECT_EQ(One(db, "SELECT count(*) FROM calls WHERE interrupted = 1"), "0");
  EXPECT_EQ(RestoreSettledRows(sim->rig.Doc(), rows), kList.size());
  for (uint32_t i = 0; i < kList.size(); ++i)
    EXPECT_EQ(sim->rig.Doc().OutRecord(i).Status, expected(i)) << i;
}

// How often the network refused a number survives the end of the program: a job taken up again
// fails the number at its third refusal over both runs. A refusal that was the phone's fault (no
// network) is kept as such and never counted against the number.
TEST_F(JournalJob, RefusalCountsSurviveAResume) {
  OpenJournal();
  sim->Phone(3).Config().Fault.NoNetwork = true;
  CallPlan barred;
  barred.Result = Outcome::Refused;
  const uint32_t barredRow = 1;
  for (unsigned port : {3, 4, 5})
    sim->Phone(port).Config().Plans[kList[barredRow].Dialled] = barred;
  StartJobOnThreePhones();
  ASSERT_TRUE(sim->rig.RunUntil(
      [&] { return sim->rig.Doc().OutRecord(barredRow).DialRefusals == 2; }, 300000));
  EXPECT_EQ(sim->rig.Slot(0).Step, StepGiveUp) << "the phone without network is out";
  // Gone without a word.
  sim->rig.Eng().Log = nullptr;
  sim.reset();
  journal.Close();

  MakeSim();
  for (unsigned port : {3, 4, 5})
    sim->Phone(port).Config().Plans[kList[barredRow].Dialled] = barred;
  OpenJournal();
  sqlite3* db = journal.Db();
  EXPECT_EQ(One(db, "SELECT count(*) FROM calls WHERE refused = 1"), "2");
  EXPECT_EQ(One(db, "SELECT count(*) FROM calls WHERE refused = 2 AND port = 3 AND status = 0"),
            "1");
  for (unsigned i = 0; i < 3; ++i) Attach(i, 3 + i);
  Load();
  const int64_t job = journal.UnfinishedJob("hash-1").Id;
  ASSERT_NE(job, 0);
  RestoreSettledRows(sim->rig.Doc(), journal.ResumeJob(job, sim->rig.Time().LocalNow()));
  EXPECT_EQ(sim->rig.Doc().OutRecord(barredRow).DialRefusals, 2u);
  EXPECT_EQ(sim->rig.Doc().OutRecord(barredRow).Status, NotCalled);
  sim->rig.AdvanceMs(600);
  StartJob(sim->rig.Eng());
  ASSERT_TRUE(RunToDone());
  EXPECT_EQ(sim->rig.Doc().OutRecord(barredRow).Status, Failed);
  uint32_t refused = 0;
  for (unsigned port : {3, 4, 5}) refused += sim->Phone(port).RefusedDials();
  EXPECT_EQ(refused, 1u) << "one refusal more fails it";
  EXPECT_EQ(One(db, "SELECT count(*) FROM calls WHERE row = " + std::to_string(barredRow) +
                        " AND refused = 1"),
            "3");
}

// Numbers of the list on the do-not-call list, written there in other forms: none is dialled by
// any phone; each settles as "免打扰", counted in the job, and the job ends.
TEST_F(JournalJob, NumbersOnTheDoNotCallListAreNeverDialled) {
  OpenJournal();
  ASSERT_TRUE(journal.AddDoNotCall({"+8613800000002", "008613800000005"}, "test",
                                   sim->rig.Time().LocalNow()));
  StartJobOnThreePhones();
  ASSERT_TRUE(RunToDone());
  for (unsigned port : {3, 4, 5})
    for (const auto& call : sim->Phone(port).Calls())
      EXPECT_TRUE(call.Number != "13800000002" && call.Number != "13800000005") << call.Number;
  CCallforgeDoc& doc = sim->rig.Doc();
  for (uint32_t row : {1u, 4u}) {
    EXPECT_EQ(doc.OutRecord(row).Status, DoNotCall) << row;
    EXPECT_EQ(doc.OutRecord(row).Port, 0) << row;
  }
  EXPECT_EQ(doc.OutRecord(0).Status, Succeeded);
  EXPECT_EQ(doc.CompletedCount, 6u);
  EXPECT_EQ(Query(journal.Db(), "SELECT row, port, status_text FROM calls WHERE status = " +
                                    std::to_string(DoNotCall) + " ORDER BY row"),
            (std::vector<std::vector<std::string>>{{"1", "0", "免打扰"}, {"4", "0", "免打扰"}}));
  const auto history = journal.History(1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].DoNotCall, 2u);
  EXPECT_EQ(history[0].Answered + history[0].NoAnswer + history[0].Failed, 4u);

  // Taken up again, the rows stay settled as they were.
  std::vector<JournalSettledRow> rows;
  ASSERT_TRUE(journal.SettledRows(journal.CurrentJob(), rows));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1].Record.Status, DoNotCall);
}

// A number put on the list while the job runs is not dialled after that: neither one the list
// has not handed out yet, nor one a phone holds and is about to dial.
TEST_F(JournalJob, ANumberAddedWhileTheJobRunsIsNotDialledAfter) {
  OpenJournal();
  StartJobOnThreePhones();
  Rig& rig = sim->rig;
  // Slot 0 holds a number it has not dialled yet (its line cleared first, its key mode set).
  ASSERT_TRUE(rig.RunUntil([&] { return IsBeforeDialStep(rig.Slot(0).Step); }, 60000));
  const uint32_t held = rig.Slot(0).OutRow;
  ASSERT_LT(held, 3u);
  const std::string heldNumber = kList[held].Dialled;
  // The held number, and the last of the list, as written elsewhere.
  ASSERT_TRUE(journal.AddDoNotCall({"+86" + heldNumber, "86" + std::string(kList[5].Dialled)},
                                   "test", rig.Time().LocalNow()));
  ASSERT_TRUE(RunToDone());
  for (unsigned port : {3, 4, 5})
    for (const auto& call : sim->Phone(port).Calls())
      EXPECT_TRUE(call.Number != heldNumber && call.Number != kList[5].Dialled) << call.Number;
  EXPECT_EQ(rig.Doc().OutRecord(held).Status, DoNotCall);
  EXPECT_EQ(rig.Doc().OutRecord(5).Status, DoNotCall);
  EXPECT_EQ(rig.Doc().CompletedCount, 6u);
}

// The opt-out key: a called party who presses it is on the list at once, with the call as its
// source, and gets no customer message; the others who answered get theirs.
TEST_F(JournalJob, TheOptOutKeyPutsTheNumberOnTheListAndWithholdsTheMessage) {
  OpenJournal();
  Rig& rig = sim->rig;
  rig.Eng().OptOutKey = '5';
  std::snprintf(rig.Doc().Settings.CustomerSmsContent, kSmsTextSize, "%s", "thanks");
  rig.Doc().Settings.SmsTextMode = 1;
  StartJobOnThreePhones();
  bool listedDuringTheCall = false;
  ASSERT_TRUE(rig.RunUntil(
      [&] {
        // The operator asks for the customer message in every call.
        SendCustomerSms(rig.Eng());
        for (unsigned i = 0; i < 3; ++i)
          if (IsOutConnected(rig.Slot(i).Step) && rig.Slot(i).OutRow == 0 &&
              journal.OnDoNotCall("13800000001"))
            listedDuringTheCall = true;
        return rig.Doc().Task == TaskDone && rig.Slot(0).Step == StepReady &&
               rig.Slot(1).Step == StepReady && rig.Slot(2).Step == StepReady;
      },
      300000));
  EXPECT_TRUE(listedDuringTheCall);
  EXPECT_TRUE(journal.OnDoNotCall("+8613800000001"));
  EXPECT_FALSE(journal.OnDoNotCall("13800000006"));  // pressed keys, not the opt-out key
  EXPECT_EQ(One(journal.Db(), "SELECT source FROM do_not_call"),
            "呼叫 " + One(journal.Db(), "SELECT id FROM calls WHERE row = 0"));
  const auto messages = Query(journal.Db(), "SELECT number FROM messages ORDER BY number");
  EXPECT_EQ(messages, (std::vector<std::vector<std::string>>{{"13800000004"}, {"13800000006"}}));
}

}  // namespace
}  // namespace callforge::test
