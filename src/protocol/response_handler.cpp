#include "protocol/response_handler.h"

#include <cstring>
#include <string>

#include "engine/scheduler.h"
#include "engine/serial_link.h"
#include "protocol/upload.h"
#include "records/call_records.h"
#include "records/journal.h"

namespace callforge {

namespace {

constexpr uint32_t kReadNumberWindow = 100;  // ReadNumber looks no further into a line
constexpr unsigned kReadNumberDigits = 11;

// The slot's outbound / incoming row, or nullptr when its index lies outside the table.
CallRecord* OutRow(Engine& engine, unsigned slot) {
  const uint32_t r = engine.Slots[slot].OutRow;
  return r < kMaxOutRecords ? &engine.Doc->OutRecord(r) : nullptr;
}

CallRecord* InRow(Engine& engine, unsigned slot) {
  const uint32_t j = engine.Slots[slot].InRow;
  return j < kMaxInRecords ? &engine.Doc->InRecord(j) : nullptr;
}

// Steps whose received lines are kept as the call's recording.
bool CapturesRecording(uint8_t step) {
  return (step >= StepWaitAnswer && step <= StepHangUp) ||
         (step >= StepInAnswer && step <= StepInHangUp);
}

// At the end of a connected call: the customer message the operator asked for, else idle. A
// called party on the do-not-call list (who pressed the opt-out key, say) gets none.
void SmsChoice(Engine& engine, unsigned slot, bool outbound) {
  DeviceSlot& s = engine.Slots[slot];
  if (s.SendSmsRequest == 1 && outbound && JournalOnDoNotCall(engine, slot)) s.SendSmsRequest = 0;
  if (s.SendSmsRequest == 1) {
    s.SendSmsRequest = 0;
    PortEntry& row = engine.Doc->Ports[slot];
    const DeviceSettings& cfg = engine.Doc->Settings;
    CopyTextField(row.SmsText, sizeof(row.SmsText), cfg.CustomerSmsContent,
                  sizeof(cfg.CustomerSmsContent));
    GoToStep(engine, slot, StepSmsMode);
  } else {
    GoToStep(engine, slot, StepReady);
  }
}

// "+CME ERROR:" codes that put a refusal on the phone: its SIM (10 to 18) or its network (30
// no service, 31 network timeout, 32 emergency calls only).
const char* PhoneFaultOfCode(const uint8_t* line, uint32_t length) {
  if (!ContainsText("+CME ERROR:", line, length)) return nullptr;
  const auto code = ReadNumber(line, length);
  if (!code) return nullptr;
  if (*code >= 10 && *code <= 18) return kWhyNoSim;
  if (*code >= 30 && *code <= 32) return kWhyNoNetwork;
  return nullptr;
}

// The phone cannot dial: the refused number goes back uncounted and the phone leaves the job.
void PhoneCannotDial(Engine& engine, unsigned slot, const char* why) {
  ReturnRefusedRow(engine, slot);
  TakePhoneOut(engine, slot, why);
}

// The phone answered the dial command with a refusal: no call was placed. Whose fault it is
// decides what follows, so the phone is asked for its SIM and its network unless its answer
// said already.
void RefusedDial(Engine& engine, unsigned slot, const uint8_t* line, uint32_t length) {
  if (const char* why = PhoneFaultOfCode(line, length)) return PhoneCannotDial(engine, slot, why);
  WriteText(engine, slot, "AT+CPIN?\r");
  GoToStep(engine, slot, StepAskSim);
}

// The phone is on its network with its SIM: the refusal is the number's. It goes back to the
// list for the next free phone, and its third refusal settles it as failed. The phone goes on,
// unless other phones have placed three numbers in a row that it refused.
void NumberRefused(Engine& engine, unsigned slot) {
  DeviceSlot& s = engine.Slots[slot];
  CCallforgeDoc& doc = *engine.Doc;
  if (s.RefusedPlacedElsewhere >= kMaxDialRefusals) {
    // Fit as it says it is, it cannot dial what the others can: its fault, not the number's.
    return PhoneCannotDial(engine, slot, kWhyRefusing);
  }
  const uint32_t r = s.OutRow;
  if (r < doc.OutCount && r < kMaxOutRecords) {
    if (s.RefusedDials == 0 || s.RefusedRow != r) ++s.RefusedDials;
    s.RefusedRow = r;
    s.DialRefused = 1;
    CallRecord& rec = doc.OutRecord(r);
    rec.RefusedBy |= static_cast<uint8_t>(1u << slot);
    if (++rec.DialRefusals >= kMaxDialRefusals) {
      ++doc.CompletedCount;
      WriteCallOutRecord(engine, slot);
      MarkSlotOutRow(engine, slot);
    } else {
      rec.Status = NotCalled;
      JournalCallSettled(engine, slot, true);
      ReturnOutRow(engine, slot);
    }
  }
  GoToStep(engine, slot, StepReady);
}

// "+CREG: [<n>,]<stat>": the registration state is the second number of the answer to the
// query, the only one of an unsolicited report.
std::optional<uint64_t> RegistrationState(const uint8_t* line, uint32_t length) {
  const void* colon = std::memchr(line, ':', length);
  if (!colon) return std::nullopt;
  const uint32_t from = static_cast<uint32_t>(static_cast<const uint8_t*>(colon) - line);
  const void* comma = std::memchr(line + from, ',', length - from);
  if (!comma) return ReadNumber(line, length);
  const uint32_t at = static_cast<uint32_t>(static_cast<const uint8_t*>(comma) - line);
  uint64_t value = 0;
  uint32_t i = at + 1;
  while (i < length && line[i] == ' ') ++i;
  const uint32_t first = i;
  while (i < length && i - first < 3 && line[i] >= '0' && line[i] <= '9')
    value = value * 10 + (line[i++] - '0');
  if (i == first) return std::nullopt;
  return value;
}

void HandleKey(Engine& engine, unsigned slot, const uint8_t* line, uint32_t length) {
  const void* colon = std::memchr(line, ':', length);
  if (!colon) return;
  uint32_t i = static_cast<uint32_t>(static_cast<const uint8_t*>(colon) - line) + 1;
  while (i < length && !IsKeyChar(line[i])) ++i;
  if (i >= length) return;
  const char key = static_cast<char>(line[i]);
  DeviceSlot& s = engine.Slots[slot];
  if (s.PlayingPrompt == 1) {
    // The first key of a call stops the prompt, whatever step the slot is in.
    s.PlayingPrompt = 0;
    WriteText(engine, slot, "AT+PLAYWAV=0\r");
  }
  // Every key of a connected call is kept, also in the pause and record steps that follow a
  // prompt stop or a key: that is when the called party answers the prompt. Only a key in the
  // talk step itself starts a pause.
  if (IsOutConnected(s.Step)) {
    if (CallRecord* rec = OutRow(engine, slot)) AppendKey(rec->Keys, key);
    if (engine.OptOutKey != 0 && key == engine.OptOutKey) JournalOptOut(engine, slot);
    if (s.Step == StepTalk) MoveToStep(engine, slot, StepTalkPause);
  } else if (IsInConnected(s.Step)) {
    if (CallRecord* rec = InRow(engine, slot)) AppendKey(rec->Keys, key);
    if (s.Step == StepInTalk) MoveToStep(engine, slot, StepInTalkPause);
  }
}

void HandleCallState(Engine& engine, unsigned slot, uint64_t state) {
  DeviceSlot& s = engine.Slots[slot];
  CCallforgeDoc& doc = *engine.Doc;
  const uint8_t step = s.Step;
  if (step == StepDialSent && !s.DialAnswered) CallPlaced(engine, slot);
  // A quick network reports ringing, an answer or the end before the dial step's two seconds
  // are over; those reports count there as they do while waiting for the answer.
  if (state == 2) {
    if (step == StepDialSent || step == StepWaitAnswer || step == StepAlerting) {
      s.PlayingPrompt = 1;
      GoToStep(engine, slot, StepTalk);
      if (CallRecord* rec = OutRow(engine, slot)) rec->Status = Talking;
      MarkSlotOutRow(engine, slot);
    } else if (step == StepInAnswer) {
      s.PlayingPrompt = 1;
      GoToStep(engine, slot, StepInTalk);
      if (CallRecord* rec = InRow(engine, slot)) rec->Status = InTalking;
      MarkSlotInRow(engine, slot);
    }
  } else if (state == 1) {
    if (step == StepDialSent || step == StepWaitAnswer) {
      GoToStep(engine, slot, StepAlerting);
      if (CallRecord* rec = OutRow(engine, slot)) rec->Status = Alerting;
      MarkSlotOutRow(engine, slot);
    }
  } else if (state == 0) {
    switch (step) {
      case StepDialSent:
      case StepWaitAnswer:
      case StepAlerting:
        ++doc.CompletedCount;
        WriteCallOutRecord(engine, slot);
        MarkSlotOutRow(engine, slot);
        GoToStep(engine, slot, StepReady);
        break;
      case StepTalk:
      case StepTalkPause:
      case StepTalkRecord:
        ++doc.CompletedCount;
        WriteCallOutRecord(engine, slot);
        MarkSlotOutRow(engine, slot);
        SmsChoice(engine, slot, true);
        break;
      case StepHangUp:
        // The row was settled when the hang-up began.
        ++doc.CompletedCount;
        MarkSlotOutRow(engine, slot);
        SmsChoice(engine, slot, true);
        break;
      case StepInRing:
      case StepInAnswer:
        WriteCallInRecord(engine, slot);
        MarkSlotInRow(engine, slot);
        GoToStep(engine, slot, StepReady);
        break;
      case StepInTalk:
      case StepInTalkPause:
      case StepInTalkRecord:
        WriteCallInRecord(engine, slot);
        MarkSlotInRow(engine, slot);
        SmsChoice(engine, slot, false);
        break;
      case StepInHangUp:
        MarkSlotInRow(engine, slot);
        SmsChoice(engine, slot, false);
        break;
      default:
        break;
    }
  }
}

void HandleIncomingCall(Engine& engine, unsigned slot, const uint8_t* line, uint32_t length,
                        const CallTime& now) {
  CCallforgeDoc& doc = *engine.Doc;
  if (doc.InCount >= kMaxInRecords) {
    engine.Ui->MessageBox("呼入记录列表溢出!", static_cast<int>(slot));
    return;
  }
  DeviceSlot& s = engine.Slots[slot];
  PortEntry& row = doc.Ports[slot];
  ResetRecording(engine, slot);
  char caller[kCallerNumberMax + 1];
  ExtractCallerNumber(line, length, caller);
  const uint32_t j = doc.InCount;
  CallRecord& rec = doc.InRecord(j);
  // Kept as received (at most 23 characters); only file names use a cleaned-up form.
  CopyTextField(rec.Number, sizeof(rec.Number), caller, sizeof(caller));
  CopyTextField(row.DialNumber, sizeof(row.DialNumber), caller, sizeof(caller));
  rec.StartTime = now;
  rec.TalkSeconds = 0;
  rec.Status = InRinging;
  doc.InRowChanged[j] = 1;
  s.InRow = j;
  ++doc.InCount;
  row.TalkCounter = 0;
  GoToStep(engine, slot, StepInRing);
}

// The answer table: the first text the line contains decides; nothing else is looked at.
void ProcessLine(Engine& engine, unsigned slot, const uint8_t* line, uint32_t length,
                 const CallTime& now) {
  DeviceSlot& s = engine.Slots[slot];
  CCallforgeDoc& doc = *engine.Doc;
  PortEntry& row = doc.Ports[slot];
  const uint8_t step = s.Step;
  auto has = [&](const char* text) { return ContainsText(text, line, length); };

  // A check that sees the reports of a call in progress ends the call once it is through.
  if (step >= StepCheckIdent && step <= StepCheckSave &&
      (has("NTALK:") || has("+NRECD:") || has("+DTMF:")))
    s.CallSeen = 1;

  if (has("K274Q_WMB_PC_IVR")) {
    if (step == StepCheckIdent) {
      s.RadioRestarted = 0;
      WriteText(engine, slot, "AT+CFUN?\r");
      GoToStep(engine, slot, StepCheckFunction);
    }
  } else if (has("+SENDWAVDATA:OK")) {
    if (step == StepUploadAck) {
      ++s.UploadAccepted;
      SendUploadBlockCommand(engine, slot);
      GoToStep(engine, slot, StepUploadCommand);
    } else if (step == StepUploadLastAck) {
      ++s.UploadAccepted;
      row.Status = PortUploadOk;
      JournalUpload(engine, slot, true);
      GoToStep(engine, slot, StepReady);
    }
  } else if (has("OK")) {
    switch (step) {
      case StepCheckArmPrompt:
        WriteText(engine, slot, KeyModeCommand(engine));
        GoToStep(engine, slot, StepCheckKeyMode);
        break;
      case StepCheckKeyMode:
        WriteText(engine, slot, "AT&W\r");
        GoToStep(engine, slot, StepCheckSave);
        break;
      case StepCheckSave:
        row.Status = PortReady;
        s.RefusedDials = 0;  // a phone that passes its check starts afresh
        s.RefusedPlacedElsewhere = 0;
        if (s.CallSeen) {
          // On a call: ended now, and the phone is asked again before its first dial.
          s.CallSeen = 0;
          WriteText(engine, slot, "ATH\r");
        }
        if (row.Selected == 1) {
          GoToStep(engine, slot, StepReady);
        } else {
          CloseSlotPort(engine, slot);
          GoToStep(engine, slot, StepClosed);
        }
        break;
      case StepUploadStart:
        SendUploadBlockCommand(engine, slot);
        GoToStep(engine, slot, StepUploadCommand);
        break;
      case StepDialSent:
        // The call is placed; what follows are its reports.
        if (!s.DialAnswered) CallPlaced(engine, slot);
        break;
      case StepClearLine:
        // Only the answer itself: audio lines of a call being ended may hold these letters.
        if (length >= 2 && line[0] == 'O' && line[1] == 'K') {
          s.LineUnknown = 0;
          WriteText(engine, slot, KeyModeCommand(engine));
          GoToStep(engine, slot, StepDialArmPrompt);
        }
        break;
      case StepTalkPause:
        MoveToStep(engine, slot, StepTalkRecord);
        break;
      case StepInTalkPause:
        MoveToStep(engine, slot, StepInTalkRecord);
        break;
      default:
        break;
    }
  } else if (has("+CFUN:")) {
    // A report without a readable number matches nothing: acting on a stale or made-up value
    // could restart a healthy phone.
    const auto n = ReadNumber(line, length);
    if (!n) return;
    if (step == StepCheckFunction) {
      if (*n == 1) {
        GoToStep(engine, slot, StepCheckSim);
      } else if (s.RadioRestarted) {
        // Still off after the restart: the query's retries give the radio a few more seconds,
        // then the check gives the phone up. A second restart would not help.
      } else {
        s.RadioRestarted = 1;
        WriteText(engine, slot, "AT+CFUN=1,1\r");
        GoToStep(engine, slot, StepCheckRestart);
      }
    } else if (step == StepAfterCall && *n == 1) {
      GoToStep(engine, slot, StepReady);
    }
  } else if (has("+CPIN:")) {
    if (step == StepCheckSim) {
      WriteText(engine, slot, "AT+CGSN\r");
      GoToStep(engine, slot, StepCheckImei);
    } else if (step == StepAskSim) {
      if (has("READY")) {
        WriteText(engine, slot, "AT+CREG?\r");
        GoToStep(engine, slot, StepAskNetwork);
      } else {
        PhoneCannotDial(engine, slot, kWhyNoSim);  // it waits for a PIN or PUK
      }
    }
  } else if (has("+CREG:")) {
    if (step == StepAskNetwork) {
      const auto state = RegistrationState(line, length);
      if (!state) return;
      if (*state == 1 || *state == 5) {  // home network or roaming
        NumberRefused(engine, slot);
      } else {
        PhoneCannotDial(engine, slot, kWhyNoNetwork);
      }
    }
  } else if (has("+DTMF:")) {
    HandleKey(engine, slot, line, length);
  } else if (has("+CSQ:")) {
    const auto n = ReadNumber(line, length);  // no number: ignored, as for "+CFUN:"
    if (n && step == StepCheckSignal) {
      row.Signal = static_cast<uint8_t>(*n);
      WriteText(engine, slot, "AT+NREC?\r");
      GoToStep(engine, slot, StepCheckRecorder);
    }
  } else if (has("+NREC:")) {
    WriteText(engine, slot, "AT+PLAYWAV=2\r");
    GoToStep(engine, slot, StepCheckArmPrompt);
  } else if (has("+BEGIN")) {
    if (step == StepCheckRestart) {
      // A phone back from a restart may still have its radio off: ask again before going on.
      WriteText(engine, slot, "AT+CFUN?\r");
      GoToStep(engine, slot, StepCheckFunction);
    }
  } else if (has("NO CARRIER")) {
    if (step == StepDialSent && !s.DialAnswered) {
      RefusedDial(engine, slot, line, length);
    } else if (step == StepDialSent || step == StepWaitAnswer) {
      ++doc.CompletedCount;
      WriteCallOutRecord(engine, slot);
      MarkSlotOutRow(engine, slot);
      GoToStep(engine, slot, StepReady);
    }
  } else if (has("NTALK:")) {
    // No readable state: ignored, like "+CFUN:" above; an ended call is never guessed at.
    if (const auto n = ReadNumber(line, length)) HandleCallState(engine, slot, *n);
  } else if (has("+EAIC:")) {
    if (step == StepReady) {
      HandleIncomingCall(engine, slot, line, length, now);
    } else if (step >= StepDialKeyMode && step <= StepDial) {
      // Rang in while the phone was being given a number, before the dial went out: the call
      // is answered and the number waits for the next free phone.
      if (doc.InCount < kMaxInRecords) ReturnOutRow(engine, slot);
      HandleIncomingCall(engine, slot, line, length, now);
    }
  } else if (has("+CMGF: 0")) {
    if (step == StepSmsMode && doc.Settings.SmsTextMode == 0) {
      WriteText(engine, slot, "AT+CMEE=1\r");
      GoToStep(engine, slot, StepSmsErrors);
    }
  } else if (has("+CMGF: 1")) {
    if (step == StepSmsMode && doc.Settings.SmsTextMode == 1) {
      WriteText(engine, slot, "AT+CMEE=1\r");
      GoToStep(engine, slot, StepSmsErrors);
    }
  } else if (has("+CMGS:")) {
    if (step == StepSmsResult) GoToStep(engine, slot, StepSmsSent);
  } else if (has("+CMS ERROR") || has("ERROR")) {
    if (step == StepSmsResult) {
      GoToStep(engine, slot, StepSmsFailed);
    } else if (step == StepDialSent && !s.DialAnswered) {
      RefusedDial(engine, slot, line, length);
    } else if (step == StepAskSim) {
      PhoneCannotDial(engine, slot, kWhyNoSim);  // "+CME ERROR: 10": no SIM at all
    } else if (step == StepAskNetwork) {
      // Its SIM is ready but it tells nothing of its network: the refusal stays the number's
      // unless a code says otherwise.
      if (const char* why = PhoneFaultOfCode(line, length))
        return PhoneCannotDial(engine, slot, why);
      NumberRefused(engine, slot);
    }
  } else if (length == 16) {
    // IMEI and IMSI: exactly 15 characters and the line end.
    if (step == StepCheckImei) {
      std::memcpy(row.Imei, line, 15);
      row.Imei[15] = '\0';
      WriteText(engine, slot, "AT+CIMI\r");
      GoToStep(engine, slot, StepCheckImsi);
    } else if (step == StepCheckImsi) {
      std::memcpy(row.Imsi, line, 15);
      row.Imsi[15] = '\0';
      WriteText(engine, slot, "AT+CSQ\r");
      GoToStep(engine, slot, StepCheckSignal);
    }
  }
}

}  // namespace

void CallPlaced(Engine& engine, unsigned slot) {
  DeviceSlot& s = engine.Slots[slot];
  CCallforgeDoc& doc = *engine.Doc;
  s.DialAnswered = 1;
  s.RefusedDials = 0;
  s.RefusedPlacedElsewhere = 0;
  if (s.OutRow >= doc.OutCount || s.OutRow >= kMaxOutRecords) return;
  CallRecord& rec = doc.OutRecord(s.OutRow);
  const uint8_t refusers = rec.RefusedBy & static_cast<uint8_t>(~(1u << slot));
  rec.RefusedBy = 0;
  for (unsigned i = 0; i < kSlotCount; ++i) {
    if (!(refusers & (1u << i))) continue;
    DeviceSlot& other = engine.Slots[i];
    if (++other.RefusedPlacedElsewhere < kMaxDialRefusals) continue;
    // Out at once when idle or only about to dial; a phone busy with a dial of its own goes
    // when that is refused too.
    if (other.Step == StepReady) {
      TakePhoneOut(engine, i, kWhyRefusing);
    } else if (IsBeforeDialStep(other.Step)) {
      ReturnOutRow(engine, i);
      TakePhoneOut(engine, i, kWhyRefusing);
    }
  }
}

bool ContainsText(const char* text, const uint8_t* line, uint32_t length) {
  const size_t n = std::strlen(text);
  if (length < n) return false;
  for (uint32_t i = 0; i + n <= length; ++i)
    if (std::memcmp(line + i, text, n) == 0) return true;
  return false;
}

std::optional<uint64_t> ReadNumber(const uint8_t* line, uint32_t length) {
  const uint32_t end = length < kReadNumberWindow ? length : kReadNumberWindow;
  uint32_t i = 0;
  while (i < end && line[i] != ':' && line[i] != '=') ++i;
  if (i >= end) return std::nullopt;
  ++i;
  while (i < end && line[i] == ' ') ++i;
  uint64_t value = 0;
  unsigned digits = 0;
  while (i < end && digits < kReadNumberDigits && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + (line[i] - '0');
    ++digits;
    ++i;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

size_t ExtractCallerNumber(const uint8_t* line, uint32_t length, char* out) {
  out[0] = '\0';
  uint32_t i = 0;
  while (i < length && line[i] != ':' && line[i] != '=') ++i;
  if (i >= length) return 0;
  while (i < length && line[i] != ',') ++i;
  if (i >= length) return 0;
  while (i < length && line[i] != '"') ++i;
  if (i >= length) return 0;
  ++i;
  size_t n = 0;
  // The line end is never part of the number: a CR carried into a later command text (the
  // customer message goes to this number) would cut that command short.
  while (i < length && n < kCallerNumberMax && line[i] != '"' && line[i] != '\0' &&
         line[i] != '\r' && line[i] != '\n')
    out[n++] = static_cast<char>(line[i++]);
  out[n] = '\0';
  return n;
}

int HandleResponses(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount || engine.Slots[slot].Handle == kInvalidHandle) return -1;
  DeviceSlot& s = engine.Slots[slot];
  if (s.RxRead == s.RxWrite) return 0;
  const CallTime now = engine.Time->LocalNow();
  // One line at a time; no need to clear it, everything below goes by its length.
  uint8_t line[kLineBufferSize];

  while (s.RxRead != s.RxWrite) {
    // The phone's ">" needs no line end in the two steps that wait for it.
    const bool prompt = s.Step == StepSmsPrompt || s.Step == StepUploadCommand;
    uint32_t pos = s.RxRead;
    uint32_t length = 0;
    bool complete = false;
    while (pos != s.RxWrite && !complete) {
      // The unread bytes up to the write position or the end of the ring, whichever is first.
      const uint32_t end = s.RxWrite > pos ? s.RxWrite : kRxRingSize;
      const uint8_t* run = s.RxRing + pos;
      uint32_t k = 0;
      const uint32_t n = end - pos;
      if (prompt) {
        while (k < n && run[k] != '\r' && run[k] != '\n' && run[k] != '>') ++k;
        if (k < n && run[k] == '>') {
          // What came before the prompt on the line is dropped, what came after it waits for
          // the next pass.
          s.RxRead = (pos + k + 1) % kRxRingSize;
          if (s.Step == StepSmsPrompt)
            GoToStep(engine, slot, StepSmsBody);
          else
            WriteUploadBlock(engine, slot);
          return 0;
        }
      } else {
        while (k < n && run[k] != '\r' && run[k] != '\n') ++k;
      }
      if (k < n) {
        ++k;  // the line end belongs to the line
        complete = true;
      }
      if (length + k > kLineBufferSize) {
        // Cannot happen while the ring holds at most kRxRingSize - 1 bytes; should it ever,
        // the unterminated run is dropped rather than written past the buffer.
        length = 0;
      }
      std::memcpy(line + length, run, k);
      length += k;
      pos = (pos + k) % kRxRingSize;
    }
    if (!complete) return 0;  // the unfinished line stays in the ring, whole
    s.RxRead = pos;
    const bool afterLineFeed = s.AfterLineFeed;
    s.AfterLineFeed = line[length - 1] == '\n';
    if (CapturesRecording(s.Step)) {
      // Inside a "+NRECD:" block audio lines go to the decoder, never to the answer table. A
      // phone line ends CR LF: its text arrives here ending CR, then a lone LF; the empty line
      // that closes a block is a lone CR after an LF.
      const uint32_t text = length - 1;
      AudioLine kind = AudioLine::Other;
      if (text > 0)
        kind = FeedAudioLine(s.Audio, line, text);
      else if (text == 0 && line[0] == '\r' && afterLineFeed)
        kind = FeedAudioLine(s.Audio, line, 0);
      if (kind == AudioLine::BlockDone) RecordAudioBlock(engine, slot, s.Audio.Pcm, s.Audio.Length);
      if (kind != AudioLine::Other) continue;
    }
    ProcessLine(engine, slot, line, length, now);
    if (s.Handle == kInvalidHandle) return 0;  // the check closed the port
  }
  return 0;
}

}  // namespace callforge
