/*
 * Tests the serial port layer against a fake port driver: port number bounds, the three results of
 * opening a port, limits on writing text and fixed 512-byte blocks, and reading into a slot's
 * receive ring, including its wrap and overflow. Every test starts the rig with port 5 present,
 * and slot 0 is bound to port 5 only when a test calls OpenSlot0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/serial_link.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

class SerialLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ports.AddPort(5);
    rig.Start();
  }
  // Binds slot 0 to port 5 and opens it, where 2 is the result for a port that opened (OpenResults
  // shows 1 for occupied, and 0 for a failed open or a missing port).
  void OpenSlot0() {
    rig.Slot(0).Port = 5;
    ASSERT_EQ(2, OpenPort(rig.Eng(), 5, rig.Slot(0).Handle));
  }
  FakePortDriver ports;
  Rig rig{ports};
};

TEST_F(SerialLink, PortNumbersOutsideOneTo254AreNeverTried) {
  ports.AddPort(0);
  ports.AddPort(255);
  EXPECT_FALSE(ProbePort(rig.Eng(), 0));
  EXPECT_FALSE(ProbePort(rig.Eng(), 255));
  EXPECT_EQ(0, ports.ProbeCalls);
  PortHandle h = 1234;
  EXPECT_EQ(0, OpenPort(rig.Eng(), 255, h));
  EXPECT_EQ(1234, h);  // not touched
}

TEST_F(SerialLink, OpenResults) {
  ports.AddPort(6);
  ports.At(6).Occupied = true;
  ports.AddPort(7);
  ports.At(7).OpenFails = true;
  PortHandle h = 0;
  // The occupied and the failed open both leave the handle at kInvalidHandle; only a successful
  // open sets a real handle.
  EXPECT_EQ(1, OpenPort(rig.Eng(), 6, h));
  EXPECT_EQ(kInvalidHandle, h);
  EXPECT_EQ(0, OpenPort(rig.Eng(), 7, h));
  EXPECT_EQ(kInvalidHandle, h);
  EXPECT_EQ(0, OpenPort(rig.Eng(), 8, h));
  EXPECT_EQ(2, OpenPort(rig.Eng(), 5, h));
  EXPECT_NE(kInvalidHandle, h);
}

TEST_F(SerialLink, WriteTextLimits) {
  EXPECT_EQ(-1, WriteText(rig.Eng(), 0, "ATI\r"));  // closed port
  OpenSlot0();
  // A slot with no open port, empty text and text longer than 10000 characters each give -1
  // without writing anything; exactly 10000 characters are accepted.
  EXPECT_EQ(-1, WriteText(rig.Eng(), 3, "ATI\r"));
  EXPECT_EQ(-1, WriteText(rig.Eng(), 0, ""));
  std::string big(10001, 'x');
  EXPECT_EQ(-1, WriteText(rig.Eng(), 0, big.c_str()));
  EXPECT_EQ("", ports.At(5).Written);
  big.pop_back();
  EXPECT_EQ(0, WriteText(rig.Eng(), 0, big.c_str()));
  EXPECT_EQ(big, ports.At(5).Written);
}

TEST_F(SerialLink, WriteBlockWritesExactly512Bytes) {
  uint8_t block[600];
  for (int i = 0; i < 600; ++i) block[i] = static_cast<uint8_t>(i);
  // Once the port is open, only the first 512 of the 600 bytes are written.
  EXPECT_EQ(-1, WriteBlock(rig.Eng(), 0, block));
  OpenSlot0();
  EXPECT_EQ(0, WriteBlock(rig.Eng(), 0, block));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 512), ports.At(5).Written);
}

TEST_F(SerialLink, ReadIntoRing) {
  EXPECT_EQ(-1, ReadPort(rig.Eng(), 0));
  OpenSlot0();
  EXPECT_EQ(0, ReadPort(rig.Eng(), 0));  // nothing there
  EXPECT_EQ(0u, rig.Slot(0).RxWrite);
  ports.Send(5, "OK\r\n");
  EXPECT_EQ(0, ReadPort(rig.Eng(), 0));
  EXPECT_EQ(4u, rig.Slot(0).RxWrite);
  EXPECT_EQ(0, std::memcmp(rig.Slot(0).RxRing, "OK\r\n", 4));
  ports.At(5).ReadFails = true;
  EXPECT_EQ(-1, ReadPort(rig.Eng(), 0));
  EXPECT_EQ(4u, rig.Slot(0).RxWrite);  // the ring keeps what it held
}

TEST_F(SerialLink, RingWrapsAndOverflowsAt32767UnreadBytes) {
  OpenSlot0();
  DeviceSlot& s = rig.Slot(0);
  // Starting 8 bytes before the end of a 32768-byte ring makes the write index wrap; 32767 bytes
  // leave it at (32760 + 32767) % 32768 = 32759, one short of full.
  s.RxRead = s.RxWrite = 32760;  // wraps while filling
  std::string fill(32767, 'a');
  for (size_t off = 0; off < fill.size(); off += 8192) {
    ports.Send(5, fill.substr(off, 8192));
    ASSERT_EQ(0, ReadPort(rig.Eng(), 0));
  }
  EXPECT_EQ((32760u + 32767u) % 32768u, s.RxWrite);
  EXPECT_TRUE(rig.Ui().Messages.empty());
  // The first byte past a full ring raises the one overflow message and resets the read index to
  // 0.
  ports.Send(5, "XY");
  ASSERT_EQ(0, ReadPort(rig.Eng(), 0));
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("Uart buffer overflow!", rig.Ui().Messages[0].Text);
  EXPECT_EQ(0u, s.RxRead);
  EXPECT_EQ(1u, s.RxWrite);  // X dropped, Y stored at 0
  EXPECT_EQ('Y', s.RxRing[0]);
}

TEST_F(SerialLink, FailedReadIsReportedByTheReadTimer) {
  OpenSlot0();
  ports.At(5).ReadFails = true;
  // 60 ms of virtual time lets the read timer run, and its message carries slot 0.
  rig.AdvanceMs(60);
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("!!!话机数据读取错误!!!", rig.Ui().Messages[0].Text);
  EXPECT_EQ(0, rig.Ui().Messages[0].Slot);
}

}  // namespace
}  // namespace callforge::test
