// Short messages end to end: sequencer, response handler and a simulated phone in virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/engine.h"
#include "engine/serial_link.h"
#include "protocol/sms.h"
#include "ready_phone.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

using phonesim::SmsMode;

// What the scheduler and the handler do to start a message.
void BeginSms(Rig& rig, unsigned slot, const std::string& number, const std::string& text) {
  PortEntry& row = rig.Doc().Ports[slot];
  std::memset(row.DialNumber, 0, sizeof(row.DialNumber));
  std::memset(row.SmsText, 0, sizeof(row.SmsText));
  std::strncpy(row.DialNumber, number.c_str(), sizeof(row.DialNumber) - 1);
  std::strncpy(row.SmsText, text.c_str(), sizeof(row.SmsText) - 1);
  rig.Slot(slot).Retries = 0;
  SetSlotStep(rig.Eng(), slot, StepSmsMode);
}

class SmsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.rig.Start();
    AttachReadyPhone(sim.rig, 0, 3);
    AttachReadyPhone(sim.rig, 1, 4);
    DeviceSettings& cfg = sim.rig.Doc().Settings;
    cfg.MaxPdd = 30;
    cfg.MaxAlert = 30;
    cfg.MaxTalking = 600;
  }
  // Runs until the slot is back in StepReady after its message.
  bool SendAndWait(unsigned slot, const std::string& number, const std::string& text,
                   bool textMode) {
    sim.rig.Doc().Settings.SmsTextMode = textMode ? 1 : 0;
    BeginSms(sim.rig, slot, number, text);
    return sim.rig.RunUntil([&] { return sim.rig.Slot(slot).Step == StepReady; }, 60000);
  }
  std::string LastResult() {
    return sim.rig.Ui().SmsResults.empty() ? "" : sim.rig.Ui().SmsResults.back().Result;
  }
  void ClosePopup() { OnEngineTimer(sim.rig.Eng(), TimerSmsPopup); }

  SimRig sim{{3, 4}};
};

TEST_F(SmsSim, TextModeEndToEnd) {
  ASSERT_TRUE(SendAndWait(0, "13800138000", "Hello, world", true));
  const auto& phone = sim.Phone(3);
  ASSERT_EQ(1u, phone.Messages().size());
  const auto& m = phone.Messages()[0];
  EXPECT_EQ(SmsMode::Text, m.Mode);
  EXPECT_EQ("13800138000", m.Number);
  EXPECT_EQ("Hello, world", m.Raw);
  EXPECT_TRUE(m.Accepted) << m.Error;
  EXPECT_EQ(1, phone.CurrentSmsMode());
  const std::string wire = phone.Received();
  EXPECT_NE(std::string::npos, wire.find("AT+CMGF=1\r"));
  EXPECT_NE(std::string::npos, wire.find("AT+CMEE=1\r"));
  EXPECT_NE(std::string::npos, wire.find("AT+CMGS=\"13800138000\"\rHello, world\x1A"));
  ASSERT_EQ(1u, sim.rig.Ui().SmsResults.size());
  EXPECT_EQ("13800138000", sim.rig.Ui().SmsResults[0].Number);
  EXPECT_EQ("Hello, world", sim.rig.Ui().SmsResults[0].Text);
  EXPECT_EQ("OK", LastResult());
  EXPECT_TRUE(sim.Phone(4).Messages().empty());
}

TEST_F(SmsSim, PduModeForChineseText) {
  // "您好，欢迎" in GBK, to an international number.
  const std::string text = "\xC4\xFA\xBA\xC3\xA3\xAC\xBB\xB6\xD3\xAD";
  ASSERT_TRUE(SendAndWait(1, "+8613800138000", text, false));
  const auto& phone = sim.Phone(4);
  ASSERT_EQ(1u, phone.Messages().size());
  const auto& m = phone.Messages()[0];
  EXPECT_EQ(SmsMode::Pdu, m.Mode);
  EXPECT_TRUE(m.Accepted) << m.Error;
  EXPECT_EQ(0x91, m.AddressType);
  EXPECT_NE(std::string::npos, m.Number.find("8613800138000")) << m.Number;
  EXPECT_EQ(8, m.Dcs);
  EXPECT_EQ("您好，欢迎", m.Utf8);
  EXPECT_EQ(0, phone.CurrentSmsMode());
  EXPECT_EQ("OK", LastResult());
  EXPECT_EQ(text, sim.rig.Ui().SmsResults.back().Text) << "the pop-up gets the GBK text";
}

TEST_F(SmsSim, PhoneInTheWrongModeIsSwitched) {
  ASSERT_EQ(0, sim.Phone(3).CurrentSmsMode());
  ASSERT_TRUE(SendAndWait(0, "10086", "text mode", true));
  EXPECT_EQ(1, sim.Phone(3).CurrentSmsMode());
  ASSERT_EQ(1u, sim.Phone(3).Messages().size());
  EXPECT_EQ("OK", LastResult());
  ClosePopup();
  // And back again for a PDU.
  ASSERT_TRUE(SendAndWait(0, "10086", "\xD6\xD0", false));
  EXPECT_EQ(0, sim.Phone(3).CurrentSmsMode());
  ASSERT_EQ(2u, sim.Phone(3).Messages().size());
  EXPECT_EQ("中", sim.Phone(3).Messages()[1].Utf8);
  EXPECT_EQ("OK", LastResult());
}

TEST_F(SmsSim, FailuresBeforeAnythingIsSent) {
  struct Case {
    const char* Name;
    std::string Number, Text;
    bool TextMode;
  };
  const Case cases[] = {
      {"destination of 2 characters", "12", "Hello", true},
      {"destination of 1 character, PDU", "1", "\xD6\xD0", false},
      {"empty text", "13800138000", "", true},
      {"141 bytes in PDU mode", "13800138000", std::string(141, 'x'), false},
      {"PDU over 499 characters", "13800138000", std::string(120, 'x') + "\xD6\xD0", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SendAndWait(0, c.Number, c.Text, c.TextMode)) << c.Name;
    EXPECT_EQ("Failed", LastResult()) << c.Name;
    EXPECT_TRUE(sim.Phone(3).Messages().empty()) << c.Name;
    EXPECT_EQ(std::string::npos, sim.Phone(3).Received().find("AT+CMGS")) << c.Name;
    ClosePopup();
  }
}

TEST_F(SmsSim, LongTextGoesOutInTextMode) {
  const std::string text(141, 'x');
  ASSERT_TRUE(SendAndWait(0, "13800138000", text, true));
  ASSERT_EQ(1u, sim.Phone(3).Messages().size());
  EXPECT_EQ(text, sim.Phone(3).Messages()[0].Raw);
}

TEST_F(SmsSim, NetworkRefusalFails) {
  sim.Phone(4).Config().Fault.SmsError = true;
  ASSERT_TRUE(SendAndWait(1, "13800138000", "refused", true));
  ASSERT_EQ(1u, sim.Phone(4).Messages().size());
  EXPECT_FALSE(sim.Phone(4).Messages()[0].Accepted);
  EXPECT_EQ("Failed", LastResult());
}

TEST_F(SmsSim, SilentPhoneFailsAfterTwelveModeCommands) {
  sim.Phone(3).Config().Fault.Silent = true;
  const uint64_t start = sim.rig.NowMs();
  ASSERT_TRUE(SendAndWait(0, "13800138000", "anyone there", true));
  EXPECT_EQ("Failed", LastResult());
  const std::string wire = sim.Phone(3).Received();
  size_t queries = 0, sets = 0;
  for (size_t at = 0; (at = wire.find("AT+CMGF?\r", at)) != std::string::npos; ++at) ++queries;
  for (size_t at = 0; (at = wire.find("AT+CMGF=1\r", at)) != std::string::npos; ++at) ++sets;
  EXPECT_EQ(6u, queries);
  EXPECT_EQ(6u, sets);
  EXPECT_EQ(std::string::npos, wire.find("AT+CMGS"));
  // Twelve commands a second apart, the failure at the thirteenth timeout, the pop-up after.
  EXPECT_GE(sim.rig.NowMs() - start, 13000u);
  EXPECT_LE(sim.rig.NowMs() - start, 16000u);
}

TEST_F(SmsSim, SecondResultWithinFiveSecondsIsNotShown) {
  sim.rig.Doc().Settings.SmsTextMode = 1;
  BeginSms(sim.rig, 0, "13800138000", "first");
  BeginSms(sim.rig, 1, "13900139000", "second");
  ASSERT_TRUE(sim.rig.RunUntil(
      [&] { return sim.rig.Slot(0).Step == StepReady && sim.rig.Slot(1).Step == StepReady; },
      60000));
  EXPECT_EQ(1u, sim.Phone(3).Messages().size());
  EXPECT_EQ(1u, sim.Phone(4).Messages().size());
  ASSERT_EQ(1u, sim.rig.Ui().SmsResults.size());
  EXPECT_EQ("first", sim.rig.Ui().SmsResults[0].Text);
  sim.rig.AdvanceSeconds(5);
  EXPECT_FALSE(sim.rig.Ui().SmsPopupOpen) << "timer 5 closed it";
}

TEST_F(SmsSim, CustomerSmsGoesToTheOtherPartyOfTheCall) {
  DeviceSettings& cfg = sim.rig.Doc().Settings;
  std::strcpy(cfg.CustomerSmsContent, "Thank you for your time");
  cfg.SmsTextMode = 1;
  std::strcpy(cfg.AddPrefix, "9");
  phonesim::CallPlan plan;
  plan.RingSeconds = 2;
  plan.TalkSeconds = 12;
  sim.Phone(3).Config().Plans["913800138000"] = plan;
  plan.RingSeconds = 10;  // the caller waits for the answer on the fourth second
  sim.Phone(4).Config().DefaultPlan = plan;

  // Outbound: slot 0 calls row 0.
  CCallforgeDoc& doc = sim.rig.Doc();
  std::strcpy(doc.OutRecord(0).Number, "13800138000");
  doc.OutCount = 1;
  sim.rig.Slot(0).OutRow = 0;
  sim.rig.Slot(0).Retries = 0;
  SetSlotStep(sim.rig.Eng(), 0, StepDialKeyMode);
  // Incoming: a caller rings the phone of slot 1.
  ASSERT_TRUE(sim.Phone(4).Ring("13912345678", sim.rig.NowMs()));

  ASSERT_TRUE(sim.rig.RunUntil(
      [&] { return IsOutConnected(sim.rig.Slot(0).Step) && IsInConnected(sim.rig.Slot(1).Step); },
      30000));
  SendCustomerSms(sim.rig.Eng());
  EXPECT_EQ(1, sim.rig.Slot(0).SendSmsRequest);
  EXPECT_EQ(1, sim.rig.Slot(1).SendSmsRequest);
  ASSERT_TRUE(sim.rig.RunUntil(
      [&] {
        return sim.Phone(3).Messages().size() == 1 && sim.Phone(4).Messages().size() == 1 &&
               sim.rig.Slot(0).Step == StepReady && sim.rig.Slot(1).Step == StepReady;
      },
      60000));
  EXPECT_EQ("13800138000", sim.Phone(3).Messages()[0].Number) << "without the dial prefix";
  EXPECT_EQ("Thank you for your time", sim.Phone(3).Messages()[0].Raw);
  EXPECT_EQ("13912345678", sim.Phone(4).Messages()[0].Number);
  EXPECT_EQ("Thank you for your time", sim.Phone(4).Messages()[0].Raw);
  // The message follows the end of the call.
  EXPECT_GE(sim.Phone(3).Messages()[0].Ms, sim.Phone(3).Calls()[0].EndMs);
  EXPECT_GE(sim.Phone(4).Messages()[0].Ms, sim.Phone(4).Calls()[0].EndMs);
  EXPECT_EQ(0, sim.rig.Slot(0).SendSmsRequest);
}

// A "phone" that sends nothing but line noise: no answer is ever recognised.
class SmsNoise : public ::testing::Test {
 protected:
  void SetUp() override {
    ports.AddPort(3);
    rig.OnAdvance([this](uint64_t) {
      std::string junk;
      for (int i = 0; i < 20; ++i) {
        // No upper case, no '+', ':' or '>': nothing that reads as an answer or a prompt.
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 #$%&*,-./;?@\x80\xFE";
        junk += kChars[gen() % (sizeof(kChars) - 1)];
      }
      junk += gen() % 2 ? "\r\n" : "\r";
      if (ports.At(3).IsOpen) ports.Send(3, junk);
    });
    rig.Start();
    AttachReadyPhone(rig, 0, 3);
  }
  FakePortDriver ports;
  Rig rig{ports};
  std::mt19937 gen{42};
};

TEST_F(SmsNoise, MessageFailsAndTheSlotComesBack) {
  rig.Doc().Settings.SmsTextMode = 0;
  BeginSms(rig, 0, "13800138000", "\xD6\xD0");
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Slot(0).Step == StepReady; }, 60000));
  ASSERT_EQ(1u, rig.Ui().SmsResults.size());
  EXPECT_EQ("Failed", rig.Ui().SmsResults[0].Result);
  EXPECT_EQ(std::string::npos, ports.At(3).Written.find("AT+CMGS"));
  EXPECT_TRUE(rig.Ui().Messages.empty());
}

}  // namespace
}  // namespace callforge::test
