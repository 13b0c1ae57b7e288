// A station whose SIM the fleet holds for hours (a rest after a lock, a day's cap reached) in
// virtual time: the phone waits and the wait's end is shown, yet the station asks the fleet again
// every minute, so a lock lifted or a cap raised elsewhere lets it dial within about a minute,
// not at the end of the wait.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/port_scan.h"
#include "engine/scheduler.h"
#include "engine/sim_guard.h"
#include "fleet/fleet_numbers.h"
#include "support/pg_cluster.h"
#include "support/sim_port_driver.h"

namespace callforge::fleet {
namespace {

using phonesim::CallPlan;
using test::PgCluster;
using test::SimRig;

test::PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

class FleetSimWait : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
  }
};

void Sql(const std::string& conninfo, const std::string& sql) {
  FleetStore store;
  ASSERT_TRUE(store.Open(conninfo)) << store.Message();
  PgResult r = ExecSimple(store.Conn(), sql.c_str());
  ASSERT_TRUE(Ok(r.get())) << PQresultErrorMessage(r.get()) << " in " << sql;
}

struct Case {
  const char* Name;
  SimHold Held;
  // Run once the SIM's row exists: holds it for hours.
  std::string HoldSql;
  // Frees it, as a lift or a new setting from elsewhere would.
  std::function<void(const std::string& conninfo)> Free;
};

TEST_F(FleetSimWait, HeldSimDialsWithinAMinuteOnceFreedElsewhere) {
  const std::string imsi = "460001112223334";
  const std::string today =
      "(now() AT TIME ZONE coalesce((SELECT time_zone FROM callforge.sim_settings), "
      "current_setting('TimeZone')))::date";
  const std::vector<Case> cases = {
      {"a lock lifted", SimHold::Resting,
       "UPDATE callforge.sims SET strain = 0, locks = 1, locked_at = now(), "
       "rest_until = now() + interval '3 hours' WHERE imsi = '" +
           imsi + "'",
       [imsi](const std::string& conninfo) {
         FleetStore store;
         ASSERT_TRUE(store.Open(conninfo)) << store.Message();
         ASSERT_EQ(LiftOutcome::Done, store.LiftSim(imsi));
       }},
      // The fleet's day in a zone where it is about noon now: its end is hours away whenever
      // the test runs.
      {"a day's cap raised", SimHold::DayCap,
       "UPDATE callforge.sim_settings SET calls_per_day = 1, time_zone = (SELECT 'Etc/GMT' || "
       "CASE WHEN n > 0 THEN '-' || n WHEN n < 0 THEN '+' || -n ELSE '' END FROM (SELECT 12 - "
       "extract(hour FROM now() AT TIME ZONE 'UTC')::integer AS n) z);"
       "UPDATE callforge.sims SET day_calls = 1, day = " +
           today + " WHERE imsi = '" + imsi + "'",
       [](const std::string& conninfo) {
         Sql(conninfo, "UPDATE callforge.sim_settings SET calls_per_day = 0");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string db = "simwait" + std::to_string(&c - cases.data());
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db + " STRATEGY FILE_COPY"));
    const std::string conninfo = Server().Conninfo(db);

    SimRig sim;
    phonesim::PhoneConfig config;
    config.KeepLog = false;
    config.Imsi = imsi;
    config.Imei = "861234567890555";
    CallPlan plan;
    plan.SetupMs = 300;
    plan.RingSeconds = 1;
    plan.TalkSeconds = 5;
    config.DefaultPlan = plan;
    sim.AddPhone(3, config);
    DeviceSettings& cfg = sim.rig.Doc().Settings;
    cfg.MaxPdd = 5;
    cfg.MaxAlert = 5;
    cfg.MaxTalking = 60;
    cfg.VoiceRecord = 0;
    cfg.CallPauseMin = 1;
    cfg.CallPauseMax = 1;
    SimGuard guard;  // no limits of its own: the fleet's rule
    sim.rig.Eng().Sims = &guard;
    sim.rig.Start();
    Engine& engine = sim.rig.Eng();
    CCallforgeDoc& doc = sim.rig.Doc();
    ASSERT_EQ(0, CheckPhones(engine, 0, true));
    ASSERT_TRUE(sim.rig.RunUntil([&] { return IsIdleTask(doc.Task); }, 120000));
    SetSlotOpen(engine, 0, true);
    doc.Ports[0].Selected = 1;

    auto fleet = std::make_unique<FleetNumbers>(conninfo);
    engine.Numbers = fleet.get();
    auto step = [&](uint64_t ms) {
      sim.rig.AdvanceMs(ms);
      fleet->Worker().WaitIdle();
    };
    std::vector<std::string> numbers;
    for (unsigned i = 0; i < 20; ++i) numbers.push_back("138" + std::to_string(10000000 + i));
    fleet->JoinList("list.txt", "hash", numbers, "station", "COM3", 60);
    for (int i = 0; i < 20 && fleet->Joining(); ++i) step(100);
    ASSERT_TRUE(fleet->Joined()) << fleet->Message();

    // The SIM's row, held for hours.
    {
      FleetStore store;
      ASSERT_TRUE(store.Open(conninfo)) << store.Message();
      FleetClaim claim;
      const FleetSim s{imsi, "861234567890123", 3};
      ASSERT_EQ(StepOutcome::Done, store.Claim(fleet->Campaign(), fleet->Station(), &claim, &s));
      ASSERT_EQ(StepOutcome::Done,
                store.GiveBack(fleet->Campaign(), claim.Row, claim.Token, false));
    }
    ASSERT_NO_FATAL_FAILURE(Sql(conninfo, c.HoldSql));
    const std::string dialled = "SELECT count(*) FROM callforge.numbers WHERE state <> 0";

    doc.NumbersLoaded = 1;
    step(500);
    StartJob(engine);
    ASSERT_EQ(TaskRunning, doc.Task);
    auto local = [&] { return LocalSeconds(sim.rig.Time().LocalNow()); };
    for (int i = 0; i < 600 && engine.SimWaitUntil == 0; ++i) step(100);
    ASSERT_NE(0, engine.SimWaitUntil) << "the job waits for the SIM";
    const SimUse* use = guard.Find(imsi);
    ASSERT_NE(nullptr, use);
    EXPECT_EQ(c.Held, use->Outside);

    // Asked again after a minute, and still held: the wait's end is still the one shown.
    step(70000);
    EXPECT_GT(engine.SimWaitUntil - local(), 3600) << "the wait shown is its end, not a minute";
    FleetStore view;
    ASSERT_TRUE(view.Open(conninfo)) << view.Message();
    auto count = [&] {
      PgResult r = Exec(view.Conn(), dialled.c_str());
      return Ok(r.get()) ? Int(r.get(), 0, 0) : -1;
    };
    EXPECT_EQ(0, count()) << "nothing dialled while held";

    ASSERT_NO_FATAL_FAILURE(c.Free(conninfo));
    uint64_t waited = 0;
    while (count() == 0 && waited < 180000) {
      step(1000);
      waited += 1000;
    }
    EXPECT_GT(count(), 0) << "dials again once freed";
    EXPECT_LE(waited, kSimAskMs + 5000) << "within about a minute of the station's clock";
    EXPECT_EQ(0, engine.SimWaitUntil);

    engine.Numbers = nullptr;
    fleet.reset();
    engine.Sims = nullptr;
  }
}

}  // namespace
}  // namespace callforge::fleet
