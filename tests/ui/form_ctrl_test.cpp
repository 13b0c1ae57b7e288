#include "ui/form_ctrl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "ui/dialog_template.h"
#include "ui/file_dialog.h"
#include "ui/form_dev.h"
#include "ui/form_outbox.h"
#include "ui/popup_dialogs.h"
#include "ui/ui_rig.h"

namespace callforge::test {
namespace {

QString U(const char* text) {
  return QString::fromUtf8(text);
}

class ControlBar : public ::testing::Test {
 protected:
  ControlBar() : rig{3, 7} {
    rig.AdvanceMs(20);
    FileDialogHook = [this](FileDialogMode, const QString&) {
      ++fileDialogs;
      return chosenFile;
    };
  }
  ~ControlBar() override { FileDialogHook = nullptr; }

  void Press(int id) {
    auto drive = rig.Drive(100);
    QTest::mouseClick(FindControl<QPushButton>(rig.Frame().CtrlForm, id), Qt::LeftButton);
    Pump(20);
  }

  UiRig rig;
  MessageAnswerer answerer;
  QString chosenFile;
  int fileDialogs = 0;
};

TEST_F(ControlBar, SevenButtonsOfFixedSizeAtTheirPlaces) {
  struct Button {
    int Id;
    const char* Caption;
    int Left;
  } const buttons[] = {{1006, "联机", 30},      {1005, "上传语音", 150}, {1001, "上传号码", 270},
                       {1000, "启动外呼", 390}, {1002, "停止外呼", 510}, {1004, "停止语音", 630},
                       {1003, "发送短信", 750}};
  rig.Frame().resize(1400, 500);
  Pump(20);
  for (const auto& b : buttons) {
    auto* button = FindControl<QPushButton>(rig.Frame().CtrlForm, b.Id);
    ASSERT_NE(button, nullptr) << b.Id;
    EXPECT_EQ(button->text(), U(b.Caption));
    EXPECT_EQ(button->geometry(), QRect(b.Left, 5, 80, 36)) << b.Id;
  }
}

TEST_F(ControlBar, ConnectOnTheIncomingViewSwitchesToTheDevicesAndConnects) {
  rig.Frame().SwitchView(CmdShowIncoming);
  Press(CFormCtrl::IdConnect);
  EXPECT_EQ(rig.Frame().CurrentNav, NavDevices);
  ASSERT_NE(rig.Frame().DevView, nullptr);
  ASSERT_EQ(rig.Frame().DevView->RowCount(), 2);
  EXPECT_EQ(rig.Frame().DevView->CellText(1, 1), U("准备好"));
  EXPECT_TRUE(rig.Frame().DevView->RowTicked(1));
  EXPECT_TRUE(answerer.Texts.isEmpty());

  // During a job the switch still happens, then the connect refuses.
  rig.Doc().Task = TaskRunning;
  rig.Frame().SwitchView(CmdShowIncoming);
  Press(CFormCtrl::IdConnect);
  EXPECT_EQ(rig.Frame().CurrentNav, NavDevices);
  EXPECT_EQ(answerer.Texts, QStringList{U("请先停止任务!")});
  EXPECT_EQ(rig.Frame().DevView->RowCount(), 2) << "rebuilt from the port table, not rescanned";
}

TEST_F(ControlBar, UploadVoiceForwardsToTheDeviceView) {
  chosenFile.clear();  // cancelled
  Press(CFormCtrl::IdUploadVoice);
  EXPECT_EQ(rig.Frame().CurrentNav, NavDevices);
  EXPECT_EQ(fileDialogs, 1);
  EXPECT_TRUE(answerer.Texts.isEmpty());
}

TEST_F(ControlBar, UploadNumbersShowsTheOutboundViewThenImports) {
  const QString list = QDir::temp().filePath("callforge-ui-numbers.txt");
  {
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("13800138000\n13900139000\n");
  }
  chosenFile = list;
  rig.Frame().SwitchView(CmdShowDevices);
  Press(CFormCtrl::IdUploadNumbers);
  EXPECT_EQ(rig.Frame().CurrentNav, NavOutbox);
  EXPECT_EQ(rig.Doc().OutCount, 2u);
  rig.AdvanceSeconds(1);
  EXPECT_EQ(rig.Frame().StatusPaneText(1), U("总数: 2"));
  EXPECT_EQ(rig.Frame().StatusPaneText(0), U("任务: 停止"));

  // While a job runs (its one phone on a call): the outbound view is shown and rebuilt, and the
  // import refuses before any file is asked for. A running job needs a phone: one without any
  // stops by itself.
  rig.Doc().PhonesFound = 1;
  rig.Doc().Ports[0].Selected = 1;
  rig.Eng().Slots[0].Step = StepTalk;
  rig.Doc().Task = TaskRunning;
  QPointer<QWidget> before = rig.Frame().OutboxView;
  Press(CFormCtrl::IdUploadNumbers);
  EXPECT_TRUE(before.isNull());
  EXPECT_NE(rig.Frame().OutboxView, nullptr);
  EXPECT_EQ(fileDialogs, 1);
  EXPECT_EQ(answerer.Texts, QStringList{U("任务已存在!")});
  EXPECT_EQ(rig.Doc().OutCount, 2u);
}

TEST_F(ControlBar, StopVoiceAndSendSmsTouchOnlyCallsInProgress) {
  Press(CFormCtrl::IdStopVoice);
  Press(CFormCtrl::IdSendSms);
  Press(CFormCtrl::IdStopJob);
  for (const DeviceSlot& s : rig.Eng().Slots) {
    EXPECT_EQ(s.StopVoiceRequest, 0);
    EXPECT_EQ(s.SendSmsRequest, 0);
  }
  EXPECT_EQ(rig.Doc().Task, NoTask);
  EXPECT_TRUE(answerer.Texts.isEmpty());

  // An outbound and an incoming call connected, the third phone idle.
  rig.Eng().Slots[0].Step = StepTalk;
  rig.Eng().Slots[1].Step = StepInTalkRecord;
  rig.Eng().Slots[2].Step = StepReady;
  QTest::mouseClick(FindControl<QPushButton>(rig.Frame().CtrlForm, CFormCtrl::IdStopVoice),
                    Qt::LeftButton);
  QTest::mouseClick(FindControl<QPushButton>(rig.Frame().CtrlForm, CFormCtrl::IdSendSms),
                    Qt::LeftButton);
  const uint8_t expected[] = {1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.Eng().Slots[i].StopVoiceRequest, expected[i]) << i;
    EXPECT_EQ(rig.Eng().Slots[i].SendSmsRequest, expected[i]) << i;
  }
  Pump(20);
  EXPECT_TRUE(answerer.Texts.isEmpty());
}

TEST_F(ControlBar, StartRefusalsAreBoxesAndLeaveTheDeviceViewDisabledUntilStop) {
  struct Case {
    uint8_t Loaded;
    bool PhoneSelected;
    uint8_t Task;
    const char* Message;  // nullptr: none
    bool DisablesView;
  } const cases[] = {
      {0, true, NoTask, "请先上传号码!", false},    {1, false, TaskStopped, "请选择话机!", false},
      {1, true, TaskDone, "任务已经完成!", true},   {1, true, CheckingPhones, "请稍候再试!", true},
      {1, true, TaskStopping, "请稍候再试!", true}, {1, true, UploadingVoice, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Task);
    rig.Frame().SwitchView(CmdShowDevices);
    rig.Doc().NumbersLoaded = c.Loaded;
    rig.Doc().Ports[0].Selected = c.PhoneSelected ? 1 : 0;
    rig.Doc().Task = c.Task;
    answerer.Texts.clear();
    QTest::mouseClick(FindControl<QPushButton>(rig.Frame().CtrlForm, CFormCtrl::IdStartJob),
                      Qt::LeftButton);
    EXPECT_EQ(rig.Doc().Task, c.Task);
    // The box comes once the handler has returned.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    Pump(30);
    EXPECT_EQ(answerer.Texts, c.Message ? QStringList{U(c.Message)} : QStringList{});
    EXPECT_EQ(rig.Frame().DevView->List()->isEnabled(), !c.DisablesView);
    EXPECT_EQ(FindControl<QPushButton>(rig.Frame().DevView, CFormDev::IdUpload)->isEnabled(),
              !c.DisablesView);
    QTest::mouseClick(FindControl<QPushButton>(rig.Frame().CtrlForm, CFormCtrl::IdStopJob),
                      Qt::LeftButton);
    EXPECT_TRUE(rig.Frame().DevView->List()->isEnabled());
  }
  for (const QString& caption : answerer.Captions) EXPECT_EQ(caption, "Callforge");
}

// ---- the engine's message boxes

TEST_F(ControlBar, EngineMessagesWaitForTheHandlerAndNeverPileUp) {
  CFormCtrl& ctrl = rig.Ctrl();
  ctrl.MessageBox("Device is opened!", 0);
  ctrl.MessageBox("Device is opened!", 0);
  ctrl.MessageBox("Device is opened!", 1);
  EXPECT_EQ(ctrl.PendingMessages(), 2u);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  Pump(50);
  EXPECT_EQ(answerer.Texts, QStringList({"Device is opened!", "Device is opened!"}));
  EXPECT_EQ(ctrl.PendingMessages(), 0u);
}

TEST(EngineMessages, ARepeatWhileTheBoxIsOpenIsDropped) {
  UiRig rig;
  CFormCtrl& ctrl = rig.Ctrl();
  // Answers each box after the engine has raised more messages beneath it.
  QStringList shown;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    shown << box->text();
    if (shown.size() == 1) {
      ctrl.MessageBox("!!!话机数据读取错误!!!", 0);  // the same fault, still on screen
      ctrl.MessageBox("!!!话机数据读取错误!!!", 0);
      ctrl.MessageBox("!!!话机数据读取错误!!!", 2);  // another phone
    }
    box->done(QMessageBox::Ok);
  });
  answer.start(5);
  ctrl.MessageBox("!!!话机数据读取错误!!!", 0);
  Pump(100);
  EXPECT_EQ(shown.size(), 2);
  // Closed, the fault may be reported again.
  ctrl.MessageBox("!!!话机数据读取错误!!!", 0);
  Pump(50);
  EXPECT_EQ(shown.size(), 3);
}

TEST_F(ControlBar, AnUnpluggedPhoneReportsOnceAndTheWindowStaysResponsive) {
  Press(CFormCtrl::IdConnect);
  ASSERT_TRUE(rig.ports.IsOpen(3));
  rig.Phone(3).Vanish(rig.clock.NowMs);
  // Five seconds of failed reads (83 ticks of the 60 ms timer) queue one report.
  rig.Ctrl().AdvanceVirtualMs(5000);
  EXPECT_EQ(rig.Ctrl().PendingMessages(), 1u);
  Pump(50);
  EXPECT_EQ(answerer.Texts, QStringList{U("!!!话机数据读取错误!!!")});
  // The window goes on: views switch, the other phone still works.
  rig.Frame().SwitchView(CmdShowSettings);
  EXPECT_EQ(rig.Frame().CurrentNav, NavSettings);
  rig.Frame().SwitchView(CmdShowDevices);
  EXPECT_EQ(rig.Frame().DevView->CellText(1, 1), U("准备好"));
  rig.AdvanceSeconds(2);
  EXPECT_EQ(rig.Frame().StatusPaneText(0), U("任务: 无"));
}

// ---- pop-ups

TEST_F(ControlBar, CallPopupShowsTheFirstConnectedCallForFiveSeconds) {
  Press(CFormCtrl::IdConnect);
  CFormCtrl& ctrl = rig.Ctrl();
  phonesim::CallPlan plan;
  plan.RingSeconds = 60;
  plan.TalkSeconds = 30;
  ASSERT_TRUE(rig.Phone(3).Ring("13912345678", rig.clock.NowMs, plan));
  ASSERT_TRUE(rig.Phone(7).Ring("13787654321", rig.clock.NowMs + 500, plan));

  uint64_t shownAt = 0;
  for (int i = 0; i < 300 && !ctrl.CallPopup(); ++i) rig.AdvanceMs(20);
  ASSERT_NE(ctrl.CallPopup(), nullptr);
  shownAt = rig.clock.NowMs;
  ASSERT_FALSE(rig.Phone(3).Calls().empty());
  const uint64_t connected = rig.Phone(3).Calls()[0].ConnectMs;
  ASSERT_NE(connected, phonesim::kNever);
  // Talk second 2: the second one-second tick after the connection.
  EXPECT_GE(shownAt, connected + 1000);
  EXPECT_LE(shownAt, connected + 3000);
  EXPECT_EQ(ctrl.CallPopup()->windowTitle(), U("外呼接通"));
  EXPECT_EQ(FindControl<QLineEdit>(ctrl.CallPopup(), CDialogPopNum::IdNumber)->text(),
            "13912345678");
  EXPECT_TRUE(ctrl.CallPopup()->isVisible());

  // "确定" only hides it; the pop-up stays until its timer, and keeps blocking the next one.
  QTest::mouseClick(FindControl<QPushButton>(ctrl.CallPopup(), 1), Qt::LeftButton);
  QPointer<CDialogPopNum> popup = ctrl.CallPopup();
  EXPECT_FALSE(popup->isVisible());
  rig.AdvanceMs(4800);
  EXPECT_EQ(ctrl.CallPopup(), popup.data());
  ASSERT_LT(rig.Phone(7).Calls().back().ConnectMs, rig.clock.NowMs) << "the second call connected";
  rig.AdvanceMs(400);
  EXPECT_TRUE(popup.isNull());
  EXPECT_EQ(ctrl.CallPopup(), nullptr);
  // The second call, connected while the first pop-up existed, never gets one.
  rig.AdvanceSeconds(10);
  EXPECT_EQ(ctrl.CallPopup(), nullptr);
}

TEST_F(ControlBar, SmsResultPopupShowsGbkTextsUntilClosed) {
  CFormCtrl& ctrl = rig.Ctrl();
  ctrl.ShowSmsResult("13800138000", "\xD6\xD0\xCE\xC4 ok", "Failed");
  ASSERT_NE(ctrl.SmsPopup(), nullptr);
  EXPECT_EQ(ctrl.SmsPopup()->windowTitle(), U("短信发送结果"));
  EXPECT_EQ(FindControl<QLineEdit>(ctrl.SmsPopup(), cDialogSmsResult::IdSentTo)->text(),
            "13800138000");
  EXPECT_EQ(FindControl<QLineEdit>(ctrl.SmsPopup(), cDialogSmsResult::IdContent)->text(),
            U("中文 ok"));
  EXPECT_EQ(FindControl<QLineEdit>(ctrl.SmsPopup(), cDialogSmsResult::IdResult)->text(), "Failed");
  EXPECT_TRUE(FindControl<QLineEdit>(ctrl.SmsPopup(), cDialogSmsResult::IdContent)->isReadOnly());
  QPointer<cDialogSmsResult> popup = ctrl.SmsPopup();
  ctrl.CloseSmsResult();
  EXPECT_TRUE(popup.isNull());
  EXPECT_EQ(ctrl.SmsPopup(), nullptr);
}

}  // namespace
}  // namespace callforge::test

namespace callforge::test {
namespace {

TEST(EngineQuit, ShowsTheReasonBeforeTheProgramEnds) {
  UiRig rig;
  CFormCtrl& ctrl = rig.Ctrl();
  MessageAnswerer answerer;
  int exitCode = -1;
  QStringList shownBeforeQuit;
  const auto savedHook = CFormCtrl::QuitHook;
  CFormCtrl::QuitHook = [&](int code) {
    exitCode = code;
    shownBeforeQuit = answerer.Texts;
  };
  ctrl.MessageBox("内存分配出错!", -1);
  ctrl.Quit(0);
  CFormCtrl::QuitHook = savedHook;
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(shownBeforeQuit, QStringList{QString::fromUtf8("内存分配出错!")});
}

}  // namespace
}  // namespace callforge::test
