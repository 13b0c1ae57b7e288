// A station on simulated phones that takes its numbers from a fleet campaign, in virtual time.
// A test adds its phones to Sim and sets its settings, then Connect checks the phones, opens
// and ticks every slot as "联机" does and hands the scheduler the campaign's numbers. Every
// step waits for the station's worker, so the server's answers are there for the next tick
// whatever the machine's speed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/port_scan.h"
#include "engine/scheduler.h"
#include "fleet/fleet_numbers.h"
#include "support/sim_port_driver.h"

namespace callforge::fleet {

class FleetStation {
 public:
  test::SimRig Sim;
  std::unique_ptr<FleetNumbers> Fleet;

  ~FleetStation() {
    Fleet.reset();  // the worker first: it may still hold a request
    Sim.rig.Eng().Numbers = nullptr;
  }

  // Starts the rig, checks the phones and opens every slot (each must be ready when
  // everyReady), its numbers taken from conninfo's fleet.
  ::testing::AssertionResult Connect(const std::string& conninfo, bool everyReady = true) {
    Sim.rig.Start();
    Engine& engine = Sim.rig.Eng();
    CCallforgeDoc& doc = Sim.rig.Doc();
    if (CheckPhones(engine, 0, true) != 0)
      return ::testing::AssertionFailure() << "the phone check did not start";
    if (!Sim.rig.RunUntil([&] { return IsIdleTask(doc.Task); }, 120000))
      return ::testing::AssertionFailure() << "the phone check did not end";
    for (unsigned j = 0; j < kSlotCount; ++j) {
      if (everyReady && doc.Ports[j].Status != PortReady)
        return ::testing::AssertionFailure() << "slot " << j << " is not ready";
      SetSlotOpen(engine, j, true);
      doc.Ports[j].Selected = 1;
    }
    Fleet = std::make_unique<FleetNumbers>(conninfo);
    engine.Numbers = Fleet.get();
    return ::testing::AssertionSuccess();
  }

  // Steps until the station has joined its campaign (JoinList or JoinCampaign asked first).
  ::testing::AssertionResult AwaitJoin() {
    for (int i = 0; i < 20 && !Fleet->Joined(); ++i) Step(100);
    if (!Fleet->Joined()) return ::testing::AssertionFailure() << Fleet->Message();
    return ::testing::AssertionSuccess();
  }

  // The list counts as loaded and the job starts, as "开始" does.
  ::testing::AssertionResult Start() {
    CCallforgeDoc& doc = Sim.rig.Doc();
    doc.NumbersLoaded = 1;
    Sim.rig.AdvanceMs(500);  // the scheduler takes the loaded list: stopped
    Fleet->Worker().WaitIdle();
    StartJob(Sim.rig.Eng());
    if (doc.Task != TaskRunning) return ::testing::AssertionFailure() << "the job did not start";
    return ::testing::AssertionSuccess();
  }

  void Step(uint64_t ms) {
    Sim.rig.AdvanceMs(ms);
    Fleet->Worker().WaitIdle();
  }

  template <typename Pred>
  bool StepUntil(Pred pred, uint64_t limitMs) {
    for (uint64_t t = 0; t < limitMs; t += 100) {
      if (pred()) return true;
      Step(100);
    }
    return pred();
  }
};

}  // namespace callforge::fleet
