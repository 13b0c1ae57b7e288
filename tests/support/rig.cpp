/*
 * Turns virtual time into engine events. AdvanceMs repeatedly picks the earliest event at or
 * before the target and runs it. That event is either a timer from the recording UI's map or,
 * while input is watched and the read timer runs, a read pass for pending bytes. Before each event
 * it sets the clock and lets every OnAdvance callback catch up.
 */
#include "support/rig.h"

#include <algorithm>

namespace callforge::test {

Rig::Rig(PortDriver& driver)
    : driver_(driver), doc_(std::make_unique<CCallforgeDoc>()), engine_(std::make_unique<Engine>()) {
  // Timers the engine starts are then due relative to virtual time rather than to 0.
  ui_.NowMs = &clock_.NowMs;
  DeviceSettings& s = doc_->Settings;
  s.CallPauseMin = 3;
  s.CallPauseMax = 6;
}

Rig::~Rig() = default;

void Rig::Start() { StartEngine(*engine_, doc_.get(), &driver_, &ui_, &clock_); }

void Rig::AdvanceMs(uint64_t ms) {
  const uint64_t target = clock_.NowMs + ms;
  for (;;) {
    int dueId = -1;
    uint64_t dueAt = 0;
    for (const auto& [id, timer] : ui_.Timers) {
      // Timers iterates ids in ascending order and the comparison is strict, so on a tie the
      // lowest id wins.
      if (timer.NextDueMs <= target && (dueId < 0 || timer.NextDueMs < dueAt)) {
        dueId = id;
        dueAt = timer.NextDueMs;
      }
    }
    if (nextInput_ && ui_.Timers.count(TimerRead)) {
      // Bytes due before the next timer: a read pass of their own (timers win a tie).
      const uint64_t inputAt = nextInput_();
      if (inputAt != ~uint64_t{0}) {
        // Input that is already due is read at the next pass allowed from now, never in the past.
        const uint64_t passAt = NextReadPassMs(*engine_, std::max(inputAt, clock_.NowMs));
        if (passAt <= target && (dueId < 0 || passAt < dueAt)) {
          clock_.NowMs = passAt;
          for (auto& fn : advancers_) fn(passAt);
          // A planned event may have sent nothing; the pass then simply finds nothing.
          RunReadPass(*engine_);
          continue;
        }
      }
    }
    if (dueId < 0) break;
    clock_.NowMs = dueAt;
    for (auto& fn : advancers_) fn(dueAt);
    // Rescheduled before the engine runs, so the engine may stop or restart the timer from inside.
    // For example, due at 5000 with a period of 1000 gives a next due time of 6000.
    ui_.Timers[dueId].NextDueMs = dueAt + ui_.Timers[dueId].PeriodMs;
    OnEngineTimer(*engine_, dueId);
  }
  // Reached even when nothing fell due, so callbacks always see the full target.
  clock_.NowMs = target;
  for (auto& fn : advancers_) fn(target);
}

bool Rig::RunUntil(const std::function<bool()>& pred, uint64_t limitMs, uint64_t stepMs) {
  const uint64_t end = clock_.NowMs + limitMs;
  while (!pred()) {
    // pred is tested before any step, and the last step may overrun end by up to stepMs.
    if (clock_.NowMs >= end) return false;
    AdvanceMs(stepMs);
  }
  return true;
}

}  // namespace callforge::test
