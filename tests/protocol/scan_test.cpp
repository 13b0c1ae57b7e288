// Finding the phones, and opening and closing one slot at the operator's request.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/port_scan.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

bool IsZero(const PortEntry& row) {
  PortEntry zero;
  std::memset(&zero, 0, sizeof(zero));
  return std::memcmp(&zero, &row, sizeof(row)) == 0;
}

TEST(Scan, PhonesOnCom3AndCom7) {
  SimRig sim{{3, 7}};
  sim.rig.Start();
  // Leftovers of an earlier scan are wiped.
  sim.rig.Doc().Ports[2].Port = 9;
  sim.rig.Doc().Ports[2].Selected = 1;
  ASSERT_EQ(0, CheckPhones(sim.rig.Eng(), 2, true));
  CCallforgeDoc& doc = sim.rig.Doc();
  EXPECT_EQ(2u, doc.PhonesFound);
  EXPECT_EQ(CheckingPhones, doc.Task);
  for (unsigned i : {0u, 1u}) {
    const unsigned port = i == 0 ? 3 : 7;
    EXPECT_EQ(port, doc.Ports[i].Port);
    EXPECT_EQ(port, sim.rig.Slot(i).Port);
    EXPECT_EQ(PortChecking, doc.Ports[i].Status);
    EXPECT_EQ(StepCheckIdent, sim.rig.Slot(i).Step);
    EXPECT_EQ(1u, sim.rig.Slot(i).Countdown);
    EXPECT_TRUE(sim.ports.IsOpen(port));
  }
  EXPECT_TRUE(IsZero(doc.Ports[2]));
  EXPECT_EQ(StepClosed, sim.rig.Slot(2).Step);
  sim.rig.AdvanceMs(100);
  EXPECT_EQ("ATI\r", sim.Phone(3).Received().substr(0, 4));
  EXPECT_EQ("ATI\r", sim.Phone(7).Received().substr(0, 4));
}

TEST(Scan, PortHeldByAnotherProgramTakesASlot) {
  SimRig sim{{2, 8}};
  sim.ports.AddOccupiedPort(5);
  sim.rig.Start();
  ASSERT_EQ(0, CheckPhones(sim.rig.Eng(), 0, true));
  CCallforgeDoc& doc = sim.rig.Doc();
  EXPECT_EQ(3u, doc.PhonesFound);
  EXPECT_EQ(5, doc.Ports[1].Port);
  EXPECT_EQ(PortOccupied, doc.Ports[1].Status);
  EXPECT_EQ(StepClosed, sim.rig.Slot(1).Step);
  EXPECT_EQ(kInvalidHandle, sim.rig.Slot(1).Handle);
  EXPECT_EQ(8, doc.Ports[2].Port);
  EXPECT_EQ(PortChecking, doc.Ports[2].Status);
  // The check runs on the others and ends with the held port untouched.
  ASSERT_TRUE(sim.rig.RunUntil([&] { return doc.Task != CheckingPhones; }, 60000));
  EXPECT_EQ(PortReady, doc.Ports[0].Status);
  EXPECT_EQ(PortOccupied, doc.Ports[1].Status);
  EXPECT_EQ(PortReady, doc.Ports[2].Status);
}

TEST(Scan, PortThatFailsToOpenIsRemoved) {
  FakePortDriver ports;
  ports.AddPort(4);
  ports.At(4).OpenFails = true;
  ports.AddPort(200);
  Rig rig{ports};
  rig.Start();
  ASSERT_EQ(0, CheckPhones(rig.Eng(), 0, true));
  EXPECT_EQ(2u, rig.Doc().PhonesFound);
  EXPECT_EQ(PortRemoved, rig.Doc().Ports[0].Status);
  EXPECT_EQ(4, rig.Slot(0).Port);
  EXPECT_EQ(StepClosed, rig.Slot(0).Step);
  EXPECT_EQ(PortChecking, rig.Doc().Ports[1].Status);
  EXPECT_EQ("ATI\r", ports.At(200).Written);
}

// Ports this user may not open are not held by another program: they show as unavailable, and
// one message per scan names every such device and the fix.
TEST(Scan, PortsClosedToThisUserAreNamedInOneMessage) {
  FakePortDriver ports;
  for (unsigned p : {3, 40, 41}) ports.AddPort(p);
  ports.At(3).Denied = true;
  ports.At(40).Denied = true;
  Rig rig{ports};
  rig.Start();
  ASSERT_EQ(0, CheckPhones(rig.Eng(), 0, true));
  EXPECT_EQ(3u, rig.Doc().PhonesFound);
  EXPECT_EQ(PortUnavailable, rig.Doc().Ports[0].Status);
  EXPECT_EQ(PortUnavailable, rig.Doc().Ports[1].Status);
  EXPECT_EQ(kInvalidHandle, rig.Slot(0).Handle);
  EXPECT_EQ(PortChecking, rig.Doc().Ports[2].Status);
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  const std::string& text = rig.Ui().Messages[0].Text;
  EXPECT_NE(std::string::npos, text.find("COM3, COM40")) << text;
  EXPECT_NE(std::string::npos, text.find("dialout")) << text;
  EXPECT_EQ(std::string::npos, text.find("COM41")) << text;
}

// Ports held by another program keep their status, and one message per scan names each holder
// the user may see, or says that another program holds the port.
TEST(Scan, HoldersOfOccupiedPortsAreNamedInOneMessage) {
  const std::vector<PortHolder> hidden;  // held by a process this user may not see
  const struct {
    const char* What;
    std::vector<PortHolder> Com3, Com4;
    bool Com4Held;
    const char* Message;
  } cases[] = {
      {"one named, one hidden",
       {{"ModemManager", 812}},
       hidden,
       true,
       "串口 COM3 被 ModemManager (pid 812) 占用; COM4 被另一个程序占用。"
       "请关闭占用串口的程序后再试。"},
      {"a program and the child it shares the port with",
       {{"minicom", 1200}, {"sh", 1201}},
       hidden,
       false,
       "串口 COM3 被 minicom (pid 1200), sh (pid 1201) 占用。请关闭占用串口的程序后再试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    FakePortDriver ports;
    for (unsigned p : {3, 4, 40}) ports.AddPort(p);
    ports.At(3).Occupied = true;
    ports.At(3).Holders = c.Com3;
    ports.At(4).Occupied = c.Com4Held;
    ports.At(4).Holders = c.Com4;
    Rig rig{ports};
    rig.Start();
    ASSERT_EQ(0, CheckPhones(rig.Eng(), 0, true));
    EXPECT_EQ(PortOccupied, rig.Doc().Ports[0].Status);
    EXPECT_EQ(c.Com4Held ? PortOccupied : PortChecking, rig.Doc().Ports[1].Status);
    EXPECT_EQ(PortChecking, rig.Doc().Ports[2].Status);
    EXPECT_EQ(c.Com4Held ? 2 : 1, ports.HolderCalls);  // only held ports are looked up
    ASSERT_EQ(1u, rig.Ui().Messages.size());
    EXPECT_EQ(-1, rig.Ui().Messages[0].Slot);
    EXPECT_EQ(c.Message, rig.Ui().Messages[0].Text);
  }
}

TEST(Scan, FourthPortIsLeftAlone) {
  FakePortDriver ports;
  for (unsigned p : {1u, 2u, 3u, 254u}) ports.AddPort(p);
  Rig rig{ports};
  rig.Start();
  ASSERT_EQ(0, CheckPhones(rig.Eng(), 0, true));
  EXPECT_EQ(3u, rig.Doc().PhonesFound);
  EXPECT_FALSE(ports.At(254).IsOpen);
  EXPECT_EQ("", ports.At(254).Written);
}

TEST(Scan, HighPortNumbersAreScanned) {
  FakePortDriver ports;
  ports.AddPort(254);
  ports.AddPort(255);  // outside what a COM number may be
  Rig rig{ports};
  rig.Start();
  ASSERT_EQ(0, CheckPhones(rig.Eng(), 0, true));
  EXPECT_EQ(1u, rig.Doc().PhonesFound);
  EXPECT_EQ(254, rig.Doc().Ports[0].Port);
  EXPECT_FALSE(ports.At(255).IsOpen);
}

TEST(Scan, NothingFound) {
  FakePortDriver ports;
  Rig rig{ports};
  rig.Start();
  ASSERT_EQ(0, CheckPhones(rig.Eng(), 0, true));
  EXPECT_EQ(0u, rig.Doc().PhonesFound);
  EXPECT_EQ(CheckingPhones, rig.Doc().Task);
  rig.AdvanceMs(500);  // the next scheduler tick
  EXPECT_EQ(NoTask, rig.Doc().Task);
}

TEST(Scan, RefusedWhileBusy) {
  FakePortDriver ports;
  ports.AddPort(3);
  Rig rig{ports};
  rig.Start();
  for (uint8_t task :
       {CheckingPhones, UploadingVoice, TaskRunning, TaskWaiting, SendingNotice, TaskStopping}) {
    rig.Doc().Task = task;
    EXPECT_EQ(-1, CheckPhones(rig.Eng(), 0, true)) << int(task);
    EXPECT_EQ(-1, CheckPhones(rig.Eng(), 0, false)) << int(task);
    EXPECT_EQ(0, ports.ProbeCalls);
    EXPECT_EQ(task, rig.Doc().Task);
  }
  // A slot still in use refuses the scan and keeps the port table as it was.
  rig.Doc().Task = TaskStopped;
  rig.Doc().Ports[1].Port = 6;
  rig.Doc().Ports[1].Status = PortReady;
  SetSlotStep(rig.Eng(), 1, StepReady);
  EXPECT_EQ(-1, CheckPhones(rig.Eng(), 0, true));
  EXPECT_EQ(6, rig.Doc().Ports[1].Port);
  EXPECT_EQ(0, ports.ProbeCalls);
  EXPECT_EQ(TaskStopped, rig.Doc().Task);
  EXPECT_TRUE(rig.Ui().Messages.empty());
}

TEST(Scan, IdleStatesAllowIt) {
  for (uint8_t task : {NoTask, TaskStopped, TaskDone}) {
    FakePortDriver ports;
    ports.AddPort(3);
    Rig rig{ports};
    rig.Start();
    rig.Doc().Task = task;
    EXPECT_EQ(0, CheckPhones(rig.Eng(), 0, true));
    EXPECT_EQ(CheckingPhones, rig.Doc().Task);
  }
}

// Opening, closing and re-checking one slot, on COM3 found by an earlier scan.
class SlotOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ports.AddPort(3);
    rig.Start();
    rig.Slot(0).Port = 3;
    rig.Doc().Ports[0].Port = 3;
    rig.Doc().Ports[0].Status = PortReady;
  }
  FakePortDriver ports;
  Rig rig{ports};
};

TEST_F(SlotOpen, OpenAndClose) {
  ASSERT_EQ(0, SetSlotOpen(rig.Eng(), 0, true));
  EXPECT_EQ(StepReady, rig.Slot(0).Step);
  EXPECT_NE(0u, rig.Slot(0).Pause);
  EXPECT_TRUE(ports.At(3).IsOpen);
  EXPECT_EQ(PortReady, rig.Doc().Ports[0].Status);

  EXPECT_EQ(-1, SetSlotOpen(rig.Eng(), 0, true));
  EXPECT_TRUE(rig.Ui().HasMessage("Device is opened!"));

  rig.Doc().Ports[0].Status = PortUnavailable;
  ASSERT_EQ(0, SetSlotOpen(rig.Eng(), 0, false));
  EXPECT_EQ(StepClosed, rig.Slot(0).Step);
  EXPECT_EQ(kInvalidHandle, rig.Slot(0).Handle);
  EXPECT_FALSE(ports.At(3).IsOpen);
  EXPECT_EQ(PortReady, rig.Doc().Ports[0].Status);

  EXPECT_EQ(-1, SetSlotOpen(rig.Eng(), 0, false));
  EXPECT_TRUE(rig.Ui().HasMessage("Device is closed!"));
}

TEST_F(SlotOpen, CloseGivenUpSlotButNotABusyOne) {
  SetSlotOpen(rig.Eng(), 0, true);
  SetSlotStep(rig.Eng(), 0, StepGiveUp);
  EXPECT_EQ(0, SetSlotOpen(rig.Eng(), 0, false));
  EXPECT_EQ(StepClosed, rig.Slot(0).Step);

  SetSlotOpen(rig.Eng(), 0, true);
  SetSlotStep(rig.Eng(), 0, StepTalk);
  EXPECT_EQ(0, SetSlotOpen(rig.Eng(), 0, false));
  EXPECT_EQ(StepTalk, rig.Slot(0).Step);
  EXPECT_TRUE(ports.At(3).IsOpen);
}

TEST_F(SlotOpen, OpenFailures) {
  ports.At(3).Occupied = true;
  EXPECT_EQ(0, SetSlotOpen(rig.Eng(), 0, true));
  EXPECT_EQ(PortOccupied, rig.Doc().Ports[0].Status);
  EXPECT_EQ(StepClosed, rig.Slot(0).Step);
  EXPECT_EQ(kInvalidHandle, rig.Slot(0).Handle);

  ports.At(3).Occupied = false;
  ports.At(3).OpenFails = true;
  EXPECT_EQ(0, SetSlotOpen(rig.Eng(), 0, true));
  EXPECT_EQ(PortOpenFailed, rig.Doc().Ports[0].Status);
  EXPECT_EQ(kInvalidHandle, rig.Slot(0).Handle);
  EXPECT_TRUE(rig.Ui().Messages.empty());
}

TEST_F(SlotOpen, Refusals) {
  for (uint8_t task :
       {CheckingPhones, UploadingVoice, TaskRunning, TaskWaiting, SendingNotice, TaskStopping}) {
    rig.Doc().Task = task;
    rig.Ui().Messages.clear();
    EXPECT_EQ(-1, SetSlotOpen(rig.Eng(), 0, true));
    EXPECT_EQ(-1, SetSlotOpen(rig.Eng(), 0, false));
    ASSERT_EQ(2u, rig.Ui().Messages.size());
    EXPECT_EQ("请先停止任务", rig.Ui().Messages[0].Text);
  }
  EXPECT_FALSE(ports.At(3).IsOpen);

  rig.Doc().Task = TaskDone;
  rig.Ui().Messages.clear();
  EXPECT_EQ(-1, SetSlotOpen(rig.Eng(), 3, true));
  for (uint8_t port : {0, 201, 254}) {
    rig.Slot(1).Port = port;
    EXPECT_EQ(-1, SetSlotOpen(rig.Eng(), 1, true)) << int(port);
    EXPECT_EQ(-1, SetSlotOpen(rig.Eng(), 1, false)) << int(port);
  }
  EXPECT_TRUE(rig.Ui().Messages.empty());
  rig.Slot(1).Port = 200;
  ports.AddPort(200);
  EXPECT_EQ(0, SetSlotOpen(rig.Eng(), 1, true));
  EXPECT_EQ(StepReady, rig.Slot(1).Step);
}

TEST_F(SlotOpen, Recheck) {
  EXPECT_EQ(0, CheckPhones(rig.Eng(), 0, false));  // closed slot: nothing to do
  EXPECT_EQ(NoTask, rig.Doc().Task);
  EXPECT_EQ(StepClosed, rig.Slot(0).Step);
  EXPECT_EQ(-1, CheckPhones(rig.Eng(), 3, false));

  for (uint8_t step : {StepReady, StepGiveUp}) {
    SetSlotOpen(rig.Eng(), 0, true);
    SetSlotStep(rig.Eng(), 0, step);
    rig.Slot(0).Retries = 5;
    rig.Doc().Task = TaskStopped;
    ports.At(3).Written.clear();
    EXPECT_EQ(0, CheckPhones(rig.Eng(), 0, false));
    EXPECT_EQ(CheckingPhones, rig.Doc().Task);
    EXPECT_EQ(PortChecking, rig.Doc().Ports[0].Status);
    EXPECT_EQ(StepCheckIdent, rig.Slot(0).Step);
    EXPECT_EQ(0u, rig.Slot(0).Retries);
    EXPECT_EQ("ATI\r", ports.At(3).Written);
    SetSlotStep(rig.Eng(), 0, StepGiveUp);
    rig.Doc().Task = NoTask;
    SetSlotOpen(rig.Eng(), 0, false);
  }
  // A slot in a call is not re-checked.
  SetSlotOpen(rig.Eng(), 0, true);
  SetSlotStep(rig.Eng(), 0, StepTalk);
  EXPECT_EQ(0, CheckPhones(rig.Eng(), 0, false));
  EXPECT_EQ(StepTalk, rig.Slot(0).Step);
  EXPECT_EQ(NoTask, rig.Doc().Task);
}

}  // namespace
}  // namespace callforge::test
