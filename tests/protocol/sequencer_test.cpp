// The command sequencer alone: what each step does when its countdown runs out, and when it
// gives up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/handler_fixture.h"
#include "records/call_records.h"

namespace callforge::test {
namespace {

class Sequencer : public SlotFixture {
 protected:
  // Runs the sequencer n times and returns what each run sent.
  std::vector<std::string> RunTimes(int n) {
    std::vector<std::string> sent;
    for (int i = 0; i < n; ++i) {
      Run();
      sent.push_back(Sent());
    }
    return sent;
  }
};

TEST_F(Sequencer, RefusedForClosedOrUnknownSlot) {
  EXPECT_EQ(-1, RunSequencer(rig.Eng(), 3));
  SetSlotStep(rig.Eng(), 1, StepCheckIdent);
  EXPECT_EQ(-1, RunSequencer(rig.Eng(), 1));
  EXPECT_EQ(StepCheckIdent, rig.Slot(1).Step);
}

TEST_F(Sequencer, CheckStepsRetryThenGiveUp) {
  struct Case {
    uint8_t step;
    const char* command;  // resent on each timeout; nullptr: the first timeout fails
    int sends;
  };
  const Case cases[] = {
      {StepCheckIdent, "ATI\r", 2},         {StepCheckFunction, "AT+CFUN?\r", 5},
      {StepCheckSim, "AT+CPIN?\r", 8},      {StepCheckImei, "AT+CGSN\r", 2},
      {StepCheckImsi, "AT+CIMI\r", 2},      {StepCheckSignal, "AT+CSQ\r", 2},
      {StepCheckRecorder, "AT+NREC?\r", 2}, {StepCheckRestart, nullptr, 0},
      {StepCheckArmPrompt, nullptr, 0},     {StepCheckKeyMode, nullptr, 0},
      {StepCheckSave, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.step));
    Row().Status = PortChecking;
    GoTo(c.step);
    const uint32_t countdown = Slot().Countdown;
    for (int i = 0; i < c.sends; ++i) {
      Run();
      EXPECT_EQ(c.command, Sent());
      EXPECT_EQ(c.step, Step());
      EXPECT_EQ(countdown, Slot().Countdown);
      EXPECT_EQ(PortChecking, Row().Status);
    }
    Run();
    EXPECT_EQ("", Sent());
    EXPECT_EQ(StepGiveUp, Step());
    EXPECT_EQ(PortUnavailable, Row().Status);
    EXPECT_EQ(0u, Slot().Retries);
  }
}

TEST_F(Sequencer, GiveUpClosesUnlessSelected) {
  Row().Status = PortUnavailable;
  Row().Selected = 1;
  GoTo(StepGiveUp);
  RunTimes(3);
  EXPECT_EQ(StepGiveUp, Step());
  EXPECT_TRUE(ports.At(kPort).IsOpen);

  Row().Selected = 0;
  Run();
  EXPECT_EQ(StepClosed, Step());
  EXPECT_EQ(kInvalidHandle, Slot().Handle);
  EXPECT_FALSE(ports.At(kPort).IsOpen);
  EXPECT_EQ(PortUnavailable, Row().Status);
  EXPECT_EQ(-1, RunSequencer(rig.Eng(), 0));
}

TEST_F(Sequencer, UploadStepsWaitThreeSeconds) {
  for (uint8_t step : {StepUploadStart, StepUploadCommand, StepUploadAck, StepUploadLastAck}) {
    SCOPED_TRACE(int(step));
    Row().Status = PortUploading;
    GoTo(step);
    EXPECT_EQ((std::vector<std::string>{"", ""}), RunTimes(2));
    EXPECT_EQ(step, Step());
    Run();
    EXPECT_EQ(StepGiveUp, Step());
    EXPECT_EQ(PortUploadFailed, Row().Status);
    EXPECT_EQ("", Sent());
  }
}

TEST_F(Sequencer, IdleStepsDoNothing) {
  for (uint8_t step : {StepClosed, StepReady}) {
    GoTo(step);
    Run();
    EXPECT_EQ(step, Step());
    EXPECT_EQ("", Sent());
  }
}

TEST_F(Sequencer, OutboundCallSetUp) {
  rig.Time().SetLocalStart(2024, 3, 5, 9, 7, 2);
  std::strcpy(rig.Doc().Settings.AddPrefix, "17951");
  rig.Doc().Settings.ReceiveDtmf = 1;
  OutCall(42, StepDialKeyMode, NotCalled);
  std::memset(Row().DialNumber, 'x', sizeof(Row().DialNumber) - 1);
  Out(42).TalkSeconds = 9;
  Row().TalkCounter = 9;
  Slot().StopVoiceRequest = 1;
  Slot().SendSmsRequest = 1;
  // A provisional recording an unsettled earlier call left behind.
  rig.Doc().Settings.VoiceRecord = 1;
  MoveToStep(rig.Eng(), 0, StepTalk);
  RecordAudioBlock(rig.Eng(), 0, reinterpret_cast<const uint8_t*>("old"), 3);
  const std::string leftover = Slot().RecordingTemp;
  ASSERT_FALSE(leftover.empty());
  MoveToStep(rig.Eng(), 0, StepDialKeyMode);

  EXPECT_EQ((std::vector<std::string>{"AT+ENDTMF=1\r", "AT+PLAYWAV=2\r", ""}), RunTimes(3));
  EXPECT_EQ(StepDial, Step());
  EXPECT_EQ(NotCalled, Out(42).Status);  // the dial waits one more second
  Run();
  EXPECT_EQ("ATD1795113800138000;\r", Sent());
  EXPECT_EQ(StepDialSent, Step());
  EXPECT_EQ(2u, Slot().Countdown);
  EXPECT_STREQ("13800138000", Row().DialNumber);
  EXPECT_EQ(Dialing, Out(42).Status);
  EXPECT_EQ(0u, Out(42).TalkSeconds);
  EXPECT_EQ(2024, Out(42).StartTime.Year);
  EXPECT_EQ(9, Out(42).StartTime.Hour);
  EXPECT_EQ(2, Out(42).StartTime.Second);
  EXPECT_EQ(1, rig.Doc().OutRowChanged[42]);
  EXPECT_EQ(0u, Row().TalkCounter);
  EXPECT_EQ(0, Slot().StopVoiceRequest);
  EXPECT_EQ(0, Slot().SendSmsRequest);
  EXPECT_EQ(RecordingIdle, Slot().RecordingState);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  Run();
  EXPECT_EQ(StepWaitAnswer, Step());

  rig.Doc().Settings.ReceiveDtmf = 0;
  GoTo(StepDialKeyMode);
  Run();
  EXPECT_EQ("AT+ENDTMF=0\r", Sent());
}

// Only the prefix's leading digits, "*" and "#" are dialled; a number written with "+" is
// international and dialled as written, without the prefix.
TEST_F(Sequencer, DialPrefix) {
  struct Case {
    const char* prefix;
    const char* number;
    const char* dialled;
  };
  const Case cases[] = {
      {"", "10086", "ATD10086;\r"},
      {"9,0", "10086", "ATD910086;\r"},
      {"A12", "10086", "ATD10086;\r"},
      {"*#12x3", "10086", "ATD*#1210086;\r"},
      {"12345678901234567890123", "10086", "ATD1234567890123456789012310086;\r"},
      {"17951", "+8613800138000", "ATD+8613800138000;\r"},
      {"", "+8613800138000", "ATD+8613800138000;\r"},
      {"17951", "008613800138000", "ATD17951008613800138000;\r"},
      {"12345678901234567890123", "+1234567890123456789012", "ATD+1234567890123456789012;\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.number);
    std::memset(rig.Doc().Settings.AddPrefix, 0, kNumberSize);
    std::strcpy(rig.Doc().Settings.AddPrefix, c.prefix);
    OutCall(1, StepDial, NotCalled);
    std::memset(Out(1).Number, 0, kNumberSize);
    std::strcpy(Out(1).Number, c.number);
    Slot().Retries = 1;
    Run();
    EXPECT_EQ(c.dialled, Sent());
  }
}

TEST_F(Sequencer, MaxPddAbandonsTheWait) {
  struct Case {
    uint8_t maxPdd;
    int timeouts;  // the one that abandons the call
  };
  const Case cases[] = {{18, 17}, {3, 2}, {2, 1}, {1, 1}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.maxPdd));
    rig.Doc().Settings.MaxPdd = c.maxPdd;
    rig.Doc().OutRowChanged[5] = 0;
    OutCall(5, StepWaitAnswer, Dialing);
    for (int i = 1; i < c.timeouts; ++i) {
      Run();
      ASSERT_EQ(StepWaitAnswer, Step());
    }
    Run();
    EXPECT_EQ(StepHangUp, Step());
    EXPECT_EQ(0u, Slot().Retries);
    EXPECT_EQ(Failed, Out(5).Status);
    EXPECT_EQ(1, rig.Doc().OutRowChanged[5]);
    EXPECT_EQ(0u, rig.Doc().CompletedCount);  // counted when the hang-up ends
    EXPECT_EQ("", Sent());
  }
}

TEST_F(Sequencer, MaxAlertAbandonsTheRinging) {
  rig.Doc().Settings.MaxAlert = 30;
  OutCall(5, StepAlerting, Alerting);
  RunTimes(30);
  EXPECT_EQ(StepAlerting, Step());
  Run();
  EXPECT_EQ(StepHangUp, Step());
  EXPECT_EQ(NoAnswer, Out(5).Status);
}

TEST_F(Sequencer, TalkSupervision) {
  rig.Doc().Settings.RecordDelay = 4;
  rig.Doc().Settings.MaxTalking = 600;
  OutCall(2, StepTalk, Talking);
  Run();  // second 1
  EXPECT_EQ(StepTalk, Step());
  EXPECT_TRUE(rig.Ui().CallPopups.empty());
  Run();  // second 2: the pop-up
  ASSERT_EQ(1u, rig.Ui().CallPopups.size());
  EXPECT_EQ("13800138000", rig.Ui().CallPopups[0]);
  EXPECT_TRUE(rig.Eng().CallPopupOpen);
  ASSERT_EQ(1u, rig.Ui().Timers.count(TimerCallPopup));
  EXPECT_EQ(5000u, rig.Ui().Timers[TimerCallPopup].PeriodMs);
  Run();  // second 3
  EXPECT_EQ("", Sent());
  Run();  // second 4 = RecordDelay: the prompt stops
  EXPECT_EQ("AT+PLAYWAV=0\r", Sent());
  EXPECT_EQ(StepTalkPause, Step());
  EXPECT_EQ(4u, Slot().Retries);
  // The phone confirms the stop: recording starts from the record step.
  Line("OK\r");
  EXPECT_EQ(StepTalkRecord, Step());
  Run();
  EXPECT_EQ("AT+NREC=1\r", Sent());
  EXPECT_EQ(StepTalk, Step());
  EXPECT_EQ(5u, Slot().Retries);
  // The operator's stop.
  Slot().StopVoiceRequest = 1;
  Run();
  EXPECT_EQ("AT+PLAYWAV=0\r", Sent());
  EXPECT_EQ(0, Slot().StopVoiceRequest);
  EXPECT_EQ(StepTalkPause, Step());
}

TEST_F(Sequencer, PopUpOnlyWhenNoneIsOpen) {
  rig.Eng().CallPopupOpen = true;
  OutCall(2, StepTalk, Talking);
  RunTimes(3);
  EXPECT_TRUE(rig.Ui().CallPopups.empty());
  EXPECT_EQ(0u, rig.Ui().Timers.count(TimerCallPopup));
}

TEST_F(Sequencer, RecordDelayZeroNeverStopsThePrompt) {
  rig.Doc().Settings.RecordDelay = 0;
  OutCall(2, StepTalk, Talking);
  RunTimes(300);
  EXPECT_EQ(StepTalk, Step());
  EXPECT_EQ(300u, Slot().Retries);
}

TEST_F(Sequencer, TimedStopMissedInAPauseStep) {
  rig.Doc().Settings.RecordDelay = 3;
  OutCall(2, StepTalk, Talking);
  RunTimes(2);
  Line("+DTMF: 1\r");  // a key at second 2
  EXPECT_EQ(StepTalkPause, Step());
  Run();  // second 3 falls on the pause step: no timed stop this call
  EXPECT_EQ(StepTalk, Step());
  EXPECT_EQ(3u, Slot().Retries);
  for (const auto& sent : RunTimes(10)) EXPECT_EQ("", sent);
}

TEST_F(Sequencer, TalkLimit) {
  rig.Doc().Settings.MaxTalking = 7200;
  OutCall(2, StepTalk, Talking);
  Slot().Retries = 7199;
  Run();  // second 7200: still allowed
  EXPECT_EQ(StepTalk, Step());
  Run();  // 7201
  EXPECT_EQ(StepHangUp, Step());
  EXPECT_EQ(Succeeded, Out(2).Status);
  EXPECT_EQ(1, rig.Doc().OutRowChanged[2]);

  Slot().InRow = 1;
  In(1).Status = InTalking;
  GoTo(StepInTalk);
  Slot().Retries = 7200;
  Run();
  EXPECT_EQ(StepInHangUp, Step());
  EXPECT_EQ(InAnswered, In(1).Status);
  EXPECT_EQ(1, rig.Doc().InRowChanged[1]);
}

TEST_F(Sequencer, IncomingTalkSteps) {
  rig.Doc().Settings.RecordDelay = 2;
  Slot().InRow = 0;
  In(0).Status = InTalking;
  GoTo(StepInTalk);
  Run();
  EXPECT_EQ(StepInTalk, Step());
  Run();
  EXPECT_EQ("AT+PLAYWAV=0\r", Sent());
  EXPECT_EQ(StepInTalkPause, Step());
  Line("OK\r");
  EXPECT_EQ(StepInTalkRecord, Step());
  Run();
  EXPECT_EQ("AT+NREC=1\r", Sent());
  EXPECT_EQ(StepInTalk, Step());
  GoTo(StepInTalkPause);
  Run();
  EXPECT_EQ(StepInTalk, Step());
}

TEST_F(Sequencer, HangUpSequence) {
  OutCall(2, StepHangUp, NoAnswer);
  rig.Doc().CompletedCount = 3;
  const std::vector<std::string> expected = {"ATH\r", "AT+CPAS\r", "ATH\r", "AT+CPAS\r",
                                             "ATH\r", "AT+CPAS\r", "ATH\r", "AT+CPAS\r"};
  EXPECT_EQ(expected, RunTimes(8));
  EXPECT_EQ(StepHangUp, Step());
  Run();
  EXPECT_EQ("", Sent());
  EXPECT_EQ(4u, rig.Doc().CompletedCount);
  EXPECT_EQ(StepAfterCall, Step());
  EXPECT_EQ(0u, Slot().Retries);
}

TEST_F(Sequencer, AfterCallAsksEightTimes) {
  Row().Status = PortReady;
  GoTo(StepAfterCall);
  EXPECT_EQ(std::vector<std::string>(8, "AT+CFUN?\r"), RunTimes(8));
  Run();
  EXPECT_EQ(StepGiveUp, Step());
  EXPECT_EQ(PortReady, Row().Status);
}

TEST_F(Sequencer, IncomingRingAnswersOnTheFourthSecond) {
  rig.Doc().Settings.ReceiveDtmf = 1;
  Slot().InRow = 6;
  In(6).Status = InRinging;
  GoTo(StepInRing);
  Slot().StopVoiceRequest = 1;
  Slot().SendSmsRequest = 1;
  EXPECT_EQ((std::vector<std::string>{"AT+ENDTMF=1\r", "", ""}), RunTimes(3));
  EXPECT_EQ(0, Slot().StopVoiceRequest);
  EXPECT_EQ(0, Slot().SendSmsRequest);
  EXPECT_EQ(InRinging, In(6).Status);
  Run();
  EXPECT_EQ("ATA\r", Sent());
  EXPECT_EQ(InAnswering, In(6).Status);
  EXPECT_EQ(1, rig.Doc().InRowChanged[6]);
  EXPECT_EQ(StepInAnswer, Step());
  EXPECT_EQ(3u, Slot().Countdown);
}

TEST_F(Sequencer, AnsweredCallThatNeverConnects) {
  rig.Doc().InCount = 1;
  Slot().InRow = 0;
  In(0).Status = InAnswering;
  GoTo(StepInAnswer);
  Run();
  EXPECT_EQ(StepInAnswer, Step());
  Run();
  EXPECT_EQ(StepInHangUp, Step());
  // Settled here: nothing later would take the row out of "being answered".
  EXPECT_EQ(InAnswered, In(0).Status);
  EXPECT_EQ(1, rig.Doc().InRowChanged[0]);
  EXPECT_EQ((std::vector<std::string>{"ATH\r", "ATH\r", "ATH\r"}), RunTimes(3));
  Run();
  EXPECT_EQ(StepAfterCall, Step());
  EXPECT_EQ(0u, rig.Doc().CompletedCount);
}

TEST_F(Sequencer, MessageStepsGoToTheMessageCode) {
  std::strcpy(Row().DialNumber, "10086");
  std::strcpy(Row().SmsText, "hi");
  GoTo(StepSmsMode);
  Run();
  EXPECT_EQ("AT+CMGF?\r", Sent());
  GoTo(StepSmsFailed);
  Run();
  EXPECT_EQ(StepReady, Step());
}

TEST_F(Sequencer, StopVoiceAsksConnectedCallsOnly) {
  for (int step = 0; step <= 46; ++step) {
    SetSlotStep(rig.Eng(), 0, static_cast<uint8_t>(step));
    SetSlotStep(rig.Eng(), 2, StepTalkRecord);
    rig.Slot(0).StopVoiceRequest = 0;
    rig.Slot(2).StopVoiceRequest = 0;
    StopVoice(rig.Eng());
    const bool connected = (step >= 26 && step <= 29) || (step >= 34 && step <= 37);
    EXPECT_EQ(connected ? 1 : 0, rig.Slot(0).StopVoiceRequest) << step;
    EXPECT_EQ(1, rig.Slot(2).StopVoiceRequest);
  }
}

}  // namespace
}  // namespace callforge::test
