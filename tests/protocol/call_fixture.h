// Calls against simulated phones in virtual time: the phones on COM3 and COM4 are found and
// checked by a real scan, ticked, and left ready in slots 0 and 1. Recordings go to a scratch
// current directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/port_scan.h"
#include "support/sim_port_driver.h"

namespace callforge::test {

class CallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "callforge-call-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir = pattern;
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);

    DeviceSettings& cfg = sim.rig.Doc().Settings;
    cfg.VoiceRecord = 1;
    cfg.RecordDelay = 10;
    cfg.ReceiveDtmf = 1;
    cfg.MaxPdd = 30;
    cfg.MaxAlert = 30;
    cfg.MaxTalking = 600;
    sim.rig.Time().SetLocalStart(2024, 3, 5, 9, 0, 0);
    sim.rig.Start();
    ASSERT_EQ(0, CheckPhones(sim.rig.Eng(), 0, true));
    sim.rig.Doc().Ports[0].Selected = 1;
    sim.rig.Doc().Ports[1].Selected = 1;
    ASSERT_TRUE(sim.rig.RunUntil([&] { return sim.rig.Doc().Task != CheckingPhones; }, 60000));
    ASSERT_EQ(StepReady, sim.rig.Slot(0).Step);
    ASSERT_EQ(StepReady, sim.rig.Slot(1).Step);
  }
  void TearDown() override {
    std::filesystem::current_path(old);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Hands row `row` with `number` to the slot, as the scheduler does.
  void Dial(unsigned slot, uint32_t row, const std::string& number) {
    CCallforgeDoc& doc = sim.rig.Doc();
    std::memset(doc.OutRecord(row).Number, 0, kNumberSize);
    std::strncpy(doc.OutRecord(row).Number, number.c_str(), kNumberSize - 1);
    if (doc.OutCount <= row) doc.OutCount = row + 1;
    sim.rig.Slot(slot).OutRow = row;
    sim.rig.Slot(slot).Retries = 0;
    SetSlotStep(sim.rig.Eng(), slot, StepDialKeyMode);
  }
  bool RunUntilIdle(unsigned slot, uint64_t limitMs = 120000) {
    return sim.rig.RunUntil([&] { return sim.rig.Slot(slot).Step == StepReady; }, limitMs);
  }
  // Runs until the slot is in `step`; returns the time, 0 when it never got there.
  uint64_t TimeOfStep(unsigned slot, uint8_t step, uint64_t limitMs = 120000) {
    return sim.rig.RunUntil([&] { return sim.rig.Slot(slot).Step == step; }, limitMs)
               ? sim.rig.NowMs()
               : 0;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
      ++n;
    return n;
  }
  CallRecord& Out(uint32_t row) { return sim.rig.Doc().OutRecord(row); }
  CallRecord& In(uint32_t row) { return sim.rig.Doc().InRecord(row); }
  DeviceSettings& Settings() { return sim.rig.Doc().Settings; }

  SimRig sim{{3, 4}};
  std::string dir;
  std::filesystem::path old;
};

}  // namespace callforge::test
