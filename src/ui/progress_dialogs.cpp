/*
 * Modal waits that poll a job state byte every 200 ms. The base class builds its controls from a
 * table, starts its timer on first show, and on each tick runs BeforeTick, moves the bar to
 * NextBarPos and closes as rejected once the watched byte is idle or absent. The upload dialog
 * overrides both hooks to show elapsed time and measured progress. RunProgressDialog sets the
 * byte, runs the loop and deletes the dialog if it still exists.
 */
#include "ui/progress_dialogs.h"

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTimerEvent>

#include "engine/records.h"
#include "ui/dialog_template.h"
#include "ui/pictures.h"

namespace callforge {

namespace {

constexpr int kTickMs = 200;

// Template 319: 261 x 87 dialog units.
const ControlSpec kCheckDevControls[] = {
    {CProgressWaitDialog::IdProgress, ControlKind::ProgressBar, nullptr, 21, 37, 216, 18, CfNone},
};

// Template 322: 261 x 87 dialog units.
const ControlSpec kUploadVoiceControls[] = {
    {CProgressWaitDialog::IdProgress, ControlKind::ProgressBar, nullptr, 21, 32, 216, 18, CfNone},
    {CDialogUploadVoice::IdElapsed, ControlKind::Edit, "", 197, 58, 29, 15, CfDisabled},
};

}  // namespace

CProgressWaitDialog::CProgressWaitDialog(QWidget* parent, const char* title, const void* specs,
                                         size_t n)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  const QFont font = TemplateFont("MS Shell Dlg", 8);
  BuildControls(this, static_cast<const ControlSpec*>(specs), n, font);
  setFixedSize(DialogUnitsToPixels(font, 261, 87));
  setWindowTitle(QString::fromUtf8(title));
  setWindowIcon(ProgramIcon());
  setModal(true);
}

QProgressBar* CProgressWaitDialog::Bar() const {
  return FindControl<QProgressBar>(this, IdProgress);
}

void CProgressWaitDialog::OnInitDialog() {
  // Reached only from the first showEvent, so the timer starts when the dialog is first shown, not
  // when it is built.
  timerId_ = startTimer(kTickMs);
  ProgressPos = 0;
  if (QProgressBar* bar = Bar()) {
    bar->setRange(0, 100);
    bar->setValue(0);
  }
}

void CProgressWaitDialog::showEvent(QShowEvent* event) {
  if (!initialised_) {
    initialised_ = true;
    OnInitDialog();
  }
  QDialog::showEvent(event);
}

void CProgressWaitDialog::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timerId_) {
    OnTimerTick();
    return;
  }
  QDialog::timerEvent(event);
}

void CProgressWaitDialog::OnTimerTick() {
  BeforeTick();
  ProgressPos = NextBarPos();
  // The bar moves even on the tick that ends the wait.
  if (QProgressBar* bar = Bar()) bar->setValue(ProgressPos);
  if (!WatchedTask || IsIdleTask(*WatchedTask)) {
    StopTimer();
    done(QDialog::Rejected);
  }
}

uint8_t CProgressWaitDialog::NextBarPos() {
  // Sweeps 0, 5, ... 100; the step after 100 gives 105, which wraps to 0.
  const uint8_t next = static_cast<uint8_t>(ProgressPos + 5);
  return next > 100 ? 0 : next;
}

void CProgressWaitDialog::StopTimer() {
  if (timerId_ != 0) killTimer(timerId_);
  timerId_ = 0;
}

void CProgressWaitDialog::done(int result) {
  // The close box and Escape end the wait too; the engine's work goes on regardless.
  StopTimer();
  QDialog::done(result);
}

CDilogCheckDev::CDilogCheckDev(QWidget* parent)
    : CProgressWaitDialog(parent, "连接话机", kCheckDevControls, std::size(kCheckDevControls)) {}

CDialogUploadVoice::CDialogUploadVoice(QWidget* parent)
    : CProgressWaitDialog(parent, "上传IVR文件", kUploadVoiceControls,
                          std::size(kUploadVoiceControls)) {}

void CDialogUploadVoice::OnInitDialog() {
  Ticks = 0;
  // Known from the start, shown from the first tick on.
  ElapsedText = QStringLiteral("00:00");
  CProgressWaitDialog::OnInitDialog();
}

void CDialogUploadVoice::BeforeTick() {
  ++Ticks;
  // Five ticks a second make 300 ticks a minute; e.g. Ticks = 317 gives 317 / 300 = 1 and 63 % 60
  // = 3, shown as 01:03.
  ElapsedText = QString::asprintf("%02u:%02u", Ticks / 300, (Ticks / 5) % 60);
  if (auto* edit = FindControl<QLineEdit>(this, IdElapsed)) edit->setText(ElapsedText);
}

uint8_t CDialogUploadVoice::NextBarPos() {
  if (!Progress) return CProgressWaitDialog::NextBarPos();
  const int percent = Progress();
  // Clamped to the bar's range: 130 shows as 100, -3 as 0.
  return static_cast<uint8_t>(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

void RunProgressDialog(CProgressWaitDialog* dialog, const uint8_t* watchedTask) {
  // The guard turns null if the dialog is deleted while exec runs its loop, and the delete below
  // then does nothing.
  QPointer<CProgressWaitDialog> guard = dialog;
  dialog->WatchedTask = watchedTask;
  dialog->exec();
  delete guard.data();
}

}  // namespace callforge
