// The engine: what the control bar hosts (three phone slots, the pause counter, the pop-up
// state) and the timer handler that drives everything once a second, every 60 ms and every
// 500 ms.
#pragma once

#include <cstdint>

#include "engine/number_source.h"
#include "engine/records.h"
#include "platform/seams.h"
#include "records/callforge_settings.h"

namespace callforge {

class Journal;
class SimGuard;

struct Engine {
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  DeviceSlot Slots[kSlotCount];
  uint8_t PauseCycle;
  bool CallPopupOpen;  // the call-connected pop-up (dialog 325) exists
  bool SmsPopupOpen;   // the SMS result pop-up (dialog 326) exists
  // A failed read of the slot's port has been reported and no read has succeeded since: an
  // unplugged phone fails every 60 ms tick, and the operator is told once, not on every tick.
  bool ReadFaultReported[kSlotCount];
  // When the last read pass ran (the clock's monotonic ms), by timer or by arriving bytes.
  uint64_t LastReadPassMs;
  // Monotonic time of the first of the slot's current run of failed reads; 0: the last read
  // worked. Reads failing for kDeviceGoneMs mean the device is gone.
  uint64_t ReadFailingSinceMs[kSlotCount];
  CCallforgeDoc* Doc;
  PortDriver* Ports;
  EngineUi* Ui;
  Clock* Time;
  // The call journal, when the program keeps one; null in most tests.
  Journal* Log = nullptr;
  // The key a called party presses to be put on the do-not-call list; 0: none.
  char OptOutKey = 0;
  // Numbers of the job's own list called again after chosen outcomes; all off by default.
  records::RetryRules Retry;
  // Where the job's numbers come from: the document's own list unless a fleet is joined.
  LocalList OwnList;
  NumberSource* Numbers = &OwnList;
  // Limits per SIM card, when the program keeps them; null: no limits.
  SimGuard* Sims = nullptr;
  // Every phone of the running job waits for its SIM (capped, resting or in its gap) until this
  // local time (LocalSeconds); 0 when some phone may dial or is busy.
  int64_t SimWaitUntil = 0;
  bool SimWaitSaid = false;  // the wait has been told in a message

  DeviceSlot& Slot(unsigned i) { return Slots[i]; }
  PortEntry& Row(unsigned i) { return Doc->Ports[i]; }
  DeviceSettings& Settings() { return Doc->Settings; }
};

// How long reads of a slot must keep failing before its device counts as gone: long enough to
// ride out a passing fault, short against a call's seconds.
constexpr uint64_t kDeviceGoneMs = 1000;

// Timer ids of the engine.
enum EngineTimer : int {
  TimerSecond = 1,
  TimerRead = 2,
  TimerScheduler = 3,
  TimerCallPopup = 4,
  TimerSmsPopup = 5,
  TimerFirstView = 6,
};

// Starts timers 1, 2, 3 and 6, takes the document and the seams, invalidates every handle,
// allocates the three prompt upload buffers and settles the recordings an earlier run left
// unfinished. On an allocation failure it shows "内存分配出错!", asks the window to quit with
// code 0 and returns false.
bool StartEngine(Engine& engine, CCallforgeDoc* doc, PortDriver* ports, EngineUi* ui, Clock* clock);

// The control bar's timer handler.
void OnEngineTimer(Engine& engine, int timerId);

// The read pass of timer 2: what each open port has is taken into its ring, then the handler
// runs. The window also runs it when bytes arrive on a watched port, not sooner than
// kReadPassGapMs after the previous pass: a line that trickles in byte by byte must not wake
// the engine for every byte.
void RunReadPass(Engine& engine);
constexpr uint64_t kReadPassGapMs = 4;
// The time a read pass for bytes that arrived at nowMs may run.
inline uint64_t NextReadPassMs(const Engine& engine, uint64_t nowMs) {
  const uint64_t earliest = engine.LastReadPassMs + kReadPassGapMs;
  return nowMs > earliest ? nowMs : earliest;
}

// The only way to change a slot's step: loads Countdown (and Pause for steps 0 and 19).
int SetSlotStep(Engine& engine, unsigned slot, uint8_t step);

// "Go to" a step: a fresh attempt counter. "Move to": the counter carries on (the talk steps
// count seconds since connect in it).
inline void GoToStep(Engine& engine, unsigned slot, uint8_t step) {
  engine.Slots[slot].Retries = 0;
  SetSlotStep(engine, slot, step);
}
inline void MoveToStep(Engine& engine, unsigned slot, uint8_t step) {
  SetSlotStep(engine, slot, step);
}

// Raise the changed flag of the slot's outbound / incoming row, when it lies inside the table.
inline void MarkSlotOutRow(Engine& engine, unsigned slot) {
  const uint32_t r = engine.Slots[slot].OutRow;
  if (r < kMaxOutRecords) engine.Doc->OutRowChanged[r] = 1;
}
inline void MarkSlotInRow(Engine& engine, unsigned slot) {
  const uint32_t j = engine.Slots[slot].InRow;
  if (j < kMaxInRecords) engine.Doc->InRowChanged[j] = 1;
}

// The phone's key characters: "0" to "9", "*" and "#".
inline bool IsKeyChar(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

// The key detection command the settings ask for.
inline const char* KeyModeCommand(const Engine& engine) {
  return engine.Doc->Settings.ReceiveDtmf == 1 ? "AT+ENDTMF=1\r" : "AT+ENDTMF=0\r";
}

// Writes status panes 0 to 2 from the job state and counters.
void UpdateStatusLine(Engine& engine);

// Countdown that SetSlotStep loads for a step; -1 for steps that keep the earlier value.
int StepCountdown(uint8_t step);

// Closes the slot's port if open and marks its handle invalid.
void CloseSlotPort(Engine& engine, unsigned slot);

}  // namespace callforge
