// A slot on a scripted port, driven by hand: bytes go straight into its receive ring and the
// handler and sequencer are called directly, so every answer and timeout can be looked at alone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/engine.h"
#include "protocol/response_handler.h"
#include "protocol/sequencer.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {

class SlotFixture : public ::testing::Test {
 protected:
  static constexpr unsigned kPort = 5;

  void SetUp() override {
    // Recordings land in the current directory: a scratch one.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "callforge-handler-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir = pattern;
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    ports.AddPort(kPort);
    rig.Doc().Settings.MaxPdd = 30;
    rig.Doc().Settings.MaxAlert = 30;
    rig.Doc().Settings.MaxTalking = 600;
    rig.Start();
    PortHandle h = kInvalidHandle;
    ASSERT_EQ(OpenResult::Opened, ports.Open(kPort, h));
    rig.Slot(0).Handle = h;
    rig.Slot(0).Port = kPort;
    rig.Doc().Ports[0].Port = kPort;
    rig.Doc().PhonesFound = 1;
    rig.Doc().OutCount = 100;
  }

  // Bytes as ReadPort would store them.
  void Put(const std::string& bytes) {
    DeviceSlot& s = rig.Slot(0);
    for (char c : bytes) {
      s.RxRing[s.RxWrite] = static_cast<uint8_t>(c);
      s.RxWrite = (s.RxWrite + 1) % kRxRingSize;
    }
  }
  // Puts the bytes and runs one handler pass.
  void Line(const std::string& bytes) {
    Put(bytes);
    EXPECT_EQ(0, HandleResponses(rig.Eng(), 0));
  }
  void Run() { EXPECT_EQ(0, RunSequencer(rig.Eng(), 0)); }
  std::string Sent() {
    std::string s = ports.At(kPort).Written;
    ports.At(kPort).Written.clear();
    return s;
  }
  void GoTo(uint8_t step) {
    rig.Slot(0).Retries = 0;
    SetSlotStep(rig.Eng(), 0, step);
  }
  uint8_t Step() { return rig.Slot(0).Step; }
  uint32_t Unread() {
    const DeviceSlot& s = rig.Slot(0);
    return (s.RxWrite + kRxRingSize - s.RxRead) % kRxRingSize;
  }
  void TearDown() override {
    std::filesystem::current_path(old);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The audio of the slot's recording so far: its provisional file without the header.
  std::string Recording() {
    const DeviceSlot& s = rig.Slot(0);
    if (s.RecordingTemp[0] == '\0') return "";
    std::ifstream in(s.RecordingTemp, std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return f.size() < 44 ? "" : f.substr(44);
  }
  // An outbound call on row `row` in the given step.
  void OutCall(uint32_t row, uint8_t step, uint8_t status) {
    rig.Slot(0).OutRow = row;
    std::strcpy(rig.Doc().OutRecord(row).Number, "13800138000");
    std::strcpy(rig.Doc().Ports[0].DialNumber, "13800138000");
    rig.Doc().OutRecord(row).Status = status;
    GoTo(step);
  }
  CallRecord& Out(uint32_t row) { return rig.Doc().OutRecord(row); }
  CallRecord& In(uint32_t row) { return rig.Doc().InRecord(row); }
  PortEntry& Row() { return rig.Doc().Ports[0]; }
  DeviceSlot& Slot() { return rig.Slot(0); }

  FakePortDriver ports;
  Rig rig{ports};
  std::string dir;
  std::filesystem::path old;
};

}  // namespace callforge::test
