#include "engine/scheduler.h"

#include <cstring>
#include <iterator>
#include <string>

#include "engine/sim_guard.h"
#include "records/call_records.h"
#include "records/journal.h"

namespace callforge {

namespace {

// The slots a job uses: 0 to PhonesFound - 1, never more than there are slots.
unsigned JobSlotCount(const CCallforgeDoc& doc) {
  return doc.PhonesFound < kSlotCount ? doc.PhonesFound : kSlotCount;
}

bool JobSlotsIdle(const Engine& engine) {
  const unsigned n = JobSlotCount(*engine.Doc);
  for (unsigned i = 0; i < n; ++i)
    if (!IsIdleStep(engine.Slots[i].Step)) return false;
  return true;
}

bool AllSlotsIdle(const Engine& engine) {
  for (const DeviceSlot& s : engine.Slots)
    if (!IsIdleStep(s.Step)) return false;
  return true;
}

// The lowest job slot whose phone is ticked, ready and past its pause; -1 when there is none.
// A job phone that may yet take a number: ticked, neither given up nor closed.
bool AnyJobPhoneLeft(Engine& engine) {
  const unsigned n = JobSlotCount(*engine.Doc);
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t step = engine.Slots[i].Step;
    if (engine.Row(i).Selected && step != StepGiveUp && step != StepClosed) return true;
  }
  return false;
}

int FirstFreeSlot(Engine& engine) {
  const unsigned n = JobSlotCount(*engine.Doc);
  for (unsigned i = 0; i < n; ++i) {
    const DeviceSlot& s = engine.Slots[i];
    if (engine.Row(i).Selected && s.Step == StepReady && s.Pause == 0) return static_cast<int>(i);
  }
  return -1;
}

// The slot's row is on the do-not-call list of a job working its own list: it settles as such
// ("免打扰"), never dialled, and the slot holds no row any more. False when it is not on it.
bool SettleIfDoNotCall(Engine& engine, unsigned slot) {
  if (engine.Numbers != &engine.OwnList || !JournalOnDoNotCall(engine, slot)) return false;
  CCallforgeDoc& doc = *engine.Doc;
  DeviceSlot& s = engine.Slots[slot];
  CallRecord& rec = doc.OutRecord(s.OutRow);
  const CallTime now = engine.Time->LocalNow();
  rec.Status = DoNotCall;
  rec.StartTime = now;
  rec.TalkSeconds = 0;
  rec.Port = 0;  // no phone placed it
  std::memset(rec.Keys, 0, sizeof(rec.Keys));
  std::memset(rec.Recording, 0, sizeof(rec.Recording));
  doc.OutRowChanged[s.OutRow] = 1;
  ++doc.CompletedCount;
  if (engine.Log) engine.Log->CallSettled(true, slot, 0, s.OutRow, rec, now);
  s.OutRow = kMaxOutRecords;
  return true;
}

constexpr int64_t kDaySeconds = 86400;

int64_t DayNumber(int64_t seconds) {
  return seconds >= 0 ? seconds / kDaySeconds : (seconds - kDaySeconds + 1) / kDaySeconds;
}

// Some rule calls numbers again. Without one, a row a restart found waiting for a retry is
// settled as its last attempt left it.
bool RetriesOn(const Engine& engine) {
  const records::RetryRules& r = engine.Retry;
  return engine.Numbers == &engine.OwnList && (r.NoAnswer.On() || r.Failed.On() || r.Cut.On());
}

bool RowHeld(const Engine& engine, uint32_t row) {
  for (const DeviceSlot& s : engine.Slots)
    if (s.OutRow == row && !IsIdleStep(s.Step)) return true;
  return false;
}

// The first row of the own list whose retry is due at now and that no phone holds; OutCount
// when there is none.
uint32_t DueRetryRow(Engine& engine, int64_t now) {
  CCallforgeDoc& doc = *engine.Doc;
  if (!RetriesOn(engine)) return doc.OutCount;
  for (uint32_t r = 0; r < doc.OutCount && r < kMaxOutRecords; ++r) {
    const CallRecord& rec = doc.OutRecord(r);
    if (rec.RetryDue != 0 && rec.RetryDue <= now && IsSettledOut(rec.Status) && !RowHeld(engine, r))
      return r;
  }
  return doc.OutCount;
}

// A row handed out for its next attempt: no longer settled, its last attempt's keys, recording
// and refusals cleared (the journal keeps them with that attempt).
void TakeRetryRow(CCallforgeDoc& doc, uint32_t r) {
  CallRecord& rec = doc.OutRecord(r);
  rec.RetryDue = 0;
  rec.DialRefusals = 0;
  rec.RefusedBy = 0;
  rec.TalkSeconds = 0;
  std::memset(rec.Keys, 0, sizeof(rec.Keys));
  std::memset(rec.Recording, 0, sizeof(rec.Recording));
  if (doc.CompletedCount > 0) --doc.CompletedCount;
  doc.OutRowChanged[r] = 1;
}

// An attempt of rec ended at now: counted, and when rule (of its outcome) allows another, the
// time it is due (the delay after now; with the day's cap reached, not before the next day).
void CountAttemptAt(CallRecord& rec, const records::RetryRules& rules,
                    const records::RetryRule* rule, int64_t now) {
  const auto day = static_cast<int32_t>(DayNumber(now));
  if (rec.AttemptDay != day) {
    rec.AttemptDay = day;
    rec.DayAttempts = 0;
  }
  if (rec.Attempts < 255) ++rec.Attempts;
  if (rec.DayAttempts < 255) ++rec.DayAttempts;
  rec.RetryDue = 0;
  if (!rule || !rule->On()) return;
  rec.AttemptsAllowed = static_cast<uint8_t>(rule->Attempts < 255 ? rule->Attempts : 255);
  if (rec.Attempts >= rule->Attempts) return;
  int64_t due = now + int64_t{rule->DelayMinutes > 0 ? rule->DelayMinutes : 0} * 60;
  if (rules.AttemptsPerDay > 0 && rec.DayAttempts >= rules.AttemptsPerDay && DayNumber(due) == day)
    due = (int64_t{day} + 1) * kDaySeconds;
  rec.RetryDue = due;
}

}  // namespace

const records::RetryRule* RuleOfCall(const records::RetryRules& rules, const CallRecord& rec,
                                     bool cut) {
  return cut                      ? &rules.Cut
         : rec.Status == NoAnswer ? &rules.NoAnswer
         : rec.Status == Failed   ? &rules.Failed
                                  : nullptr;
}

namespace {

// The slot's call of its row has settled: one attempt more, under the rule of its outcome (the
// rule for cut calls when its phone was lost).
void CountAttempt(Engine& engine, unsigned slot) {
  CCallforgeDoc& doc = *engine.Doc;
  DeviceSlot& s = engine.Slots[slot];
  const bool cut = s.CallCut != 0;
  s.CallCut = 0;
  if (s.OutRow >= doc.OutCount || s.OutRow >= kMaxOutRecords) return;
  CallRecord& rec = doc.OutRecord(s.OutRow);
  const records::RetryRules& rules = engine.Retry;
  CountAttemptAt(rec, rules, RuleOfCall(rules, rec, cut), LocalSeconds(engine.Time->LocalNow()));
}

// Daily windows: 0 none enabled, 1 inside an enabled one, 2 outside all enabled ones.
int WindowsAt(const DeviceSettings& cfg, unsigned h, unsigned m) {
  bool anyEnabled = false;
  for (unsigned w = 0; w < 4; ++w) {
    if (cfg.ScheduleEnable[w] != 1) continue;
    anyEnabled = true;
    const unsigned sh = cfg.ScheduleStartHour[w], sm = cfg.ScheduleStartMinute[w];
    const unsigned eh = cfg.ScheduleEndHour[w], em = cfg.ScheduleEndMinute[w];
    // Hour by hour, start minute inclusive, end minute exclusive. The test never wraps past
    // midnight: 22:00-06:00 holds only in 22:00-22:59, the way the phone's
    // operators have always set their windows.
    bool inside;
    if (sh < h && h < eh)
      inside = true;
    else if (h == sh && h == eh)
      inside = sm <= m && m < em;
    else
      inside = (h == sh && m >= sm) || (h == eh && m < em);
    if (inside) return 1;
  }
  return anyEnabled ? 2 : 0;
}

// The manager's notice goes out on the first free phone once the job's phones are idle.
void SendNotice(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  if (!JobSlotsIdle(engine)) return;
  int j = FirstFreeSlot(engine);
  if (j < 0) return;  // every ticked phone busy or given up: try again next tick
  PortEntry& row = engine.Row(static_cast<unsigned>(j));
  CopyTextField(row.SmsText, sizeof(row.SmsText), doc.Settings.NoticeSmsContent,
                sizeof(doc.Settings.NoticeSmsContent));
  CopyTextField(row.DialNumber, sizeof(row.DialNumber), doc.Settings.ManagerNumber,
                sizeof(doc.Settings.ManagerNumber));
  engine.Slots[j].Retries = 0;
  SetSlotStep(engine, static_cast<unsigned>(j), StepSmsMode);
  doc.Task = SendingNotice;
}

// A stop met the job's last calls: the notice the job still owes goes out all the same.
bool NoticeAfterStop(Engine& engine) {
  return engine.Doc->Settings.NoticeSmsSendFlag == 1 && engine.Numbers->NoticeOwed(engine) &&
         AnyJobPhoneLeft(engine);
}

// The lowest free job slot whose SIM may dial now; -1 when there is none. When every phone of
// the job is free and held by its SIM, the job waits: SimWaitUntil says until when, and a wait
// for a cap or a rest (not a gap of seconds) is told once in a message.
int FirstSlotSimMayDial(Engine& engine) {
  const int64_t now = LocalSeconds(engine.Time->LocalNow());
  const unsigned n = JobSlotCount(*engine.Doc);
  int64_t waitUntil = 0;
  bool anyLong = false, allHeld = true;
  for (unsigned i = 0; i < n; ++i) {
    const DeviceSlot& s = engine.Slots[i];
    if (!engine.Row(i).Selected || s.Step == StepGiveUp || s.Step == StepClosed) continue;
    if (s.Step != StepReady) {
      allHeld = false;
      continue;
    }
    int64_t until = 0;
    const SimHold hold = engine.Sims->Hold(engine, i, now, &until);
    if (hold == SimHold::None) {
      if (s.Pause == 0) {
        engine.SimWaitUntil = 0;
        engine.SimWaitSaid = false;
        return static_cast<int>(i);
      }
      allHeld = false;
      continue;
    }
    if (hold != SimHold::Gap) anyLong = true;
    if (waitUntil == 0 || until < waitUntil) waitUntil = until;
  }
  if (!allHeld || waitUntil == 0) {
    engine.SimWaitUntil = 0;
    engine.SimWaitSaid = false;
    return -1;
  }
  engine.SimWaitUntil = waitUntil;
  if (anyLong && !engine.SimWaitSaid) {
    engine.SimWaitSaid = true;
    const std::string text =
        "所有话机的 SIM 卡已达限额或在休息, 任务等待至 " + SimTimeText(waitUntil, now);
    engine.Ui->MessageBox(text.c_str(), -1);
  }
  return -1;
}

void RunningTick(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  if (CheckTimeWindows(engine) == 2) {
    doc.Task = TaskWaiting;
    return;
  }
  NumberSource& numbers = *engine.Numbers;
  const bool allSettled = numbers.AllSettled(engine);
  const bool notice = doc.Settings.NoticeSmsSendFlag == 1 && numbers.SendsNotice(engine);
  if ((!allSettled || notice) && !AnyJobPhoneLeft(engine)) {
    // Every phone of the job given up (or gone): nothing could ever be handed out, so the job
    // stops and says why, rather than wait for nothing. Checked again, the phones go on from here.
    engine.Ui->MessageBox("没有可用的话机, 任务已停止!", -1);
    engine.Ui->SetDeviceViewEnabled(true);
    doc.Task = TaskStopping;
    return;
  }
  if (allSettled) {
    if (notice) {
      SendNotice(engine);
    } else if (JobSlotsIdle(engine)) {
      doc.Task = TaskDone;
    }
    return;
  }
  int j = engine.Sims ? FirstSlotSimMayDial(engine) : FirstFreeSlot(engine);
  if (j < 0) return;
  // Numbers not to be called are settled here, without taking a phone's time; one added after
  // this is caught before its dial (LocalList::Dialling).
  do {
    if (!numbers.Next(engine, static_cast<unsigned>(j))) return;
  } while (SettleIfDoNotCall(engine, static_cast<unsigned>(j)));
  engine.Slots[j].Retries = 0;
  SetSlotStep(engine, static_cast<unsigned>(j), StepDialKeyMode);
}

}  // namespace

void StartJob(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  if (doc.NumbersLoaded != 1) {
    engine.Ui->MessageBox("请先上传号码!", -1);
    return;
  }
  if (JournalCannotRecord(engine)) {
    engine.Ui->MessageBox(kJournalCannotRecordText, -1);
    return;
  }
  bool anySelected = false;
  for (unsigned i = 0; i < kSlotCount; ++i)
    if (doc.Ports[i].Selected) anySelected = true;
  if (!anySelected) {
    engine.Ui->MessageBox("请选择话机!", -1);
    return;
  }
  // The device view's phone list and buttons stay off until the next stop, also when the
  // start is refused below.
  engine.Ui->SetDeviceViewEnabled(false);
  switch (doc.Task) {
    case TaskStopped:
      doc.Task = TaskRunning;
      engine.Numbers->Started(engine);
      break;
    case NoTask:
      engine.Ui->MessageBox("请先上传号码!", -1);
      break;
    case TaskDone:
      engine.Ui->MessageBox("任务已经完成!", -1);
      break;
    case CheckingPhones:
    case TaskRunning:
    case TaskWaiting:
    case SendingNotice:
    case TaskStopping:
      engine.Ui->MessageBox("请稍候再试!", -1);
      break;
    default:
      break;  // UploadingVoice: the upload's own dialog is in charge
  }
}

void StopJob(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  engine.Ui->SetDeviceViewEnabled(true);
  if (doc.Task != TaskRunning && doc.Task != TaskWaiting) return;
  for (unsigned i = 0; i < kSlotCount; ++i) {
    DeviceSlot& s = engine.Slots[i];
    const uint8_t step = s.Step;
    if (ReturnUnplacedRow(engine, i)) {
      // No call was placed: the number waits for the next start.
      s.Retries = 0;
      SetSlotStep(engine, i, StepReady);
    } else if (step >= StepDialSent && step <= StepTalkRecord) {
      // Once the dial command is out the call has a result worth recording.
      WriteCallOutRecord(engine, i);
      MarkSlotOutRow(engine, i);
      s.Retries = 0;
      SetSlotStep(engine, i, StepHangUp);
    } else if (IsInCallStep(step)) {
      WriteCallInRecord(engine, i);
      MarkSlotInRow(engine, i);
      s.Retries = 0;
      SetSlotStep(engine, i, StepInHangUp);
    }
  }
  doc.Task = TaskStopping;
  engine.Numbers->Stopped(engine);
}

int SchedulerTick(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  // A job whose results can no longer be recorded stops before it hands out another number: the
  // calls in progress end and are hung up. The journal has said why.
  if ((doc.Task == TaskRunning || doc.Task == TaskWaiting) && JournalCannotRecord(engine))
    StopJob(engine);
  engine.Numbers->Tick(engine);
  switch (doc.Task) {
    case NoTask:
      if (doc.NumbersLoaded == 1) doc.Task = TaskStopped;
      break;
    case TaskStopped:
      if (doc.NumbersLoaded == 0)
        doc.Task = NoTask;
      else if (NoticeAfterStop(engine))
        SendNotice(engine);
      break;
    case TaskDone:
      if (doc.NumbersLoaded == 0) doc.Task = NoTask;
      break;
    case CheckingPhones:
    case UploadingVoice:
      if (!AllSlotsIdle(engine)) break;
      if (doc.NumbersLoaded != 1)
        doc.Task = NoTask;
      else if (engine.Numbers->AllSettled(engine))
        doc.Task = TaskDone;
      else
        doc.Task = TaskStopped;
      break;
    case TaskRunning:
      RunningTick(engine);
      break;
    case TaskWaiting:
      if (CheckTimeWindows(engine) != 2) doc.Task = TaskRunning;
      break;
    case SendingNotice:
      if (JobSlotsIdle(engine)) {
        doc.Task = TaskDone;
        engine.Numbers->NoticeSent(engine);
      }
      break;
    case TaskStopping:
      if (JobSlotsIdle(engine)) doc.Task = TaskStopped;
      if (doc.Task == TaskStopped && NoticeAfterStop(engine)) SendNotice(engine);
      break;
    default:
      break;
  }
  if (doc.Task != TaskRunning) {
    engine.SimWaitUntil = 0;
    engine.SimWaitSaid = false;
  }
  JournalTask(engine);
  return 0;
}

void ReturnOutRow(Engine& engine, unsigned slot) {
  engine.Numbers->GiveBack(engine, slot);
}

void ReturnRefusedRow(Engine& engine, unsigned slot) {
  CCallforgeDoc& doc = *engine.Doc;
  DeviceSlot& s = engine.Slots[slot];
  if (s.OutRow >= doc.OutCount || s.OutRow >= kMaxOutRecords) return;
  doc.OutRecord(s.OutRow).Status = NotCalled;
  s.DialRefused = 2;
  JournalCallSettled(engine, slot, true);
  ReturnOutRow(engine, slot);
}

bool ReturnUnplacedRow(Engine& engine, unsigned slot) {
  const uint8_t step = engine.Slots[slot].Step;
  if (IsBeforeDialStep(step)) {
    ReturnOutRow(engine, slot);
    return true;
  }
  if (step == StepAskNetwork || step == StepAskSim) {
    ReturnRefusedRow(engine, slot);
    return true;
  }
  return false;
}

void TakePhoneOut(Engine& engine, unsigned slot, const char* why) {
  engine.Doc->Ports[slot].Status = PortUnavailable;
  GoToStep(engine, slot, StepGiveUp);
  const std::string text =
      "COM" + std::to_string(engine.Slots[slot].Port) + " " + why + ", 已停止使用!";
  engine.Ui->MessageBox(text.c_str(), static_cast<int>(slot));
}

bool LocalList::Next(Engine& engine, unsigned slot) {
  CCallforgeDoc& doc = *engine.Doc;
  // Rows a resumed job settled before are counted already and not dialled again.
  while (doc.NextNumber < doc.OutCount && IsSettledOut(doc.OutRecord(doc.NextNumber).Status))
    ++doc.NextNumber;
  DeviceSlot& s = engine.Slots[slot];
  // A number due for its next attempt goes before numbers not called yet.
  if (doc.ReturnedCount == 0) {
    const uint32_t due = DueRetryRow(engine, LocalSeconds(engine.Time->LocalNow()));
    if (due < doc.OutCount) {
      TakeRetryRow(doc, due);
      s.OutRow = due;
      return true;
    }
  }
  // Nothing left to hand out: the last numbers are still being called, or wait for a retry.
  if (doc.ReturnedCount == 0 && doc.NextNumber >= doc.OutCount) return false;
  // A number the phone has just refused goes to another phone, if this one has other work: it
  // may go through there, and this phone shows whether it refuses every number.
  uint32_t k = 0;
  if (doc.ReturnedCount > 0 && s.RefusedDials > 0 && doc.ReturnedRows[0] == s.RefusedRow &&
      (doc.ReturnedCount > 1 || doc.NextNumber < doc.OutCount))
    k = 1;
  if (k < doc.ReturnedCount) {
    s.OutRow = doc.ReturnedRows[k];
    --doc.ReturnedCount;
    std::memmove(doc.ReturnedRows + k, doc.ReturnedRows + k + 1,
                 (doc.ReturnedCount - k) * sizeof(doc.ReturnedRows[0]));
  } else {
    s.OutRow = doc.NextNumber++;
  }
  return true;
}

DialPermit LocalList::Dialling(Engine& engine, unsigned slot) {
  return SettleIfDoNotCall(engine, slot) ? DialPermit::Settled : DialPermit::Go;
}

bool LocalList::AllSettled(Engine& engine) {
  return engine.Doc->CompletedCount >= engine.Doc->OutCount && PendingRetries(engine).Pending == 0;
}

void LocalList::Settled(Engine& engine, unsigned slot) {
  CountAttempt(engine, slot);
}

void LocalList::GiveBack(Engine& engine, unsigned slot) {
  CCallforgeDoc& doc = *engine.Doc;
  DeviceSlot& s = engine.Slots[slot];
  const uint32_t r = s.OutRow;
  if (r >= doc.OutCount || r >= kMaxOutRecords) return;
  s.OutRow = kMaxOutRecords;
  if (doc.ReturnedCount >= std::size(doc.ReturnedRows)) {
    // Cannot happen (see ReturnedRows); should it, the row is counted as done rather than
    // holding the job open forever.
    ++doc.CompletedCount;
    return;
  }
  CallRecord& rec = doc.OutRecord(r);
  rec.Status = NotCalled;
  rec.TalkSeconds = 0;
  rec.StartTime = CallTime{};
  std::memset(rec.Keys, 0, sizeof(rec.Keys));
  doc.OutRowChanged[r] = 1;
  doc.ReturnedRows[doc.ReturnedCount++] = r;
}

int CheckTimeWindows(Engine& engine) {
  const CallTime now = engine.Time->LocalNow();
  return WindowsAt(engine.Doc->Settings, now.Hour, now.Minute);
}

int64_t NextWindowTime(const DeviceSettings& settings, int64_t t) {
  auto minuteOfDay = [](int64_t at) {
    return static_cast<unsigned>((at - DayNumber(at) * kDaySeconds) / 60);
  };
  unsigned m = minuteOfDay(t);
  if (WindowsAt(settings, m / 60, m % 60) != 2) return t;
  // Minute by minute over two days: every enabled window opens within one.
  int64_t at = t - (t - DayNumber(t) * kDaySeconds) % 60;
  for (int i = 0; i < 2 * 1440; ++i) {
    at += 60;
    m = minuteOfDay(at);
    if (WindowsAt(settings, m / 60, m % 60) != 2) return at;
  }
  return t;
}

RetryWait PendingRetries(Engine& engine) {
  RetryWait wait;
  if (!RetriesOn(engine)) return wait;
  const CCallforgeDoc& doc = *engine.Doc;
  int64_t first = 0;
  for (uint32_t r = 0; r < doc.OutCount && r < kMaxOutRecords; ++r) {
    const CallRecord& rec = doc.CallRecords[r];
    if (rec.RetryDue == 0 || !IsSettledOut(rec.Status)) continue;
    ++wait.Pending;
    if (first == 0 || rec.RetryDue < first) first = rec.RetryDue;
  }
  if (wait.Pending) wait.Next = NextWindowTime(doc.Settings, first);
  return wait;
}

bool WaitingForRetries(Engine& engine, RetryWait* wait) {
  const CCallforgeDoc& doc = *engine.Doc;
  if ((doc.Task != TaskRunning && doc.Task != TaskWaiting) || doc.CompletedCount < doc.OutCount)
    return false;
  const RetryWait w = PendingRetries(engine);
  if (w.Pending == 0 || w.Next <= LocalSeconds(engine.Time->LocalNow())) return false;
  if (wait) *wait = w;
  return true;
}

uint32_t SettleStationCuts(CCallforgeDoc& doc, Journal& log, int64_t job,
                           const records::RetryRules& rules, const CallTime& now) {
  if (!rules.Cut.On()) return 0;
  uint32_t settled = 0;
  for (const JournalCutCall& call : log.CutCalls(job)) {
    if (call.Row >= doc.OutCount || call.Row >= kMaxOutRecords) continue;
    CallRecord& rec = doc.OutRecord(call.Row);
    if (std::strncmp(rec.Number, call.Number.c_str(), kNumberSize) != 0) continue;
    // A row settled for good since (a later call of it) has nothing left to count.
    if (IsSettledOut(rec.Status) && rec.RetryDue == 0) continue;
    const bool wasSettled = IsSettledOut(rec.Status);
    // What is known of it is its dial: settled as a call lost before it was answered, as a
    // phone lost while dialling leaves its call.
    rec.Status = Failed;
    rec.StartTime = call.Started;
    rec.Port = call.Port;
    rec.TalkSeconds = 0;
    rec.DialRefusals = 0;
    rec.RefusedBy = 0;
    std::memset(rec.Keys, 0, sizeof(rec.Keys));
    std::memset(rec.Recording, 0, sizeof(rec.Recording));
    CountAttemptAt(rec, rules, &rules.Cut, LocalSeconds(now));
    if (!log.SettleCutCall(call, rec, now)) break;
    doc.OutRowChanged[call.Row] = 1;
    if (!wasSettled) ++settled;
  }
  CountSettledRows(doc);
  return settled;
}

std::string RetryWaitText(const RetryWait& wait, int64_t now) {
  return "等待重拨 " + std::to_string(wait.Pending) + " 个, 下次 " + SimTimeText(wait.Next, now);
}

}  // namespace callforge
