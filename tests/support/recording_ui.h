// An EngineUi that records what the engine shows, and keeps the engine's timers for the rig.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/seams.h"

namespace callforge::test {

// One message box as the engine showed it, stamped with the rig's virtual milliseconds, or 0 when
// no clock is attached.
struct ShownMessage {
  std::string Text;
  int Slot;
  uint64_t AtMs;
};

class RecordingUi : public EngineUi {
 public:
  struct Timer {
    unsigned PeriodMs;
    uint64_t NextDueMs;
  };

  void MessageBox(const char* text, int slot) override {
    // The text is copied into a std::string, so the engine may reuse its buffer afterwards.
    Messages.push_back({text, slot, NowMs ? *NowMs : 0});
  }
  void ShowCallPopup(const char* number) override {
    CallPopupOpen = true;
    CallPopups.push_back(number);
  }
  void CloseCallPopup() override { CallPopupOpen = false; }
  void ShowSmsResult(const char* number, const char* text, const char* result) override {
    SmsPopupOpen = true;
    SmsResults.push_back({number, text, result});
  }
  void CloseSmsResult() override { SmsPopupOpen = false; }
  void SetStatusPane(int pane, const char* text) override {
    // Panes outside 0..2 are dropped without a trace.
    if (pane >= 0 && pane < 3) Panes[pane] = text;
  }
  void SetDeviceViewEnabled(bool enabled) override { DeviceViewEnabled.push_back(enabled); }
  void StartTimer(int id, unsigned periodMs) override {
    // Restarting an id replaces its entry: for example, at time 1000 with a period of 500 it is
    // next due at 1500. The rig fires timers from this map.
    Timers[id] = {periodMs, (NowMs ? *NowMs : 0) + periodMs};
  }
  // Stopping an unknown id does nothing.
  void StopTimer(int id) override { Timers.erase(id); }
  void ShowFirstView() override { ++FirstViewShown; }
  void Quit(int exitCode) override { QuitCode = exitCode; }

  // Matches the whole text exactly, in any slot.
  bool HasMessage(const std::string& text) const {
    for (const auto& m : Messages)
      if (m.Text == text) return true;
    return false;
  }

  // While this is null, time stamps and timer due times count from 0.
  const uint64_t* NowMs = nullptr;  // the rig's clock, for time stamps and timer due times
  std::vector<ShownMessage> Messages;
  std::vector<std::string> CallPopups;
  struct SmsResult {
    std::string Number, Text, Result;
  };
  std::vector<SmsResult> SmsResults;
  bool CallPopupOpen = false;
  bool SmsPopupOpen = false;
  std::string Panes[3];
  std::vector<bool> DeviceViewEnabled;
  std::map<int, Timer> Timers;
  int FirstViewShown = 0;
  // Stays -1 until Quit is called.
  int QuitCode = -1;
};

}  // namespace callforge::test
