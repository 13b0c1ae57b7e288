// The sequencer's side of a short message, step by step; the phone's answers are stood in for
// by moving the slot as the response handler does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/engine.h"
#include "protocol/sms.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

constexpr unsigned kPort = 5;

class SmsSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ports.AddPort(kPort);
    rig.Start();
    PortHandle h = kInvalidHandle;
    ASSERT_EQ(OpenResult::Opened, ports.Open(kPort, h));
    rig.Slot(0).Handle = h;
    SetSlotStep(rig.Eng(), 0, StepReady);
  }

  void Begin(const std::string& number, const std::string& text, bool textMode) {
    PortEntry& row = rig.Doc().Ports[0];
    std::memset(row.DialNumber, 0, sizeof(row.DialNumber));
    std::memset(row.SmsText, 0, sizeof(row.SmsText));
    std::strncpy(row.DialNumber, number.c_str(), sizeof(row.DialNumber) - 1);
    std::strncpy(row.SmsText, text.c_str(), sizeof(row.SmsText) - 1);
    rig.Doc().Settings.SmsTextMode = textMode ? 1 : 0;
    GoTo(StepSmsMode);
  }
  // What the response handler does on a recognised answer.
  void GoTo(uint8_t step) {
    rig.Slot(0).Retries = 0;
    SetSlotStep(rig.Eng(), 0, step);
  }
  void Run() { RunSmsStep(rig.Eng(), 0); }
  std::string Sent() {
    std::string s = ports.At(kPort).Written;
    ports.At(kPort).Written.clear();
    return s;
  }
  uint8_t Step() { return rig.Slot(0).Step; }

  FakePortDriver ports;
  Rig rig{ports};
};

TEST_F(SmsSteps, ModeQueriedAndSetAlternatelyThenGivenUp) {
  for (bool textMode : {true, false}) {
    Begin("13800138000", "Hello", textMode);
    const std::string set = textMode ? "AT+CMGF=1\r" : "AT+CMGF=0\r";
    for (int i = 1; i <= 12; ++i) {
      Run();
      EXPECT_EQ(i % 2 ? "AT+CMGF?\r" : set, Sent()) << i;
      EXPECT_EQ(StepSmsMode, Step());
      EXPECT_EQ(1u, rig.Slot(0).Countdown);
    }
    Run();
    EXPECT_EQ("", Sent());
    EXPECT_EQ(StepSmsFailed, Step());
    EXPECT_EQ(0u, rig.Slot(0).Retries);
    GoTo(StepReady);
  }
}

TEST_F(SmsSteps, TextModeFromSubmitToResult) {
  Begin("13800138000", "Hello", true);
  GoTo(StepSmsErrors);  // "+CMGF: 1" confirmed
  Run();
  EXPECT_EQ(StepSmsSubmit, Step());
  Run();
  EXPECT_EQ("AT+CMGS=\"13800138000\"\r", Sent());
  EXPECT_EQ(StepSmsPrompt, Step());
  GoTo(StepSmsBody);  // ">"
  Run();
  EXPECT_EQ("", Sent()) << "the body waits one more second";
  EXPECT_EQ(StepSmsBody, Step());
  Run();
  EXPECT_EQ("Hello\x1A", Sent());
  EXPECT_EQ(StepSmsResult, Step());
  GoTo(StepSmsSent);  // "+CMGS:"
  Run();
  EXPECT_EQ(StepReady, Step());
  ASSERT_EQ(1u, rig.Ui().SmsResults.size());
  EXPECT_EQ("13800138000", rig.Ui().SmsResults[0].Number);
  EXPECT_EQ("Hello", rig.Ui().SmsResults[0].Text);
  EXPECT_EQ("OK", rig.Ui().SmsResults[0].Result);
  EXPECT_TRUE(rig.Eng().SmsPopupOpen);
  ASSERT_TRUE(rig.Ui().Timers.count(TimerSmsPopup));
  EXPECT_EQ(5000u, rig.Ui().Timers[TimerSmsPopup].PeriodMs);
}

TEST_F(SmsSteps, PduModeSubmitsTheLengthThenThePdu) {
  const std::string text = "\xD6\xD0\xCE\xC4";  // GBK
  Begin("13800138000", text, false);
  char pdu[kPduAreaSize];
  const int length = EncodeSmsPdu(text.c_str(), "13800138000", pdu);
  ASSERT_GT(length, 0);
  GoTo(StepSmsSubmit);
  Run();
  EXPECT_EQ("AT+CMGS=" + std::to_string(length) + "\r", Sent());
  GoTo(StepSmsBody);
  Run();
  Run();
  EXPECT_EQ(std::string(pdu) + "\x1A", Sent());
  EXPECT_EQ(StepSmsResult, Step());
}

TEST_F(SmsSteps, SubmitRefusals) {
  struct Case {
    const char* Name;
    std::string Number, Text;
    bool TextMode;
    bool Submitted;
  };
  const std::string chinese = "\xD6\xD0";
  const Case cases[] = {
      {"destination of 2 characters", "12", "Hello", true, false},
      {"destination of 3 characters", "123", "Hello", true, true},
      {"empty destination", "", "Hello", false, false},
      {"empty text, text mode", "13800138000", "", true, false},
      {"empty text, PDU mode", "13800138000", "", false, false},
      {"141 bytes, PDU mode", "13800138000", std::string(141, 'a'), false, false},
      {"141 bytes, text mode", "13800138000", std::string(141, 'a'), true, true},
      {"PDU over 499 characters", "13800138000", std::string(120, 'a') + chinese, false, false},
      {"quote in a text-mode number", "138\"\rATD1", "Hello", true, false},
      {"control character in a text-mode number",
       "138\x1A"
       "1",
       "Hello", true, false},
      {"Ctrl-Z in a text-mode body", "13800138000",
       "Hi\x1A"
       "ATD112;",
       true, false},
      {"Esc in a text-mode body", "13800138000", "Hi\x1B", true, false},
      {"Ctrl-Z is harmless in a PDU", "13800138000", "Hi\x1A", false, true},
  };
  for (const auto& c : cases) {
    Begin(c.Number, c.Text, c.TextMode);
    GoTo(StepSmsSubmit);
    Run();
    const std::string sent = Sent();
    if (c.Submitted) {
      EXPECT_EQ(StepSmsPrompt, Step()) << c.Name;
      EXPECT_EQ(0u, sent.find("AT+CMGS=")) << c.Name;
    } else {
      EXPECT_EQ(StepSmsFailed, Step()) << c.Name;
      EXPECT_EQ("", sent) << c.Name;
      Run();
      ASSERT_FALSE(rig.Ui().SmsResults.empty());
      EXPECT_EQ("Failed", rig.Ui().SmsResults.back().Result) << c.Name;
      EXPECT_EQ(StepReady, Step()) << c.Name;
      OnEngineTimer(rig.Eng(), TimerSmsPopup);  // close it so the next case is shown
    }
  }
}

TEST_F(SmsSteps, NoPromptWritesCtrlZAndFails) {
  Begin("13800138000", "Hello", true);
  GoTo(StepSmsPrompt);
  for (int i = 0; i < 3; ++i) {
    Run();
    EXPECT_EQ(StepSmsPrompt, Step());
  }
  EXPECT_EQ("", Sent());
  Run();
  EXPECT_EQ("\x1A", Sent());
  EXPECT_EQ(StepSmsFailed, Step());
}

TEST_F(SmsSteps, NoResultFailsAtTheNineteenthTimeout) {
  Begin("13800138000", "Hello", true);
  GoTo(StepSmsResult);
  for (int i = 0; i < 18; ++i) {
    Run();
    ASSERT_EQ(StepSmsResult, Step()) << i;
  }
  Run();
  EXPECT_EQ(StepSmsFailed, Step());
  EXPECT_EQ("", Sent());
}

TEST_F(SmsSteps, OnlyOneResultPopupAtATime) {
  Begin("13800138000", "first", true);
  GoTo(StepSmsSent);
  Run();
  Begin("13900139000", "second", true);
  GoTo(StepSmsFailed);
  Run();
  EXPECT_EQ(StepReady, Step()) << "the slot returns to ready even when nothing is shown";
  ASSERT_EQ(1u, rig.Ui().SmsResults.size());
  EXPECT_EQ("first", rig.Ui().SmsResults[0].Text);

  rig.AdvanceMs(5000);  // timer 5 closes the pop-up and stops itself
  EXPECT_FALSE(rig.Eng().SmsPopupOpen);
  EXPECT_FALSE(rig.Ui().SmsPopupOpen);
  EXPECT_FALSE(rig.Ui().Timers.count(TimerSmsPopup));

  Begin("13900139000", "third", true);
  GoTo(StepSmsFailed);
  Run();
  ASSERT_EQ(2u, rig.Ui().SmsResults.size());
  EXPECT_EQ("third", rig.Ui().SmsResults[1].Text);
  EXPECT_EQ("Failed", rig.Ui().SmsResults[1].Result);
}

TEST_F(SmsSteps, CustomerSmsRequestedOnConnectedCallsOnly) {
  struct Case {
    uint8_t Step;
    uint8_t Requested;
  };
  const Case cases[] = {
      {StepTalk, 1},        {StepTalkPause, 1},    {StepTalkRecord, 1}, {StepInTalk, 1},
      {StepInTalkPause, 1}, {StepInTalkRecord, 1}, {StepReady, 0},      {StepAlerting, 0},
      {StepHangUp, 0},      {StepInAnswer, 0},     {StepInHangUp, 0},   {StepSmsMode, 0},
  };
  for (const auto& c : cases) {
    for (auto& s : rig.Eng().Slots) s.SendSmsRequest = 0;
    rig.Slot(1).Step = c.Step;
    rig.Slot(2).Step = StepTalk;  // another phone talking at the same time
    SendCustomerSms(rig.Eng());
    EXPECT_EQ(c.Requested, rig.Slot(1).SendSmsRequest) << int(c.Step);
    EXPECT_EQ(1, rig.Slot(2).SendSmsRequest);
  }
}

}  // namespace
}  // namespace callforge::test
