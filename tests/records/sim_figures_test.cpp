// Figures per SIM from the journal, and a lock lifted in the journal by another program: the
// guard of a running program lets the SIM dial again.
#include "records/sim_figures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "engine/engine.h"
#include "engine/sim_guard.h"
#include "files_temp_dir.h"
#include "records/journal.h"

namespace callforge::test {
namespace {

constexpr char kBusy[] = "460001234567890";
constexpr char kLocked[] = "460001234567891";
const CallTime kNoon{2024, 3, 7, 12, 0, 0};

// A settled outbound call of sim, begun at start.
void Call(Journal& journal, uint32_t row, const char* imsi, CallTime start, uint8_t status,
          uint32_t talk) {
  CallRecord rec{};
  std::snprintf(rec.Number, sizeof rec.Number, "1380000%04u", row);
  rec.StartTime = start;
  rec.Status = Dialing;
  ASSERT_TRUE(journal.CallDialled(0, 3, row, rec, imsi, "861234567890003"));
  rec.Status = status;
  rec.TalkSeconds = talk;
  journal.CallSettled(true, 0, 3, row, rec, start, 0, SimOfCall{imsi, "861234567890003", 0});
}

class SimFiguresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(journal.Open(dir.Path("callforge.db").c_str(), nullptr));
    now = LocalSeconds(kNoon);
    // kBusy: an answered call yesterday, an answered and an unanswered one today.
    Call(journal, 0, kBusy, CallTime{2024, 3, 6, 18, 0, 0}, Succeeded, 60);
    Call(journal, 1, kBusy, CallTime{2024, 3, 7, 9, 0, 0}, Succeeded, 100);
    Call(journal, 2, kBusy, CallTime{2024, 3, 7, 9, 5, 0}, NoAnswer, 0);
    // kLocked: one failed call, and a lock resting an hour more.
    Call(journal, 3, kLocked, CallTime{2024, 3, 7, 11, 50, 0}, Failed, 0);
    SimUse use;
    use.Imsi = kLocked;
    use.Port = 4;
    use.RestUntil = now + 3600;
    journal.SimLocked(use, now - 600);
  }

  files::TempDir dir;
  Journal journal;
  int64_t now = 0;
};

TEST_F(SimFiguresTest, EachSimsFiguresComeFromItsCallsAndLocks) {
  records::CallforgeSettings settings;
  settings.Sims[kBusy].Name = "移动-07";
  const std::vector<SimFigures> sims = JournalSimFigures(journal, settings, now);
  ASSERT_EQ(sims.size(), 2u);
  const SimFigures& busy = sims[0];
  EXPECT_EQ(busy.Imsi, kBusy);
  EXPECT_EQ(busy.Name, "移动-07");
  EXPECT_EQ(busy.Calls, 3);
  EXPECT_EQ(busy.Answered, 2);
  EXPECT_EQ(busy.TalkSeconds, 160);
  EXPECT_EQ(busy.CallsToday, 2);
  EXPECT_EQ(busy.TalkSecondsToday, 100);
  EXPECT_EQ(busy.Locks, 0);
  EXPECT_EQ(busy.RestUntil, 0);
  EXPECT_EQ(AsrText(busy), "66.7%");
  EXPECT_EQ(AcdText(busy), "80 秒");
  const SimFigures& locked = sims[1];
  EXPECT_EQ(locked.Imsi, kLocked);
  EXPECT_EQ(locked.Name, "");
  EXPECT_EQ(locked.Calls, 1);
  EXPECT_EQ(locked.Locks, 1);
  EXPECT_EQ(locked.RestUntil, now + 3600);
  EXPECT_EQ(AsrText(locked), "0.0%");
  EXPECT_EQ(AcdText(locked), "-") << "no answered call: no average";
  // The next day, today's counts start afresh; the totals stay.
  const std::vector<SimFigures> tomorrow = JournalSimFigures(journal, settings, now + 86400);
  EXPECT_EQ(tomorrow[0].CallsToday, 0);
  EXPECT_EQ(tomorrow[0].Calls, 3);
  EXPECT_EQ(tomorrow[1].RestUntil, 0) << "the rest is over by then";
}

// A lift is written only for a SIM that rests; a SIM the journal never saw is unknown.
TEST_F(SimFiguresTest, ALiftNamesAKnownSimAndFreesOnlyALockStillResting) {
  EXPECT_EQ(journal.LiftSimLock("460009999999999", now), Journal::SimLift::Unknown);
  EXPECT_EQ(journal.LiftSimLock(kBusy, now), Journal::SimLift::NotLocked);
  EXPECT_TRUE(journal.SimLockStands(kLocked));
  EXPECT_EQ(journal.LiftSimLock(kLocked, now), Journal::SimLift::Lifted);
  EXPECT_FALSE(journal.SimLockStands(kLocked));
  EXPECT_EQ(journal.LiftSimLock(kLocked, now), Journal::SimLift::NotLocked);
  SimUse use;
  use.Imsi = kLocked;
  journal.LoadSimUse(use, now);
  EXPECT_EQ(use.RestUntil, 0);
  EXPECT_EQ(use.Locks, 1);
}

// A guard holding a SIM resting asks the journal every few seconds: a lift written there by
// another program (its own connection) lets the SIM dial.
TEST_F(SimFiguresTest, AGuardFindsALiftWrittenByAnotherProgram) {
  auto doc = std::make_unique<CCallforgeDoc>();
  auto engine = std::make_unique<Engine>();
  engine->Doc = doc.get();
  std::snprintf(doc->Ports[0].Imsi, sizeof doc->Ports[0].Imsi, "%s", kLocked);
  engine->Slots[0].Port = 4;
  SimGuard guard;
  records::CallforgeSettings settings;
  settings.AllSims.LockAfterCalls = 2;
  settings.AllSims.RestHours = 2;
  guard.Configure(settings);
  KeepSimUseIn(journal, guard);
  int64_t until = 0;
  ASSERT_EQ(guard.Hold(*engine, 0, now, &until), SimHold::Resting);
  EXPECT_EQ(until, now + 3600);

  Journal other;
  ASSERT_TRUE(other.Open(dir.Path("callforge.db").c_str(), nullptr));
  ASSERT_EQ(other.LiftSimLock(kLocked, now + 1), Journal::SimLift::Lifted);
  other.Close();
  EXPECT_EQ(guard.Hold(*engine, 0, now + 2), SimHold::Resting) << "asked again too soon";
  EXPECT_EQ(guard.Hold(*engine, 0, now + SimGuard::kLockCheckSeconds), SimHold::None);
  // Without the lift the lock stands however often it is asked.
  SimUse use;
  use.Imsi = kLocked;
  use.RestUntil = now + 7200;
  journal.SimLocked(use, now + 10);
  guard.Find(kLocked)->RestUntil = now + 7200;
  EXPECT_EQ(guard.Hold(*engine, 0, now + 20), SimHold::Resting);
  EXPECT_EQ(guard.Hold(*engine, 0, now + 40), SimHold::Resting);
}

}  // namespace
}  // namespace callforge::test
