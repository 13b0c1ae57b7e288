// The control bar: the seven buttons across the top of the main window, and the host of the
// device engine. It owns the Engine, runs the engine's timers and is the engine's window
// (EngineUi): message boxes, pop-ups, status panes and the device view's enabling.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "engine/engine.h"
#include "platform/seams.h"

namespace callforge {

class CMainFrame;
class CDialogPopNum;
class cDialogSmsResult;

class CFormCtrl : public QWidget, public EngineUi {
  Q_OBJECT

 public:
  // Control ids of the buttons (template 101).
  enum Button : int {
    IdStartJob = 1000,
    IdUploadNumbers = 1001,
    IdStopJob = 1002,
    IdSendSms = 1003,
    IdStopVoice = 1004,
    IdUploadVoice = 1005,
    IdConnect = 1006,
  };
  static constexpr int kButtonWidth = 80;
  static constexpr int kButtonHeight = 36;
  static constexpr int kButtonTop = 5;

  CFormCtrl(CMainFrame& frame, CCallforgeDoc& doc, PortDriver& ports, Clock& clock,
            QWidget* parent);
  ~CFormCtrl() override;

  // Lays out the buttons and starts the engine (timers, buffers; the first view 10 ms later).
  void OnInitialUpdate();
  // A button command 1000 to 1006; false for another id.
  bool OnCommand(int id);

  Engine& Eng() { return *engine_; }

  // How the program ends when the engine asks it to (a failed start); tests replace it.
  static std::function<void(int exitCode)> QuitHook;

  // Tests: run the engine's timers on virtual time instead of Qt timers. nowMs is the virtual
  // clock the engine reads; onAdvance runs with the new time before each timer fires (simulated
  // phones move on there). Call before OnInitialUpdate.
  void UseVirtualTimers(uint64_t* nowMs, std::function<void(uint64_t)> onAdvance = {});
  // Moves virtual time forward, firing each engine timer that falls due, earliest first.
  void AdvanceVirtualMs(uint64_t ms);
  bool TimerActive(int id) const;

  // The pop-ups while they exist (null otherwise).
  CDialogPopNum* CallPopup() const { return callPopup_; }
  cDialogSmsResult* SmsPopup() const { return smsPopup_; }
  // Messages raised by the engine and not yet shown.
  size_t PendingMessages() const { return pending_.size(); }

  // EngineUi
  void MessageBox(const char* text, int slot) override;
  void ShowCallPopup(const char* number) override;
  void CloseCallPopup() override;
  void ShowSmsResult(const char* number, const char* text, const char* result) override;
  void CloseSmsResult() override;
  void SetStatusPane(int pane, const char* text) override;
  void SetDeviceViewEnabled(bool enabled) override;
  void StartTimer(int id, unsigned periodMs) override;
  void StopTimer(int id) override;
  void ShowFirstView() override;
  void Quit(int exitCode) override;
  void WatchPort(int slot, PortHandle handle) override;
  void PhoneGone(int slot) override;

  // Read passes run because bytes arrived (not by the timer), for tests and measurements.
  uint64_t ReadPassesOnBytes() const { return readPassesOnBytes_; }

 private:
  struct Message {
    QString Text;
    int Slot;
  };
  struct VirtualTimer {
    unsigned PeriodMs;
    uint64_t NextDueMs;
  };

  void OnTimer(int id);
  // Watches the descriptors of the ports the engine has open now.
  void SyncPortWatches();
  void OnPortReadable();
  void SetWatchesEnabled(bool enabled);
  void ScheduleFlush();
  // Shows the queued engine messages one after another, each once its predecessor is closed.
  void FlushMessages();
  bool IsQueuedOrShown(const QString& text, int slot) const;
  // The fleet's link lost or back: the status bar and the fleet view; a box while a job runs.
  void FleetLink(bool online, const QString& text);

  CMainFrame& frame_;
  CCallforgeDoc& doc_;
  PortDriver& ports_;
  Clock& clock_;
  std::unique_ptr<Engine> engine_;
  std::map<int, QTimer*> timers_;
  uint64_t* virtualNow_ = nullptr;
  std::function<void(uint64_t)> onAdvance_;
  std::map<int, VirtualTimer> virtualTimers_;
  std::deque<Message> pending_;
  std::deque<Message> showing_;
  bool flushScheduled_ = false;
  bool flushing_ = false;
  struct PortWatch {
    PortHandle Handle = kInvalidHandle;
    QSocketNotifier* Notifier = nullptr;
  };
  PortWatch watches_[kSlotCount];
  bool readPassPending_ = false;
  uint64_t readPassesOnBytes_ = 0;
  CDialogPopNum* callPopup_ = nullptr;
  cDialogSmsResult* smsPopup_ = nullptr;
  QPointer<QMessageBox> fleetBox_;  // the box of the fleet's outage, while it is up
  bool outageBoxed_ = false;        // this outage had its box
};

}  // namespace callforge
