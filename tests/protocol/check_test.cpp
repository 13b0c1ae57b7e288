// The phone check in virtual time: a good phone passes and is kept or closed; each way a phone
// can fail gives up at its retry and on time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/port_scan.h"
#include "protocol/check_scripted_ports.h"
#include "support/rig.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

bool CheckOver(Rig& rig) {
  return rig.Doc().Task != CheckingPhones;
}

TEST(CheckSim, GoodPhonesPassSelectedOneStaysOpen) {
  SimRig sim{{3, 7}};
  sim.rig.Start();
  ASSERT_EQ(0, CheckPhones(sim.rig.Eng(), 0, true));
  sim.rig.Doc().Ports[0].Selected = 1;  // ticked while the check runs
  ASSERT_TRUE(sim.rig.RunUntil([&] { return CheckOver(sim.rig); }, 60000));

  const PortEntry& kept = sim.rig.Doc().Ports[0];
  EXPECT_EQ(PortReady, kept.Status);
  EXPECT_STREQ("861234567890003", kept.Imei);
  EXPECT_STREQ("460001234560003", kept.Imsi);
  EXPECT_EQ(23, kept.Signal);
  EXPECT_EQ(StepReady, sim.rig.Slot(0).Step);
  EXPECT_TRUE(sim.ports.IsOpen(3));

  const PortEntry& other = sim.rig.Doc().Ports[1];
  EXPECT_EQ(PortReady, other.Status);
  EXPECT_STREQ("861234567890007", other.Imei);
  EXPECT_EQ(StepClosed, sim.rig.Slot(1).Step);
  EXPECT_EQ(kInvalidHandle, sim.rig.Slot(1).Handle);
  EXPECT_FALSE(sim.ports.IsOpen(7));

  // The phone was told what the check is for.
  const std::string sent = sim.Phone(3).Received();
  for (const char* cmd : {"ATI\r", "AT+CFUN?\r", "AT+CPIN?\r", "AT+CGSN\r", "AT+CIMI\r", "AT+CSQ\r",
                          "AT+NREC?\r", "AT+PLAYWAV=2\r", "AT+ENDTMF=", "AT&W\r"})
    EXPECT_NE(std::string::npos, sent.find(cmd)) << cmd;
  EXPECT_TRUE(sim.rig.Ui().Messages.empty());
}

TEST(CheckSim, RecheckOfAReadyPhone) {
  SimRig sim{{4}};
  sim.rig.Start();
  CheckPhones(sim.rig.Eng(), 0, true);
  sim.rig.Doc().Ports[0].Selected = 1;
  ASSERT_TRUE(sim.rig.RunUntil([&] { return CheckOver(sim.rig); }, 60000));
  const size_t before = sim.Phone(4).Received().size();

  ASSERT_EQ(0, CheckPhones(sim.rig.Eng(), 0, false));
  EXPECT_EQ(CheckingPhones, sim.rig.Doc().Task);
  EXPECT_EQ(PortChecking, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ(StepCheckIdent, sim.rig.Slot(0).Step);
  ASSERT_TRUE(sim.rig.RunUntil([&] { return CheckOver(sim.rig); }, 60000));
  EXPECT_EQ(PortReady, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ(StepReady, sim.rig.Slot(0).Step);
  EXPECT_EQ(std::string("ATI\r"), sim.Phone(4).Received().substr(before, 4));
}

TEST(CheckSim, RadioOffRestartsThePhone) {
  phonesim::PhoneConfig cfg;
  cfg.Fault.RadioOff = true;
  SimRig sim{{2}, cfg};
  sim.rig.Start();
  CheckPhones(sim.rig.Eng(), 0, true);
  ASSERT_TRUE(sim.rig.RunUntil([&] { return CheckOver(sim.rig); }, 60000));
  EXPECT_EQ(PortReady, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ(1u, sim.Phone(2).Restarts());
  EXPECT_NE(std::string::npos, sim.Phone(2).Received().find("AT+CFUN=1,1\r"));
}

TEST(CheckSim, RadioThatNeverComesOnIsGivenUp) {
  phonesim::PhoneConfig cfg;
  cfg.Fault.RadioNeverOn = true;
  SimRig sim{{2}, cfg};
  sim.rig.Start();
  CheckPhones(sim.rig.Eng(), 0, true);
  ASSERT_TRUE(sim.rig.RunUntil([&] { return CheckOver(sim.rig); }, 60000));
  EXPECT_EQ(PortUnavailable, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ(1u, sim.Phone(2).Restarts());
}

TEST(CheckSim, ShortImsiFails) {
  phonesim::PhoneConfig cfg;
  cfg.Imei = "861234567890999";
  cfg.Imsi = "46000123456789";  // 14 characters
  SimRig sim{{2}, cfg};
  sim.rig.Start();
  CheckPhones(sim.rig.Eng(), 0, true);
  ASSERT_TRUE(sim.rig.RunUntil([&] { return CheckOver(sim.rig); }, 60000));
  EXPECT_EQ(PortUnavailable, sim.rig.Doc().Ports[0].Status);
  EXPECT_STREQ("861234567890999", sim.rig.Doc().Ports[0].Imei);
  EXPECT_STREQ("", sim.rig.Doc().Ports[0].Imsi);
  const std::string sent = sim.Phone(2).Received();
  size_t n = 0;
  for (size_t at = sent.find("AT+CIMI\r"); at != std::string::npos;
       at = sent.find("AT+CIMI\r", at + 1))
    ++n;
  EXPECT_EQ(3u, n);
  EXPECT_EQ(std::string::npos, sent.find("AT+CSQ\r"));
  sim.rig.AdvanceSeconds(1);  // given up; the unselected port closes a second later
  EXPECT_EQ(StepClosed, sim.rig.Slot(0).Step);
}

TEST(CheckSim, SilentPhoneGivenUpAfterThreeSeconds) {
  phonesim::PhoneConfig cfg;
  cfg.Fault.Silent = true;
  SimRig sim{{9}, cfg};
  sim.rig.Start();
  CheckPhones(sim.rig.Eng(), 0, true);
  sim.rig.AdvanceMs(2990);
  EXPECT_EQ(StepCheckIdent, sim.rig.Slot(0).Step);
  sim.rig.AdvanceMs(10);
  EXPECT_EQ(StepGiveUp, sim.rig.Slot(0).Step);
  EXPECT_EQ(PortUnavailable, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ("ATI\rATI\rATI\r", sim.Phone(9).Received());
  EXPECT_TRUE(sim.ports.IsOpen(9));
  sim.rig.AdvanceMs(1000);
  EXPECT_EQ(StepClosed, sim.rig.Slot(0).Step);
  EXPECT_FALSE(sim.ports.IsOpen(9));
  EXPECT_EQ(PortUnavailable, sim.rig.Doc().Ports[0].Status);
}

TEST(CheckSim, NoisyPhoneStillPasses) {
  phonesim::PhoneConfig cfg;
  cfg.Fault.GarbageEveryMs = 150;
  SimRig sim{{5}, cfg};
  sim.rig.Start();
  CheckPhones(sim.rig.Eng(), 0, true);
  ASSERT_TRUE(sim.rig.RunUntil([&] { return CheckOver(sim.rig); }, 60000));
  EXPECT_EQ(PortReady, sim.rig.Doc().Ports[0].Status);
}

// Failure paths with exact timing: the scan writes "ATI\r" at 0 ms; the one-second tick falls on
// every whole second.
class CheckTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    ports.AddPort(1);
    ports.Now = &rig.Time().NowMs;
    ports.Answers[1] = ScriptedPorts::GoodPhone();
    rig.Start();
  }
  // Runs the check and returns the time the slot gave up (0: it passed).
  uint64_t GiveUpMs() {
    EXPECT_EQ(0, CheckPhones(rig.Eng(), 0, true));
    if (!rig.RunUntil([&] { return rig.Slot(0).Step == StepGiveUp; }, 60000)) return 0;
    EXPECT_EQ(PortUnavailable, rig.Doc().Ports[0].Status);
    return rig.NowMs();
  }
  std::map<std::string, std::string>& Answers() { return ports.Answers[1]; }

  ScriptedPorts ports;
  Rig rig{ports};
};

TEST_F(CheckTiming, PassesWithAllAnswers) {
  EXPECT_EQ(0u, GiveUpMs());
  EXPECT_EQ(PortReady, rig.Doc().Ports[0].Status);
}

TEST_F(CheckTiming, IdentNeverAnswered) {
  Answers().erase("ATI");
  EXPECT_EQ(3000u, GiveUpMs());
  EXPECT_EQ((std::vector<uint64_t>{0, 1000, 2000}), ports.TimesOf("ATI"));
  rig.AdvanceMs(1000);
  EXPECT_EQ(StepClosed, rig.Slot(0).Step);
  EXPECT_FALSE(ports.At(1).IsOpen);
}

TEST_F(CheckTiming, SimQueryEightTimes) {
  Answers().erase("AT+CPIN?");
  const uint64_t gaveUp = GiveUpMs();
  const auto times = ports.TimesOf("AT+CPIN?");
  ASSERT_EQ(8u, times.size());
  // The step is entered on the "+CFUN: 1" answer, within the first second; the first query
  // goes out two seconds later, then one every two seconds, and the ninth timeout gives up.
  EXPECT_EQ(2000u, times[0]);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(2000u, times[i] - times[i - 1]);
  EXPECT_EQ(18000u, gaveUp);
}

TEST_F(CheckTiming, FunctionQueryFiveRetries) {
  Answers().erase("AT+CFUN?");
  const uint64_t gaveUp = GiveUpMs();
  EXPECT_EQ(6u, ports.TimesOf("AT+CFUN?").size());  // the one the ident answer sends, 5 more
  EXPECT_EQ(6000u, gaveUp);
}

TEST_F(CheckTiming, RestartWithoutBegin) {
  Answers()["AT+CFUN?"] = "\r\n+CFUN: 0\r\n\r\nOK\r\n";
  Answers()["AT+CFUN=1,1"] = "\r\nOK\r\n";  // and then nothing
  const uint64_t gaveUp = GiveUpMs();
  const auto restart = ports.TimesOf("AT+CFUN=1,1");
  ASSERT_EQ(1u, restart.size());
  EXPECT_GT(gaveUp - restart[0], 19000u);
  EXPECT_LE(gaveUp - restart[0], 20000u);
}

TEST_F(CheckTiming, RestartThenBegin) {
  Answers()["AT+CFUN?"] = "\r\n+CFUN: 0\r\n\r\nOK\r\n";
  Answers()["AT+CFUN=1,1"] = "\r\nOK\r\n\r\n+BEGIN\r\n";
  ports.OnCommand = [&](unsigned, const std::string& text) {
    if (text == "AT+CFUN=1,1") Answers()["AT+CFUN?"] = "\r\n+CFUN: 1\r\n\r\nOK\r\n";
  };
  EXPECT_EQ(0u, GiveUpMs());
  EXPECT_EQ(PortReady, rig.Doc().Ports[0].Status);
  EXPECT_EQ(1u, ports.TimesOf("AT+CPIN?").size());
  // The radio is asked again at once after the restart, before the SIM.
  const auto asked = ports.TimesOf("AT+CFUN?");
  ASSERT_EQ(2u, asked.size());
  EXPECT_GT(asked[1], ports.TimesOf("AT+CFUN=1,1").at(0));
  EXPECT_LT(asked[1], ports.TimesOf("AT+CPIN?").at(0));
}

// A phone whose radio stays off after its restart is given up by the check, after the query's
// own retries; it is not restarted twice, and never reaches the SIM query.
TEST_F(CheckTiming, RadioStillOffAfterTheRestart) {
  Answers()["AT+CFUN?"] = "\r\n+CFUN: 0\r\n\r\nOK\r\n";
  Answers()["AT+CFUN=1,1"] = "\r\nOK\r\n\r\n+BEGIN\r\n";
  const uint64_t gaveUp = GiveUpMs();
  ASSERT_NE(0u, gaveUp);
  EXPECT_EQ(1u, ports.TimesOf("AT+CFUN=1,1").size());
  EXPECT_EQ(7u, ports.TimesOf("AT+CFUN?").size());  // the check's own, then 1 + 5 after +BEGIN
  EXPECT_TRUE(ports.TimesOf("AT+CPIN?").empty());
  EXPECT_GT(gaveUp - ports.TimesOf("AT+CFUN?").at(1), 5000u);
  EXPECT_LE(gaveUp - ports.TimesOf("AT+CFUN?").at(1), 6000u);
}

TEST_F(CheckTiming, ShortImsiThreeTimes) {
  Answers()["AT+CIMI"] = "\r\n46000123456789\r\n\r\nOK\r\n";
  const uint64_t gaveUp = GiveUpMs();
  const auto times = ports.TimesOf("AT+CIMI");
  ASSERT_EQ(3u, times.size());
  EXPECT_GT(times[1] - times[0], 1000u);  // the first went out on the IMEI answer
  EXPECT_EQ(2000u, times[2] - times[1]);
  EXPECT_EQ(2000u, gaveUp - times[2]);
}

TEST_F(CheckTiming, NoOkToSave) {
  // Each "OK" moves the check on by one step, whichever command it answered; a recorder answer
  // without its "OK" leaves the save command as the only one unanswered.
  Answers()["AT+NREC?"] = "\r\n+NREC: 0\r\n";
  Answers().erase("AT&W");
  const uint64_t gaveUp = GiveUpMs();
  const auto times = ports.TimesOf("AT&W");
  ASSERT_EQ(1u, times.size());
  EXPECT_GT(gaveUp - times[0], 3000u);
  EXPECT_LE(gaveUp - times[0], 4000u);
}

TEST_F(CheckTiming, KeyModeFollowsTheSetting) {
  rig.Doc().Settings.ReceiveDtmf = 1;
  EXPECT_EQ(0u, GiveUpMs());
  EXPECT_EQ(1u, ports.TimesOf("AT+ENDTMF=1").size());
  EXPECT_EQ(0u, ports.TimesOf("AT+ENDTMF=0").size());
}

}  // namespace
}  // namespace callforge::test
