#include "engine/engine.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/scheduler.h"
#include "engine/serial_link.h"
#include "engine/sim_guard.h"
#include "protocol/response_handler.h"
#include "protocol/sequencer.h"
#include "records/call_records.h"

namespace callforge {

Engine::Engine()
    : PauseCycle(0),
      CallPopupOpen(false),
      SmsPopupOpen(false),
      LastReadPassMs(0),
      Doc(nullptr),
      Ports(nullptr),
      Ui(nullptr),
      Time(nullptr) {
  // The control bar is zero-filled when constructed: every slot in step 0, counters 0.
  std::memset(static_cast<void*>(Slots), 0, sizeof(Slots));
  for (auto& s : Slots) {
    s.Handle = kInvalidHandle;
    s.AfterLineFeed = true;
  }
  for (auto& reported : ReadFaultReported) reported = false;
  for (auto& since : ReadFailingSinceMs) since = 0;
}

Engine::~Engine() {
  for (unsigned i = 0; i < kSlotCount; ++i) {
    if (Slots[i].Handle != kInvalidHandle && Ports) Ports->Close(Slots[i].Handle);
    delete[] Slots[i].UploadBuffer;
    // Left provisional, as after a crash: the next start gives it its sizes and its name.
    if (Slots[i].RecordingFile) std::fclose(Slots[i].RecordingFile);
  }
}

bool StartEngine(Engine& engine, CCallforgeDoc* doc, PortDriver* ports, EngineUi* ui,
                 Clock* clock) {
  engine.Ui = ui;
  engine.Ports = ports;
  engine.Time = clock;
  ui->StartTimer(TimerSecond, 1000);
  ui->StartTimer(TimerRead, 60);
  ui->StartTimer(TimerScheduler, 500);
  ui->StartTimer(TimerFirstView, 10);
  engine.Doc = doc;
  engine.PauseCycle = 0;
  engine.CallPopupOpen = false;
  engine.SmsPopupOpen = false;
  for (auto& s : engine.Slots) s.Handle = kInvalidHandle;
  RepairRecordings();
  for (auto& s : engine.Slots) {
    if (s.UploadBuffer) continue;
    // Not zero-filled: pages never touched cost nothing.
    s.UploadBuffer = new (std::nothrow) uint8_t[kUploadBufferSize];
    s.UploadLength = 0;
    if (!s.UploadBuffer) {
      ui->MessageBox("内存分配出错!", -1);
      ui->Quit(0);
      return false;
    }
  }
  return true;
}

int StepCountdown(uint8_t step) {
  switch (step) {
    case 0:
    case 19: return 0;
    case 3: return 20;
    case 4: case 5: case 6: case 7: case 10: case 11: case 17: case 23: case 38: case 40:
    case StepClearLine: case StepAskNetwork: case StepAskSim:
      return 2;
    case 12: return 4;
    case 33: return 3;
    default: return step <= 46 ? 1 : -1;
  }
}

int SetSlotStep(Engine& engine, unsigned slot, uint8_t step) {
  if (slot >= kSlotCount) return -1;
  DeviceSlot& s = engine.Slots[slot];
  s.Step = step;
  int countdown = StepCountdown(step);
  if (countdown >= 0) s.Countdown = static_cast<uint32_t>(countdown);
  if (step == StepClosed || step == StepReady) {
    const DeviceSettings& cfg = engine.Doc->Settings;
    uint8_t cycle = static_cast<uint8_t>(engine.PauseCycle + 1);
    if (cycle > cfg.CallPauseMax) cycle = cfg.CallPauseMin;
    if (cycle < cfg.CallPauseMin) cycle = cfg.CallPauseMin;
    engine.PauseCycle = cycle;
    s.Pause = cycle;
    s.Countdown = 0;
  }
  return 0;
}

void UpdateStatusLine(Engine& engine) {
  char text[64];
  std::snprintf(text, sizeof(text), "总数: %d", static_cast<int>(engine.Doc->OutCount));
  engine.Ui->SetStatusPane(1, text);
  std::snprintf(text, sizeof(text), "已完成: %d", static_cast<int>(engine.Doc->CompletedCount));
  engine.Ui->SetStatusPane(2, text);
  RetryWait wait;
  if (WaitingForRetries(engine, &wait))
    engine.Ui->SetStatusPane(0, RetryWaitText(wait, LocalSeconds(engine.Time->LocalNow())).c_str());
  else if (const char* task = TaskStateText(engine.Doc->Task))
    engine.Ui->SetStatusPane(0, task);
}

static void OnSecond(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  SchedulerTick(engine);
  UpdateStatusLine(engine);
  for (unsigned i = 0; i < kSlotCount; ++i) {
    DeviceSlot& s = engine.Slots[i];
    PortEntry& row = doc.Ports[i];
    if (IsOutConnected(s.Step)) {
      ++row.TalkCounter;
      if (s.OutRow < doc.OutCount) {
        doc.OutRecord(s.OutRow).TalkSeconds = row.TalkCounter;
        doc.OutRowChanged[s.OutRow] = 1;
      }
    }
    if (IsInConnected(s.Step)) {
      ++row.TalkCounter;
      if (s.InRow < doc.InCount) {
        doc.InRecord(s.InRow).TalkSeconds = row.TalkCounter;
        doc.InRowChanged[s.InRow] = 1;
      }
    }
    if (s.Pause != 0) --s.Pause;
    if (s.Countdown != 0) {
      --s.Countdown;
      if (s.Countdown == 0) RunSequencer(engine, i);
    }
  }
}

// The slot's device is gone (unplugged): whatever call it carried ends now, settled with the
// talk time up to the loss and what was recorded; a number not yet dialled goes back to the
// list. The slot is closed and its row shows the phone as gone; the other slots go on.
static void DeviceGone(Engine& engine, unsigned slot) {
  CCallforgeDoc& doc = *engine.Doc;
  DeviceSlot& s = engine.Slots[slot];
  const uint8_t step = s.Step;
  // A prompt upload or a message runs into its own timeouts, which report its failure to the
  // operator; the slot is closed once that is done.
  if ((step >= StepUploadStart && step <= StepUploadLastAck) ||
      (step >= StepSmsMode && step <= StepSmsFailed))
    return;
  bool outcomeShown = false;  // a given-up phone keeps the status that says why
  if (step == StepGiveUp) {
    outcomeShown = true;
  } else if (ReturnUnplacedRow(engine, slot)) {
    // no call was placed: the number went back
  } else if (step >= StepDialSent && step <= StepHangUp) {
    if (step != StepHangUp) {  // else settled at the hang-up
      s.CallCut = 1;           // a retry of its own rule, when one is set
      WriteCallOutRecord(engine, slot);
      s.CallCut = 0;
    }
    ++doc.CompletedCount;
    MarkSlotOutRow(engine, slot);
  } else if (IsInCallStep(step) || step == StepInHangUp) {
    if (step != StepInHangUp) WriteCallInRecord(engine, slot);
    MarkSlotInRow(engine, slot);
  }
  CloseSlotPort(engine, slot);
  if (!outcomeShown) doc.Ports[slot].Status = PortRemoved;
  doc.Ports[slot].Selected = 0;  // takes no further part, as after a refresh finds it gone
  GoToStep(engine, slot, StepClosed);
  engine.Ui->PhoneGone(static_cast<int>(slot));
}

void RunReadPass(Engine& engine) {
  engine.LastReadPassMs = engine.Time->MonotonicMs();
  for (unsigned i = 0; i < kSlotCount; ++i) {
    if (engine.Slots[i].Handle == kInvalidHandle) continue;
    if (ReadPort(engine, i) != 0) {
      if (!engine.ReadFaultReported[i]) {
        engine.ReadFaultReported[i] = true;
        engine.Ui->MessageBox("!!!话机数据读取错误!!!", static_cast<int>(i));
      }
      // 0 means "reads work", so a failure at time 0 is kept as 1.
      const uint64_t now = engine.Time->MonotonicMs() | 1;
      if (engine.ReadFailingSinceMs[i] == 0)
        engine.ReadFailingSinceMs[i] = now;
      else if (now - engine.ReadFailingSinceMs[i] >= kDeviceGoneMs)
        DeviceGone(engine, i);
      continue;
    }
    engine.ReadFaultReported[i] = false;
    engine.ReadFailingSinceMs[i] = 0;
    HandleResponses(engine, i);
  }
}

void OnEngineTimer(Engine& engine, int timerId) {
  switch (timerId) {
    case TimerSecond: OnSecond(engine); break;
    case TimerRead:
      RunReadPass(engine);
      break;
    case TimerScheduler: SchedulerTick(engine); break;
    case TimerCallPopup:
      if (engine.CallPopupOpen) {
        engine.Ui->CloseCallPopup();
        engine.CallPopupOpen = false;
        engine.Ui->StopTimer(TimerCallPopup);
      }
      break;
    case TimerSmsPopup:
      if (engine.SmsPopupOpen) {
        engine.Ui->CloseSmsResult();
        engine.SmsPopupOpen = false;
        engine.Ui->StopTimer(TimerSmsPopup);
      }
      break;
    case TimerFirstView:
      engine.Ui->ShowFirstView();
      engine.Ui->StopTimer(TimerFirstView);
      break;
    default: break;
  }
}

void CloseSlotPort(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return;
  DeviceSlot& s = engine.Slots[slot];
  if (s.Handle != kInvalidHandle) {
    // Not watched any more before the descriptor goes away.
    engine.Ui->WatchPort(static_cast<int>(slot), kInvalidHandle);
    engine.Ports->Close(s.Handle);
  }
  s.Handle = kInvalidHandle;
  // The next port opened in this slot reports its own faults.
  engine.ReadFaultReported[slot] = false;
  engine.ReadFailingSinceMs[slot] = 0;
}

}  // namespace callforge
