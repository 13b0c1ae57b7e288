// The virtual-time rig: an engine and its document on a virtual clock, a recording EngineUi and
// a port driver of the test's choice. Advancing time fires the engine's timers in due order
// (earliest first, lower id first on a tie), so minutes of phone behaviour run in milliseconds.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "support/recording_ui.h"
#include "support/virtual_clock.h"

namespace callforge::test {

class Rig {
 public:
  // driver must outlive the rig. The settings start at the program's defaults for the engine's
  // own fields (pause 3..6) unless the test changes Doc().Settings before Start().
  explicit Rig(PortDriver& driver);
  ~Rig();

  // StartEngine with this rig's seams. Call after setting up the document.
  void Start();

  // Called with the virtual time before every timer fires (simulated phones advance here).
  void OnAdvance(std::function<void(uint64_t)> fn) { advancers_.push_back(std::move(fn)); }

  // The earliest virtual time at which a watched port may have bytes (~0: never). With it,
  // arriving bytes run the engine's read pass as the window's port watch does: at that time,
  // or kReadPassGapMs after the previous pass, whichever is later.
  void WatchInput(std::function<uint64_t()> nextInputMs) { nextInput_ = std::move(nextInputMs); }

  // Moves virtual time forward by ms, firing every timer that falls due on the way.
  void AdvanceMs(uint64_t ms);
  void AdvanceSeconds(uint64_t s) { AdvanceMs(s * 1000); }
  // Advances in steps of stepMs until pred() holds or limitMs passed; true when it held.
  bool RunUntil(const std::function<bool()>& pred, uint64_t limitMs, uint64_t stepMs = 10);

  uint64_t NowMs() const { return clock_.NowMs; }
  CCallforgeDoc& Doc() { return *doc_; }
  Engine& Eng() { return *engine_; }
  DeviceSlot& Slot(unsigned i) { return engine_->Slots[i]; }
  RecordingUi& Ui() { return ui_; }
  VirtualClock& Time() { return clock_; }

 private:
  PortDriver& driver_;
  std::unique_ptr<CCallforgeDoc> doc_;
  std::unique_ptr<Engine> engine_;
  RecordingUi ui_;
  VirtualClock clock_;
  std::vector<std::function<void(uint64_t)>> advancers_;
  std::function<uint64_t()> nextInput_;
};

}  // namespace callforge::test
