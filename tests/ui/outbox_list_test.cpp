/*
 * Tests for the outbound number list view. A fixture fills the document's outbound records and
 * builds a CFormOutbox on them. Each test then does one of two things: it changes records and
 * raises their changed flags the way the engine does, then calls OnTimer so the view redraws; or
 * it clicks the view's buttons, with the file and message dialogs answered by hooks. Load must
 * come before Build, because the initial update reads the records as they stand. Cells are checked
 * as display strings through the view's model.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>

#include "engine/engine.h"
#include "ui/dialog_out_export.h"
#include "ui/file_dialog.h"
#include "ui/form_outbox.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

// A fixed start time, so the time column has a known text to compare against.
constexpr CallTime kCallStart{2024, 3, 5, 9, 7, 2};

class OutboxTest : public ::testing::Test {
 protected:
  // App() runs before any widget in a test is created.
  void SetUp() override { App(); }
  // The file dialog hooks capture test locals by reference, so the hook is cleared before those
  // locals go out of scope.
  void TearDown() override { FileDialogHook = nullptr; }

  // Gives record i the number "1380013" plus i padded to four digits (i = 7 gives 13800130007). It
  // then sets the count and marks a loaded, stopped job, which is the state the import and delete
  // buttons check.
  void Load(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      snprintf(doc_->OutRecord(i).Number, kNumberSize, "1380013%04u", i);
    doc_->OutCount = count;
    doc_->NumbersLoaded = 1;
    doc_->Task = TaskStopped;
  }

  // Builds the view afresh, as the frame does on every "呼出号码".
  void Build() {
    // The view refers to doc_ and engine_. view_ is declared after them, so it is destroyed first.
    view_ = std::make_unique<CFormOutbox>(*doc_, *engine_, nullptr);
    view_->resize(700, 400);
    // The initial update reads every record into a row and clears every changed flag, as the
    // rebuild test shows.
    view_->OnInitialUpdate();
  }

  // What the engine does: change a record, then raise its flag.
  CallRecord& Change(uint32_t row) {
    // The flag goes up before the caller edits the returned record. That order is harmless,
    // because nothing is redrawn until the next OnTimer.
    doc_->OutRowChanged[row] = 1;
    return doc_->OutRecord(row);
  }

  QString Cell(int row, int column) { return view_->Model()->index(row, column).data().toString(); }
  // All six columns of a row, as strings.
  QStringList Row(int row) { return ModelRow(*view_->Model(), row); }

  std::unique_ptr<CCallforgeDoc> doc_ = std::make_unique<CCallforgeDoc>();
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>();
  std::unique_ptr<CFormOutbox> view_;
};

TEST_F(OutboxTest, ShowsTheHeadingsAndAnEmptyListWithNoNumbers) {
  Build();
  EXPECT_EQ(view_->Model()->rowCount(), 0);
  const QStringList headings = {"序号", "呼出号码", "状 态", "时 间", "通话时长", "用户按键"};
  const int widths[] = {50, 120, 100, 130, 70, 120};
  QTableView* list = view_->List();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->objectName(), "1007");
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(view_->Model()->headerData(c, Qt::Horizontal).toString(), headings[c]);
    EXPECT_EQ(list->horizontalHeader()->sectionSize(c), widths[c]) << c;
  }
  EXPECT_TRUE(list->showGrid());
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
}

TEST_F(OutboxTest, ANumberNotCalledShowsDashesAndNoDetails) {
  Load(2);
  // These fields are set before Build, so the initial update shows them without any flag.
  doc_->OutRecord(1).Status = Succeeded;
  doc_->OutRecord(1).StartTime = kCallStart;
  doc_->OutRecord(1).TalkSeconds = 75;
  strcpy(doc_->OutRecord(1).Keys, "1#");
  Build();
  EXPECT_EQ(Row(0), (QStringList{"1", "13800130000", "--", "", "", ""}));
  // 75 talk seconds is 1 minute 15 seconds, so the duration column reads "01:15".
  EXPECT_EQ(Row(1),
            (QStringList{"2", "13800130001", "呼叫成功", "2024-03-05 09:07:02", "01:15", "1#"}));
}

TEST_F(OutboxTest, FollowsACallThroughItsStatesAtEachTick) {
  Load(3);
  Build();
  // Build starts the view's own refresh timer at 500 ms.
  ASSERT_TRUE(view_->RefreshTimer().isActive());
  EXPECT_EQ(view_->RefreshTimer().interval(), 500);

  CallRecord& r = Change(1);
  r.Status = Dialing;
  r.StartTime = kCallStart;
  view_->OnTimer();
  // A dialing call already shows its start time and a zero duration.
  EXPECT_EQ(Row(1),
            (QStringList{"2", "13800130001", "正在拨号", "2024-03-05 09:07:02", "00:00", ""}));

  Change(1).Status = Alerting;
  view_->OnTimer();
  EXPECT_EQ(Cell(1, 2), "等待接听");

  Change(1).Status = Talking;
  view_->OnTimer();
  EXPECT_EQ(Cell(1, 2), "通话中");
  // Each tick shows the new talk time: s = 3 gives "00:03".
  for (uint32_t s = 1; s <= 3; ++s) {
    Change(1).TalkSeconds = s;
    view_->OnTimer();
    EXPECT_EQ(Cell(1, 4), QString::asprintf("00:%02u", s));
  }
  strcpy(Change(1).Keys, "5*");
  view_->OnTimer();
  EXPECT_EQ(Cell(1, 5), "5*");

  Change(1).Status = Succeeded;
  view_->OnTimer();
  EXPECT_EQ(Cell(1, 2), "呼叫成功");
  // The other rows were never touched.
  EXPECT_EQ(Row(0), (QStringList{"1", "13800130000", "--", "", "", ""}));
  EXPECT_EQ(Row(2), (QStringList{"3", "13800130002", "--", "", "", ""}));
}

TEST_F(OutboxTest, FinalStatusesShowTheirTexts) {
  const std::pair<uint8_t, const char*> cases[] = {
      {Succeeded, "呼叫成功"}, {Failed, "呼叫失败"}, {NoAnswer, "无应答"}};
  Load(3);
  Build();
  // One tick redraws all three flagged rows.
  for (uint32_t i = 0; i < 3; ++i) Change(i).Status = cases[i].first;
  view_->OnTimer();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Cell(i, 2), QString::fromUtf8(cases[i].second));
}

// A number a rule calls again shows its latest attempt and the most it may have; the attempt
// in progress counts from its dial. A number no rule calls again shows its status alone.
TEST_F(OutboxTest, ANumberCalledAgainShowsItsAttemptAndTheMost) {
  // Allowed 0 shows the status alone. Otherwise the cell shows "status attempt/most". A live call
  // (Dialing, Talking) counts the attempt it is on, so Dialing with 1 attempt shows 2/3. If
  // attempts exceed the allowed count, the larger number is shown as the most, so 4 of 3 shows
  // 4/4.
  const struct {
    uint8_t Status, Attempts, Allowed;
    const char* Shown;
  } cases[] = {
      {Succeeded, 1, 0, "呼叫成功"},     {NoAnswer, 1, 3, "无应答 1/3"},
      {Dialing, 1, 3, "正在拨号 2/3"},   {Talking, 2, 3, "通话中 3/3"},
      {Succeeded, 2, 3, "呼叫成功 2/3"}, {Failed, 2, 2, "呼叫失败 2/2"},
      {NoAnswer, 4, 3, "无应答 4/4"},
  };
  const auto n = static_cast<uint32_t>(std::size(cases));
  Load(n);
  Build();
  for (uint32_t i = 0; i < n; ++i) {
    CallRecord& r = Change(i);
    r.Status = cases[i].Status;
    r.Attempts = cases[i].Attempts;
    r.AttemptsAllowed = cases[i].Allowed;
  }
  view_->OnTimer();
  for (uint32_t i = 0; i < n; ++i)
    EXPECT_EQ(Cell(static_cast<int>(i), 2), QString::fromUtf8(cases[i].Shown)) << i;
  // Shown afresh, the same.
  Build();
  EXPECT_EQ(Cell(1, 2), QString::fromUtf8("无应答 1/3"));
}

TEST_F(OutboxTest, TalkTimeKeepsCountingMinutesPastAnHour) {
  // Minutes never roll over into hours: 3725 s is 62 min 5 s, giving "62:05", and 6000 s gives
  // "100:00".
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "00:00"},    {59, "00:59"},   {60, "01:00"},
      {3600, "60:00"}, {3725, "62:05"}, {6000, "100:00"},
  };
  Load(1);
  Build();
  for (const auto& [seconds, text] : cases) {
    CallRecord& r = Change(0);
    r.Status = Talking;
    r.TalkSeconds = seconds;
    view_->OnTimer();
    EXPECT_EQ(Cell(0, 4), text) << seconds;
  }
}

TEST_F(OutboxTest, OnlyFlaggedRowsAreRedrawnAndTheirFlagsCleared) {
  Load(2);
  Build();
  // A change without its flag waits; the flag brings it in.
  doc_->OutRecord(0).Status = Dialing;
  view_->OnTimer();
  // No flag, so the tick leaves the row as it was.
  EXPECT_EQ(Cell(0, 2), "--");
  doc_->OutRowChanged[0] = 1;
  view_->OnTimer();
  EXPECT_EQ(Cell(0, 2), "正在拨号");
  // The redraw lowers the flag, so the next tick skips this row.
  EXPECT_EQ(doc_->OutRowChanged[0], 0);
}

TEST_F(OutboxTest, AStatusOutsideTheListLeavesItsCellAsItWas) {
  Load(1);
  Build();
  Change(0).Status = Talking;
  view_->OnTimer();
  CallRecord& r = Change(0);
  // The duration below still updates. Only the status cell keeps its previous text.
  r.Status = InAnswered;  // an incoming code has no outbound text
  r.TalkSeconds = 9;
  view_->OnTimer();
  EXPECT_EQ(Cell(0, 2), "通话中");
  EXPECT_EQ(Cell(0, 4), "00:09");
}

TEST_F(OutboxTest, AFlaggedRecordWithoutARowAddsNoRow) {
  Load(2);
  Build();
  // The count grows past the list, but OnTimer does not add rows. It still clears the flag of the
  // record it skipped.
  doc_->OutCount = 3;  // a record the list has no row for
  strcpy(Change(2).Number, "555");
  view_->OnTimer();
  EXPECT_EQ(view_->Model()->rowCount(), 2);
  EXPECT_EQ(doc_->OutRowChanged[2], 0);
}

// In a fleet rows come as numbers are claimed: a flagged record past the last row adds the rows
// up to it.
TEST_F(OutboxTest, AFleetListGrowsWithItsClaimedRows) {
  Load(2);
  Build();
  doc_->OutCount = 4;
  strcpy(Change(3).Number, "555");
  // Passing true lets the redraw add rows up to the flagged record, here rows 2 and 3.
  view_->Model()->RedrawFlagged(true);
  ASSERT_EQ(view_->Model()->rowCount(), 4);
  EXPECT_EQ(Cell(3, 1), "555");
  EXPECT_EQ(doc_->OutRowChanged[3], 0);
}

TEST_F(OutboxTest, ShowingTheViewAgainRebuildsEveryRowAndClearsEveryFlag) {
  Load(3);
  Build();
  // While another view is shown the engine goes on changing rows.
  view_.reset();
  Change(0).Status = Failed;
  Change(2).Status = NoAnswer;
  doc_->OutRowChanged[9999] = 1;
  Build();
  EXPECT_EQ(Cell(0, 2), "呼叫失败");
  EXPECT_EQ(Cell(1, 2), "--");
  EXPECT_EQ(Cell(2, 2), "无应答");
  // Rebuilding clears every flag up to kMaxOutRecords, not just those below OutCount.
  for (uint32_t i = 0; i < kMaxOutRecords; ++i) ASSERT_EQ(doc_->OutRowChanged[i], 0) << i;
}

TEST_F(OutboxTest, TenThousandRowsBuildAndATickTouchesOnlyTheFlaggedOnes) {
  Load(kMaxOutRecords);
  // Even rows are failed, so row 9998 shows the failed text.
  for (uint32_t i = 0; i < kMaxOutRecords; i += 2) doc_->OutRecord(i).Status = Failed;
  Build();
  view_->show();
  ASSERT_EQ(view_->Model()->rowCount(), 10000);
  EXPECT_EQ(Cell(9999, 0), "10000");
  EXPECT_EQ(Cell(9998, 2), "呼叫失败");

  QSignalSpy changed(view_->Model(), &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(view_->Model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy reset(view_->Model(), &QAbstractItemModel::modelReset);
  const std::set<int> flagged = {0, 5, 4321, 9999};
  for (int row : flagged) Change(row).Status = Dialing;
  view_->OnTimer();
  std::set<int> redrawn;
  // Each dataChanged signal must cover exactly one row, and the set of rows must equal the flagged
  // rows: four signals and no inserts or resets.
  for (const QList<QVariant>& signal : changed) {
    const auto first = signal[0].value<QModelIndex>();
    const auto last = signal[1].value<QModelIndex>();
    EXPECT_EQ(first.row(), last.row());
    redrawn.insert(first.row());
  }
  EXPECT_EQ(changed.count(), 4);
  EXPECT_EQ(redrawn, flagged);
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_EQ(reset.count(), 0);
  for (int row : flagged) EXPECT_EQ(Cell(row, 2), "正在拨号");

  changed.clear();
  // The first tick cleared the flags, so this tick emits nothing.
  view_->OnTimer();  // nothing flagged: nothing redrawn
  EXPECT_EQ(changed.count(), 0);
  view_->hide();
}

TEST_F(OutboxTest, TheViewsOwnTimerRedrawsAChangedRow) {
  Load(1);
  Build();
  Change(0).Status = Dialing;
  // The real 500 ms timer, waited for generously: this checks the wiring, not the speed.
  for (int i = 0; i < 100 && Cell(0, 2) != "正在拨号"; ++i) Pump(50);
  EXPECT_EQ(Cell(0, 2), "正在拨号");
}

TEST_F(OutboxTest, TheListAndButtonsFollowTheViewSize) {
  Build();
  view_->show();
  view_->resize(800, 500);
  Pump(1);
  // At 800×500 the list sits at (6, 10) and is 774 wide by 420 high. The buttons, 80×40 each, sit
  // on one line at y 444, with left edges at 70, 210 and 350.
  EXPECT_EQ(view_->List()->geometry(), QRect(6, 10, 774, 420));
  const std::pair<int, int> buttons[] = {{1008, 70}, {1009, 210}, {1010, 350}};
  for (const auto& [id, left] : buttons) {
    auto* b = FindControl<QPushButton>(view_.get(), id);
    ASSERT_NE(b, nullptr) << id;
    EXPECT_EQ(b->geometry(), QRect(left, 444, 80, 40)) << id;
  }
  EXPECT_EQ(FindControl<QPushButton>(view_.get(), 1008)->text(), "上传号码");
  EXPECT_EQ(FindControl<QPushButton>(view_.get(), 1009)->text(), "删除");
  EXPECT_EQ(FindControl<QPushButton>(view_.get(), 1010)->text(), "导出号码");
  view_->hide();
}

TEST_F(OutboxTest, ImportAppendsTheLoadedRows) {
  QTemporaryDir dir;
  const QString path = dir.filePath("numbers.txt");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Lines: a number; "139 0013", read as 1390013 with the space dropped; a line with no number,
  // which is skipped and counted; "12", which ends the list; and "777", left unread.
  file.write("13800138000\n139 0013\nno number\n12\n777\n");
  file.close();
  Build();
  QString filter;
  FileDialogHook = [&](FileDialogMode, const QString& f) {
    filter = f;
    return path;
  };
  // Collects the text of each message shown and answers it, so the click does not block.
  MessageAnswerer answerer;
  QTest::mouseClick(FindControl<QPushButton>(view_.get(), 1008), Qt::LeftButton);
  // One message counts the lines passed over for holding no number, and those "12" left unread.
  EXPECT_EQ(
      answerer.Texts,
      QStringList{"已跳过 1 行: 行中没有号码。\n第 4 行是空行, 号码到此为止: 其后 1 行未读取。"});
  EXPECT_TRUE(filter.startsWith("txt Files (*.txt)"));
  // Only the two numbers before "12" become rows.
  ASSERT_EQ(view_->Model()->rowCount(), 2);  // "12" ends the list
  EXPECT_EQ(Row(0), (QStringList{"1", "13800138000", "--", "", "", ""}));
  EXPECT_EQ(Row(1), (QStringList{"2", "1390013", "--", "", "", ""}));
  EXPECT_EQ(doc_->NumbersLoaded, 1);
}

TEST_F(OutboxTest, ImportAndDeleteRefuseByJobState) {
  struct Case {
    uint8_t Task;
    int Button;
    const char* Message;  // nullptr: the action goes through
  } cases[] = {
      {TaskStopped, 1008, "任务已存在!"},
      {TaskRunning, 1008, "任务已存在!"},
      {CheckingPhones, 1008, "任务已存在!"},
      {NoTask, 1009, "没有任务!"},
      {TaskRunning, 1009, "请先停止任务!"},
      {TaskStopping, 1009, "请先停止任务!"},
      {TaskDone, 1009, nullptr},
  };
  for (const Case& c : cases) {
    // Load and Build run per case, so each case starts from two rows.
    SCOPED_TRACE(testing::Message() << "task " << int{c.Task} << " button " << c.Button);
    Load(2);
    doc_->Task = c.Task;
    Build();
    bool asked = false;
    // Any call to the file dialog would show up as asked.
    FileDialogHook = [&](FileDialogMode, const QString&) {
      asked = true;
      return QString();
    };
    MessageAnswerer answerer;
    QTest::mouseClick(FindControl<QPushButton>(view_.get(), c.Button), Qt::LeftButton);
    EXPECT_FALSE(asked);  // a refusal comes before the file dialog
    if (c.Message) {
      EXPECT_EQ(answerer.Texts, QStringList{QString::fromUtf8(c.Message)});
      EXPECT_EQ(view_->Model()->rowCount(), 2);
    } else {
      EXPECT_TRUE(answerer.Texts.isEmpty());
      EXPECT_EQ(view_->Model()->rowCount(), 0);
      EXPECT_EQ(doc_->OutCount, 0u);
    }
  }
}

TEST_F(OutboxTest, ACancelledOrUnreadableImportChangesNothing) {
  QTemporaryDir dir;
  Build();
  // An empty path stands for a cancelled dialog; the second is a file that does not exist.
  const QString choices[] = {QString(), dir.path() + "/missing.txt"};
  for (const QString& choice : choices) {
    FileDialogHook = [&](FileDialogMode, const QString&) { return choice; };
    MessageAnswerer answerer;
    QTest::mouseClick(FindControl<QPushButton>(view_.get(), 1008), Qt::LeftButton);
    if (choice.isEmpty())
      EXPECT_TRUE(answerer.Texts.isEmpty());
    else
      EXPECT_EQ(answerer.Texts, QStringList{"读取文件失败!"});
    EXPECT_EQ(view_->Model()->rowCount(), 0);
    EXPECT_EQ(doc_->NumbersLoaded, 0);
  }
}

TEST_F(OutboxTest, ExportOpensTheOutboundDialogModally) {
  Build();
  QString title;
  bool outbound = false;
  // The click runs the dialog modally. This timer fires inside that modal loop, records the
  // dialog's title and type, and rejects it so the click returns.
  QTimer::singleShot(20, [&] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      title = d->windowTitle();
      outbound = qobject_cast<CDialogOutExport*>(d) != nullptr;
      d->reject();
    }
  });
  QTest::mouseClick(FindControl<QPushButton>(view_.get(), 1010), Qt::LeftButton);
  EXPECT_EQ(title, "导出外呼号码");
  EXPECT_TRUE(outbound);
  // Once the click returns, no modal widget is left open.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace callforge::test
