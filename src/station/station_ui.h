// The station's window, without a window: the EngineUi of callforge-station. The engine's
// timers run on a poll() loop that also watches the open ports' descriptors, so bytes are read
// as they arrive (as the window does with its socket notifiers); message boxes become lines on
// standard error (and events with --json); the SMS result pop-up becomes an event line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "engine/engine.h"
#include "platform/seams.h"
#include "station/station_output.h"

namespace callforge {

// A message about the phone on port (0: none) as the station says it: "COM4: " before a text
// that does not name the port itself.
std::string NamingPort(const std::string& text, unsigned port);

class StationUi : public EngineUi {
 public:
  StationUi(PortDriver& ports, Clock& clock, StationOutput& output);

  // The engine this window serves; set before StartEngine.
  void Attach(Engine& engine) { engine_ = &engine; }

  // One turn of the loop: fires every engine timer that is due and a read pass for bytes that
  // arrived, then waits until the next is due, a watched port has bytes or wakeFd (when not -1)
  // is readable. Returns false when wakeFd woke it (and leaves its bytes to the caller).
  bool RunOnce(int wakeFd);

  // The engine asked the program to end (a failed start), with this code; -1 when not.
  int QuitCode() const { return quitCode_; }
  const std::string& Pane(int pane) const { return panes_[pane]; }
  uint32_t SmsSent() const { return smsSent_; }
  uint32_t SmsFailed() const { return smsFailed_; }

  // EngineUi
  void MessageBox(const char* text, int slot) override;
  void ShowCallPopup(const char* number) override;
  void CloseCallPopup() override {}
  void ShowSmsResult(const char* number, const char* text, const char* result) override;
  void CloseSmsResult() override {}
  void SetStatusPane(int pane, const char* text) override;
  void SetDeviceViewEnabled(bool) override {}
  void StartTimer(int id, unsigned periodMs) override;
  void StopTimer(int id) override;
  // The loop looks at the engine's handles on every turn; nothing to keep here.
  void WatchPort(int, PortHandle) override {}
  void PhoneGone(int slot) override;
  void ShowFirstView() override {}
  void Quit(int exitCode) override { quitCode_ = exitCode; }

 private:
  struct Timer {
    unsigned PeriodMs;
    uint64_t NextDueMs;
  };
  // Fires what is due at now; false when nothing was.
  bool FireDue(uint64_t now);
  // Ports whose reads keep failing (an unplugged phone) would wake the loop without end: only
  // the read timer looks at them until a read works again.
  bool Watched(unsigned slot) const;

  PortDriver& ports_;
  Clock& clock_;
  StationOutput& output_;
  Engine* engine_ = nullptr;
  std::map<int, Timer> timers_;
  bool readPassPending_ = false;
  uint64_t readPassAtMs_ = 0;
  int quitCode_ = -1;
  std::string panes_[3];
  uint32_t smsSent_ = 0;
  uint32_t smsFailed_ = 0;
  // The last time each text was said for each phone: a lasting fault is told once a minute,
  // not on every tick (the window shows one box and waits for OK).
  std::map<std::pair<std::string, int>, uint64_t> lastSaid_;
};

}  // namespace callforge
