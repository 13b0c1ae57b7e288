// The real window on real pseudo-terminals: the Linux serial driver, the system clock, Qt's own
// timers, and phones simulated by the callforge-phonesim tool.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "platform/posix_port_driver.h"
#include "platform/system_clock.h"
#include "ui/callforge_app.h"
#include "ui/file_dialog.h"
#include "ui/form_ctrl.h"
#include "ui/form_dev.h"
#include "ui/main_frame.h"
#include "ui/ui_rig.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

QString U(const char* text) {
  return QString::fromUtf8(text);
}

class DevicePty : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir.isValid());
    tool.setProgram(CALLFORGE_PHONESIM);
    tool.setArguments({"--dir", dir.path(), "--ports", "3,7", "--held", "5"});
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start();
    ASSERT_TRUE(tool.waitForStarted(5000));
    for (int i = 0; i < 500 && !QFile::exists(dir.filePath("com7")); ++i) Pump(10);
    ASSERT_TRUE(QFile::exists(dir.filePath("com3")));
    ports = std::make_unique<PosixPortDriver>(dir.path().toStdString());
    app = std::make_unique<CCallforgeApp>(*ports, clock);
    app->InitInstance(dir.filePath("devcfg.txt").toStdString());
    Pump(50);
  }
  void TearDown() override {
    FileDialogHook = nullptr;
    app.reset();
    tool.terminate();
    tool.waitForFinished(5000);
  }

  CMainFrame& Frame() { return *app->MainFrame(); }
  CFormDev& View() { return *Frame().DevView; }

  QTemporaryDir dir;
  QProcess tool;
  SystemClock clock;
  std::unique_ptr<PosixPortDriver> ports;
  std::unique_ptr<CCallforgeApp> app;
};

TEST_F(DevicePty, ConnectTickUntickAndUploadOnSimulatedPhones) {
  MessageAnswerer answerer;
  Frame().CtrlForm->OnCommand(CFormCtrl::IdConnect);
  ASSERT_EQ(Frame().CurrentNav, NavDevices);
  CCallforgeDoc& doc = app->Doc();
  ASSERT_EQ(View().RowCount(), 3);
  EXPECT_EQ(View().CellText(0, 0), "COM3");
  EXPECT_EQ(View().CellText(0, 1), U("准备好"));
  EXPECT_TRUE(View().RowTicked(0));
  EXPECT_EQ(View().CellText(1, 0), "COM5");
  EXPECT_EQ(View().CellText(1, 1), U("被占用"));
  EXPECT_FALSE(View().RowTicked(1));
  EXPECT_EQ(View().CellText(2, 0), "COM7");
  EXPECT_EQ(View().CellText(2, 1), U("准备好"));
  EXPECT_TRUE(View().RowTicked(2));
  EXPECT_FALSE(View().CellText(2, 2).trimmed().isEmpty());
  EXPECT_EQ(View().CellText(2, 3).size(), 15);
  EXPECT_EQ(View().CellText(2, 4).size(), 15);
  // The scan names the process that holds COM5, by the name the system gives it.
  const QString toolName = QFileInfo(CALLFORGE_PHONESIM).fileName().left(15);
  EXPECT_EQ(answerer.Texts, QStringList{U("串口 ") + dir.filePath("com5") + U(" 被 ") + toolName +
                                        " (pid " + QString::number(tool.processId()) +
                                        U(") 占用。请关闭占用串口的程序后再试。")});
  answerer.Texts.clear();

  // Unticked, COM3 is closed: another program may open it now.
  ClickTick(View(), 0);
  EXPECT_EQ(doc.Ports[0].Selected, 0);
  EXPECT_EQ(app->MainFrame()->CtrlForm->Eng().Slots[0].Handle, kInvalidHandle);
  {
    PosixPortDriver other(dir.path().toStdString());
    PortHandle handle = kInvalidHandle;
    EXPECT_EQ(other.Open(3, handle), OpenResult::Opened);
    other.Close(handle);
  }
  ClickTick(View(), 0);
  EXPECT_TRUE(View().RowTicked(0));
  EXPECT_EQ(doc.Ports[0].Selected, 1);
  EXPECT_NE(app->MainFrame()->CtrlForm->Eng().Slots[0].Handle, kInvalidHandle);

  // Ticking the occupied port opens nothing there, yet the row stays ticked and selected;
  // unticking it then finds no open port to close.
  ClickTick(View(), 1);
  EXPECT_TRUE(View().RowTicked(1));
  EXPECT_EQ(doc.Ports[1].Status, PortOccupied);
  EXPECT_EQ(doc.Ports[1].Selected, 1);
  ClickTick(View(), 1);
  EXPECT_EQ(doc.Ports[1].Selected, 0);
  Pump(50);
  EXPECT_EQ(answerer.Texts, QStringList{"Device is closed!"});
  answerer.Texts.clear();

  const QString prompt = dir.filePath("prompt.wav");
  {
    QFile file(prompt);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2000, '\x11'));
  }
  FileDialogHook = [&](FileDialogMode, const QString&) { return prompt; };
  Frame().CtrlForm->OnCommand(CFormCtrl::IdUploadVoice);
  EXPECT_EQ(View().CellText(0, 1), U("上传成功"));
  EXPECT_EQ(View().CellText(2, 1), U("上传成功"));
  EXPECT_EQ(View().CellText(1, 1), U("被占用"));
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
  // The answers were read as they came, not only on the 60 ms timer.
  EXPECT_GT(Frame().CtrlForm->ReadPassesOnBytes(), 8u);
}

}  // namespace
}  // namespace callforge::test
