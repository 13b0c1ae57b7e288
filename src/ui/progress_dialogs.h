// The two modal progress dialogs the device view waits in while the engine scans, checks or
// uploads: each ends by itself at the first 200 ms tick that finds the watched job state idle.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>

class QProgressBar;
class QLineEdit;

namespace callforge {

// What both progress dialogs share: the bar that sweeps 0 to 100 in steps of 5 and the wait on
// the job state.
class CProgressWaitDialog : public QDialog {
  Q_OBJECT

 public:
  enum { IdProgress = 1003 };

  // The job state byte to watch; set before the dialog opens. Nothing to watch ends the wait
  // at the first tick.
  const uint8_t* WatchedTask = nullptr;
  uint8_t ProgressPos = 0;

  // One tick of the dialog's 200 ms timer.
  void OnTimerTick();
  bool TimerRunning() const { return timerId_ != 0; }

 protected:
  CProgressWaitDialog(QWidget* parent, const char* title, const void* specs, size_t n);
  virtual void OnInitDialog();
  virtual void BeforeTick() {}
  // The bar's next place, 0 to 100; the wait without a measure sweeps in steps of 5.
  virtual uint8_t NextBarPos();
  void showEvent(QShowEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void done(int result) override;
  QProgressBar* Bar() const;

 private:
  void StopTimer();
  int timerId_ = 0;
  bool initialised_ = false;
};

// "连接话机": the wait of a scan or a re-check.
class CDilogCheckDev : public CProgressWaitDialog {
  Q_OBJECT

 public:
  explicit CDilogCheckDev(QWidget* parent = nullptr);
};

// "上传IVR文件": the wait of a prompt upload, with the time it has taken as mm:ss.
class CDialogUploadVoice : public CProgressWaitDialog {
  Q_OBJECT

 public:
  enum { IdElapsed = 1004 };

  explicit CDialogUploadVoice(QWidget* parent = nullptr);

  uint32_t Ticks = 0;
  QString ElapsedText;
  // The share of the prompt's blocks sent so far, in percent; set, the bar shows it instead of
  // sweeping.
  std::function<int()> Progress;

 protected:
  void OnInitDialog() override;
  void BeforeTick() override;
  uint8_t NextBarPos() override;
};

// Opens dialog (built on the heap) modally until the wait ends; safe against the parent being
// rebuilt while the dialog runs its own event loop.
void RunProgressDialog(CProgressWaitDialog* dialog, const uint8_t* watchedTask);

}  // namespace callforge
