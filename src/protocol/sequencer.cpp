#include "protocol/sequencer.h"

#include <cstring>

#include "engine/scheduler.h"
#include "engine/serial_link.h"
#include "engine/sim_guard.h"
#include "protocol/response_handler.h"
#include "protocol/sms.h"
#include "records/call_records.h"
#include "records/journal.h"

namespace callforge {

namespace {

void GiveUp(Engine& engine, unsigned slot, uint8_t status) {
  engine.Doc->Ports[slot].Status = status;
  GoToStep(engine, slot, StepGiveUp);
}

// A check step that resends its command while new Retries <= limit, then gives up.
void RetryCheck(Engine& engine, unsigned slot, const char* command, uint32_t limit) {
  DeviceSlot& s = engine.Slots[slot];
  if (++s.Retries <= limit) {
    WriteText(engine, slot, command);
    MoveToStep(engine, slot, s.Step);
  } else {
    GiveUp(engine, slot, PortUnavailable);
  }
}

void Dial(Engine& engine, unsigned slot, const CallTime& now) {
  DeviceSlot& s = engine.Slots[slot];
  CCallforgeDoc& doc = *engine.Doc;
  PortEntry& row = doc.Ports[slot];
  ResetRecording(engine, slot);
  std::memset(row.DialNumber, 0, sizeof(row.DialNumber));
  if (s.OutRow < kMaxOutRecords) {
    CallRecord& rec = doc.OutRecord(s.OutRow);
    CopyTextField(row.DialNumber, sizeof(row.DialNumber), rec.Number, sizeof(rec.Number));
    rec.StartTime = now;
    rec.TalkSeconds = 0;
    rec.Status = Dialing;
    MarkSlotOutRow(engine, slot);
    if (!JournalCallDialled(engine, slot)) {
      // A call the journal cannot record is not placed: the number goes back, and the scheduler
      // stops the job.
      ReturnOutRow(engine, slot);
      GoToStep(engine, slot, StepReady);
      return;
    }
    if (engine.Sims) engine.Sims->Dialled(engine, slot, LocalSeconds(now));
  }
  row.TalkCounter = 0;
  s.DialRefused = 0;
  s.StopVoiceRequest = 0;
  s.SendSmsRequest = 0;
  // "ATD" + prefix + number + ";\r"; only the prefix's leading run of digits, "*" and "#" is
  // dialled. A number written with "+" is international and complete: no prefix goes before it.
  char command[3 + kNumberSize + kNumberSize + 2 + 1];
  size_t n = 0;
  std::memcpy(command, "ATD", 3);
  n = 3;
  const char* prefix = row.DialNumber[0] == '+' ? "" : doc.Settings.AddPrefix;
  for (size_t i = 0; i + 1 < kNumberSize && IsKeyChar(prefix[i]); ++i) command[n++] = prefix[i];
  for (size_t i = 0; i + 1 < kNumberSize && row.DialNumber[i] != '\0'; ++i)
    command[n++] = row.DialNumber[i];
  command[n++] = ';';
  command[n++] = '\r';
  command[n] = '\0';
  WriteText(engine, slot, command);
  s.DialAnswered = 0;
  GoToStep(engine, slot, StepDialSent);
}

// Outbound call given up by the sequencer (no ring, no answer): settle the row, then hang up.
void AbandonCall(Engine& engine, unsigned slot) {
  WriteCallOutRecord(engine, slot);
  MarkSlotOutRow(engine, slot);
  GoToStep(engine, slot, StepHangUp);
}

void SuperviseTalk(Engine& engine, unsigned slot, bool incoming) {
  DeviceSlot& s = engine.Slots[slot];
  const DeviceSettings& cfg = engine.Doc->Settings;
  const uint32_t t = ++s.Retries;  // seconds since the call connected
  if (t > cfg.MaxTalking) {
    if (incoming) {
      WriteCallInRecord(engine, slot);
      MarkSlotInRow(engine, slot);
      GoToStep(engine, slot, StepInHangUp);
    } else {
      WriteCallOutRecord(engine, slot);
      MarkSlotOutRow(engine, slot);
      GoToStep(engine, slot, StepHangUp);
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
    MoveToStep(engine, slot, pause);
  } else if (t == cfg.RecordDelay) {
    WriteText(engine, slot, "AT+PLAYWAV=0\r");
    MoveToStep(engine, slot, pause);
  } else {
    MoveToStep(engine, slot, incoming ? StepInTalk : StepTalk);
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
      GoToStep(engine, slot, StepClosed);
      break;

    // Voice prompt upload: each step waits three seconds for the phone.
    case StepUploadStart:
    case StepUploadCommand:
    case StepUploadAck:
    case StepUploadLastAck:
      if (++s.Retries <= 2) {
        MoveToStep(engine, slot, s.Step);
      } else {
        JournalUpload(engine, slot, false);
        GiveUp(engine, slot, PortUploadFailed);
      }
      break;

    // Outbound call.
    case StepDialKeyMode:
      if (s.LineUnknown) {
        // A call may still be up (a run that died left it): a dial would be refused. One
        // hang-up first; the phone's "OK" says it is idle.
        WriteText(engine, slot, "ATH\r");
        GoToStep(engine, slot, StepClearLine);
        break;
      }
      WriteText(engine, slot, KeyModeCommand(engine));
      GoToStep(engine, slot, StepDialArmPrompt);
      break;
    case StepClearLine:
      if (++s.Retries <= 2) {
        WriteText(engine, slot, "ATH\r");
        MoveToStep(engine, slot, StepClearLine);
      } else {
        ReturnOutRow(engine, slot);
        TakePhoneOut(engine, slot, kWhyNoAnswer);
      }
      break;
    case StepAskNetwork:
    case StepAskSim:
      if (++s.Retries <= 2) {
        WriteText(engine, slot, s.Step == StepAskNetwork ? "AT+CREG?\r" : "AT+CPIN?\r");
        MoveToStep(engine, slot, s.Step);
      } else {
        ReturnRefusedRow(engine, slot);
        TakePhoneOut(engine, slot, kWhyNoAnswer);
      }
      break;
    case StepDialArmPrompt:
      engine.Numbers->PromptArming(engine, slot);
      WriteText(engine, slot, "AT+PLAYWAV=2\r");
      GoToStep(engine, slot, StepDial);
      break;
    case StepDial:
      if (++s.Retries == 1) {
        engine.Numbers->DialComing(engine, slot);
        MoveToStep(engine, slot, StepDial);
        break;
      }
      // The number's source has the last word before the dial goes out: a fleet's claim must
      // be written as dialling first, and a number that is no longer ours is never dialled.
      switch (engine.Numbers->Dialling(engine, slot)) {
        case DialPermit::Go:
          Dial(engine, slot, now);
          break;
        case DialPermit::Wait:
          MoveToStep(engine, slot, StepDial);
          break;
        case DialPermit::Refused:
          ReturnOutRow(engine, slot);
          GoToStep(engine, slot, StepReady);
          break;
        case DialPermit::Settled:
          GoToStep(engine, slot, StepReady);
          break;
      }
      break;
    case StepDialSent:
      if (!s.DialAnswered) CallPlaced(engine, slot);  // no refusal came: the call is placed
      GoToStep(engine, slot, StepWaitAnswer);
      break;
    case StepWaitAnswer:
      if (++s.Retries + 2 > doc.Settings.MaxPdd)
        AbandonCall(engine, slot);
      else
        MoveToStep(engine, slot, StepWaitAnswer);
      break;
    case StepAlerting:
      if (++s.Retries > doc.Settings.MaxAlert)
        AbandonCall(engine, slot);
      else
        MoveToStep(engine, slot, StepAlerting);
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
      MoveToStep(engine, slot, s.Step == StepTalkPause ? StepTalk : StepInTalk);
      break;
    case StepTalkRecord:
    case StepInTalkRecord:
      ++s.Retries;
      WriteText(engine, slot, "AT+NREC=1\r");
      MoveToStep(engine, slot, s.Step == StepTalkRecord ? StepTalk : StepInTalk);
      break;
    case StepHangUp: {
      const uint32_t r = ++s.Retries;
      if (r <= 8) {
        WriteText(engine, slot, (r % 2 == 1) ? "ATH\r" : "AT+CPAS\r");
        MoveToStep(engine, slot, StepHangUp);
      } else {
        s.LineUnknown = 1;  // the end was never reported: hung up again before the next dial
        ++doc.CompletedCount;
        GoToStep(engine, slot, StepAfterCall);
      }
      break;
    }
    case StepAfterCall:
      if (++s.Retries <= 8) {
        WriteText(engine, slot, "AT+CFUN?\r");
        MoveToStep(engine, slot, StepAfterCall);
      } else {
        GoToStep(engine, slot, StepGiveUp);  // Status stays as it was
      }
      break;

    // Incoming call.
    case StepInRing: {
      const uint32_t r = ++s.Retries;
      if (r == 1) {
        s.StopVoiceRequest = 0;
        s.SendSmsRequest = 0;
        WriteText(engine, slot, KeyModeCommand(engine));
        MoveToStep(engine, slot, StepInRing);
      } else if (r < 4) {
        MoveToStep(engine, slot, StepInRing);
      } else {
        WriteText(engine, slot, "ATA\r");
        if (s.InRow < kMaxInRecords) doc.InRecord(s.InRow).Status = InAnswering;
        MarkSlotInRow(engine, slot);
        GoToStep(engine, slot, StepInAnswer);
      }
      break;
    }
    case StepInAnswer:
      if (++s.Retries <= 1) {
        MoveToStep(engine, slot, StepInAnswer);
      } else {
        // The phone never reported the connection. The row is settled here, as an abandoned
        // outbound call is, or nothing would ever take it out of "being answered".
        WriteCallInRecord(engine, slot);
        MarkSlotInRow(engine, slot);
        GoToStep(engine, slot, StepInHangUp);
      }
      break;
    case StepInHangUp:
      if (++s.Retries <= 3) {
        WriteText(engine, slot, "ATH\r");
        MoveToStep(engine, slot, StepInHangUp);
      } else {
        s.LineUnknown = 1;
        GoToStep(engine, slot, StepAfterCall);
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
