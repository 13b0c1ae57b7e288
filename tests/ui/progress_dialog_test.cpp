/*
 * Tests for the two progress dialogs. On each OnTimerTick a dialog reads the task byte that
 * WatchedTask points to and moves its bar and elapsed text; when it finds the task idle, it hides
 * and stops its timer. With a Progress callback the bar shows that percentage; without one it
 * sweeps. RunProgressDialog runs a dialog modally until it ends, and the dialog is deleted by the
 * time it returns.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include "engine/records.h"
#include "ui/dialog_template.h"
#include "ui/progress_dialogs.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

// Turns a UTF-8 literal into a QString for comparison.
QString U(const char* text) {
  return QString::fromUtf8(text);
}

TEST(ProgressDialogs, TitlesAndControls) {
  App();
  CDilogCheckDev check;
  EXPECT_EQ(check.windowTitle(), U("连接话机"));
  ASSERT_NE(FindControl<QProgressBar>(&check, 1003), nullptr);
  CDialogUploadVoice upload;
  EXPECT_EQ(upload.windowTitle(), U("上传IVR文件"));
  ASSERT_NE(FindControl<QProgressBar>(&upload, 1003), nullptr);
  auto* elapsed = FindControl<QLineEdit>(&upload, CDialogUploadVoice::IdElapsed);
  ASSERT_NE(elapsed, nullptr);
  // The elapsed field is for display only and is disabled.
  EXPECT_FALSE(elapsed->isEnabled());
}

TEST(ProgressDialogs, UploadBarShowsTheShareSent) {
  App();
  uint8_t task = UploadingVoice;
  int percent = 0;
  CDialogUploadVoice dialog;
  dialog.Progress = [&] { return percent; };
  dialog.WatchedTask = &task;
  dialog.show();
  auto* bar = FindControl<QProgressBar>(&dialog, 1003);
  auto* elapsed = FindControl<QLineEdit>(&dialog, CDialogUploadVoice::IdElapsed);
  struct Step {
    int Percent;
    int Bar;
  } const steps[] = {{0, 0}, {0, 0}, {7, 7}, {50, 50}, {100, 100}, {130, 100}, {-4, 0}};
  for (const auto& step : steps) {
    percent = step.Percent;
    dialog.OnTimerTick();
    SCOPED_TRACE(step.Percent);
    EXPECT_EQ(bar->value(), step.Bar) << "no sweep while the share is known";
  }
  // Seven ticks in whole seconds at five ticks a second gives 1 s.
  EXPECT_EQ(elapsed->text(), "00:01");  // the elapsed time counts on as before
  task = TaskStopped;
  // Once the task is stopped, the next tick hides the dialog.
  dialog.OnTimerTick();
  EXPECT_FALSE(dialog.isVisible());
}

TEST(ProgressDialogs, BarSweepsAndElapsedTimeCountsWholeSeconds) {
  App();
  uint8_t task = UploadingVoice;
  CDialogUploadVoice dialog;
  dialog.WatchedTask = &task;
  dialog.show();
  auto* bar = FindControl<QProgressBar>(&dialog, 1003);
  auto* elapsed = FindControl<QLineEdit>(&dialog, CDialogUploadVoice::IdElapsed);
  EXPECT_TRUE(elapsed->text().isEmpty()) << "nothing is shown before the first tick";
  // ElapsedText holds "00:00" before the field itself is filled.
  EXPECT_EQ(dialog.ElapsedText, "00:00");
  struct Step {
    uint32_t Ticks;
    int Bar;
    const char* Elapsed;
  } const steps[] = {{1, 5, "00:00"},    {4, 20, "00:00"},   {5, 25, "00:01"},
                     {20, 100, "00:04"}, {21, 0, "00:04"},   {22, 5, "00:04"},
                     {299, 25, "00:59"}, {300, 30, "01:00"}, {305, 55, "01:01"}};
  for (const auto& step : steps) {
    while (dialog.Ticks < step.Ticks) dialog.OnTimerTick();
    SCOPED_TRACE(step.Ticks);
    EXPECT_EQ(bar->value(), step.Bar);
    EXPECT_EQ(dialog.ProgressPos, step.Bar);
    EXPECT_EQ(elapsed->text(), step.Elapsed);
  }
  EXPECT_TRUE(dialog.isVisible()) << "a busy task keeps the dialog open";
  EXPECT_TRUE(dialog.TimerRunning());
}

// The idle states end the wait at the next tick; the busy ones keep it.
TEST(ProgressDialogs, EndsAtTheFirstTickThatFindsTheTaskIdle) {
  App();
  const struct {
    uint8_t Task;
    bool Ends;
  } cases[] = {{NoTask, true},          {TaskStopped, true},     {TaskDone, true},
               {CheckingPhones, false}, {UploadingVoice, false}, {TaskRunning, false},
               {TaskWaiting, false},    {SendingNotice, false},  {TaskStopping, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Task);
    uint8_t task = c.Task;
    CDilogCheckDev dialog;
    dialog.WatchedTask = &task;
    dialog.show();
    dialog.OnTimerTick();
    EXPECT_EQ(dialog.isVisible(), !c.Ends);
    EXPECT_EQ(dialog.TimerRunning(), !c.Ends);
  }
}

TEST(ProgressDialogs, ModalWaitReturnsOneTickAfterTheTaskTurnsIdle) {
  App();
  uint8_t task = CheckingPhones;
  auto* dialog = new CDialogUploadVoice;
  QPointer<CDialogUploadVoice> guard = dialog;
  uint32_t ticksWhenIdle = 0;
  QTimer::singleShot(650, [&] {
    // The tick count read just as the task turns idle.
    ticksWhenIdle = guard->Ticks;
    task = TaskStopped;
  });
  uint32_t ticksAtEnd = 0;
  QObject::connect(dialog, &QDialog::finished, [&] { ticksAtEnd = guard->Ticks; });
  RunProgressDialog(dialog, &task);
  EXPECT_TRUE(guard.isNull());
  EXPECT_GE(ticksWhenIdle, 2u);
  // The dialog ends on the very next tick after the change.
  EXPECT_EQ(ticksAtEnd, ticksWhenIdle + 1);
}

TEST(ProgressDialogs, IdleFromTheStartWaitsOneTickAndEscapeEndsAWaitEarly) {
  App();
  uint8_t idle = NoTask;
  CDilogCheckDev* dialog = new CDilogCheckDev;
  int ticks = 0;
  QObject::connect(dialog, &QDialog::finished, [&] { ++ticks; });
  // Even when the task is idle from the start, the dialog finishes only after its first tick, and
  // only once.
  RunProgressDialog(dialog, &idle);
  EXPECT_EQ(ticks, 1);

  uint8_t busy = UploadingVoice;
  auto* waiting = new CDialogUploadVoice;
  QPointer<CDialogUploadVoice> guard = waiting;
  uint32_t ticksAtEscape = 0;
  QTimer::singleShot(450, [&] {
    ticksAtEscape = guard->Ticks;
    // Escape closes the dialog while the task is still busy.
    QTest::keyClick(guard, Qt::Key_Escape);
  });
  RunProgressDialog(waiting, &busy);
  EXPECT_TRUE(guard.isNull());
  EXPECT_GE(ticksAtEscape, 1u);
  // Ending early leaves the task byte as it was.
  EXPECT_EQ(busy, UploadingVoice);
}

}  // namespace
}  // namespace callforge::test
