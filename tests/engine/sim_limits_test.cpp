// Limits per SIM card over whole jobs against simulated phones in virtual time: caps a day and an
// hour, gaps between a SIM's calls, a SIM locked after a run of failed calls, and counts that go
// with the SIM when its phone moves to another port or the program starts again.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/scheduler.h"
#include "engine/serial_link.h"
#include "engine/sim_guard.h"
#include "records/journal.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

// The IMSI the simulated phone on a COM port reports.
std::string ImsiOf(unsigned port) {
  phonesim::PhoneConfig config;
  phonesim::IdentifyByPort(config, port);
  return config.Imsi;
}

class SimLimitsJob : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceSettings& cfg = sim.rig.Doc().Settings;
    cfg.MaxPdd = 30;
    cfg.MaxAlert = 30;
    cfg.MaxTalking = 600;
    cfg.VoiceRecord = 0;
    cfg.CallPauseMin = 3;
    cfg.CallPauseMax = 3;
    phonesim::CallPlan plan;
    plan.RingSeconds = 2;
    plan.TalkSeconds = 20;
    for (unsigned port : {3, 4, 5}) {
      sim.Phone(port).Config().DefaultPlan = plan;
      sim.Phone(port).Config().KeepLog = false;
    }
    sim.rig.Time().SetLocalStart(2026, 3, 10, 9, 0, 0);
    sim.rig.Eng().Sims = &guard;
    sim.rig.Start();
  }
  // The phone on port in slot, as a phone check leaves it: ready, with its IMEI and IMSI.
  void Attach(unsigned slot, unsigned port) {
    PortHandle h = kInvalidHandle;
    ASSERT_EQ(2, OpenPort(sim.rig.Eng(), port, h));
    DeviceSlot& s = sim.rig.Slot(slot);
    s.Handle = h;
    s.Port = static_cast<uint8_t>(port);
    PortEntry& row = sim.rig.Doc().Ports[slot];
    row.Port = static_cast<uint8_t>(port);
    row.Status = PortReady;
    row.Selected = 1;
    const phonesim::PhoneConfig& config = sim.Phone(port).Config();
    std::snprintf(row.Imsi, sizeof(row.Imsi), "%s", config.Imsi.c_str());
    std::snprintf(row.Imei, sizeof(row.Imei), "%s", config.Imei.c_str());
    s.Retries = 0;
    SetSlotStep(sim.rig.Eng(), slot, StepReady);
    s.Pause = 0;
    if (sim.rig.Doc().PhonesFound < slot + 1) sim.rig.Doc().PhonesFound = slot + 1;
  }
  void Load(uint32_t count) {
    CCallforgeDoc& doc = sim.rig.Doc();
    for (uint32_t i = 0; i < count; ++i) {
      doc.OutRecord(i) = CallRecord{};
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "139%08u", i);
    }
    doc.OutCount = count;
    doc.NextNumber = 0;
    doc.CompletedCount = 0;
    doc.NumbersLoaded = 1;
  }
  void StartCalling() {
    ASSERT_TRUE(sim.rig.RunUntil([&] { return Task() == TaskStopped; }, 5000));
    StartJob(sim.rig.Eng());
    ASSERT_EQ(TaskRunning, Task());
  }
  bool RunUntil(const std::function<bool()>& pred, uint64_t limitMs) {
    return sim.rig.RunUntil(pred, limitMs, 1000);
  }
  uint8_t Task() { return sim.rig.Doc().Task; }
  int64_t Now() { return LocalSeconds(sim.rig.Time().LocalNow()); }
  std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    for (const auto& m : sim.rig.Ui().Messages) texts.push_back(m.Text);
    return texts;
  }
  const SimUse& Use(unsigned port) {
    // A SIM the guard has not met yet has no figures.
    const SimUse* use = guard.Find(ImsiOf(port));
    static const SimUse none;
    return use ? *use : none;
  }

  SimGuard guard;
  SimRig sim{{3, 4, 5}};
};

TEST_F(SimLimitsJob, BlockedSimIsLockedWithinKCallsOthersGoOnAndTheLockLiftsAfterItsRest) {
  records::CallforgeSettings settings;
  settings.AllSims.LockAfterCalls = 4;
  settings.AllSims.FastFailSeconds = 10;
  settings.AllSims.RestHours = 2;
  settings.Sims[ImsiOf(3)].Name = "移动-07";
  guard.Configure(settings);
  sim.Phone(3).Config().Fault.BlockedAfterCalls = 40;
  for (unsigned slot = 0; slot < 3; ++slot) Attach(slot, 3 + slot);
  Load(5000);
  StartCalling();

  ASSERT_TRUE(RunUntil([&] { return Use(3).RestUntil != 0; }, 4 * 3600 * 1000ull));
  const int64_t lockedAt = Now();
  EXPECT_EQ(44, Use(3).Calls) << "40 good calls, then locked at the 4th that failed fast";
  EXPECT_EQ(lockedAt + 2 * 3600, Use(3).RestUntil);
  const std::string until = SimTimeText(Use(3).RestUntil, lockedAt);
  const std::string lockText = "COM3 的 SIM 卡 移动-07 (" + ImsiOf(3) +
                               ") 连续 4 次呼叫失败或通话过短, 已锁定, 休息至 " + until + "!";
  const std::vector<std::string> messages = Messages();
  EXPECT_EQ(1, std::count(messages.begin(), messages.end(), lockText))
      << (messages.empty() ? "" : messages.back());
  EXPECT_EQ("休息至 " + until, guard.StateText(Use(3), lockedAt));
  EXPECT_EQ(1, Use(3).Locks);

  // The other two go on; the locked SIM does not dial while it rests.
  const int calls4 = Use(4).Calls, calls5 = Use(5).Calls;
  sim.rig.AdvanceMs(2 * 3600 * 1000ull - 30000);
  EXPECT_EQ(44, Use(3).Calls);
  EXPECT_GT(Use(4).Calls, calls4 + 100);
  EXPECT_GT(Use(5).Calls, calls5 + 100);
  EXPECT_EQ(TaskRunning, Task());

  // After its rest it dials again: still blocked, it is locked again after four more calls.
  ASSERT_TRUE(RunUntil([&] { return Use(3).Calls > 44; }, 120 * 1000));
  EXPECT_GE(Now(), lockedAt + 2 * 3600);
  ASSERT_TRUE(RunUntil([&] { return Use(3).Locks == 2; }, 600 * 1000));
  EXPECT_EQ(48, Use(3).Calls);

  // A lock lifted by hand: the SIM dials at once.
  EXPECT_TRUE(guard.Lift(ImsiOf(3), Now()));
  EXPECT_FALSE(guard.Lift(ImsiOf(3), Now())) << "not locked any more";
  ASSERT_TRUE(RunUntil([&] { return Use(3).Calls > 48; }, 60 * 1000));
}

// Many calls on three SIMs against caps a day and an hour and random gaps: no SIM goes over a
// cap, no two calls of a SIM come closer than the gap, and the job ends on the next day's
// allowance.
TEST_F(SimLimitsJob, SoakKeepsEveryCapAndGapAndFinishesOnTheNextDay) {
#ifdef CALLFORGE_SIM_SOAK_NUMBERS
  constexpr uint32_t kNumbers = CALLFORGE_SIM_SOAK_NUMBERS;
#else
  constexpr uint32_t kNumbers = 10000;
#endif
  constexpr int kPerDay = kNumbers * 2 / 9;  // three SIMs manage two thirds a day
  constexpr int kPerHour = 100;
  constexpr int kGap = 20, kRandom = 15;
  records::CallforgeSettings settings;
  settings.AllSims.CallsPerDay = kPerDay;
  settings.AllSims.CallsPerHour = kPerHour;
  settings.AllSims.MinGapSeconds = kGap;
  settings.AllSims.RandomGapSeconds = kRandom;
  constexpr int kMinutes = kPerDay * 12 / 60;  // 10 s calls, counted as 10 or 11 s
  settings.AllSims.TalkMinutesPerDay = kMinutes;
  guard.Configure(settings);
  guard.Seed(7);
  sim.rig.Time().SetLocalStart(2026, 3, 10, 0, 0, 0);
  for (unsigned port : {3, 4, 5}) sim.Phone(port).Config().DefaultPlan.TalkSeconds = 10;
  for (unsigned slot = 0; slot < 3; ++slot) Attach(slot, 3 + slot);
  Load(kNumbers);
  StartCalling();
  bool sawWait = false;
  int64_t waitUntil = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        if (sim.rig.Eng().SimWaitUntil > 0 && !sawWait) {
          sawWait = Use(3).CallsToday == kPerDay || Use(4).CallsToday == kPerDay;
          if (sawWait) waitUntil = sim.rig.Eng().SimWaitUntil;
        }
        return Task() == TaskDone;
      },
      3ull * 24 * 3600 * 1000));
  EXPECT_EQ(kNumbers, sim.rig.Doc().CompletedCount);
  const CallTime end = sim.rig.Time().LocalNow();
  EXPECT_EQ(11, end.Day) << "done on the next day's allowance";
  EXPECT_TRUE(sawWait) << "the job waits for the next day instead of ending";
  EXPECT_EQ(LocalSeconds(CallTime{2026, 3, 11, 0, 0, 0}), waitUntil);

  for (unsigned port : {3, 4, 5}) {
    SCOPED_TRACE(port);
    const auto& calls = sim.Phone(port).Calls();
    std::map<int64_t, int> perDay;
    std::map<int64_t, int64_t> talkPerDay;
    for (size_t i = 0; i < calls.size(); ++i) {
      const int64_t at = LocalSeconds(CallTime{2026, 3, 10, 0, 0, 0}) +
                         static_cast<int64_t>(calls[i].StartMs / 1000);
      ++perDay[at / 86400];
      // The day's minutes are checked before each call: the calls begun under the cap.
      if (calls[i].ConnectMs != phonesim::kNever && calls[i].EndMs != phonesim::kNever)
        talkPerDay[at / 86400] +=
            static_cast<int64_t>((calls[i].EndMs - calls[i].ConnectMs) / 1000);
      if (i > 0) {
        // The phone's answer delay varies by up to 30 ms between two dials.
        ASSERT_GE(calls[i].StartMs + 30, calls[i - 1].StartMs + kGap * 1000) << i;
      }
      // At most kPerHour dials in any hour.
      if (i >= static_cast<size_t>(kPerHour)) {
        ASSERT_GE(calls[i].StartMs + 30, calls[i - kPerHour].StartMs + 3600 * 1000) << i;
      }
    }
    for (const auto& [day, n] : perDay) EXPECT_LE(n, kPerDay) << day;
    for (const auto& [day, talk] : talkPerDay)
      EXPECT_LE(talk, kMinutes * 60 + 15) << day;  // the last call may run over
  }
}

// The same SIM in a phone moved from COM3 to COM5 keeps its day's count, in the same run and
// after a restart (the counts come back from the journal).
TEST_F(SimLimitsJob, PhoneMovedToAnotherPortKeepsItsSimsCounts) {
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("callforge-sim-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(folder);
  struct Cleanup {
    std::string Path;
    ~Cleanup() { std::filesystem::remove_all(Path); }
  } cleanup{folder};
  const std::string path = folder + "/callforge.db";

  records::CallforgeSettings settings;
  settings.AllSims.CallsPerDay = 6;
  guard.Configure(settings);
  Journal journal;
  ASSERT_TRUE(journal.Open(path.c_str(), &sim.rig.Ui()));
  KeepSimUseIn(journal, guard);
  sim.rig.Eng().Log = &journal;
  const std::string imsi = ImsiOf(3);
  sim.Phone(5).Config().Imsi = imsi;  // the SIM of COM3's phone, now plugged in on COM5
  Attach(0, 3);
  Load(20);
  StartCalling();
  ASSERT_TRUE(RunUntil([&] { return Use(3).CallsToday == 4; }, 600 * 1000));
  ASSERT_TRUE(RunUntil([&] { return IsIdleStep(sim.rig.Slot(0).Step); }, 120 * 1000));

  // Unplugged from COM3, plugged into COM5: same slot, another port, the same SIM.
  CloseSlotPort(sim.rig.Eng(), 0);
  Attach(0, 5);
  ASSERT_TRUE(RunUntil([&] { return sim.rig.Eng().SimWaitUntil != 0; }, 600 * 1000));
  EXPECT_EQ(6, guard.Find(imsi)->CallsToday);
  EXPECT_EQ(2u, sim.Phone(5).Calls().size()) << "two more on COM5, then the cap";
  EXPECT_EQ(5, guard.Find(imsi)->Port);
  EXPECT_EQ("限额", guard.StateText(*guard.Find(imsi), Now()));
  StopJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskStopped; }, 120 * 1000));

  // The journal has each call with its SIM and phone.
  for (unsigned port : {3u, 5u}) {
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(journal.Db(),
                                            "SELECT count(*) FROM calls WHERE imsi = ? AND "
                                            "imei = ? AND ended IS NOT NULL",
                                            -1, &q, nullptr));
    const std::string imei = sim.Phone(port).Config().Imei;
    sqlite3_bind_text(q, 1, imsi.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, imei.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
    EXPECT_EQ(port == 3 ? 4 : 2, sqlite3_column_int(q, 0)) << port;
    sqlite3_finalize(q);
  }

  // Another start of the program: a fresh guard takes the day's count from the journal.
  SimGuard fresh;
  fresh.Configure(settings);
  KeepSimUseIn(journal, fresh);
  sim.rig.Eng().Sims = &fresh;
  StartJob(sim.rig.Eng());
  sim.rig.AdvanceMs(60 * 1000);
  EXPECT_EQ(2u, sim.Phone(5).Calls().size()) << "no call over the day's cap after a restart";
  ASSERT_NE(nullptr, fresh.Find(imsi));
  EXPECT_EQ(6, fresh.Find(imsi)->CallsToday);
  EXPECT_NE(0, sim.rig.Eng().SimWaitUntil);
  sim.rig.Eng().Log = nullptr;
  sim.rig.Eng().Sims = &guard;
}

// A lock and its rest survive a restart (the journal keeps them); a lock lifted by hand stays
// lifted after the next start.
TEST_F(SimLimitsJob, ALockOutlastsARestartAndALiftByHandIsKept) {
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("callforge-lock-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(folder);
  struct Cleanup {
    std::string Path;
    ~Cleanup() { std::filesystem::remove_all(Path); }
  } cleanup{folder};
  const std::string path = folder + "/callforge.db";
  records::CallforgeSettings settings;
  settings.AllSims.LockAfterCalls = 2;
  settings.AllSims.FastFailSeconds = 10;
  settings.AllSims.RestHours = 5;
  guard.Configure(settings);
  Journal journal;
  ASSERT_TRUE(journal.Open(path.c_str(), &sim.rig.Ui()));
  KeepSimUseIn(journal, guard);
  sim.rig.Eng().Log = &journal;
  sim.Phone(3).Config().Fault.BlockedAfterCalls = 1;
  Attach(0, 3);
  Load(10);
  StartCalling();
  ASSERT_TRUE(RunUntil([&] { return Use(3).RestUntil != 0; }, 600 * 1000));
  const int64_t restUntil = Use(3).RestUntil;
  EXPECT_EQ(3, Use(3).Calls);

  auto restarted = [&] {
    auto fresh = std::make_unique<SimGuard>();
    fresh->Configure(settings);
    KeepSimUseIn(journal, *fresh);
    return fresh;
  };
  {
    auto fresh = restarted();
    const SimUse* use = fresh->Of(sim.rig.Eng(), 0, Now());
    ASSERT_NE(nullptr, use);
    EXPECT_EQ(restUntil, use->RestUntil);
    EXPECT_EQ(1, use->Locks);
    EXPECT_EQ(3, use->CallsToday);
    EXPECT_EQ(SimHold::Resting, fresh->Hold(sim.rig.Eng(), 0, Now()));
  }
  EXPECT_TRUE(guard.Lift(ImsiOf(3), Now()));
  {
    auto fresh = restarted();
    EXPECT_EQ(SimHold::None, fresh->Hold(sim.rig.Eng(), 0, Now()));
    EXPECT_EQ(0, fresh->Of(sim.rig.Eng(), 0, Now())->Strain);
  }
  StopJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskStopped; }, 120 * 1000));
  sim.rig.Eng().Log = nullptr;
}

TEST(SimLimitsTime, LocalSecondsRoundTripAndDayText) {
  const CallTime times[] = {{1970, 1, 1, 0, 0, 0},
                            {2024, 2, 29, 23, 59, 59},
                            {2026, 12, 31, 12, 0, 1},
                            {2027, 1, 1, 0, 0, 0},
                            {2100, 3, 1, 7, 8, 9}};
  for (const CallTime& t : times) {
    const CallTime back = LocalTimeOf(LocalSeconds(t));
    EXPECT_EQ(FormatCallTime(t), FormatCallTime(back));
  }
  EXPECT_EQ(0, LocalSeconds(CallTime{1970, 1, 1, 0, 0, 0}));
  EXPECT_EQ(86400 + 3600, LocalSeconds(CallTime{1970, 1, 2, 1, 0, 0}));
  const int64_t noon = LocalSeconds(CallTime{2026, 12, 17, 12, 0, 0});
  EXPECT_EQ("14:20", SimTimeText(noon + 2 * 3600 + 20 * 60, noon));
  EXPECT_EQ("12-18 02:00", SimTimeText(noon + 14 * 3600, noon));
}

}  // namespace
}  // namespace callforge::test
