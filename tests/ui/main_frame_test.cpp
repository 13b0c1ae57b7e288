/*
 * Tests the main window: its caption, the three status panes and layout sizes, the navigation
 * pictures, and switching views by commands 101 to 104. The same switching is driven through the
 * navigation buttons, and the about box and Qt's Chinese translations are checked as well. UiRig
 * supplies the frame, its control form's timers and a clock the tests advance by hand. Two helpers
 * compare a button's icon with the expected picture and find which of the four view pointers is
 * set. The rule checked after each switch is that only the current view's pointer is set and only
 * its button is highlighted.
 */
#include "ui/main_frame.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <algorithm>
#include <utility>

#include "ui/form_ctrl.h"
#include "ui/form_dev.h"
#include "ui/form_incoming.h"
#include "ui/form_outbox.h"
#include "ui/form_setting.h"
#include "ui/pictures.h"
#include "ui/popup_dialogs.h"
#include "ui/ui_rig.h"

namespace callforge::test {
namespace {

// Expected Chinese texts are UTF-8 literals, so they are converted before being compared as
// QString.
QString U(const char* text) {
  return QString::fromUtf8(text);
}

bool ShowsPicture(QToolButton* button, int item, bool highlighted) {
  // Both images are converted to RGB32 so that pictures with the same pixels but different formats
  // still compare equal.
  const QImage shown = button->icon().pixmap(kNavPictureSize, kNavPictureSize).toImage();
  return shown.convertToFormat(QImage::Format_RGB32) ==
         NavPicture(item, highlighted).toImage().convertToFormat(QImage::Format_RGB32);
}

// The one view pointer that is set, as the item index it names; -1 when none or several.
int SetPointer(const CMainFrame& frame) {
  // The order follows the navigation item index, which is the command minus 101, so the result can
  // be compared with CurrentNav directly.
  const bool set[] = {frame.OutboxView != nullptr, frame.IncomingView != nullptr,
                      frame.DevView != nullptr, frame.SettingView != nullptr};
  int found = -1;
  for (int i = 0; i < 4; ++i) {
    if (!set[i]) continue;
    // A second set pointer ends the search: for example, outbox and device both set gives -1.
    if (found >= 0) return -1;
    found = i;
  }
  return found;
}

TEST(MainFrame, StartsWithCaptionPanesAndTheOutboundView) {
  UiRig rig;
  CMainFrame& frame = rig.Frame();
  EXPECT_EQ(frame.windowTitle(), U("Quvaro - GSM Telemarketing Phone KRV-4150 V1.0.5-b3"));
  EXPECT_EQ(frame.size(), QSize(900, 400));
  EXPECT_EQ(frame.StatusPaneText(0), U("任务: 无"));
  EXPECT_EQ(frame.StatusPaneText(1), U("总数: 0"));
  EXPECT_EQ(frame.StatusPaneText(2), U("已完成: 0"));
  for (int pane = 0; pane < 3; ++pane) {
    // The pane labels are found by the object names 59142, 59143 and 59144.
    auto* label = frame.statusBar()->findChild<QLabel*>(QString::number(59142 + pane));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->width(), kStatusPaneWidth);
  }
  EXPECT_FALSE(frame.menuBar()->isVisible());
  EXPECT_EQ(frame.CtrlForm->height(), kCtrlStripHeight);
  EXPECT_EQ(frame.NavBar()->parentWidget()->width(), kNavColumnWidth);

  EXPECT_EQ(frame.CurrentNav, NavOutbox);
  ASSERT_NE(frame.OutboxView, nullptr);
  EXPECT_EQ(SetPointer(frame), NavOutbox);
  EXPECT_TRUE(ShowsPicture(frame.NavBar()->Button(0), 0, true));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(ShowsPicture(frame.NavBar()->Button(i), i, false));

  // 10 ms after the engine started, the outbound view is built afresh, once.
  QPointer<QWidget> first = frame.OutboxView;
  // The first-view timer is armed at start. After 10 ms the first outbox view is gone and a new
  // one is in place. Two seconds later that second view still stands, so the rebuild happens only
  // once.
  EXPECT_TRUE(rig.Ctrl().TimerActive(TimerFirstView));
  rig.AdvanceMs(10);
  EXPECT_TRUE(first.isNull());
  ASSERT_NE(frame.OutboxView, nullptr);
  EXPECT_EQ(frame.CurrentNav, NavOutbox);
  EXPECT_FALSE(rig.Ctrl().TimerActive(TimerFirstView));
  QPointer<QWidget> second = frame.OutboxView;
  rig.AdvanceSeconds(2);
  EXPECT_FALSE(second.isNull());
  // The first one-second tick rewrites the panes from the record.
  EXPECT_EQ(frame.StatusPaneText(0), U("任务: 无"));
  EXPECT_EQ(frame.StatusPaneText(1), U("总数: 0"));
}

TEST(MainFrame, EachCommandRebuildsItsViewAndThePointersFollow) {
  UiRig rig;
  CMainFrame& frame = rig.Frame();
  rig.AdvanceMs(20);
  // Repeated commands check that choosing the shown view again still destroys and rebuilds it; the
  // list ends on 101, so the final type check finds the outbound view.
  const int commands[] = {103, 103, 102, 104, 104, 101, 103, 101};
  for (int command : commands) {
    SCOPED_TRACE(command);
    QPointer<QWidget> old = frame.CurrentView();
    ASSERT_TRUE(frame.SwitchView(command));
    // For example, command 103 gives item 2.
    const int item = command - 101;
    EXPECT_TRUE(old.isNull()) << "the shown view is destroyed, also when chosen again";
    EXPECT_EQ(frame.CurrentNav, item);
    EXPECT_EQ(SetPointer(frame), item);
    EXPECT_EQ(frame.CurrentView()->parentWidget()->objectName(), "viewhost");
    EXPECT_TRUE(frame.CurrentView()->isVisible());
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(ShowsPicture(frame.NavBar()->Button(i), i, i == item)) << i;
  }
  EXPECT_NE(qobject_cast<CFormOutbox*>(frame.CurrentView()), nullptr);
  // Commands outside 101 to 104 are refused and leave CurrentNav unchanged.
  EXPECT_FALSE(frame.SwitchView(105));
  EXPECT_FALSE(frame.SwitchView(100));
  EXPECT_EQ(frame.CurrentNav, NavOutbox);
}

TEST(MainFrame, NavigationButtonsSendTheirCommands) {
  UiRig rig;
  CMainFrame& frame = rig.Frame();
  rig.AdvanceMs(20);
  struct Case {
    int Command;
    const char* Label;
  } const cases[] = {{103, "设备/话机"}, {102, "呼入号码"}, {104, "设置"}, {101, "呼出号码"}};
  for (const auto& c : cases) {
    auto* button = frame.findChild<QToolButton*>(QString::number(c.Command));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), U(c.Label));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(frame.CurrentNav, c.Command - 101);
    EXPECT_EQ(SetPointer(frame), c.Command - 101);
  }
  EXPECT_EQ(frame.NavBar()->findChild<QLabel*>("page")->text(), U("导航栏"));
}

TEST(MainFrame, AboutBoxOpensModallyAndCloses) {
  UiRig rig;
  QString title, text;
  // The dialog runs its own modal loop inside OnAppAbout, so the timer inspects it and clicks its
  // button from there. An ASSERT in this lambda only leaves the lambda.
  QTimer::singleShot(20, [&] {
    auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(about, nullptr);
    title = about->windowTitle();
    // The last non-empty label text is kept as the box's message.
    for (auto* label : about->findChildren<QLabel*>())
      if (!label->text().isEmpty()) text = label->text();
    QTest::mouseClick(about->findChild<QPushButton*>("1"), Qt::LeftButton);
  });
  rig.Frame().OnAppAbout();
  EXPECT_EQ(title, "About Callforge");
  EXPECT_EQ(text, U("Callforge，1.0"));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The standard dialogs and buttons speak the window's language: Qt's own Chinese translations
// are loaded at start-up (once, however many windows a test program starts).
TEST(QtTranslations, StandardDialogsSpeakChinese) {
  UiRig rig{};
  // A second rig checks that starting another window does not install the translator again:
  // exactly one is expected.
  UiRig second{};
  const std::pair<const char*, const char*> texts[] = {
      {"QFileDialog", "Look in:"}, {"QFileDialog", "File &name:"}, {"QFileDialog", "&Open"},
      {"QPlatformTheme", "OK"},    {"QPlatformTheme", "Cancel"},
  };
  for (const auto& [context, english] : texts) {
    const QString shown = QCoreApplication::translate(context, english);
    EXPECT_NE(shown, QString::fromLatin1(english));
    // U+4E00 is the start of the CJK Unified Ideographs block, so any character at or above it
    // shows the text was translated.
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](QChar c) {
      return c.unicode() >= 0x4e00;
    })) << shown.toStdString();
  }
  EXPECT_EQ(qApp->findChildren<QTranslator*>().size(), 1);
  // The program's own texts are its own.
  EXPECT_EQ(rig.Frame().windowTitle(), second.Frame().windowTitle());
}

}  // namespace
}  // namespace callforge::test
