#include "ui/form_ctrl.h"

#include <QMessageBox>
#include <QPushButton>
#include <cstdlib>
#include <cstring>

#include "engine/scheduler.h"
#include "fleet/fleet_numbers.h"
#include "platform/gbk.h"
#include "protocol/sequencer.h"
#include "protocol/sms.h"
#include "ui/dialog_template.h"
#include "ui/form_dev.h"
#include "ui/main_frame.h"
#include "ui/message_box.h"
#include "ui/pictures.h"
#include "ui/popup_dialogs.h"
#if __has_include("ui/form_outbox.h")
#include "ui/form_outbox.h"
#define CALLFORGE_HAVE_OUTBOX 1
#endif

namespace callforge {

namespace {

// Template 101: 487 x 34 dialog units, "宋体" 9 point. The initial update moves the buttons to
// their pixel places.
const ControlSpec kCtrlControls[] = {
    {CFormCtrl::IdConnect, ControlKind::Button, "联机", 20, 3, 53, 23, CfNone},
    {CFormCtrl::IdUploadVoice, ControlKind::Button, "上传语音", 100, 3, 53, 23, CfNone},
    {CFormCtrl::IdUploadNumbers, ControlKind::Button, "上传号码", 180, 3, 53, 23, CfNone},
    {CFormCtrl::IdStartJob, ControlKind::Button, "启动外呼", 260, 3, 53, 23, CfNone},
    {CFormCtrl::IdStopJob, ControlKind::Button, "停止外呼", 340, 3, 53, 23, CfNone},
    {CFormCtrl::IdStopVoice, ControlKind::Button, "停止语音", 420, 3, 53, 23, CfNone},
    {CFormCtrl::IdSendSms, ControlKind::Button, "发送短信", 500, 3, 53, 23, CfNone},
};

// Left edges in pixels, in the order the buttons are laid out.
const struct {
  int Id;
  int Left;
} kButtonPlaces[] = {
    {CFormCtrl::IdConnect, 30},        {CFormCtrl::IdUploadVoice, 150},
    {CFormCtrl::IdUploadNumbers, 270}, {CFormCtrl::IdStartJob, 390},
    {CFormCtrl::IdStopJob, 510},       {CFormCtrl::IdStopVoice, 630},
    {CFormCtrl::IdSendSms, 750},
};

}  // namespace

std::function<void(int)> CFormCtrl::QuitHook = [](int exitCode) { std::exit(exitCode); };

CFormCtrl::CFormCtrl(CMainFrame& frame, CCallforgeDoc& doc, PortDriver& ports, Clock& clock,
                     QWidget* parent)
    : QWidget(parent),
      frame_(frame),
      doc_(doc),
      ports_(ports),
      clock_(clock),
      engine_(std::make_unique<Engine>()) {
  BuildControls(this, kCtrlControls, TemplateFont("宋体", 9));
  for (const auto& place : kButtonPlaces) {
    auto* button = FindControl<QPushButton>(this, place.Id);
    const int id = place.Id;
    connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
  }
}

CFormCtrl::~CFormCtrl() {
  // The pop-ups are children of this form and go with it; the engine closes its ports.
  for (auto& [id, timer] : timers_) timer->stop();
  for (auto& w : watches_) {
    delete w.Notifier;
    w.Notifier = nullptr;
  }
}

void CFormCtrl::OnInitialUpdate() {
  // Plain 80 x 36 buttons with their captions; they keep their size when the window grows.
  const QRect client = rect();
  for (const auto& place : kButtonPlaces) {
    if (auto* button = FindControl<QPushButton>(this, place.Id)) {
      button->setGeometry(client.left() + place.Left, client.top() + kButtonTop, kButtonWidth,
                          kButtonHeight);
      button->update();
    }
  }
  StartEngine(*engine_, &doc_, &ports_, this, &clock_);
}

bool CFormCtrl::OnCommand(int id) {
  switch (id) {
    case IdConnect:
      // The view switch happens first and stays, whatever the device view then decides.
      frame_.SwitchView(CmdShowDevices);
      if (frame_.DevView) frame_.DevView->OnCommand(CFormDev::IdConnect);
      return true;
    case IdUploadVoice:
      frame_.SwitchView(CmdShowDevices);
      if (frame_.DevView) frame_.DevView->OnCommand(CFormDev::IdUpload);
      return true;
    case IdUploadNumbers:
      frame_.SwitchView(CmdShowOutbox);
#ifdef CALLFORGE_HAVE_OUTBOX
      if (frame_.OutboxView) frame_.OutboxView->OnCommand(CFormOutbox::IdImport);
#endif
      return true;
    case IdStartJob:
      StartJob(*engine_);
      return true;
    case IdStopJob:
      StopJob(*engine_);
      return true;
    case IdStopVoice:
      StopVoice(*engine_);
      return true;
    case IdSendSms:
      SendCustomerSms(*engine_);
      return true;
    default:
      return false;
  }
}

// ---- timers

void CFormCtrl::StartTimer(int id, unsigned periodMs) {
  if (virtualNow_) {
    virtualTimers_[id] = {periodMs, *virtualNow_ + periodMs};
    return;
  }
  QTimer*& timer = timers_[id];
  if (!timer) {
    timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
  }
  // Starting a running timer again restarts it with the new period.
  timer->start(static_cast<int>(periodMs));
}

void CFormCtrl::StopTimer(int id) {
  if (virtualNow_) {
    virtualTimers_.erase(id);
    return;
  }
  auto it = timers_.find(id);
  if (it != timers_.end()) it->second->stop();
}

bool CFormCtrl::TimerActive(int id) const {
  if (virtualNow_) return virtualTimers_.count(id) != 0;
  auto it = timers_.find(id);
  return it != timers_.end() && it->second->isActive();
}

void CFormCtrl::OnTimer(int id) {
  OnEngineTimer(*engine_, id);
  SyncPortWatches();
}

// ---- reads when bytes arrive

void CFormCtrl::WatchPort(int slot, PortHandle handle) {
  if (slot < 0 || slot >= static_cast<int>(kSlotCount)) return;
  PortWatch& w = watches_[slot];
  if (w.Handle == handle && (w.Notifier || handle == kInvalidHandle)) return;
  delete w.Notifier;
  w.Notifier = nullptr;
  w.Handle = handle;
  // Virtual time has no descriptors to wait on: tests drive the reads by their timers.
  if (handle == kInvalidHandle || virtualNow_) return;
  const int fd = ports_.Descriptor(handle);
  if (fd < 0) return;
  w.Notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(w.Notifier, &QSocketNotifier::activated, this, [this] { OnPortReadable(); });
  w.Notifier->setEnabled(!readPassPending_);
}

void CFormCtrl::SyncPortWatches() {
  // Ports the engine opened or closed without telling (a handle set directly) are caught here.
  // A port whose reads fail (a phone unplugged) would wake the loop without end: the timer
  // alone looks at it until a read succeeds again.
  for (unsigned i = 0; i < kSlotCount; ++i) {
    const bool failing = engine_->ReadFaultReported[i];
    WatchPort(static_cast<int>(i), failing ? kInvalidHandle : engine_->Slots[i].Handle);
  }
}

void CFormCtrl::SetWatchesEnabled(bool enabled) {
  for (auto& w : watches_)
    if (w.Notifier) w.Notifier->setEnabled(enabled);
}

void CFormCtrl::OnPortReadable() {
  if (readPassPending_) return;
  // One pass for everything that arrives until it runs: the watches sleep meanwhile, so a line
  // trickling in costs one wake-up per pass, not one per byte.
  readPassPending_ = true;
  SetWatchesEnabled(false);
  const uint64_t now = clock_.MonotonicMs();
  const uint64_t at = NextReadPassMs(*engine_, now);
  QTimer::singleShot(static_cast<int>(at - now), Qt::PreciseTimer, this, [this] {
    readPassPending_ = false;
    ++readPassesOnBytes_;
    RunReadPass(*engine_);
    SyncPortWatches();
    SetWatchesEnabled(true);
  });
}

void CFormCtrl::UseVirtualTimers(uint64_t* nowMs, std::function<void(uint64_t)> onAdvance) {
  virtualNow_ = nowMs;
  onAdvance_ = std::move(onAdvance);
}

void CFormCtrl::AdvanceVirtualMs(uint64_t ms) {
  if (!virtualNow_) return;
  const uint64_t target = *virtualNow_ + ms;
  for (;;) {
    int dueId = -1;
    uint64_t dueAt = 0;
    for (const auto& [id, timer] : virtualTimers_) {
      if (timer.NextDueMs <= target && (dueId < 0 || timer.NextDueMs < dueAt)) {
        dueId = id;
        dueAt = timer.NextDueMs;
      }
    }
    if (dueId < 0) break;
    *virtualNow_ = dueAt;
    if (onAdvance_) onAdvance_(dueAt);
    VirtualTimer& timer = virtualTimers_[dueId];
    timer.NextDueMs = dueAt + (timer.PeriodMs ? timer.PeriodMs : 1);
    OnEngineTimer(*engine_, dueId);
  }
  *virtualNow_ = target;
  if (onAdvance_) onAdvance_(target);
}

// ---- messages

bool CFormCtrl::IsQueuedOrShown(const QString& text, int slot) const {
  for (const auto& m : pending_)
    if (m.Slot == slot && m.Text == text) return true;
  for (const auto& m : showing_)
    if (m.Slot == slot && m.Text == text) return true;
  return false;
}

void CFormCtrl::MessageBox(const char* text, int slot) {
  // Shown once the engine handler has returned: a box runs its own event loop, and the engine
  // must not be re-entered half-way through an operation. A text already waiting or on screen
  // for the same phone is not queued again, so a lasting fault shows one box at a time.
  const QString message = QString::fromUtf8(text);
  if (text && (std::strcmp(text, fleet::kFleetLostMessage) == 0 ||
               std::strcmp(text, fleet::kFleetBackMessage) == 0)) {
    FleetLink(std::strcmp(text, fleet::kFleetBackMessage) == 0, message);
    return;
  }
  if (IsQueuedOrShown(message, slot)) return;
  pending_.push_back({message, slot});
  ScheduleFlush();
}

void CFormCtrl::FleetLink(bool online, const QString& text) {
  frame_.SetFleetLink(online, text);
  if (online) {
    // Back: the status bar and the fleet view say so; the box of the outage goes.
    if (fleetBox_) fleetBox_->done(QMessageBox::Ok);  // finished: deleted
    outageBoxed_ = false;
    return;
  }
  // Lost: a box only when a job of this window runs, and one for the whole outage. It waits on
  // no event loop of its own, so the link coming back can take it away.
  if (IsIdleTask(doc_.Task) || outageBoxed_) return;
  outageBoxed_ = true;
  fleetBox_ = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kAppTitle), text,
                              QMessageBox::Ok, window());
  fleetBox_->setTextFormat(Qt::PlainText);
  fleetBox_->setWindowModality(Qt::ApplicationModal);
  connect(fleetBox_, &QMessageBox::finished, fleetBox_, &QObject::deleteLater);
  fleetBox_->show();
}

void CFormCtrl::ScheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    flushScheduled_ = false;
    FlushMessages();
  });
}

void CFormCtrl::FlushMessages() {
  // A flush already showing a box takes the rest once that box is closed.
  if (flushing_) return;
  flushing_ = true;
  while (!pending_.empty()) {
    showing_.push_back(pending_.front());
    pending_.pop_front();
    ShowMessage(this, showing_.back().Text);
    showing_.pop_front();
  }
  flushing_ = false;
}

// ---- pop-ups

void CFormCtrl::ShowCallPopup(const char* number) {
  delete callPopup_;
  callPopup_ = new CDialogPopNum(this);
  callPopup_->NumberText = QString::fromStdString(GbkToUtf8(number ? number : ""));
  callPopup_->ShowFields();
  callPopup_->show();
}

void CFormCtrl::CloseCallPopup() {
  delete callPopup_;
  callPopup_ = nullptr;
}

void CFormCtrl::ShowSmsResult(const char* number, const char* text, const char* result) {
  delete smsPopup_;
  smsPopup_ = new cDialogSmsResult(this);
  smsPopup_->SentToText = QString::fromStdString(GbkToUtf8(number ? number : ""));
  smsPopup_->ContentText = QString::fromStdString(GbkToUtf8(text ? text : ""));
  smsPopup_->ResultText = QString::fromUtf8(result ? result : "");
  smsPopup_->ShowFields();
  smsPopup_->show();
}

void CFormCtrl::CloseSmsResult() {
  delete smsPopup_;
  smsPopup_ = nullptr;
}

// ---- the rest of the engine's window

void CFormCtrl::SetStatusPane(int pane, const char* text) {
  std::string total, done;
  if ((pane == 1 || pane == 2) && engine_ && fleet::FleetStatusPanes(*engine_, total, done))
    text = pane == 1 ? total.c_str() : done.c_str();
  frame_.SetStatusPane(pane, QString::fromUtf8(text ? text : ""));
}

void CFormCtrl::SetDeviceViewEnabled(bool enabled) {
  if (frame_.CurrentNav == NavDevices && frame_.DevView) frame_.DevView->EnableControls(enabled);
}

void CFormCtrl::PhoneGone(int slot) {
  if (frame_.CurrentNav == NavDevices && frame_.DevView) frame_.DevView->ShowPhoneGone(slot);
}

void CFormCtrl::ShowFirstView() {
  frame_.SwitchView(CmdShowOutbox);
}

void CFormCtrl::Quit(int exitCode) {
  // The reason goes on screen before the program ends.
  FlushMessages();
  if (QuitHook) QuitHook(exitCode);
}

}  // namespace callforge
