// A phone that stops answering reads (unplugged) fails every 60 ms tick of the read timer. The
// operator is told once per phone and fault: a box that came back after every OK would keep the
// window unusable for as long as the phone stays away.
#include <gtest/gtest.h>

#include <string>

#include "engine/serial_link.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

constexpr char kReadError[] = "!!!话机数据读取错误!!!";

class ReadFault : public ::testing::Test {
 protected:
  void SetUp() override {
    ports.AddPort(5);
    ports.AddPort(6);
    rig.Start();
    Open(0, 5);
    Open(1, 6);
  }
  void Open(unsigned slot, unsigned port) {
    rig.Slot(slot).Port = port;
    ASSERT_EQ(2, OpenPort(rig.Eng(), port, rig.Slot(slot).Handle));
  }
  // Read error reports for a slot so far.
  int Reports(int slot) {
    int n = 0;
    for (const auto& m : rig.Ui().Messages) n += m.Text == kReadError && m.Slot == slot;
    return n;
  }
  FakePortDriver ports;
  Rig rig{ports};
};

TEST_F(ReadFault, ALastingFaultIsReportedOncePerPhone) {
  ports.At(5).ReadFails = true;
  rig.AdvanceSeconds(5);  // 83 failed reads
  EXPECT_EQ(Reports(0), 1);
  EXPECT_EQ(Reports(1), 0);
  // The other phone's own fault is its own report.
  ports.At(6).ReadFails = true;
  rig.AdvanceSeconds(2);
  EXPECT_EQ(Reports(0), 1);
  EXPECT_EQ(Reports(1), 1);
  EXPECT_EQ(rig.Ui().Messages.size(), 2u);
}

TEST_F(ReadFault, AFaultAfterReadsWorkedAgainIsANewReport) {
  ports.At(5).ReadFails = true;
  rig.AdvanceMs(300);
  ports.At(5).ReadFails = false;
  rig.AdvanceMs(120);
  ports.At(5).ReadFails = true;
  rig.AdvanceMs(300);
  EXPECT_EQ(Reports(0), 2);
}

TEST_F(ReadFault, APortOpenedAgainReportsItsOwnFault) {
  ports.At(5).ReadFails = true;
  rig.AdvanceMs(300);
  CloseSlotPort(rig.Eng(), 0);
  Open(0, 5);
  rig.AdvanceMs(300);
  EXPECT_EQ(Reports(0), 2);
}

// Reads that keep failing for a second mean the device is gone: the slot is closed and its row
// shows the phone as gone; a shorter fault leaves it alone, and the other phone goes on.
TEST_F(ReadFault, ReadsFailingForASecondCloseTheSlot) {
  rig.Doc().Ports[0].Status = PortReady;
  rig.Doc().Ports[1].Status = PortReady;
  ports.At(5).ReadFails = true;
  rig.AdvanceMs(900);
  EXPECT_NE(kInvalidHandle, rig.Slot(0).Handle);
  EXPECT_EQ(PortReady, rig.Doc().Ports[0].Status);
  rig.AdvanceMs(200);
  EXPECT_EQ(kInvalidHandle, rig.Slot(0).Handle);
  EXPECT_FALSE(ports.At(5).IsOpen);
  EXPECT_EQ(StepClosed, rig.Slot(0).Step);
  EXPECT_EQ(PortRemoved, rig.Doc().Ports[0].Status);
  EXPECT_NE(kInvalidHandle, rig.Slot(1).Handle);
  EXPECT_EQ(PortReady, rig.Doc().Ports[1].Status);
  EXPECT_EQ(Reports(0), 1);
}

}  // namespace
}  // namespace callforge::test
