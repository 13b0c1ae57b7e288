// Numbers called again after chosen outcomes, for a job of the program's own list: whole jobs on
// simulated phones in virtual time, with the journal keeping every attempt.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/scheduler.h"
#include "engine/serial_link.h"
#include "engine/sim_guard.h"
#include "files_temp_dir.h"
#include "records/job_list.h"
#include "records/journal.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

using files::TempDir;
using phonesim::CallPlan;
using phonesim::Outcome;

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

int64_t Seconds(const std::string& text) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  return LocalSeconds(CallTime{static_cast<uint16_t>(y), static_cast<uint8_t>(mo),
                               static_cast<uint8_t>(d), static_cast<uint8_t>(h),
                               static_cast<uint8_t>(mi), static_cast<uint8_t>(s)});
}

struct Number {
  const char* Dialled;
  Outcome Result;
};

// One answered number, one nobody answers, one the called party turns down.
const std::vector<Number> kList = {
    {"13900000001", Outcome::Answer},
    {"13900000002", Outcome::NoAnswer},
    {"13900000003", Outcome::NoCarrier},
};
constexpr uint32_t kAnswered = 0, kNoAnswer = 1, kTurnedDown = 2;

class Retries : public ::testing::Test {
 protected:
  void SetUp() override {
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
  }
  void TearDown() override { std::filesystem::current_path(old); }

  void MakeSim(uint8_t hour, uint8_t minute) {
    sim = std::make_unique<SimRig>(std::initializer_list<unsigned>{3, 4, 5});
    DeviceSettings& cfg = sim->rig.Doc().Settings;
    cfg.MaxPdd = 10;
    cfg.MaxAlert = 8;
    cfg.MaxTalking = 600;
    for (const Number& n : kList) {
      CallPlan plan;
      plan.Result = n.Result;
      plan.SetupMs = 2500;
      plan.RingSeconds = 1;
      plan.TalkSeconds = 5;
      for (unsigned port : {3, 4, 5}) sim->Phone(port).Config().Plans[n.Dialled] = plan;
    }
    sim->rig.Time().SetLocalStart(2024, 3, 5, hour, minute, 0);
    sim->rig.Start();
    sim->rig.Eng().Retry = rules;
  }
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
    sim->rig.AdvanceMs(600);
    StartJob(sim->rig.Eng());
  }
  bool RunToDone(uint64_t limitMs) {
    return sim->rig.RunUntil([&] { return sim->rig.Doc().Task == TaskDone; }, limitMs, 500);
  }
  // Dials of each number on the phones, over every run so far.
  void CountDials() {
    for (unsigned port : {3, 4, 5})
      for (const auto& call : sim->Phone(port).Calls())
        if (call.Dir == phonesim::Direction::Out) ++dials[call.Number];
  }
  // The journal's calls of a row: attempt, started, ended, status.
  std::vector<std::vector<std::string>> Attempts(uint32_t row) {
    return Query(journal.Db(),
                 "SELECT attempt, started, ended, status FROM calls WHERE direction = 'out' AND "
                 "row = " +
                     std::to_string(row) + " ORDER BY id");
  }
  std::vector<std::string> NumberRow(uint32_t row) {
    const auto rows = Query(journal.Db(),
                            "SELECT attempts, due, last_status, final_status FROM numbers WHERE "
                            "row = " +
                                std::to_string(row));
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  records::RetryRules rules;
  TempDir dir;
  std::filesystem::path old;
  std::unique_ptr<SimRig> sim;
  Journal journal;
  std::map<std::string, int> dials;
};

// Each rule calls its numbers again after its delay from the end of the attempt before, only
// inside the daily windows, and no more often than its attempts; an answered number is called
// once. While only retries are left the job waits and says so, then ends.
TEST_F(Retries, EachOutcomeIsCalledAgainUnderItsOwnRuleInsideTheWindows) {
  rules.NoAnswer = {10, 3};
  rules.Failed = {5, 2};
  MakeSim(9, 0);
  DeviceSettings& cfg = sim->rig.Doc().Settings;
  cfg.ScheduleEnable[0] = cfg.ScheduleEnable[1] = 1;
  cfg.ScheduleStartHour[0] = 9, cfg.ScheduleEndHour[0] = 9, cfg.ScheduleEndMinute[0] = 15;
  cfg.ScheduleStartHour[1] = 9, cfg.ScheduleStartMinute[1] = 40, cfg.ScheduleEndHour[1] = 10;
  OpenJournal();
  StartJobOnThreePhones();
  Rig& rig = sim->rig;
  // The first round settles; both numbers wait, the turned-down one is due first.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Doc().CompletedCount == 3; }, 120000));
  rig.AdvanceSeconds(2);
  EXPECT_EQ(rig.Doc().Task, TaskRunning);
  EXPECT_EQ(rig.Ui().Panes[0].rfind("等待重拨 2 个, 下次 09:0", 0), 0u) << rig.Ui().Panes[0];
  EXPECT_EQ(NumberRow(kNoAnswer)[2], std::to_string(NoAnswer));
  EXPECT_EQ(NumberRow(kNoAnswer)[3], "NULL") << "no final outcome while a retry is pending";

  ASSERT_TRUE(RunToDone(2 * 3600 * 1000));
  CountDials();
  EXPECT_EQ(dials[kList[kAnswered].Dialled], 1);
  EXPECT_EQ(dials[kList[kNoAnswer].Dialled], 3);
  EXPECT_EQ(dials[kList[kTurnedDown].Dialled], 2);

  struct Expect {
    uint32_t Row;
    size_t Attempts;
    int64_t DelaySeconds;
    uint8_t Final;
  };
  for (const Expect& e : {Expect{kAnswered, 1, 0, Succeeded}, Expect{kNoAnswer, 3, 600, NoAnswer},
                          Expect{kTurnedDown, 2, 300, Failed}}) {
    const auto calls = Attempts(e.Row);
    ASSERT_EQ(calls.size(), e.Attempts) << e.Row;
    for (size_t k = 0; k < calls.size(); ++k) {
      EXPECT_EQ(calls[k][0], std::to_string(k + 1)) << e.Row;
      EXPECT_EQ(calls[k][3], std::to_string(e.Final)) << e.Row;
      const int64_t started = Seconds(calls[k][1]) % 86400;
      EXPECT_TRUE((started >= 9 * 3600 && started < 9 * 3600 + 15 * 60) ||
                  (started >= 9 * 3600 + 40 * 60 && started < 10 * 3600))
          << "row " << e.Row << " attempt " << k + 1 << " at " << calls[k][1];
      if (k > 0) {
        EXPECT_GE(Seconds(calls[k][1]) - Seconds(calls[k - 1][2]), e.DelaySeconds)
            << "row " << e.Row << " attempt " << k + 1;
      }
    }
    EXPECT_EQ(NumberRow(e.Row),
              (std::vector<std::string>{std::to_string(e.Attempts), "NULL", std::to_string(e.Final),
                                        std::to_string(e.Final)}))
        << e.Row;
    EXPECT_EQ(rig.Doc().OutRecord(e.Row).Attempts, e.Attempts) << e.Row;
    EXPECT_EQ(rig.Doc().OutRecord(e.Row).Status, e.Final) << e.Row;
  }
  EXPECT_EQ(rig.Doc().OutRecord(kNoAnswer).AttemptsAllowed, 3u);
  EXPECT_EQ(rig.Doc().OutRecord(kAnswered).AttemptsAllowed, 0u) << "no rule called it again";
  // The third no-answer attempt fell due after the first window closed: it waited for the next.
  const auto third = Attempts(kNoAnswer)[2];
  EXPECT_GE(Seconds(third[1]) % 86400, 9 * 3600 + 40 * 60);
  EXPECT_LT(Seconds(third[1]) % 86400, 9 * 3600 + 41 * 60);
  EXPECT_EQ(rig.Doc().CompletedCount, 3u);
  EXPECT_EQ(One(journal.Db(), "SELECT finished IS NOT NULL FROM jobs"), "1");
}

// The cap of attempts in a day holds a number over to the next day, and the wait names the day.
TEST_F(Retries, TheDaysCapHoldsANumberOverToTheNextDay) {
  rules.NoAnswer = {1, 4};
  rules.AttemptsPerDay = 2;
  MakeSim(23, 50);
  OpenJournal();
  StartJobOnThreePhones();
  Rig& rig = sim->rig;
  // Two attempts today; the third waits for midnight.
  ASSERT_TRUE(rig.RunUntil(
      [&] { return rig.Doc().OutRecord(kNoAnswer).Attempts == 2 && rig.Doc().CompletedCount == 3; },
      600000, 500));
  rig.AdvanceSeconds(2);
  EXPECT_EQ(rig.Ui().Panes[0].rfind("等待重拨 1 个, 下次 03-06 00:00", 0), 0u) << rig.Ui().Panes[0];
  ASSERT_TRUE(RunToDone(3600 * 1000));
  const auto calls = Attempts(kNoAnswer);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0][1].substr(0, 10), "2024-03-05");
  EXPECT_EQ(calls[1][1].substr(0, 10), "2024-03-05");
  EXPECT_EQ(calls[2][1].substr(0, 10), "2024-03-06");
  EXPECT_EQ(calls[3][1].substr(0, 10), "2024-03-06");
  EXPECT_GE(Seconds(calls[1][1]) - Seconds(calls[0][2]), 60);
  EXPECT_EQ(NumberRow(kNoAnswer)[0], "4");
}

// A number handed to a phone and taken back before its dial (the job stopped) has not been
// attempted: only dials count.
TEST_F(Retries, AttemptsAreCountedFromDialsNotFromHandOuts) {
  rules.NoAnswer = {1, 2};
  MakeSim(9, 0);
  OpenJournal();
  StartJobOnThreePhones();
  Rig& rig = sim->rig;
  // The retry handed to a phone, not yet dialled: the job stops.
  ASSERT_TRUE(rig.RunUntil(
      [&] {
        for (unsigned i = 0; i < 3; ++i)
          if (rig.Slot(i).OutRow == kNoAnswer && IsBeforeDialStep(rig.Slot(i).Step) &&
              rig.Doc().OutRecord(kNoAnswer).Attempts == 1)
            return true;
        return false;
      },
      600000));
  StopJob(rig.Eng());
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Doc().Task == TaskStopped; }, 60000));
  EXPECT_EQ(rig.Doc().OutRecord(kNoAnswer).Attempts, 1u);
  rig.AdvanceSeconds(5);
  StartJob(rig.Eng());
  ASSERT_TRUE(RunToDone(600000));
  CountDials();
  EXPECT_EQ(dials[kList[kNoAnswer].Dialled], 2);
  EXPECT_EQ(rig.Doc().OutRecord(kNoAnswer).Attempts, 2u);
  EXPECT_EQ(NumberRow(kNoAnswer)[0], "2");
  const auto calls = Attempts(kNoAnswer);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][0], "2");
}

// A restart keeps the numbers that wait for a retry, with their due times: nothing is lost and
// nothing is dialled twice or early.
TEST_F(Retries, ARestartKeepsPendingRetriesAndTheirDueTimes) {
  rules.NoAnswer = {30, 2};
  rules.Failed = {30, 2};
  MakeSim(9, 0);
  OpenJournal();
  StartJobOnThreePhones();
  ASSERT_TRUE(sim->rig.RunUntil([&] { return WaitingForRetries(sim->rig.Eng()); }, 120000));
  const int64_t due = sim->rig.Doc().OutRecord(kNoAnswer).RetryDue;
  ASSERT_NE(due, 0);
  CountDials();
  // Gone without a word.
  sim->rig.Eng().Log = nullptr;
  sim.reset();
  journal.Close();

  MakeSim(9, 5);
  OpenJournal();
  for (unsigned i = 0; i < 3; ++i) Attach(i, 3 + i);
  Load();
  const int64_t job = journal.UnfinishedJob("hash-1").Id;
  ASSERT_NE(job, 0) << "a job with pending retries is not finished";
  RestoreSettledRows(sim->rig.Doc(), journal.ResumeJob(job, sim->rig.Time().LocalNow()));
  Rig& rig = sim->rig;
  EXPECT_EQ(rig.Doc().OutRecord(kNoAnswer).RetryDue, due);
  EXPECT_EQ(rig.Doc().OutRecord(kNoAnswer).Attempts, 1u);
  EXPECT_EQ(rig.Doc().OutRecord(kNoAnswer).AttemptsAllowed, 2u);
  EXPECT_EQ(PendingRetries(rig.Eng()).Pending, 2u);
  rig.AdvanceMs(600);
  StartJob(rig.Eng());
  rig.AdvanceSeconds(5);
  EXPECT_NE(rig.Doc().Task, TaskDone);
  ASSERT_TRUE(RunToDone(3600 * 1000));
  CountDials();
  EXPECT_EQ(dials[kList[kAnswered].Dialled], 1);
  EXPECT_EQ(dials[kList[kNoAnswer].Dialled], 2);
  EXPECT_EQ(dials[kList[kTurnedDown].Dialled], 2);
  const auto calls = Attempts(kNoAnswer);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(Seconds(calls[1][1]), due);
  EXPECT_EQ(NumberRow(kNoAnswer)[0], "2");
  EXPECT_EQ(NumberRow(kNoAnswer)[3], std::to_string(NoAnswer));
}

// A retry the network refused goes back to be dialled again; a restart then keeps the attempts
// the number had, so its rule still counts them.
TEST_F(Retries, ARefusedRetryKeepsItsAttemptsOverARestart) {
  rules.NoAnswer = {1, 3};
  MakeSim(9, 0);
  OpenJournal();
  StartJobOnThreePhones();
  CallPlan refused;
  refused.Result = Outcome::Refused;
  ASSERT_TRUE(sim->rig.RunUntil(
      [&] {
        const CallRecord& rec = sim->rig.Doc().OutRecord(kNoAnswer);
        return rec.Attempts == 1 && rec.RetryDue != 0;
      },
      120000));
  for (unsigned port : {3, 4, 5})
    sim->Phone(port).Config().Plans[kList[kNoAnswer].Dialled] = refused;
  ASSERT_TRUE(sim->rig.RunUntil(
      [&] { return sim->rig.Doc().OutRecord(kNoAnswer).DialRefusals == 1; }, 600000, 100));
  sim->rig.Eng().Log = nullptr;
  sim.reset();
  journal.Close();

  MakeSim(9, 10);
  OpenJournal();
  for (unsigned i = 0; i < 3; ++i) Attach(i, 3 + i);
  Load();
  const int64_t job = journal.UnfinishedJob("hash-1").Id;
  ASSERT_NE(job, 0);
  RestoreSettledRows(sim->rig.Doc(), journal.ResumeJob(job, sim->rig.Time().LocalNow()));
  const CallRecord& rec = sim->rig.Doc().OutRecord(kNoAnswer);
  EXPECT_EQ(rec.Status, NotCalled);
  EXPECT_EQ(rec.DialRefusals, 1u);
  EXPECT_EQ(rec.Attempts, 1u);
  EXPECT_EQ(rec.AttemptsAllowed, 3u);
}

// A call cut by the loss of its phone is called again under the rule for cut calls, on another
// phone; without that rule it stays as the loss left it.
TEST_F(Retries, ACallCutByALostPhoneIsCalledAgainUnderItsRule) {
  for (const bool ruleOn : {true, false}) {
    SCOPED_TRACE(ruleOn ? "rule on" : "rule off");
    rules = {};
    if (ruleOn) rules.Cut = {2, 2};
    dials.clear();
    journal.Close();
    std::filesystem::remove(dir.Path("callforge.db"));
    MakeSim(9, 0);
    for (unsigned port : {3, 4, 5}) {
      CallPlan plan;
      plan.Result = Outcome::Answer;
      plan.SetupMs = 2500;
      plan.RingSeconds = 1;
      plan.TalkSeconds = 60;
      sim->Phone(port).Config().Plans[kList[kAnswered].Dialled] = plan;
    }
    OpenJournal();
    StartJobOnThreePhones();
    Rig& rig = sim->rig;
    int lost = -1;
    ASSERT_TRUE(rig.RunUntil(
        [&] {
          for (unsigned i = 0; i < 3; ++i)
            if (rig.Slot(i).OutRow == kAnswered && IsOutConnected(rig.Slot(i).Step)) lost = int(i);
          return lost >= 0;
        },
        120000));
    sim->Phone(3 + static_cast<unsigned>(lost)).Config().Fault.VanishAtMs = rig.NowMs() + 2000;
    ASSERT_TRUE(RunToDone(1800 * 1000));
    CountDials();
    EXPECT_EQ(dials[kList[kAnswered].Dialled], ruleOn ? 2 : 1);
    const auto calls = Attempts(kAnswered);
    ASSERT_EQ(calls.size(), ruleOn ? 2u : 1u);
    if (ruleOn) {
      EXPECT_GE(Seconds(calls[1][1]) - Seconds(calls[0][2]), 120);
    }
  }
}

// A call in progress when the program ended was cut by the lost station. Taken up again, the job
// counts it as an attempt under the rule for cut calls: due again after the rule's delay from the
// restart, or, its attempts used up, settled as a call cut before it was answered ("呼叫失败").
// Without that rule it is dialled again at once, as it always was.
TEST_F(Retries, ACallCutByALostStationFollowsTheCutRuleAfterARestart) {
  struct Case {
    const char* Name;
    records::RetryRule Cut;
    records::RetryRule NoAnswer;
    uint32_t Row;         // the row whose call the station loses
    uint8_t LostAttempt;  // its attempt then (1 the first)
    bool Waits;           // due again after the delay
    bool SettledAtOnce;   // settled at the restart, its attempts used up
    int Dials;            // dials of its number over both runs
  };
  const Case cases[] = {
      {"rule off", {}, {}, kAnswered, 1, false, false, 2},
      {"attempts left", {5, 3}, {}, kAnswered, 1, true, false, 2},
      {"attempts used up", {5, 2}, {1, 3}, kNoAnswer, 2, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    rules = {};
    rules.Cut = c.Cut;
    rules.NoAnswer = c.NoAnswer;
    dials.clear();
    journal.Close();
    std::filesystem::remove(dir.Path("callforge.db"));
    MakeSim(9, 0);
    CallPlan longCall;
    longCall.Result = Outcome::Answer;
    longCall.SetupMs = 2500;
    longCall.RingSeconds = 1;
    longCall.TalkSeconds = 60;
    for (unsigned port : {3, 4, 5})
      sim->Phone(port).Config().Plans[kList[kAnswered].Dialled] = longCall;
    OpenJournal();
    StartJobOnThreePhones();
    const std::string open =
        "SELECT count(*) FROM calls WHERE direction = 'out' AND row = " + std::to_string(c.Row) +
        " AND ended IS NULL AND attempt = " + std::to_string(c.LostAttempt);
    ASSERT_TRUE(sim->rig.RunUntil([&] { return One(journal.Db(), open) == "1"; }, 600000, 100));
    sim->rig.AdvanceMs(3000);
    ASSERT_EQ(One(journal.Db(), open), "1");
    CountDials();
    // Gone without a word, mid-call.
    sim->rig.Eng().Log = nullptr;
    sim.reset();
    journal.Close();

    MakeSim(9, 30);
    OpenJournal();
    for (unsigned i = 0; i < 3; ++i) Attach(i, 3 + i);
    Load();
    Rig& rig = sim->rig;
    LoadedList list;
    list.Hash = "hash-1";
    list.Unfinished.Id = journal.UnfinishedJob("hash-1").Id;
    ASSERT_NE(list.Unfinished.Id, 0);
    ASSERT_TRUE(journal.SettledRows(list.Unfinished.Id, list.Unfinished.Rows));
    const int64_t restart = LocalSeconds(rig.Time().LocalNow());
    OpenListJob(rig.Doc(), &journal, rig.Time().LocalNow(), list, true, &rules);
    const CallRecord& rec = rig.Doc().OutRecord(c.Row);
    const bool settled = c.Waits || c.SettledAtOnce;
    EXPECT_EQ(rec.Status, settled ? Failed : NotCalled);
    EXPECT_EQ(rec.RetryDue, c.Waits ? restart + 300 : 0);
    EXPECT_EQ(rec.Attempts, settled ? c.LostAttempt : c.LostAttempt - 1);
    const auto cut =
        Query(journal.Db(),
              "SELECT ended IS NOT NULL, status, interrupted FROM calls WHERE "
              "direction = 'out' AND attempt = " +
                  std::to_string(c.LostAttempt) + " AND row = " + std::to_string(c.Row));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], (std::vector<std::string>{settled ? "1" : "0",
                                                std::to_string(settled ? Failed : Dialing), "1"}));
    if (c.SettledAtOnce) {
      EXPECT_EQ(NumberRow(c.Row),
                (std::vector<std::string>{std::to_string(c.LostAttempt), "NULL",
                                          std::to_string(Failed), std::to_string(Failed)}));
    }
    rig.AdvanceMs(600);
    StartJob(rig.Eng());
    ASSERT_TRUE(RunToDone(3600 * 1000));
    CountDials();
    EXPECT_EQ(dials[kList[c.Row].Dialled], c.Dials);
    const auto calls = Attempts(c.Row);
    ASSERT_EQ(calls.size(), static_cast<size_t>(c.Dials));
    const int64_t redial = Seconds(calls.back()[1]);
    if (c.Waits) {
      EXPECT_GE(redial, restart + 300);
      EXPECT_EQ(calls.back()[0], std::to_string(c.LostAttempt + 1));
    } else if (!c.SettledAtOnce) {
      EXPECT_LT(redial, restart + 60);
    }
  }
}

}  // namespace
}  // namespace callforge::test
