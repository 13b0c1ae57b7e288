#include "protocol/sequencer.h"

#include <cstring>

#include "engine/serial_link.h"
#include "protocol/sms.h"
#include "records/call_records.h"

namespace callforge {

namespace {

// "Go to": a fresh step with its own attempt counter.
void GoTo(Engine& engine, unsigned slot, uint8_t step) {
  engine.Slots[slot].Retries = 0;
  SetSlotStep(engine, slot, step);
}

// "Move to": the counter carries on (talk steps count seconds since connect in it).
void MoveTo(Engine& engine, unsigned slot, uint8_t step) {
  SetSlotStep(engine, slot, step);
}

void GiveUp(Engine& engine, unsigned slot, uint8_t status) {
  engine.Doc->Ports[slot].Status = status;
  GoTo(engine, slot, StepGiveUp);
}

void MarkOutRow(Engine& engine, unsigned slot) {
  const uint32_t r = engine.Slots[slot].OutRow;
  if (r < kMaxOutRecords) engine.Doc->OutRowChanged[r] = 1;
}

void MarkInRow(Engine& engine, unsigned slot) {
  const uint32_t j = engine.Slots[slot].InRow;
  if (j < kMaxInRecords) engine.Doc->InRowChanged[j] = 1;
}

const char* KeyModeCommand(Engine& engine) {
  return engine.Doc->Settings.ReceiveDtmf == 1 ? "AT+ENDTMF=1\r" : "AT+ENDTMF=0\r";
}

// A check step that resends its command while new Retries <= limit, then gives up.
void RetryCheck(Engine& engine, unsigned slot, const char* command, uint32_t limit) {
  DeviceSlot& s = engine.Slots[slot];
  if (++s.Retries <= limit) {
    WriteText(engine, slot, command);
    MoveTo(engine, slot, s.Step);
  } else {
    GiveUp(engine, slot, PortUnavailable);
  }
}

bool IsPrefixChar(char c) {
  return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

void Dial(Engine& engine, unsigned slot, const CallTime& now) {
  DeviceSlot& s = engine.Slots[slot];
  CCallforgeDoc& doc = *engine.Doc;
  PortEntry& row = doc.Ports[slot];
  ClearRecording(s);
  std::memset(row.DialNumber, 0, sizeof(row.DialNumber));
  if (s.OutRow < kMaxOutRecords) {
    CallRecord& rec = doc.OutRecord(s.OutRow);
    std::memcpy(row.DialNumber, rec.Number, kNumberSize - 1);
    rec.StartTime = now;
    rec.TalkSeconds = 0;
    rec.Status = Dialing;
    MarkOutRow(engine, slot);
  }
  row.TalkCounter = 0;
  s.StopVoiceRequest = 0;
  s.SendSmsRequest = 0;
  // "ATD" + prefix + number + ";\r"; only the prefix's leading run of digits, "*" and "#" is
  // dialled.
  char command[3 + kNumberSize + kNumberSize + 2 + 1];
  size_t n = 0;
  std::memcpy(command, "ATD", 3);
  n = 3;
  const char* prefix = doc.Settings.AddPrefix;
  for (size_t i = 0; i + 1 < kNumberSize && IsPrefixChar(prefix[i]); ++i) command[n++] = prefix[i];
  for (size_t i = 0; i + 1 < kNumberSize && row.DialNumber[i] != '\0'; ++i)
    command[n++] = row.DialNumber[i];
  command[n++] = ';';
  command[n++] = '\r';
  command[n] = '\0';
  WriteText(engine, slot, command);
  GoTo(engine, slot, StepDialSent);
}

// Outbound call given up by the sequencer (no ring, no answer): settle the row, then hang up.
void AbandonCall(Engine& engine, unsigned slot) {
  WriteCallOutRecord(engine, slot);
  MarkOutRow(engine, slot);
  GoTo(engine, slot, StepHangUp);
}

void SuperviseTalk(Engine& engine, unsigned slot, bool incoming) {
  DeviceSlot& s = engine.Slots[slot];
  const DeviceSettings& cfg = engine.Doc->Settings;
  const uint32_t t = ++s.Retries;  // seconds since the call connected
  if (t > cfg.MaxTalking) {
    if (incoming) {
      WriteCallInRecord(engine, slot);
      MarkInRow(engine, slot);
      GoTo(engine, slot, StepInHangUp);
    } else {
      WriteCallOutRecord(engine, slot);
      MarkOutRow(engine, slot);
      GoTo(engine, slot, StepHangUp);
    }
    return;
  }
  if (t == 2 && !engine.CallPopupOpen) {
    engine.Ui->ShowCallPopup(engine.Doc->Ports[slot].DialNumber);
    engine.CallPopupOpen = true;
    engine.Ui->StartTimer(TimerCallPopup, 5000);
  }
  const uint8_t pause = incoming ? StepInTalkPause : StepTalkPause;
  if (s.StopVoiceRequest == 1) {
    s.StopVoiceRequest = 0;
    WriteText(engine, slot, "AT+PLAYWAV=0\r");
    MoveTo(engine, slot, pause);
  } else if (t == cfg.RecordDelay) {
    WriteText(engine, slot, "AT+PLAYWAV=0\r");
    MoveTo(engine, slot, pause);
  } else {
    MoveTo(engine, slot, incoming ? StepInTalk : StepTalk);
  }
}

}  // namespace

int RunSequencer(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount || engine.Slots[slot].Handle == kInvalidHandle) return -1;
  DeviceSlot& s = engine.Slots[slot];
  CCallforgeDoc& doc = *engine.Doc;
  const CallTime now = engine.Time->LocalNow();

  switch (s.Step) {
    // Phone check.
    case StepCheckIdent:
      RetryCheck(engine, slot, "ATI\r", 2);
      break;
    case StepCheckFunction:
      RetryCheck(engine, slot, "AT+CFUN?\r", 5);
      break;
    case StepCheckSim:
      RetryCheck(engine, slot, "AT+CPIN?\r", 8);
      break;
    case StepCheckImei:
      RetryCheck(engine, slot, "AT+CGSN\r", 2);
      break;
    case StepCheckImsi:
      RetryCheck(engine, slot, "AT+CIMI\r", 2);
      break;
    case StepCheckSignal:
      RetryCheck(engine, slot, "AT+CSQ\r", 2);
      break;
    case StepCheckRecorder:
      RetryCheck(engine, slot, "AT+NREC?\r", 2);
      break;
    case StepCheckRestart:
    case StepCheckArmPrompt:
    case StepCheckKeyMode:
    case StepCheckSave:
      GiveUp(engine, slot, PortUnavailable);
      break;
    case StepGiveUp:
      // A selected phone stays given up, port open, until the operator re-checks or closes it.
      if (doc.Ports[slot].Selected == 1) break;
      CloseSlotPort(engine, slot);
      GoTo(engine, slot, StepClosed);
      break;

    // Voice prompt upload: each step waits three seconds for the phone.
    case StepUploadStart:
    case StepUploadCommand:
    case StepUploadAck:
    case StepUploadLastAck:
      if (++s.Retries <= 2)
        MoveTo(engine, slot, s.Step);
      else
        GiveUp(engine, slot, PortUploadFailed);
      break;

    // Outbound call.
    case StepDialKeyMode:
      WriteText(engine, slot, KeyModeCommand(engine));
      GoTo(engine, slot, StepDialArmPrompt);
      break;
    case StepDialArmPrompt:
      WriteText(engine, slot, "AT+PLAYWAV=2\r");
      GoTo(engine, slot, StepDial);
      break;
    case StepDial:
      if (++s.Retries == 1)
        MoveTo(engine, slot, StepDial);
      else
        Dial(engine, slot, now);
      break;
    case StepDialSent:
      GoTo(engine, slot, StepWaitAnswer);
      break;
    case StepWaitAnswer:
      if (++s.Retries + 2 > doc.Settings.MaxPdd)
        AbandonCall(engine, slot);
      else
        MoveTo(engine, slot, StepWaitAnswer);
      break;
    case StepAlerting:
      if (++s.Retries > doc.Settings.MaxAlert)
        AbandonCall(engine, slot);
      else
        MoveTo(engine, slot, StepAlerting);
      break;
    case StepTalk:
      SuperviseTalk(engine, slot, false);
      break;
    case StepInTalk:
      SuperviseTalk(engine, slot, true);
      break;
    case StepTalkPause:
    case StepInTalkPause:
      ++s.Retries;
      MoveTo(engine, slot, s.Step == StepTalkPause ? StepTalk : StepInTalk);
      break;
    case StepTalkRecord:
    case StepInTalkRecord:
      ++s.Retries;
      WriteText(engine, slot, "AT+NREC=1\r");
      MoveTo(engine, slot, s.Step == StepTalkRecord ? StepTalk : StepInTalk);
      break;
    case StepHangUp: {
      const uint32_t r = ++s.Retries;
      if (r <= 8) {
        WriteText(engine, slot, (r % 2 == 1) ? "ATH\r" : "AT+CPAS\r");
        MoveTo(engine, slot, StepHangUp);
      } else {
        ++doc.CompletedCount;
        GoTo(engine, slot, StepAfterCall);
      }
      break;
    }
    case StepAfterCall:
      if (++s.Retries <= 8) {
        WriteText(engine, slot, "AT+CFUN?\r");
        MoveTo(engine, slot, StepAfterCall);
      } else {
        GoTo(engine, slot, StepGiveUp);  // Status stays as it was
      }
      break;

    // Incoming call.
    case StepInRing: {
      const uint32_t r = ++s.Retries;
      if (r == 1) {
        s.StopVoiceRequest = 0;
        s.SendSmsRequest = 0;
        WriteText(engine, slot, KeyModeCommand(engine));
        MoveTo(engine, slot, StepInRing);
      } else if (r < 4) {
        MoveTo(engine, slot, StepInRing);
      } else {
        WriteText(engine, slot, "ATA\r");
        if (s.InRow < kMaxInRecords) doc.InRecord(s.InRow).Status = InAnswering;
        MarkInRow(engine, slot);
        GoTo(engine, slot, StepInAnswer);
      }
      break;
    }
    case StepInAnswer:
      if (++s.Retries <= 1) {
        MoveTo(engine, slot, StepInAnswer);
      } else {
        // The phone never reported the connection. The row is settled here, as an abandoned
        // outbound call is, or nothing would ever take it out of "being answered".
        WriteCallInRecord(engine, slot);
        MarkInRow(engine, slot);
        GoTo(engine, slot, StepInHangUp);
      }
      break;
    case StepInHangUp:
      if (++s.Retries <= 3) {
        WriteText(engine, slot, "ATH\r");
        MoveTo(engine, slot, StepInHangUp);
      } else {
        GoTo(engine, slot, StepAfterCall);
      }
      break;

    // Short messages: the retry counting lives with the message code.
    case StepSmsMode:
    case StepSmsErrors:
    case StepSmsSubmit:
    case StepSmsPrompt:
    case StepSmsBody:
    case StepSmsResult:
    case StepSmsSent:
    case StepSmsFailed:
      RunSmsStep(engine, slot);
      break;

    default:
      break;  // StepClosed, StepReady and unused codes: nothing is timed there
  }
  return 0;
}

void StopVoice(Engine& engine) {
  for (DeviceSlot& s : engine.Slots)
    if (IsOutConnected(s.Step) || IsInConnected(s.Step)) s.StopVoiceRequest = 1;
}

}  // namespace callforge
