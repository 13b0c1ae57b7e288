// "上传号码" as the operator sees it: what the list left out is said in the window's message, and
// a list that changed since the job of its name asks whether what that job settled stays settled.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "engine/engine.h"
#include "records/job_list.h"
#include "records/journal.h"
#include "support/virtual_clock.h"
#include "ui/call_list_model.h"
#include "ui/file_dialog.h"
#include "ui/form_outbox.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

class ListImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir.isValid());
    old = QDir::currentPath();
    QDir::setCurrent(dir.path());
    ASSERT_TRUE(journal.Open(dir.filePath("callforge.db").toLocal8Bit().constData(), nullptr));
    clock.SetLocalStart(2024, 3, 5, 9, 0, 0);
    engine->Doc = doc.get();
    engine->Log = &journal;
    engine->Time = &clock;
    path = dir.filePath("numbers.txt");
    FileDialogHook = [this](FileDialogMode, const QString&) { return path; };
    view = std::make_unique<CFormOutbox>(*doc, *engine, nullptr);
    view->OnInitialUpdate();
    // Every box is answered as soon as it shows: its text kept, the answer given.
    QObject::connect(&boxes, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      shown << box->text();
      facts << box->informativeText();
      box->done(answer);
    });
    boxes.start(5);
  }
  void TearDown() override {
    boxes.stop();
    view.reset();
    FileDialogHook = nullptr;
    QDir::setCurrent(old);
  }

  void Load(const QByteArray& text) {
    QFile list(path);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
    list.write(text);
    list.close();
    shown.clear();
    facts.clear();
    if (doc->NumbersLoaded) {
      doc->Task = TaskStopped;
      view->OnDeleteNumbers();
    }
    doc->Task = NoTask;  // as the scheduler leaves it once the list is gone
    view->OnImportNumbers();
    view->OnTimer();
  }

  void Settle(uint32_t row, uint8_t status) {
    CallRecord& rec = doc->OutRecord(row);
    rec.Status = Dialing;
    journal.CallDialled(0, 3, row, rec);
    rec.Status = status;
    journal.CallSettled(true, 0, 3, row, rec, clock.LocalNow());
  }

  QString Status(int row) {
    return view->Model()->index(row, CallListModel::ColStatus).data().toString();
  }

  QTemporaryDir dir;
  QString old;
  QString path;
  std::unique_ptr<CCallforgeDoc> doc = std::make_unique<CCallforgeDoc>();
  std::unique_ptr<Engine> engine = std::make_unique<Engine>();
  Journal journal;
  VirtualClock clock;
  std::unique_ptr<CFormOutbox> view;
  QTimer boxes;
  QStringList shown, facts;
  QMessageBox::StandardButton answer = QMessageBox::Yes;
};

TEST_F(ListImportTest, TheMessageSaysWhatWasSkippedAndWhatWasNotRead) {
  Load("13800000001\nno number\n\n13800000002\n13800000003\n");
  ASSERT_EQ(doc->OutCount, 1u);
  EXPECT_EQ(shown,
            QStringList{QString::fromUtf8(
                "已跳过 1 行: 行中没有号码。\n第 3 行是空行, 号码到此为止: 其后 2 行未读取。")});
}

TEST_F(ListImportTest, AListThatGrewAsksWhetherItsSettledNumbersStaySettled) {
  Load("13800000001\n13800000002\n");
  EXPECT_TRUE(shown.isEmpty());
  Settle(0, Succeeded);
  Settle(1, NoAnswer);

  const QStringList question{QString::fromUtf8(kCarryQuestion)};
  const QStringList about{
      QString::fromUtf8("号码文件: numbers.txt\n开始时间: 2024-03-05 09:00:00\n"
                        "该任务拨过的 2 个号码中, 本文件有 2 个, 其中已完成 2 个")};
  answer = QMessageBox::Yes;
  Load("13800000003\n13800000001\n13800000002\n");
  EXPECT_EQ(shown, question);
  EXPECT_EQ(facts, about);
  EXPECT_EQ(Status(0), "--");
  EXPECT_EQ(Status(1), QString::fromUtf8("呼叫成功"));
  EXPECT_EQ(Status(2), QString::fromUtf8("无应答"));
  EXPECT_EQ(doc->CompletedCount, 2u);
  EXPECT_EQ(doc->NextNumber, 0u);

  // A list of the same name with little of it is another list: nothing to ask.
  Load("13900000001\n13900000002\n13900000003\n");
  EXPECT_TRUE(shown.isEmpty()) << shown.join("|").toStdString();

  answer = QMessageBox::No;
  Load("13800000003\n13800000001\n13800000002\n13800000004\n");
  EXPECT_EQ(shown, question);
  EXPECT_EQ(Status(1), "--");
  EXPECT_EQ(doc->CompletedCount, 0u);
}

// The outbound list's context menu takes a do-not-call list from a file and writes it back out;
// a row settled as on the list shows "免打扰". In a fleet the entries are off: its campaign does
// not consult this folder's list.
TEST_F(ListImportTest, TheDoNotCallListComesInAndGoesOutThroughTheContextMenu) {
  auto item = [](QMenu& menu, const char* text) -> QAction* {
    for (QAction* a : menu.actions())
      if (a->text() == QString::fromUtf8(text)) return a;
    ADD_FAILURE() << text;
    return nullptr;
  };
  QFile list(path = dir.filePath("dnc.txt"));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write("+86 138 0000 0001\r\n008613800000001\r\n(010) 6552-1234\r\nnone\r\n");
  list.close();
  std::unique_ptr<QMenu> menu(view->ContextMenu(-1));
  QAction* import = item(*menu, "导入免打扰号码...");
  ASSERT_NE(import, nullptr);
  ASSERT_TRUE(import->isEnabled());
  import->trigger();
  EXPECT_EQ(shown, QStringList{QString::fromUtf8(
                       "免打扰号码: 已导入 3 个, 新增 2 个。\n已跳过 1 行: 行中没有号码。")});
  EXPECT_TRUE(journal.OnDoNotCall("13800000001"));
  EXPECT_TRUE(journal.OnDoNotCall("01065521234"));

  path = dir.filePath("out.txt");
  item(*menu, "导出免打扰号码...")->trigger();
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  EXPECT_EQ(out.readAll(), QByteArray("+86 138 0000 0001\r\n01065521234\r\n").replace(" ", ""));

  path = dir.filePath("numbers.txt");
  Load("13800000001\n13800000002\n");
  Settle(0, DoNotCall);
  doc->OutRowChanged[0] = 1;
  view->Model()->RedrawFlagged();
  EXPECT_EQ(Status(0), QString::fromUtf8("免打扰"));

  NumberSource* own = engine->Numbers;
  struct Elsewhere : LocalList {
  } fleetLike;
  engine->Numbers = &fleetLike;
  std::unique_ptr<QMenu> inFleet(view->ContextMenu(-1));
  EXPECT_FALSE(item(*inFleet, "导入免打扰号码...")->isEnabled());
  EXPECT_FALSE(item(*inFleet, "导出免打扰号码...")->isEnabled());
  engine->Numbers = own;
}

}  // namespace
}  // namespace callforge::test
