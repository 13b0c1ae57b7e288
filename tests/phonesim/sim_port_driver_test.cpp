// The program's own serial layer (ProbePort, OpenPort, WriteText, WriteBlock, ReadPort) through a
// Rig against simulated phones.
#include "support/sim_port_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/serial_link.h"
#include "phone_helpers.h"

namespace callforge::test {
namespace {

class SimPortDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.ports.AddOccupiedPort(5);
    sim.rig.Start();
    // These tests read the ring themselves: keep the engine's own reader off it.
    sim.rig.Ui().StopTimer(TimerRead);
  }
  Engine& Eng() { return sim.rig.Eng(); }
  void OpenSlot(unsigned slot, unsigned port) {
    sim.rig.Slot(slot).Port = port;
    ASSERT_EQ(2, OpenPort(Eng(), port, sim.rig.Slot(slot).Handle));
  }
  // Reads the port into the ring and returns what was unread in it, consuming it.
  std::string ReadRing(unsigned slot) {
    EXPECT_EQ(0, ReadPort(Eng(), slot));
    DeviceSlot& s = sim.rig.Slot(slot);
    std::string text;
    for (; s.RxRead != s.RxWrite; s.RxRead = (s.RxRead + 1) % kRxRingSize)
      text += static_cast<char>(s.RxRing[s.RxRead]);
    return text;
  }

  SimRig sim{{3, 7}};
};

TEST_F(SimPortDriverTest, ProbeAndOpen) {
  EXPECT_TRUE(ProbePort(Eng(), 3));
  EXPECT_TRUE(ProbePort(Eng(), 5));  // held elsewhere, still there
  EXPECT_FALSE(ProbePort(Eng(), 4));
  PortHandle h = 0;
  EXPECT_EQ(1, OpenPort(Eng(), 5, h));
  EXPECT_EQ(kInvalidHandle, h);
  EXPECT_EQ(0, OpenPort(Eng(), 4, h));
  OpenSlot(0, 3);
  EXPECT_EQ(1, OpenPort(Eng(), 3, h));  // exclusive: a second open is refused
  sim.ports.SetOccupied(7, true);
  EXPECT_EQ(1, OpenPort(Eng(), 7, h));
  sim.ports.SetOccupied(7, false);
  OpenSlot(1, 7);
  EXPECT_EQ(1u, sim.ports.OpenCount(7));
}

TEST_F(SimPortDriverTest, CheckSequenceThroughTheSerialLayer) {
  OpenSlot(0, 3);
  OpenSlot(1, 7);
  const struct {
    const char* Command;
    std::vector<std::string> Com3, Com7;
  } kSteps[] = {
      {"ATI\r", {"K274Q_WMB_PC_IVR", "OK"}, {"K274Q_WMB_PC_IVR", "OK"}},
      {"AT+CGSN\r", {"861234567890003", "OK"}, {"861234567890007", "OK"}},
      {"AT+CIMI\r", {"460001234560003", "OK"}, {"460001234560007", "OK"}},
      {"AT+CSQ\r", {"+CSQ: 23,99", "OK"}, {"+CSQ: 23,99", "OK"}},
  };
  for (const auto& step : kSteps) {
    ASSERT_EQ(0, WriteText(Eng(), 0, step.Command));
    ASSERT_EQ(0, WriteText(Eng(), 1, step.Command));
    EXPECT_EQ("", ReadRing(0)) << "answers come in a later read";
    sim.rig.AdvanceMs(60);
    EXPECT_EQ(step.Com3, Lines(ReadRing(0))) << step.Command;
    EXPECT_EQ(step.Com7, Lines(ReadRing(1))) << step.Command;
  }
  EXPECT_EQ("ATI\rAT+CGSN\rAT+CIMI\rAT+CSQ\r", sim.Phone(3).Received());
}

TEST_F(SimPortDriverTest, CallWithAudioInVirtualTime) {
  phonesim::CallPlan plan;
  plan.RingSeconds = 2;
  plan.TalkSeconds = 30;
  sim.Phone(3).Config().Plans["10086"] = plan;
  OpenSlot(0, 3);
  WriteText(Eng(), 0, "ATD10086;\r");
  sim.rig.AdvanceSeconds(4);
  EXPECT_EQ(std::vector<std::string>({"OK", "+NTALK: 1", "+NTALK: 2"}), Lines(ReadRing(0)));
  WriteText(Eng(), 0, "AT+NREC=1\r");
  std::string stream;
  for (int i = 0; i < 40000 / 60; ++i) {  // 40 s of reads every 60 ms, as the engine reads
    sim.rig.AdvanceMs(60);
    stream += ReadRing(0);
  }
  bool ok = false;
  const std::vector<AudioBlock> blocks = ParseAudioBlocks(stream, ok);
  ASSERT_TRUE(ok);
  std::vector<uint8_t> pcm;
  for (const AudioBlock& b : blocks) pcm.insert(pcm.end(), b.Bytes.begin(), b.Bytes.end());
  ASSERT_EQ(1u, sim.Phone(3).Calls().size());
  EXPECT_EQ(sim.Phone(3).Calls()[0].Audio, pcm);
  EXPECT_EQ(16000u * 29, pcm.size());  // recorder on at 4 s, far end gone at 33 s
  EXPECT_NE(std::string::npos, stream.find("+NTALK: 0"));
}

TEST_F(SimPortDriverTest, OpenDiscardsWhatWaitedAndClosedPortsRefuse) {
  OpenSlot(0, 3);
  WriteText(Eng(), 0, "ATI\r");
  sim.rig.AdvanceMs(100);
  sim.ports.Close(sim.rig.Slot(0).Handle);
  EXPECT_EQ(-1, sim.ports.Write(3, reinterpret_cast<const uint8_t*>("AT\r"), 3));
  uint8_t buffer[16];
  EXPECT_EQ(-1, sim.ports.Read(3, buffer, sizeof(buffer)));
  OpenSlot(0, 3);
  EXPECT_EQ("", ReadRing(0));  // the old answer was flushed by the open
}

// The program that placed a call dies: its port closes, the call stays up on the phone, as on a
// real phone. The next program to open the port finds every dial refused until it hangs up.
TEST_F(SimPortDriverTest, ACallOutlivesTheProgramThatPlacedIt) {
  sim.Phone(3).Config().DefaultPlan.TalkSeconds = phonesim::kForever;
  OpenSlot(0, 3);
  WriteText(Eng(), 0, "ATD10086;\r");
  sim.rig.AdvanceSeconds(10);
  ASSERT_NE(std::string::npos, ReadRing(0).find("+NTALK: 2"));
  sim.ports.Close(sim.rig.Slot(0).Handle);
  sim.rig.AdvanceSeconds(600);
  OpenSlot(0, 3);
  EXPECT_EQ(2u, sim.ports.OpenCount(3));
  EXPECT_TRUE(sim.Phone(3).InCall());
  WriteText(Eng(), 0, "ATD10010;\r");
  sim.rig.AdvanceMs(200);
  EXPECT_EQ(Lines(ReadRing(0)), std::vector<std::string>({"ERROR"}));
  WriteText(Eng(), 0, "ATH\r");
  sim.rig.AdvanceMs(200);
  EXPECT_EQ(Lines(ReadRing(0)), std::vector<std::string>({"+NTALK: 0", "OK"}));
  ASSERT_EQ(1u, sim.Phone(3).Calls().size());
  EXPECT_EQ(phonesim::CallEnd::LocalHangUp, sim.Phone(3).Calls()[0].End);
  WriteText(Eng(), 0, "ATD10010;\r");
  sim.rig.AdvanceMs(200);
  EXPECT_EQ(Lines(ReadRing(0)), std::vector<std::string>({"OK"}));
}

TEST_F(SimPortDriverTest, VanishedPhoneFailsReadsAndDisappears) {
  OpenSlot(0, 3);
  sim.Phone(3).Config().Fault.VanishAtMs = 2000;
  sim.rig.AdvanceMs(1000);
  EXPECT_EQ(0, ReadPort(Eng(), 0));
  sim.rig.AdvanceMs(1000);
  EXPECT_EQ(-1, ReadPort(Eng(), 0));
  EXPECT_FALSE(ProbePort(Eng(), 3));
  PortHandle h = 0;
  EXPECT_EQ(0, OpenPort(Eng(), 3, h));
  EXPECT_TRUE(ProbePort(Eng(), 7));
}

}  // namespace
}  // namespace callforge::test
