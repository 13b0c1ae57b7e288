/*
 * Tests the device view against a UiRig that simulates phones on COM3 and COM7, with COM9 held by
 * another program. Most tests call Connect, then press the view's buttons, tick rows or forward
 * commands. They then check three things: the view's cells, the document's port table and the
 * engine's slots, and what the simulated ports and phones saw. Message boxes are collected by a
 * MessageAnswerer instead of being shown, and the file dialog is replaced by a hook that returns
 * chosenFile. Each test's steps run in order on one fixture, so a test's later checks depend on
 * the state its earlier steps left.
 */
#include "ui/form_dev.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeWidget>
#include <cstring>
#include <memory>

#include "engine/scheduler.h"
#include "engine/sim_guard.h"
#include "ui/dialog_template.h"
#include "ui/file_dialog.h"
#include "ui/progress_dialogs.h"
#include "ui/ui_rig.h"

namespace callforge::test {
namespace {

// Turns UTF-8 literals into QString so the view's non-ASCII texts compare exactly.
QString U(const char* text) {
  return QString::fromUtf8(text);
}

class DeviceView : public ::testing::Test {
 protected:
  // Only COM3 and COM7 get phones; COM9 is marked occupied so every scan meets one held port, and
  // 20 ms of virtual time pass before any step.
  DeviceView() : rig{3, 7} {
    rig.ports.AddOccupiedPort(9);
    rig.AdvanceMs(20);
    // The hook counts each dialog and returns chosenFile; an empty chosenFile gives the same path
    // as a dialog closed without a choice.
    FileDialogHook = [this](FileDialogMode, const QString&) {
      ++fileDialogs;
      return chosenFile;
    };
  }
  // The hook captures this, so it is cleared before the fixture goes away.
  ~DeviceView() override { FileDialogHook = nullptr; }

  // The view is looked up on each call, so callers always reach the one the frame holds after a
  // SwitchView.
  CFormDev& View() { return *rig.Frame().DevView; }

  // Presses one of the view's buttons and keeps virtual time moving while it waits.
  void Press(int id) {
    // drive stays alive across the click, because the click can block in a modal wait that only
    // ends as virtual time moves.
    auto drive = rig.Drive(100);
    QTest::mouseClick(FindControl<QPushButton>(&View(), id), Qt::LeftButton);
  }

  // The view must be on show before its Connect button exists. The held-port message is then taken
  // off, so each test starts with no messages.
  void Connect() {
    rig.Frame().SwitchView(CmdShowDevices);
    Press(CFormDev::IdConnect);
    TakeHeldPortMessage();
  }
  // COM9 is held by a program the simulated driver cannot name: each scan says so once.
  void TakeHeldPortMessage() {
    // Compared as a whole text, and expected exactly once per scan.
    const QString held = U("串口 COM9 被另一个程序占用。请关闭占用串口的程序后再试。");
    Pump(20);
    EXPECT_EQ(answerer.Texts.count(held), 1) << answerer.Texts.join('|').toStdString();
    const qsizetype at = answerer.Texts.indexOf(held);
    // When the text is missing the expectation above has already failed; returning here avoids
    // removeAt(-1).
    if (at < 0) return;
    // Texts and Captions are kept index for index, so both lose the same entry.
    answerer.Texts.removeAt(at);
    answerer.Captions.removeAt(at);
  }

  // Writes size bytes to the temp folder. QFile closes when it leaves scope, so the file is
  // complete before the path is returned.
  QString WriteFile(const char* name, int size) {
    const QString path = QDir::temp().filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray bytes(size, '\0');
    // Byte i is i*7+1 cut to a char. For example, i = 37 gives 260, stored as 4.
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    file.write(bytes);
    return path;
  }

  UiRig rig;
  // Collects the text and caption of each message box instead of showing it.
  MessageAnswerer answerer;
  QString chosenFile;
  // Counts calls of the file dialog hook.
  int fileDialogs = 0;
};

TEST_F(DeviceView, ConnectListsTheReadyPhonesTickedWithTheirDetails) {
  Connect();
  CFormDev& view = View();
  ASSERT_EQ(view.RowCount(), 3);
  struct Row {
    const char* Port;
    const char* Status;
    bool Ticked;
    const char* Signal;
    const char* Imei;
    const char* Imsi;
  } const expected[] = {
      {"COM3", "准备好", true, "23", "861234567890003", "460001234560003"},
      {"COM7", "准备好", true, "23", "861234567890007", "460001234560007"},
      {"COM9", "被占用", false, "", "", ""},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view.CellText(i, 0), expected[i].Port);
    EXPECT_EQ(view.CellText(i, 1), U(expected[i].Status));
    EXPECT_EQ(view.RowTicked(i), expected[i].Ticked);
    EXPECT_EQ(view.CellText(i, 2).trimmed(), expected[i].Signal);
    EXPECT_EQ(view.CellText(i, 3).trimmed(), expected[i].Imei);
    EXPECT_EQ(view.CellText(i, 4).trimmed(), expected[i].Imsi);
    // The port table keeps the tick as 1 or 0, matching the row.
    EXPECT_EQ(rig.Doc().Ports[i].Selected, expected[i].Ticked ? 1 : 0);
  }
  EXPECT_TRUE(rig.ports.IsOpen(3));
  EXPECT_TRUE(rig.ports.IsOpen(7));
  // Slots 0 and 1 belong to COM3 and COM7, the two ports that opened.
  EXPECT_EQ(rig.Eng().Slots[0].Step, StepReady);
  EXPECT_EQ(rig.Eng().Slots[1].Step, StepReady);
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();

  // Shown again, the view lists the same rows from the port table.
  rig.Frame().SwitchView(CmdShowDevices);
  ASSERT_EQ(View().RowCount(), 3);
  EXPECT_TRUE(View().RowTicked(0));
  EXPECT_EQ(View().CellText(1, 3), "861234567890007");
  EXPECT_EQ(View().CellText(2, 1), U("被占用"));
}

TEST_F(DeviceView, UntickingClosesThePortAndTickingOpensIt) {
  Connect();
  // Kept so the re-tick below can be shown to open COM3 exactly once more.
  const unsigned opens = rig.ports.OpenCount(3);
  ClickTick(View(), 0);
  EXPECT_FALSE(View().RowTicked(0));
  EXPECT_FALSE(rig.ports.IsOpen(3));
  EXPECT_EQ(rig.Doc().Ports[0].Selected, 0);
  EXPECT_EQ(rig.Eng().Slots[0].Step, StepClosed);
  EXPECT_TRUE(rig.ports.IsOpen(7)) << "the other phone is left alone";

  ClickTick(View(), 0);
  EXPECT_TRUE(View().RowTicked(0));
  EXPECT_TRUE(rig.ports.IsOpen(3));
  EXPECT_EQ(rig.ports.OpenCount(3), opens + 1);
  EXPECT_EQ(rig.Doc().Ports[0].Selected, 1);
  EXPECT_EQ(rig.Eng().Slots[0].Step, StepReady);
  // Lets any delayed message come out before checking that none did.
  rig.AdvanceMs(100);
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
}

TEST_F(DeviceView, ARefusedOpenShowsPhoneErrorAndTakesTheTickAway) {
  Connect();
  // COM3 is closed first, so the next tick asks for an open.
  ClickTick(View(), 0);  // closed
  ASSERT_FALSE(rig.ports.IsOpen(3));
  // A job waiting for its time window: the view stays enabled, but no phone may be opened.
  rig.Doc().Task = TaskWaiting;
  ClickTick(View(), 0);
  EXPECT_EQ(View().CellText(0, 1), U("话机出错!"));
  EXPECT_FALSE(View().RowTicked(0));
  EXPECT_EQ(rig.Doc().Ports[0].Selected, 0);
  EXPECT_FALSE(rig.ports.IsOpen(3));
  // The refusal's box is queued, so events are pumped before reading it.
  Pump(50);
  EXPECT_EQ(answerer.Texts, QStringList{U("请先停止任务")});
  EXPECT_EQ(answerer.Captions, QStringList{"Callforge"});
}

TEST_F(DeviceView, ChangesTheViewMakesItselfOpenNoPort) {
  Connect();
  const unsigned opens3 = rig.ports.OpenCount(3), opens7 = rig.ports.OpenCount(7);
  // A click on a row's text arms nothing; the refresh then rewrites the rows.
  QTest::mouseClick(
      View().List()->viewport(), Qt::LeftButton, {},
      View().List()->visualItemRect(View().List()->topLevelItem(1)).center() + QPoint(100, 0));
  Press(CFormDev::IdRefresh);
  // Unchanged counts show that the refresh used the open ports and opened none.
  EXPECT_EQ(rig.ports.OpenCount(3), opens3);
  EXPECT_EQ(rig.ports.OpenCount(7), opens7);
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
  EXPECT_EQ(View().CellText(1, 3), "861234567890007");
  EXPECT_TRUE(View().RowTicked(0));
}

TEST_F(DeviceView, RefreshWithNoTickedRowChangesNothing) {
  Connect();
  // With both phones unticked, the refresh has nothing to ask and starts no task.
  ClickTick(View(), 0);
  ClickTick(View(), 1);
  const QString before = View().CellText(0, 1) + View().CellText(1, 3);
  Press(CFormDev::IdRefresh);
  EXPECT_EQ(View().CellText(0, 1) + View().CellText(1, 3), before);
  EXPECT_EQ(rig.Doc().Task, NoTask);
  EXPECT_FALSE(rig.ports.IsOpen(3));
}

// Every ticked phone is asked again; a phone that no longer answers shows it, and its old
// signal and numbers go.
TEST_F(DeviceView, RefreshReChecksEveryTickedPhone) {
  Connect();
  rig.Phone(7).Config().Fault.Silent = true;
  // The counts mark where the refresh's traffic begins, so find looks only at what was sent after
  // it.
  const size_t asked3 = rig.Phone(3).Received().size();
  const size_t asked7 = rig.Phone(7).Received().size();
  Press(CFormDev::IdRefresh);
  EXPECT_NE(std::string::npos, rig.Phone(3).Received().find("ATI\r", asked3));
  EXPECT_NE(std::string::npos, rig.Phone(7).Received().find("ATI\r", asked7));
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
  EXPECT_EQ(View().CellText(0, 3), "861234567890003");
  EXPECT_EQ(View().CellText(1, 1), U("不可用"));
  EXPECT_EQ(View().CellText(1, 3).trimmed(), "");
  EXPECT_TRUE(IsIdleTask(rig.Doc().Task));
}

// An unplugged phone: its device is gone, and the view says so, now and when shown again.
TEST_F(DeviceView, RefreshShowsAnUnpluggedPhoneAsGone) {
  Connect();
  // The phone disappears at the current virtual time.
  rig.Phone(7).Vanish(rig.clock.NowMs);
  Press(CFormDev::IdRefresh);
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
  EXPECT_EQ(View().CellText(1, 1), U("已删除"));
  EXPECT_EQ(View().CellText(1, 3).trimmed(), "");
  EXPECT_EQ(rig.Doc().Ports[1].Selected, 0);
  rig.Frame().SwitchView(CmdShowDevices);
  EXPECT_EQ(View().CellText(1, 1), U("已删除"));
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
}

// A phone lost while the device view is on show: its row says so at once, without a refresh.
TEST_F(DeviceView, APhoneLostWhileOnShowIsShownGone) {
  Connect();
  ASSERT_TRUE(View().RowTicked(1));
  rig.Phone(7).Vanish(rig.clock.NowMs);
  // 1500 ms of virtual time pass with no refresh pressed.
  rig.AdvanceMs(1500);
  EXPECT_EQ(View().CellText(1, 1), U("已删除"));
  EXPECT_FALSE(View().RowTicked(1));
  EXPECT_EQ(View().CellText(1, 3).trimmed(), "");
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
  EXPECT_TRUE(View().RowTicked(0));
}

// After an upload the phones stay usable: shown again they read ready and ticked, and ticking,
// refresh, a second upload, a new connect and a job all work.
TEST_F(DeviceView, AfterAnUploadThePhonesStayUsable) {
  Connect();
  chosenFile = WriteFile("callforge-ui-prompt2.wav", 1500);
  Press(CFormDev::IdUpload);
  ASSERT_EQ(View().CellText(0, 1), U("上传成功"));
  // Switching away and back rebuilds the rows from the port table after the upload.
  rig.Frame().SwitchView(CmdShowOutbox);
  rig.Frame().SwitchView(CmdShowDevices);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(View().CellText(i, 1), U("准备好"));
    EXPECT_TRUE(View().RowTicked(i));
  }
  EXPECT_EQ(View().CellText(1, 3), "861234567890007");

  // Two clicks close COM3 and open it again.
  ClickTick(View(), 0);
  ClickTick(View(), 0);
  EXPECT_TRUE(View().RowTicked(0));
  EXPECT_TRUE(rig.ports.IsOpen(3));
  Press(CFormDev::IdRefresh);
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
  EXPECT_EQ(View().CellText(1, 1), U("准备好"));
  Press(CFormDev::IdUpload);
  // One upload from before and one from now on each phone.
  EXPECT_EQ(rig.Phone(3).Uploads().size(), 2u);
  EXPECT_EQ(rig.Phone(7).Uploads().size(), 2u);
  Press(CFormDev::IdConnect);
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
  EXPECT_EQ(View().CellText(1, 1), U("准备好"));
  EXPECT_TRUE(View().RowTicked(1));
  // The new connect scans again, so the held-port message comes once more.
  TakeHeldPortMessage();
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();

  // Loading one number gives the job something to dial.
  rig.Doc().NumbersLoaded = 1;
  rig.Doc().OutCount = 1;
  std::strcpy(rig.Doc().OutRecord(0).Number, "10086");
  // The task is allowed to settle to stopped before the job is started.
  rig.AdvanceMs(600);
  ASSERT_EQ(rig.Doc().Task, TaskStopped);
  StartJob(rig.Eng());
  EXPECT_EQ(rig.Doc().Task, TaskRunning);
  Pump(20);
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
}

TEST_F(DeviceView, UploadShowsEachPhonesResult) {
  Connect();
  // COM7 stops answering: its upload gives up.
  rig.Phone(7).Config().Fault.Silent = true;
  chosenFile = WriteFile("callforge-ui-prompt.wav", 1500);
  Press(CFormDev::IdUpload);
  EXPECT_EQ(fileDialogs, 1);
  EXPECT_EQ(View().CellText(0, 1), U("上传成功"));
  // The uploaded row's signal, IMEI and IMSI cells hold a single space.
  for (int column = 2; column <= 4; ++column) EXPECT_EQ(View().CellText(0, column), " ");
  EXPECT_EQ(View().CellText(1, 1), U("上传失败"));
  // The failed row keeps its signal and IMEI from the connect.
  EXPECT_EQ(View().CellText(1, 2), "23");
  EXPECT_EQ(View().CellText(1, 3), "861234567890007");
  EXPECT_EQ(View().CellText(2, 1), U("被占用")) << "an unticked row is not touched";
  ASSERT_EQ(rig.Phone(3).Uploads().size(), 1u);
  EXPECT_GT(rig.Phone(3).Uploads()[0].Blocks, 0u);
  EXPECT_TRUE(IsIdleTask(rig.Doc().Task));
}

TEST_F(DeviceView, CancelledOrUnreadableFileDialog) {
  Connect();
  // An empty choice: the upload does nothing and starts no task.
  chosenFile.clear();
  Press(CFormDev::IdUpload);
  EXPECT_EQ(fileDialogs, 1);
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
  EXPECT_EQ(rig.Doc().Task, NoTask);
  Pump(20);
  EXPECT_TRUE(answerer.Texts.isEmpty());

  chosenFile = QDir::temp().filePath("callforge-no-such-prompt.wav");
  // Makes sure the chosen path does not exist.
  QFile::remove(chosenFile);
  Press(CFormDev::IdUpload);
  Pump(50);
  ASSERT_FALSE(answerer.Texts.isEmpty());
  // The number of messages is not fixed; each one must be the read-failure text.
  for (const QString& text : answerer.Texts) EXPECT_EQ(text, U("读录音文件失败!"));
  // Nothing was sent; the ticked phones show as unavailable, as after any upload that did not
  // end in a result.
  EXPECT_EQ(View().CellText(0, 1), U("不可用"));
  EXPECT_TRUE(rig.Phone(3).Uploads().empty());
}

TEST_F(DeviceView, EveryOperationRefusesWhileAJobRuns) {
  Connect();
  rig.Doc().Task = TaskRunning;
  rig.Frame().SwitchView(CmdShowDevices);
  // The list is disabled while the job runs.
  EXPECT_FALSE(View().List()->isEnabled());
  EXPECT_FALSE(FindControl<QPushButton>(&View(), CFormDev::IdConnect)->isEnabled());
  // Forwarded commands run although the buttons are disabled, and refuse.
  for (int id : {CFormDev::IdConnect, CFormDev::IdRefresh, CFormDev::IdUpload}) {
    answerer.Texts.clear();
    // OnCommand reaches the handler directly, past the disabled buttons.
    View().OnCommand(id);
    Pump(20);
    EXPECT_EQ(answerer.Texts, QStringList{U("请先停止任务!")}) << id;
  }
  // Each refusal comes before any file dialog.
  EXPECT_EQ(fileDialogs, 0);
  EXPECT_EQ(View().RowCount(), 3);

  // Waiting for a time window leaves the controls enabled.
  rig.Doc().Task = TaskWaiting;
  rig.Frame().SwitchView(CmdShowDevices);
  EXPECT_TRUE(View().List()->isEnabled());
}

TEST_F(DeviceView, ControlsFollowTheViewSize) {
  rig.Frame().SwitchView(CmdShowDevices);
  for (const QSize size : {QSize(1100, 600), QSize(900, 400)}) {
    rig.Frame().resize(size);
    Pump(20);
    const int w = View().width(), h = View().height();
    // The list fills the view less fixed margins, and the buttons sit 80 px above its bottom, 220
    // px apart. For example, a view 300 px high puts them at y = 220.
    EXPECT_EQ(View().List()->geometry(), QRect(6, 6, w - 26, h - 126));
    EXPECT_EQ(FindControl<QPushButton>(&View(), CFormDev::IdConnect)->geometry(),
              QRect(50, h - 80, 100, 40));
    EXPECT_EQ(FindControl<QPushButton>(&View(), CFormDev::IdRefresh)->geometry(),
              QRect(270, h - 80, 100, 40));
    EXPECT_EQ(FindControl<QPushButton>(&View(), CFormDev::IdUpload)->geometry(),
              QRect(490, h - 80, 100, 40));
  }
  const QStringList headings = {U("端口"), U("状态"), U("信号"), "IMEI", "IMSI"};
  const int widths[] = {80, 90, 60, 120, 120};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(View().List()->headerItem()->text(i), headings[i]);
    EXPECT_EQ(View().List()->columnWidth(i), widths[i]);
  }
}

TEST_F(DeviceView, ACutShortWaitStillGivesEveryPortItsRow) {
  rig.Frame().SwitchView(CmdShowDevices);
  // The operator closes the progress dialog at once; the phones are still being checked.
  QTimer::singleShot(30, [] {
    // The timer fires inside the check dialog's modal loop and presses Escape on it.
    if (auto* dialog = qobject_cast<CDilogCheckDev*>(QApplication::activeModalWidget()))
      QTest::keyClick(dialog, Qt::Key_Escape);
  });
  View().OnCommand(CFormDev::IdConnect);
  // The phones are still being checked, yet all three ports already have rows.
  EXPECT_EQ(rig.Doc().Task, CheckingPhones);
  ASSERT_EQ(View().RowCount(), 3);
  EXPECT_EQ(View().CellText(0, 0), "COM3");
  // The COM3 status is still empty because its check has not answered.
  EXPECT_EQ(View().CellText(0, 1), "");
  EXPECT_EQ(View().CellText(1, 0), "COM7");
  EXPECT_EQ(View().CellText(2, 1), U("被占用"));
  EXPECT_FALSE(View().RowTicked(0));
}

}  // namespace
}  // namespace callforge::test

namespace callforge::test {
namespace {

// With limits per SIM, each phone's row shows its SIM's name, today's calls and minutes against
// the caps, and its state.
TEST_F(DeviceView, ShowsEachSimsFiguresAndStateAndLiftsALockByHand) {
  Connect();
  ASSERT_EQ(3, View().RowCount());
  SimGuard guard;
  records::CallforgeSettings settings;
  const std::string imsi3(rig.Doc().Ports[0].Imsi);
  const std::string imsi7(rig.Doc().Ports[1].Imsi);
  ASSERT_FALSE(imsi3.empty());
  settings.AllSims.CallsPerDay = 2;
  settings.AllSims.TalkMinutesPerDay = 90;
  settings.AllSims.LockAfterCalls = 1;
  settings.AllSims.FastFailSeconds = 10;
  settings.AllSims.RestHours = 3;
  settings.Sims[imsi3].Name = "移动-07";
  settings.Sims[imsi7].CallsPerDay = 50;
  guard.Configure(settings);
  rig.Eng().Sims = &guard;
  // Today's figures are taken against the rig's local time in seconds.
  const int64_t now = LocalSeconds(rig.clock.LocalNow());
  CallRecord answered{};
  answered.Status = Succeeded;
  answered.TalkSeconds = 150;
  // COM3: two calls, the day's cap. COM7: one call that failed at once, locked for 3 hours.
  for (int i = 0; i < 2; ++i) {
    guard.Dialled(rig.Eng(), 0, now);
    guard.Settled(rig.Eng(), 0, answered, false, now + 160);
  }
  CallRecord failed{};
  failed.Status = Failed;
  // The call fails 2 s after dialling, inside the 10 s fast-fail limit, and LockAfterCalls = 1
  // locks the SIM. The lock lasts RestHours, so it ends at now + 2 + 3 × 3600.
  guard.Dialled(rig.Eng(), 1, now);
  guard.Settled(rig.Eng(), 1, failed, false, now + 2);
  View().ShowSimFigures();
  EXPECT_EQ(U("移动-07"), View().CellText(0, CFormDev::ColSim));
  EXPECT_EQ(U("2/2 次  5/90 分"), View().CellText(0, CFormDev::ColToday));
  EXPECT_EQ(U("限额"), View().CellText(0, CFormDev::ColSimState));
  EXPECT_EQ(QString(), View().CellText(1, CFormDev::ColSim));
  // The per-SIM cap of 50 calls replaces the shared one, while 90 minutes still comes from
  // AllSims.
  EXPECT_EQ(U("1/50 次  0/90 分"), View().CellText(1, CFormDev::ColToday));
  EXPECT_EQ(U("休息至 ") + QString::fromStdString(SimTimeText(now + 2 + 3 * 3600, now)),
            View().CellText(1, CFormDev::ColSimState));
  // The figures all told: calls, answered share, average talk of an answered call, locks.
  const QStringList figures3 = {
      View().CellText(0, CFormDev::ColCalls), View().CellText(0, CFormDev::ColAsr),
      View().CellText(0, CFormDev::ColAcd), View().CellText(0, CFormDev::ColLocks)};
  // 2 of 2 answered gives 100.0%, and 300 s over 2 answered calls gives 150 s.
  EXPECT_EQ(figures3, (QStringList{"2", "100.0%", U("150 秒"), "0"}));
  const QStringList figures7 = {
      View().CellText(1, CFormDev::ColCalls), View().CellText(1, CFormDev::ColAsr),
      View().CellText(1, CFormDev::ColAcd), View().CellText(1, CFormDev::ColLocks)};
  // No call was answered, so there is no average talk time to show.
  EXPECT_EQ(figures7, (QStringList{"1", "0.0%", "-", "1"}));

  // "解除锁定" is offered for the resting SIM only; it lifts the lock and the SIM may dial.
  std::unique_ptr<QMenu> free(View().ContextMenu(0));
  ASSERT_EQ(free->actions().size(), 1);
  EXPECT_EQ(free->actions()[0]->text(), U("解除锁定"));
  EXPECT_FALSE(free->actions()[0]->isEnabled());
  std::unique_ptr<QMenu> resting(View().ContextMenu(1));
  ASSERT_TRUE(resting->actions()[0]->isEnabled());
  std::string lifted;
  // Records which IMSI the lift was written for.
  guard.NoteLift = [&](const std::string& imsi, int64_t) { lifted = imsi; };
  resting->actions()[0]->trigger();
  EXPECT_EQ(lifted, imsi7) << "the lift is written where the locks are kept";
  EXPECT_EQ(SimHold::None, guard.Hold(rig.Eng(), 1, LocalSeconds(rig.clock.LocalNow())));
  EXPECT_EQ(QString(), View().CellText(1, CFormDev::ColSimState));
  std::unique_ptr<QMenu> after(View().ContextMenu(1));
  EXPECT_FALSE(after->actions()[0]->isEnabled());
  // guard is local, so the engine must stop pointing at it before the test ends.
  rig.Eng().Sims = nullptr;
  answerer.Texts.clear();  // the lock's message
}

}  // namespace
}  // namespace callforge::test
