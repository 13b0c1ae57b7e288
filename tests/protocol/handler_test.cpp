// The response handler alone: line framing over the ring, the answer table in its order, keys,
// call states, incoming calls and what a phone talking nonsense does to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/handler_fixture.h"
#include "records/call_records.h"

namespace callforge::test {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(HandlerText, ContainsText) {
  struct Case {
    const char* text;
    std::string line;
    uint32_t length;
    bool found;
  };
  const Case cases[] = {
      {"OK", "OK\r", 3, true},
      {"OK", "xxOKxx", 6, true},
      {"OK", "O", 1, false},
      {"OK", "xOK", 2, false},
      {"OK", "xxO", 3, false},
      {"NTALK:", "+NTALK: 2", 9, true},
      {"ERROR", "+CMS ERROR", 10, true},
      {"OK", "", 0, false},
  };
  for (const auto& c : cases) {
    auto b = Bytes(c.line);
    EXPECT_EQ(c.found, ContainsText(c.text, b.data(), c.length)) << c.text << " in " << c.line;
  }
}

TEST(HandlerText, ReadNumber) {
  struct Case {
    std::string line;
    std::optional<uint64_t> number;
  };
  const std::string far = std::string(98, 'x') + ": 7\r";  // the digit is byte 101
  const Case cases[] = {
      {"+CSQ: 23,99\r", 23},
      {"+NTALK: 2\r", 2},
      {"+CFUN:1\r", 1},
      {"AT+X=   42\r", 42},
      {"+CFUN: \r", std::nullopt},
      {"+CFUN\r", std::nullopt},
      {"+CSQ: ,99\r", std::nullopt},
      {"+CSQ: x5\r", std::nullopt},
      {"+N: 123456789012345\r", 12345678901},  // at most 11 digits
      {"a=1:2\r", 1},                          // the first of ":" and "="
      {std::string(90, 'x') + ": 7\r", 7},
      {far, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = Bytes(c.line);
    EXPECT_EQ(c.number, ReadNumber(b.data(), static_cast<uint32_t>(b.size()))) << c.line;
  }
}

TEST(HandlerText, ExtractCallerNumber) {
  struct Case {
    std::string line;
    std::string number;
  };
  const Case cases[] = {
      {"+EAIC: 1,\"13800138000\",129\r", "13800138000"},
      {"+EAIC: 1, x \"+8613800138000\"\r", "+8613800138000"},
      {"+EAIC: 1,13800138000\r", ""},  // not in double quotes
      {"+EAIC: 13800138000\r", ""},    // no comma
      {"EAIC 1,\"123\"\r", ""},        // no ":" or "="
      {"+EAIC: 1,\"123\r", "123"},     // unclosed: up to the line end, which is not part of it
      {std::string("+EAIC: 1,\"12\0"
                   "34\"\r",
                   16),
       "12"},
      {"+EAIC=1,\"7\"\r", "7"},
  };
  for (const auto& c : cases) {
    auto b = Bytes(c.line);
    char out[kCallerNumberMax + 1];
    EXPECT_EQ(c.number.size(), ExtractCallerNumber(b.data(), static_cast<uint32_t>(b.size()), out));
    EXPECT_EQ(c.number, std::string(out)) << c.line;
  }
  // A very long number is cut at 1000 characters.
  auto b = Bytes("+EAIC: 1,\"" + std::string(1500, '9') + "\"\r");
  char out[kCallerNumberMax + 1];
  EXPECT_EQ(1000u, ExtractCallerNumber(b.data(), static_cast<uint32_t>(b.size()), out));
}

using Handler = SlotFixture;

TEST_F(Handler, RefusedForClosedOrUnknownSlot) {
  EXPECT_EQ(-1, HandleResponses(rig.Eng(), 3));
  EXPECT_EQ(-1, HandleResponses(rig.Eng(), 1));  // never opened
}

TEST_F(Handler, AnswerTable) {
  struct Case {
    const char* name;
    uint8_t step;
    std::string line;
    uint8_t thenStep;
    std::string sent;
  };
  const Case cases[] = {
      {"ident", StepCheckIdent, "K274Q_WMB_PC_IVR\r", StepCheckFunction, "AT+CFUN?\r"},
      {"ident inside a line", StepCheckIdent, "x K274Q_WMB_PC_IVR v2\n", StepCheckFunction,
       "AT+CFUN?\r"},
      {"ident elsewhere", StepReady, "K274Q_WMB_PC_IVR\r", StepReady, ""},
      {"wrong ident", StepCheckIdent, "K274Q_WMB_PC\r", StepCheckIdent, ""},
      {"upload ack, more", StepUploadAck, "+SENDWAVDATA:OK\r", StepUploadCommand,
       "AT+SENDWAVDATA=1,512,0\r"},
      {"upload ack, last", StepUploadLastAck, "+SENDWAVDATA:OK\r", StepReady, ""},
      {"upload ack is no OK", StepUploadStart, "+SENDWAVDATA:OK\r", StepUploadStart, ""},
      {"OK arm prompt", StepCheckArmPrompt, "OK\r", StepCheckKeyMode, "AT+ENDTMF=1\r"},
      {"OK key mode", StepCheckKeyMode, "OK\r", StepCheckSave, "AT&W\r"},
      {"OK save, selected", StepCheckSave, "OK\r", StepReady, ""},
      {"OK upload start", StepUploadStart, "OK\r", StepUploadCommand, "AT+SENDWAVDATA=1,512,0\r"},
      {"OK talk pause", StepTalkPause, "OK\r", StepTalkRecord, ""},
      {"OK in-talk pause", StepInTalkPause, "OK\r", StepInTalkRecord, ""},
      {"OK elsewhere", StepCheckFunction, "OK\r", StepCheckFunction, ""},
      {"OK decides before +CFUN", StepCheckFunction, "+CFUN: 1 OK\r", StepCheckFunction, ""},
      {"radio on", StepCheckFunction, "+CFUN: 1\r", StepCheckSim, ""},
      {"radio off", StepCheckFunction, "+CFUN: 0\r", StepCheckRestart, "AT+CFUN=1,1\r"},
      {"radio value 4", StepCheckFunction, "+CFUN: 4\r", StepCheckRestart, "AT+CFUN=1,1\r"},
      {"+CFUN without number", StepCheckFunction, "+CFUN: \r", StepCheckFunction, ""},
      {"alive after call", StepAfterCall, "+CFUN: 1\r", StepReady, ""},
      {"not alive after call", StepAfterCall, "+CFUN: 0\r", StepAfterCall, ""},
      {"+CFUN elsewhere", StepReady, "+CFUN: 0\r", StepReady, ""},
      {"SIM ready", StepCheckSim, "+CPIN: READY\r", StepCheckImei, "AT+CGSN\r"},
      {"SIM locked moves on too", StepCheckSim, "+CPIN: SIM PIN\r", StepCheckImei, "AT+CGSN\r"},
      {"+CPIN elsewhere", StepCheckImei, "+CPIN: READY\r", StepCheckImei, ""},
      {"signal", StepCheckSignal, "+CSQ: 23,99\r", StepCheckRecorder, "AT+NREC?\r"},
      {"signal without number", StepCheckSignal, "+CSQ: ,99\r", StepCheckSignal, ""},
      {"+CSQ elsewhere", StepCheckImsi, "+CSQ: 23,99\r", StepCheckImsi, ""},
      {"recorder", StepCheckRecorder, "+NREC: 0\r", StepCheckArmPrompt, "AT+PLAYWAV=2\r"},
      {"+NREC in any step", StepReady, "+NREC: 1\r", StepCheckArmPrompt, "AT+PLAYWAV=2\r"},
      {"audio block is no +NREC", StepTalk, "+NRECD: 320\r", StepTalk, ""},
      {"restart done: radio asked again", StepCheckRestart, "+BEGIN\r", StepCheckFunction,
       "AT+CFUN?\r"},
      {"+BEGIN elsewhere", StepCheckSim, "+BEGIN\r", StepCheckSim, ""},
      {"no carrier while waiting", StepWaitAnswer, "NO CARRIER\r", StepReady, ""},
      {"no carrier while talking", StepTalk, "NO CARRIER\r", StepTalk, ""},
      {"no carrier while ringing", StepAlerting, "NO CARRIER\r", StepAlerting, ""},
      {"incoming call", StepReady, "+EAIC: 1,\"10086\"\r", StepInRing, ""},
      {"incoming while busy", StepTalk, "+EAIC: 1,\"10086\"\r", StepTalk, ""},
      {"mode 0 matches", StepSmsMode, "+CMGF: 0\r", StepSmsErrors, "AT+CMEE=1\r"},
      {"mode 1 does not", StepSmsMode, "+CMGF: 1\r", StepSmsMode, ""},
      {"mode elsewhere", StepSmsErrors, "+CMGF: 0\r", StepSmsErrors, ""},
      {"sent", StepSmsResult, "+CMGS: 12\r", StepSmsSent, ""},
      {"+CMGS elsewhere", StepSmsPrompt, "+CMGS: 12\r", StepSmsPrompt, ""},
      {"network refused", StepSmsResult, "+CMS ERROR: 500\r", StepSmsFailed, ""},
      {"plain error", StepSmsResult, "ERROR\r", StepSmsFailed, ""},
      {"error elsewhere", StepSmsPrompt, "ERROR\r", StepSmsPrompt, ""},
      {"IMEI", StepCheckImei, "861234567890123\r", StepCheckImsi, "AT+CIMI\r"},
      {"IMEI ending LF", StepCheckImei, "861234567890123\n", StepCheckImsi, "AT+CIMI\r"},
      {"IMEI too short", StepCheckImei, "86123456789012\r", StepCheckImei, ""},
      {"IMEI too long", StepCheckImei, "8612345678901234\r", StepCheckImei, ""},
      {"IMSI", StepCheckImsi, "460001234567890\r", StepCheckSignal, "AT+CSQ\r"},
      {"14-character IMSI", StepCheckImsi, "46000123456789\r", StepCheckImsi, ""},
      {"16 bytes with OK", StepCheckImei, "OK3456789012345\r", StepCheckImei, ""},
      {"16 bytes elsewhere", StepReady, "861234567890123\r", StepReady, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row().Selected = 1;
    rig.Doc().Settings.ReceiveDtmf = 1;
    rig.Doc().Settings.SmsTextMode = 0;
    std::memset(Slot().UploadBuffer, 0, 512);  // the upload block: checksum 0
    Slot().UploadPos = 0;
    Slot().UploadLength = 1024;
    Slot().RadioRestarted = 0;
    OutCall(0, c.step, Dialing);
    Sent();
    Line(c.line);
    EXPECT_EQ(c.thenStep, Step());
    EXPECT_EQ(c.sent, Sent());
    EXPECT_EQ(0u, Unread());
  }
}

TEST_F(Handler, CheckAnswersStoreWhatThePhoneSaid) {
  GoTo(StepCheckImei);
  Line("\r\n861234567890123\r\n");
  EXPECT_STREQ("861234567890123", Row().Imei);
  Line("\r\n460001234567890\r\n");
  EXPECT_STREQ("460001234567890", Row().Imsi);
  Line("\r\n+CSQ: 300,99\r\n");  // kept in 8 bits
  EXPECT_EQ(44, Row().Signal);
  EXPECT_EQ("AT+CIMI\rAT+CSQ\rAT+NREC?\r", Sent());

  rig.Doc().Settings.ReceiveDtmf = 0;
  GoTo(StepCheckArmPrompt);
  Line("OK\r\n");
  EXPECT_EQ("AT+ENDTMF=0\r", Sent());
}

TEST_F(Handler, SaveOfUnselectedPhoneClosesIt) {
  Row().Selected = 0;
  Row().Status = PortChecking;
  GoTo(StepCheckSave);
  // Whatever follows the "OK" must not act on a closed slot.
  Line("OK\r\n+NREC: 1\r\n");
  EXPECT_EQ(PortReady, Row().Status);
  EXPECT_EQ(StepClosed, Step());
  EXPECT_EQ(kInvalidHandle, Slot().Handle);
  EXPECT_FALSE(ports.At(kPort).IsOpen);
  EXPECT_EQ("", Sent());
}

// A check that sees the reports of a call in progress (a run that died left it up) ends the
// call once the phone has passed; a check that sees none sends nothing more.
TEST_F(Handler, ACheckThatSeesACallEndsIt) {
  const struct {
    const char* name;
    std::string report;
    std::string sent;
  } cases[] = {
      {"no call", "", ""},
      {"connected", "+NTALK: 2\r\n", "ATH\r"},
      {"a key", "+DTMF: 5\r\n", "ATH\r"},
      {"audio", "+NRECD: 3200\r\n", "ATH\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row().Selected = 1;
    Slot().CallSeen = 0;
    GoTo(StepCheckRecorder);
    Line(c.report);
    Sent();
    GoTo(StepCheckSave);
    Line("OK\r\n");
    EXPECT_EQ(StepReady, Step());
    EXPECT_EQ(c.sent, Sent());
  }
}

TEST_F(Handler, UploadAckOfLastBlock) {
  Row().Status = PortUploading;
  GoTo(StepUploadLastAck);
  Line("\r\n+SENDWAVDATA:OK\r\n");
  EXPECT_EQ(PortUploadOk, Row().Status);
  EXPECT_EQ(StepReady, Step());
}

TEST_F(Handler, CrLfGivesTwoLines) {
  GoTo(StepCheckKeyMode);
  Line("OK\r\n");
  EXPECT_EQ(StepCheckSave, Step());
  EXPECT_EQ("AT&W\r", Sent());  // the lone LF matched nothing
}

TEST_F(Handler, HalfALineWaitsWholeInTheRing) {
  GoTo(StepCheckSignal);
  Line("\r\n+CSQ: 2");
  EXPECT_EQ(StepCheckSignal, Step());
  EXPECT_EQ(7u, Unread());
  Line("3,99\r\n");
  EXPECT_EQ(StepCheckRecorder, Step());
  EXPECT_EQ(23, Row().Signal);
  EXPECT_EQ(0u, Unread());
}

TEST_F(Handler, LinesAcrossTheRingEnd) {
  Slot().RxRead = Slot().RxWrite = kRxRingSize - 5;
  GoTo(StepCheckImei);
  Line("861234567890123\r");
  EXPECT_STREQ("861234567890123", Row().Imei);
  EXPECT_EQ(11u, Slot().RxRead);
}

TEST_F(Handler, SeveralAnswersInOnePass) {
  Row().Selected = 1;
  GoTo(StepCheckArmPrompt);
  Line("\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n");
  EXPECT_EQ(StepReady, Step());
  EXPECT_EQ("AT+ENDTMF=0\rAT&W\r", Sent());
}

TEST_F(Handler, PromptCharacterForMessage) {
  GoTo(StepSmsPrompt);
  Slot().Retries = 2;
  Line("\r\nnoise> rest\r");
  EXPECT_EQ(StepSmsBody, Step());
  EXPECT_EQ(0u, Slot().Retries);
  EXPECT_EQ(6u, Unread());  // " rest\r" waits for the next pass
  Line("");
  EXPECT_EQ(0u, Unread());
  // Elsewhere ">" is an ordinary character.
  GoTo(StepSmsResult);
  Line("> \r");
  EXPECT_EQ(StepSmsResult, Step());
}

TEST_F(Handler, PromptCharacterForUploadBlock) {
  std::memset(Slot().UploadBuffer, 0x11, 1024);
  Slot().UploadLength = 1024;
  Slot().UploadPos = 0;
  GoTo(StepUploadCommand);
  Line("\r\n> +SENDWAVDATA:OK\r\n");
  // The block went out, and the acknowledgement is left for the next pass.
  EXPECT_EQ(std::string(512, '\x11'), Sent());
  EXPECT_EQ(StepUploadAck, Step());
  EXPECT_EQ(18u, Unread());
}

TEST_F(Handler, RecordingCaptureInCallSteps) {
  rig.Doc().Settings.VoiceRecord = 1;
  const std::string text = "+NRECD: 3\r\nAQID\r\n\r\n";
  for (int step = 0; step <= 46; ++step) {
    SCOPED_TRACE(step);
    ResetRecording(rig.Eng(), 0);
    OutCall(0, static_cast<uint8_t>(step), Talking);
    Slot().InRow = 0;
    Line(text);
    const bool captured = (step >= 24 && step <= 30) || (step >= 33 && step <= 38);
    EXPECT_EQ(captured ? "\x01\x02\x03" : "", Recording());
    EXPECT_EQ(static_cast<uint8_t>(step), Step());
  }
}

TEST_F(Handler, AudioLinesInsideABlockNeverReachTheAnswerTable) {
  rig.Doc().Settings.VoiceRecord = 1;
  // "AOKB" is Base64 that holds the letters of the phone's "OK".
  struct Case {
    const char* name;
    std::string before;  // what came first in StepTalkPause
    std::string line;
    uint8_t thenStep;
  };
  const Case cases[] = {
      {"audio line holding OK", "+NRECD: 3\r\n", "AOKB\r\n", StepTalkPause},
      {"padded audio line holding OK", "+NRECD: 3\r\n", "OK==\r\n", StepTalkPause},
      {"the phone's OK inside a block", "+NRECD: 3\r\n", "\r\nOK\r\n", StepTalkRecord},
      {"length not a multiple of 4", "+NRECD: 3\r\n", "AOKBC\r\n", StepTalkRecord},
      {"outside a block", "", "AOKB\r\n", StepTalkRecord},
      {"after the block's empty line", "+NRECD: 3\r\nAQID\r\n\r\n", "AOKB\r\n", StepTalkRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecording(rig.Eng(), 0);
    OutCall(0, StepTalk, Talking);
    MoveToStep(rig.Eng(), 0, StepTalkPause);
    Line(c.before + c.line);
    EXPECT_EQ(c.thenStep, Step());
    EXPECT_EQ(0u, Unread());
  }
  // Reports between the lines of a block still count, and the audio around them is kept.
  ResetRecording(rig.Eng(), 0);
  OutCall(0, StepTalk, Talking);
  Line("+NRECD: 6\r\nAQID\r\n+DTMF: 7\r\nBAUG\r\n\r\n");
  EXPECT_EQ(StepTalkPause, Step());
  EXPECT_STREQ("7", rig.Doc().OutRecord(0).Keys);
  EXPECT_EQ("\x01\x02\x03\x04\x05\x06", Recording());
  Line("+NRECD: 3\r\nAQID\r\n+NTALK: 0\r\n");
  EXPECT_EQ(Succeeded, rig.Doc().OutRecord(0).Status);
}

TEST_F(Handler, Keys) {
  OutCall(3, StepTalk, Talking);
  Slot().PlayingPrompt = 1;
  Slot().Retries = 5;
  Line("\r\n+DTMF: 5\r\n");
  EXPECT_EQ("AT+PLAYWAV=0\r", Sent());  // the first key stops the prompt
  EXPECT_EQ(0, Slot().PlayingPrompt);
  EXPECT_STREQ("5", Out(3).Keys);
  EXPECT_EQ(StepTalkPause, Step());
  EXPECT_EQ(5u, Slot().Retries);  // talk seconds go on

  // A key in the pause step is stored too, the step stays, and the prompt is not stopped
  // twice.
  Line("+DTMF: 6\r");
  EXPECT_STREQ("56", Out(3).Keys);
  EXPECT_EQ(StepTalkPause, Step());
  EXPECT_EQ("", Sent());
  Out(3).Keys[1] = '\0';

  // The key is the first of 0-9 * # after the colon; none: ignored.
  struct Case {
    std::string line;
    const char* keys;
  };
  const Case cases[] = {
      {"+DTMF: #\r", "5#"}, {"+DTMF:x*\r", "5#*"},    {"+DTMF: A\r", "5#*"},
      {"+DTMF \r", "5#*"},  {"+DTMF: 0,1\r", "5#*0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    GoTo(StepTalk);
    Line(c.line);
    EXPECT_STREQ(c.keys, Out(3).Keys);
  }

  // A key while the prompt plays in a pause step still stops it, and is kept.
  GoTo(StepTalkPause);
  Slot().PlayingPrompt = 1;
  Line("+DTMF: 1\r");
  EXPECT_EQ("AT+PLAYWAV=0\r", Sent());
  EXPECT_STREQ("5#*01", Out(3).Keys);

  // Incoming calls keep their keys in the incoming row.
  Slot().InRow = 4;
  GoTo(StepInTalk);
  Line("+DTMF: 9\r");
  EXPECT_STREQ("9", In(4).Keys);
  EXPECT_EQ(StepInTalkPause, Step());
}

TEST_F(Handler, CallStates) {
  struct Case {
    const char* name;
    uint8_t step;
    uint8_t status;  // of the row before
    std::string line;
    uint8_t thenStep;
    uint8_t thenStatus;
    uint32_t completed;  // CompletedCount afterwards
  };
  const Case cases[] = {
      {"ringing", StepWaitAnswer, Dialing, "+NTALK: 1\r", StepAlerting, Alerting, 0},
      {"ringing reported late", StepAlerting, Alerting, "+NTALK: 1\r", StepAlerting, Alerting, 0},
      {"answered", StepWaitAnswer, Dialing, "+NTALK: 2\r", StepTalk, Talking, 0},
      {"answered after ringing", StepAlerting, Alerting, "+NTALK: 2\r", StepTalk, Talking, 0},
      {"connect while talking", StepTalk, Talking, "+NTALK: 2\r", StepTalk, Talking, 0},
      {"ended unanswered", StepWaitAnswer, Dialing, "+NTALK: 0\r", StepReady, Failed, 1},
      {"ended while ringing", StepAlerting, Alerting, "+NTALK: 0\r", StepReady, NoAnswer, 1},
      {"ended in talk", StepTalk, Talking, "+NTALK: 0\r", StepReady, Succeeded, 1},
      {"ended in pause", StepTalkPause, Talking, "+NTALK: 0\r", StepReady, Succeeded, 1},
      {"ended in record", StepTalkRecord, Talking, "+NTALK: 0\r", StepReady, Succeeded, 1},
      {"ended in hang-up", StepHangUp, NoAnswer, "+NTALK: 0\r", StepReady, NoAnswer, 1},
      {"hang-up does not write", StepHangUp, Talking, "+NTALK: 0\r", StepReady, Talking, 1},
      {"ended elsewhere", StepAfterCall, Succeeded, "+NTALK: 0\r", StepAfterCall, Succeeded, 0},
      // Reports that come before the dial step's two seconds are over count all the same.
      {"ringing at once", StepDialSent, Dialing, "+NTALK: 1\r", StepAlerting, Alerting, 0},
      {"answered at once", StepDialSent, Dialing, "+NTALK: 2\r", StepTalk, Talking, 0},
      {"ended at once", StepDialSent, Dialing, "+NTALK: 0\r", StepReady, Failed, 1},
      {"ended before dialling", StepDialKeyMode, NotCalled, "+NTALK: 0\r", StepDialKeyMode,
       NotCalled, 0},
      {"state 3", StepWaitAnswer, Dialing, "+NTALK: 3\r", StepWaitAnswer, Dialing, 0},
      {"no number", StepTalk, Talking, "+NTALK: \r", StepTalk, Talking, 0},
      {"huge number", StepTalk, Talking, "+NTALK: 4294967296\r", StepTalk, Talking, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Doc().CompletedCount = 0;
    rig.Doc().OutRowChanged[7] = 0;
    OutCall(7, c.step, c.status);
    Slot().Retries = 9;
    Line(c.line);
    EXPECT_EQ(c.thenStep, Step());
    EXPECT_EQ(c.thenStatus, Out(7).Status);
    EXPECT_EQ(c.completed, rig.Doc().CompletedCount);
    EXPECT_EQ(c.thenStep != c.step, rig.Doc().OutRowChanged[7] == 1);
    if (c.thenStep != c.step) {
      EXPECT_EQ(0u, Slot().Retries);
    }
  }
  // A connection starts the prompt.
  OutCall(7, StepWaitAnswer, Dialing);
  Slot().PlayingPrompt = 0;
  Line("+NTALK: 2\r");
  EXPECT_EQ(1, Slot().PlayingPrompt);
}

TEST_F(Handler, IncomingCallStates) {
  struct Case {
    const char* name;
    uint8_t step;
    uint8_t status;
    std::string line;
    uint8_t thenStep;
    uint8_t thenStatus;
  };
  const Case cases[] = {
      {"connected", StepInAnswer, InAnswering, "+NTALK: 2\r", StepInTalk, InTalking},
      {"connect while ringing", StepInRing, InRinging, "+NTALK: 2\r", StepInRing, InRinging},
      {"caller gave up", StepInRing, InRinging, "+NTALK: 0\r", StepReady, InMissed},
      {"ended while answering", StepInAnswer, InAnswering, "+NTALK: 0\r", StepReady, InAnswered},
      {"ended in talk", StepInTalk, InTalking, "+NTALK: 0\r", StepReady, InAnswered},
      {"ended in pause", StepInTalkPause, InTalking, "+NTALK: 0\r", StepReady, InAnswered},
      {"ended in record", StepInTalkRecord, InTalking, "+NTALK: 0\r", StepReady, InAnswered},
      {"ended in hang-up", StepInHangUp, InAnswered, "+NTALK: 0\r", StepReady, InAnswered},
      {"ringing report", StepInAnswer, InAnswering, "+NTALK: 1\r", StepInAnswer, InAnswering},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Doc().InCount = 3;
    rig.Doc().InRowChanged[2] = 0;
    Slot().InRow = 2;
    In(2).Status = c.status;
    GoTo(c.step);
    Line(c.line);
    EXPECT_EQ(c.thenStep, Step());
    EXPECT_EQ(c.thenStatus, In(2).Status);
    EXPECT_EQ(c.thenStep != c.step, rig.Doc().InRowChanged[2] == 1);
    EXPECT_EQ(0u, rig.Doc().CompletedCount);  // incoming calls are not part of the job
  }
}

TEST_F(Handler, CustomerMessageChosenAtTheEndOfACall) {
  std::strcpy(rig.Doc().Settings.CustomerSmsContent, "Thank you");
  for (uint8_t step : {StepTalk, StepTalkPause, StepTalkRecord, StepHangUp, StepInTalk,
                       StepInTalkPause, StepInTalkRecord, StepInHangUp}) {
    SCOPED_TRACE(int(step));
    std::memset(Row().SmsText, 'x', sizeof(Row().SmsText));
    OutCall(1, step, Talking);
    Slot().InRow = 0;
    In(0).Status = InTalking;
    Slot().SendSmsRequest = 1;
    Line("+NTALK: 0\r");
    EXPECT_EQ(StepSmsMode, Step());
    EXPECT_EQ(0, Slot().SendSmsRequest);
    EXPECT_STREQ("Thank you", Row().SmsText);
    EXPECT_EQ('\0', Row().SmsText[399]);
    EXPECT_STREQ("13800138000", Row().DialNumber);  // to the party just talked to
  }
  // Calls ended before the connection never send it.
  for (uint8_t step : {StepWaitAnswer, StepAlerting, StepInRing, StepInAnswer}) {
    OutCall(1, step, Dialing);
    Slot().SendSmsRequest = 1;
    Line("+NTALK: 0\r");
    EXPECT_EQ(StepReady, Step());
  }
}

TEST_F(Handler, IncomingCallMakesARow) {
  rig.Time().SetLocalStart(2025, 1, 2, 3, 4, 5);
  rig.Doc().InCount = 4;
  Row().TalkCounter = 77;
  OutCall(0, StepReady, NotCalled);
  Line("\r\n+EAIC: 1,\"+8613912345678\",145\r\n");
  EXPECT_EQ(StepInRing, Step());
  EXPECT_EQ(0u, Slot().Retries);
  EXPECT_EQ(4u, Slot().InRow);
  EXPECT_EQ(5u, rig.Doc().InCount);
  EXPECT_STREQ("+8613912345678", In(4).Number);
  EXPECT_STREQ("+8613912345678", Row().DialNumber);
  EXPECT_EQ(InRinging, In(4).Status);
  EXPECT_EQ(0u, In(4).TalkSeconds);
  EXPECT_EQ(2025, In(4).StartTime.Year);
  EXPECT_EQ(5, In(4).StartTime.Second);
  EXPECT_EQ(1, rig.Doc().InRowChanged[4]);
  EXPECT_EQ(0u, Row().TalkCounter);
  EXPECT_EQ("", Sent());  // answered later by the sequencer

  // The same call reported again while it rings: ignored.
  Line("+EAIC: 1,\"+8613912345678\",145\r");
  EXPECT_EQ(5u, rig.Doc().InCount);
}

TEST_F(Handler, IncomingNumberLimits) {
  struct Case {
    std::string line;
    const char* number;
  };
  const Case cases[] = {
      {"+EAIC: 1,10086\r", ""},
      {"+EAIC: 1,\"123456789012345678901234567890\"\r", "12345678901234567890123"},
      {"+EAIC: 1,\"../../x\"\r", "../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const uint32_t j = rig.Doc().InCount;
    std::memset(Row().DialNumber, 'z', sizeof(Row().DialNumber));
    GoTo(StepReady);
    Line(c.line);
    EXPECT_EQ(StepInRing, Step());
    EXPECT_STREQ(c.number, In(j).Number);
    EXPECT_STREQ(c.number, Row().DialNumber);
  }
}

TEST_F(Handler, IncomingTableFull) {
  rig.Doc().InCount = kMaxInRecords;
  GoTo(StepReady);
  Line("+EAIC: 1,\"10086\"\r");
  EXPECT_EQ(StepReady, Step());
  EXPECT_EQ(kMaxInRecords, rig.Doc().InCount);
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("呼入记录列表溢出!", rig.Ui().Messages[0].Text);
  Line("+EAIC: 1,\"10086\"\r");  // once per report
  EXPECT_EQ(2u, rig.Ui().Messages.size());
  EXPECT_EQ("", Sent());
}

TEST_F(Handler, RecordingStartsEmptyForAnIncomingCall) {
  rig.Doc().Settings.VoiceRecord = 1;
  OutCall(0, StepTalk, Talking);
  Line("+NRECD: 3\r\nAQID\r\n\r\n");
  EXPECT_NE("", Recording());
  const std::string leftover = Slot().RecordingTemp;
  GoTo(StepReady);
  Line("+EAIC: 1,\"1\"\r");
  EXPECT_EQ("", Recording());
  EXPECT_FALSE(std::filesystem::exists(leftover)) << "the unsettled call's file is dropped";
}

TEST_F(Handler, GarbageNeverHurts) {
  // Every step, a stream of random bytes: no crash and no overrun (the sanitizer build
  // watches), and afterwards the handler still frames lines.
  Row().Selected = 1;  // a stray "OK" in the save step must not close the port
  uint32_t x = 12345;
  for (int step = 0; step <= 46; ++step) {
    GoTo(static_cast<uint8_t>(step));
    std::string junk;
    for (int i = 0; i < 3000; ++i) {
      x = x * 1103515245 + 12345;
      const char c = static_cast<char>(x >> 16);
      junk += c == '>' ? '<' : c;
    }
    Line(junk);
  }
  GoTo(StepReady);
  Line("\r+EAIC: 1,\"5\"\r");
  EXPECT_EQ(StepInRing, Step());
  EXPECT_EQ(0u, Unread());
}

TEST_F(Handler, UnterminatedRingWaitsUntilTheReaderEmptiesIt) {
  GoTo(StepReady);
  Put(std::string(kRxRingSize - 1, 'A'));  // as full as the ring gets, no line end
  EXPECT_EQ(0, HandleResponses(rig.Eng(), 0));
  EXPECT_EQ(kRxRingSize - 1, Unread());
  // The next byte overflows the ring in the reader, which empties it; reading then goes on.
  ports.Send(kPort, "x+EAIC: 1,\"5\"\r");
  rig.AdvanceMs(60);
  EXPECT_TRUE(rig.Ui().HasMessage("Uart buffer overflow!"));
  EXPECT_EQ(StepInRing, Step());
}

// Keys pressed in the seconds after a prompt stop or an earlier key (the pause and record steps)
// are the answers to the prompt: every key of a connected call is kept, in order, and only the
// talk step moves on.
TEST_F(Handler, EveryKeyOfAConnectedCallIsKept) {
  struct Case {
    uint8_t step;
    bool incoming;
    bool kept;
  };
  const Case cases[] = {
      {StepTalk, false, true},      {StepTalkPause, false, true},  {StepTalkRecord, false, true},
      {StepInTalk, true, true},     {StepInTalkPause, true, true}, {StepInTalkRecord, true, true},
      {StepAlerting, false, false}, {StepHangUp, false, false},    {StepInRing, true, false},
      {StepInHangUp, true, false},  {StepReady, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.step));
    OutCall(3, c.step, Talking);
    std::memset(Out(3).Keys, 0, kKeysSize);
    Slot().InRow = 4;
    std::memset(In(4).Keys, 0, kKeysSize);
    Slot().PlayingPrompt = 0;
    Line("+DTMF: 9\r+DTMF: *\r");
    const char* keys = c.incoming ? In(4).Keys : Out(3).Keys;
    EXPECT_STREQ(c.kept ? "9*" : "", keys);
    uint8_t pause = c.step;
    if (c.step == StepTalk) pause = StepTalkPause;
    if (c.step == StepInTalk) pause = StepInTalkPause;
    EXPECT_EQ(pause, Step());
    EXPECT_EQ("", Sent());
  }
}

// The dial command's own answer: "OK" means the call is placed, and a "NO CARRIER" after it ends
// the call; a refusal in its place ("ERROR", "+CME ERROR", or "NO CARRIER" before any "OK")
// means no call was placed. The phone then keeps the number while it is asked about its SIM,
// unless the refusal's code blames the phone already.
TEST_F(Handler, DialCommandAnswers) {
  struct Case {
    const char* name;
    std::string lines;
    uint8_t thenStep;
    uint8_t thenStatus;
    uint32_t completed;
    uint32_t returned;
    std::string sent;
  };
  const Case cases[] = {
      {"accepted", "ATD13800138000;\rOK\r", StepDialSent, Dialing, 0, 0, ""},
      {"accepted, then no carrier", "OK\r\nNO CARRIER\r", StepReady, Failed, 1, 0, ""},
      {"refused", "ATD13800138000;\rERROR\r", StepAskSim, Dialing, 0, 0, "AT+CPIN?\r"},
      {"refused with no carrier", "NO CARRIER\r", StepAskSim, Dialing, 0, 0, "AT+CPIN?\r"},
      {"refused for a reason not the phone's", "+CME ERROR: 257\r", StepAskSim, Dialing, 0, 0,
       "AT+CPIN?\r"},
      {"refused: no SIM, says the phone", "+CME ERROR: 10\r", StepGiveUp, NotCalled, 0, 1, ""},
      {"refused: no network, says the phone", "+CME ERROR: 30\r", StepGiveUp, NotCalled, 0, 1, ""},
      {"error after OK ignored", "OK\rERROR\r", StepDialSent, Dialing, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Doc().CompletedCount = 0;
    rig.Doc().ReturnedCount = 0;
    rig.Doc().OutRowChanged[7] = 0;
    Row().Status = PortReady;
    Out(7).StartTime = CallTime{2024, 3, 5, 9, 0, 1};
    Out(7).DialRefusals = 0;
    OutCall(7, StepDialSent, Dialing);
    Slot().DialAnswered = 0;
    Sent();
    Line(c.lines);
    EXPECT_EQ(c.thenStep, Step());
    EXPECT_EQ(c.thenStatus, Out(7).Status);
    EXPECT_EQ(c.completed, rig.Doc().CompletedCount);
    EXPECT_EQ(c.sent, Sent());
    EXPECT_EQ(0u, Out(7).DialRefusals);
    ASSERT_EQ(c.returned, rig.Doc().ReturnedCount);
    if (c.returned) {
      EXPECT_EQ(7u, rig.Doc().ReturnedRows[0]);
      EXPECT_EQ(1, rig.Doc().OutRowChanged[7]);
      EXPECT_EQ(0, Out(7).StartTime.Year);  // shown as never called
      EXPECT_LE(kMaxOutRecords, Slot().OutRow);
      EXPECT_EQ(PortUnavailable, Row().Status);
    }
  }
}

// After a refusal the phone's answers about its SIM and network decide whose fault it was. A fit
// phone (SIM ready, registered at home or roaming) goes on and the refusal counts against the
// number: its third settles it as failed. A phone without SIM or network is taken out with one
// message, and the number goes back uncounted.
TEST_F(Handler, RefusalsAreCounted) {
  constexpr char kNoNetwork[] = "COM5 话机没有网络, 已停止使用!";
  constexpr char kNoSim[] = "COM5 话机没有可用的 SIM 卡, 已停止使用!";
  constexpr char kRefusing[] = "COM5 话机连续拒绝拨号, 已停止使用!";
  struct Case {
    const char* name;
    uint8_t rowBefore;        // earlier refusals of the number
    uint8_t elsewhereBefore;  // numbers the phone refused that others placed
    std::string lines;        // after the dial's "ERROR"
    uint8_t thenStep;
    uint8_t thenStatus;
    uint32_t completed;
    uint32_t returned;
    uint8_t thenRow;
    const char* message;  // nullptr: none
  };
  const Case cases[] = {
      {"first refusal", 0, 0, "+CPIN: READY\r\nOK\r\n+CREG: 0,1\r\nOK\r\n", StepReady, NotCalled, 0,
       1, 1, nullptr},
      {"roaming", 1, 0, "+CPIN: READY\r+CREG: 0,5\r", StepReady, NotCalled, 0, 1, 2, nullptr},
      {"full report", 0, 0, "+CPIN: READY\r+CREG: 2,1,\"1A2B\",\"0C3D\"\r", StepReady, NotCalled, 0,
       1, 1, nullptr},
      {"unsolicited form", 0, 0, "+CPIN: READY\r+CREG: 1\r", StepReady, NotCalled, 0, 1, 1,
       nullptr},
      {"network not told", 0, 0, "+CPIN: READY\rERROR\r", StepReady, NotCalled, 0, 1, 1, nullptr},
      {"third refusal: failed", 2, 0, "+CPIN: READY\r+CREG: 0,1\r", StepReady, Failed, 1, 0, 3,
       nullptr},
      {"searching", 2, 0, "+CPIN: READY\r+CREG: 0,2\r", StepGiveUp, NotCalled, 0, 1, 2, kNoNetwork},
      {"not searching", 0, 0, "+CPIN: READY\r+CREG: 0,0\r", StepGiveUp, NotCalled, 0, 1, 0,
       kNoNetwork},
      {"denied", 0, 0, "+CPIN: READY\r+CREG: 0,3\r", StepGiveUp, NotCalled, 0, 1, 0, kNoNetwork},
      {"no SIM", 2, 0, "+CME ERROR: 10\r", StepGiveUp, NotCalled, 0, 1, 2, kNoSim},
      {"PIN wanted", 0, 0, "+CPIN: SIM PIN\r", StepGiveUp, NotCalled, 0, 1, 0, kNoSim},
      {"fit, but others placed three it refused", 0, 3, "+CPIN: READY\r+CREG: 0,1\r", StepGiveUp,
       NotCalled, 0, 1, 0, kRefusing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Doc().CompletedCount = 0;
    rig.Doc().ReturnedCount = 0;
    rig.Ui().Messages.clear();
    Row().Status = PortReady;
    Row().Selected = 1;
    OutCall(7, StepDialSent, Dialing);
    Out(7).DialRefusals = c.rowBefore;
    Out(7).RefusedBy = 0;
    Slot().RefusedPlacedElsewhere = c.elsewhereBefore;
    Slot().DialAnswered = 0;
    Line("ERROR\r");
    ASSERT_EQ(StepAskSim, Step());
    Line(c.lines);
    EXPECT_EQ(c.thenStep, Step());
    EXPECT_EQ(c.thenStatus, Out(7).Status);
    EXPECT_EQ(c.completed, rig.Doc().CompletedCount);
    EXPECT_EQ(c.returned, rig.Doc().ReturnedCount);
    EXPECT_EQ(c.thenRow, Out(7).DialRefusals);
    EXPECT_EQ(c.message ? PortUnavailable : PortReady, Row().Status);
    EXPECT_EQ(c.thenRow > c.rowBefore, Out(7).RefusedBy == 1) << "the phone is noted as a refuser";
    ASSERT_EQ(c.message ? 1u : 0u, rig.Ui().Messages.size());
    if (c.message) {
      EXPECT_EQ(c.message, rig.Ui().Messages[0].Text);
      EXPECT_EQ(0, rig.Ui().Messages[0].Slot);
    }
  }
}

// A phone that does not answer the questions after a refusal is taken out; the number goes back
// uncounted.
TEST_F(Handler, AnUnansweredQuestionTakesThePhoneOut) {
  Row().Status = PortReady;
  OutCall(7, StepDialSent, Dialing);
  Out(7).DialRefusals = 0;
  Slot().DialAnswered = 0;
  Line("ERROR\r");
  Sent();
  for (int i = 0; i < 6; ++i) {
    Run();
    if (Step() == StepGiveUp) break;
  }
  EXPECT_EQ("AT+CPIN?\rAT+CPIN?\r", Sent());
  EXPECT_EQ(StepGiveUp, Step());
  EXPECT_EQ(PortUnavailable, Row().Status);
  EXPECT_EQ(0u, Out(7).DialRefusals);
  ASSERT_EQ(1u, rig.Doc().ReturnedCount);
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("COM5 话机没有应答, 已停止使用!", rig.Ui().Messages[0].Text);
}

// A call placed by one phone shows every other phone that refused its number to be at fault for
// it; three such numbers take a phone out at once when it is idle. The phone that placed it
// starts afresh.
TEST_F(Handler, APlacedCallCountsAgainstThePhonesThatRefusedIt) {
  rig.Slot(1).Port = 6;
  rig.Slot(2).Port = 7;
  rig.Doc().PhonesFound = 3;
  for (unsigned i : {1u, 2u}) {
    rig.Doc().Ports[i].Status = PortReady;
    rig.Slot(i).Retries = 0;
    SetSlotStep(rig.Eng(), i, StepReady);
  }
  rig.Slot(1).RefusedPlacedElsewhere = 2;
  rig.Slot(2).RefusedPlacedElsewhere = 0;
  Slot().RefusedPlacedElsewhere = 2;
  OutCall(7, StepDialSent, Dialing);
  Out(7).RefusedBy = 0b111;
  Slot().DialAnswered = 0;
  Line("OK\r");
  EXPECT_EQ(StepDialSent, Step());
  EXPECT_EQ(0, Out(7).RefusedBy);
  EXPECT_EQ(0, Slot().RefusedPlacedElsewhere);
  EXPECT_EQ(StepGiveUp, rig.Slot(1).Step);
  EXPECT_EQ(PortUnavailable, rig.Doc().Ports[1].Status);
  EXPECT_EQ(StepReady, rig.Slot(2).Step);
  EXPECT_EQ(1, rig.Slot(2).RefusedPlacedElsewhere);
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("COM6 话机连续拒绝拨号, 已停止使用!", rig.Ui().Messages[0].Text);
  EXPECT_EQ(1, rig.Ui().Messages[0].Slot);
}

// A call that rings in while the phone is being given a number, before the dial goes out, is
// answered as usual, and the number waits for the next free phone.
TEST_F(Handler, IncomingCallDuringTheHandOut) {
  for (uint8_t step : {StepDialKeyMode, StepDialArmPrompt, StepDial}) {
    SCOPED_TRACE(int(step));
    rig.Doc().InCount = 2;
    rig.Doc().ReturnedCount = 0;
    OutCall(5, step, NotCalled);
    Line("+EAIC: 1,\"10086\",129\r");
    EXPECT_EQ(StepInRing, Step());
    EXPECT_EQ(3u, rig.Doc().InCount);
    EXPECT_EQ(2u, Slot().InRow);
    EXPECT_STREQ("10086", In(2).Number);
    EXPECT_STREQ("10086", Row().DialNumber);
    ASSERT_EQ(1u, rig.Doc().ReturnedCount);
    EXPECT_EQ(5u, rig.Doc().ReturnedRows[0]);
    EXPECT_EQ(NotCalled, Out(5).Status);
    EXPECT_EQ(0u, rig.Doc().CompletedCount);
  }
  // Once the dial is out the ring is not taken: the phone's answer to the dial decides.
  rig.Doc().ReturnedCount = 0;
  OutCall(5, StepDialSent, Dialing);
  Line("+EAIC: 1,\"10086\",129\r");
  EXPECT_EQ(StepDialSent, Step());
  EXPECT_EQ(0u, rig.Doc().ReturnedCount);
  // A full incoming table leaves the number with the phone.
  rig.Doc().InCount = kMaxInRecords;
  OutCall(5, StepDial, NotCalled);
  Line("+EAIC: 1,\"10086\",129\r");
  EXPECT_EQ(StepDial, Step());
  EXPECT_EQ(5u, Slot().OutRow);
  EXPECT_EQ(0u, rig.Doc().ReturnedCount);
}

}  // namespace
}  // namespace callforge::test
