/*
 * Tests the incoming-call list view against the document's table of incoming records. The fixture
 * builds a CFormIncoming over a document and an engine. Ring appends a record and flags its row,
 * as the response handler would. Change flags an existing row and hands back its record for
 * editing. Each test calls OnTimer itself rather than waiting for the 500 ms refresh timer, then
 * checks the model's rows, cells and signals. Records that exist before Build are listed when the
 * view is built; records added later appear only on the next OnTimer.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <cstring>
#include <memory>

#include "engine/engine.h"
#include "ui/dialog_in_export.h"
#include "ui/form_incoming.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

// A fixed ring time lets the start-time column be compared with one exact string in every test.
constexpr CallTime kRingTime{2024, 12, 31, 23, 59, 58};

class IncomingTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }

  void Build() {
    // Build may be called after Ring, so records already present when OnInitialUpdate runs are
    // listed at once; the tests also expect the refresh timer to be running after this call.
    view_ = std::make_unique<CFormIncoming>(*doc_, *engine_, nullptr);
    view_->resize(700, 400);
    view_->OnInitialUpdate();
  }

  // What the response handler does when a caller is reported.
  CallRecord& Ring(const char* number) {
    // The post-increment makes j the index of the new record while InCount grows by one: on an
    // empty log j is 0 and InCount becomes 1.
    const uint32_t j = doc_->InCount++;
    CallRecord& r = doc_->InRecord(j);
    strcpy(r.Number, number);
    r.StartTime = kRingTime;
    r.Status = InRinging;
    // The flag is what the next OnTimer acts on: it inserts a new row or redraws an existing one,
    // then sets the flag back to 0.
    doc_->InRowChanged[j] = 1;
    return r;
  }
  // The flag is set before the record is returned, so any edit made through the returned reference
  // is picked up on the next tick.
  CallRecord& Change(uint32_t j) {
    doc_->InRowChanged[j] = 1;
    return doc_->InRecord(j);
  }

  // Columns as the tests use them: 0 serial, 1 number, 2 status, 3 start time, 4 talk time, 5 keys
  // pressed.
  QString Cell(int row, int column) { return view_->Model()->index(row, column).data().toString(); }
  QStringList Row(int row) { return ModelRow(*view_->Model(), row); }

  std::unique_ptr<CCallforgeDoc> doc_ = std::make_unique<CCallforgeDoc>();
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>();
  std::unique_ptr<CFormIncoming> view_;
};

TEST_F(IncomingTest, AnEmptyLogShowsHeadingsOnly) {
  Build();
  EXPECT_EQ(view_->Model()->rowCount(), 0);
  EXPECT_EQ(view_->Model()->headerData(1, Qt::Horizontal).toString(), "呼入号码");
  EXPECT_EQ(view_->Model()->headerData(2, Qt::Horizontal).toString(), "状 态");
  EXPECT_EQ(FindControl<QPushButton>(view_.get(), 1010)->text(), "导出号码");
  EXPECT_EQ(FindControl<QPushButton>(view_.get(), 1008), nullptr);
}

TEST_F(IncomingTest, ANewCallAppearsAndIsFollowedToItsEnd) {
  Build();
  ASSERT_TRUE(view_->RefreshTimer().isActive());
  EXPECT_EQ(view_->RefreshTimer().interval(), 500);
  Ring("13912345678");
  view_->OnTimer();
  ASSERT_EQ(view_->Model()->rowCount(), 1);
  EXPECT_EQ(Row(0),
            (QStringList{"1", "13912345678", "来电振铃", "2024-12-31 23:59:58", "00:00", ""}));

  Change(0).Status = InAnswering;
  view_->OnTimer();
  EXPECT_EQ(Cell(0, 2), "通话中");
  Change(0).Status = InTalking;
  // Talk time is shown as minutes and seconds, so 1 and 2 seconds read "00:01" and "00:02".
  for (uint32_t s = 1; s <= 2; ++s) {
    Change(0).TalkSeconds = s;
    view_->OnTimer();
    EXPECT_EQ(Cell(0, 4), QString::asprintf("00:%02u", s));
  }
  EXPECT_EQ(Cell(0, 2), "通话中");
  // 3725 seconds is 62 minutes and 5 seconds; minutes are not folded into hours, so the cell reads
  // "62:05".
  Change(0).TalkSeconds = 3725;
  strcpy(Change(0).Keys, "9");
  view_->OnTimer();
  EXPECT_EQ(Cell(0, 4), "62:05");
  EXPECT_EQ(Cell(0, 5), "9");
  Change(0).Status = InAnswered;
  view_->OnTimer();
  EXPECT_EQ(Cell(0, 2), "已接听");

  // A record that is already missed when first seen is appended as the second row, with serial
  // "2".
  Ring("10086").Status = InMissed;
  view_->OnTimer();
  EXPECT_EQ(Row(1), (QStringList{"2", "10086", "无应答", "2024-12-31 23:59:58", "00:00", ""}));
  EXPECT_EQ(view_->Model()->rowCount(), 2);
}

// The first record is listed by Build. The next two arrive between ticks, so one OnTimer must
// insert exactly two rows, send no dataChanged and clear both flags.
TEST_F(IncomingTest, TwoCallsInOneTickAppendTwoRowsInRecordOrder) {
  Ring("111");
  Build();
  Ring("222");
  Ring("333");
  QSignalSpy inserted(view_->Model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(view_->Model(), &QAbstractItemModel::dataChanged);
  view_->OnTimer();
  ASSERT_EQ(view_->Model()->rowCount(), 3);
  EXPECT_EQ(Row(1)[0], "2");
  EXPECT_EQ(Row(1)[1], "222");
  EXPECT_EQ(Row(2)[0], "3");
  EXPECT_EQ(Row(2)[1], "333");
  EXPECT_EQ(inserted.count(), 2);
  // The first call was neither new nor changed: its row is left alone.
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(doc_->InRowChanged[1], 0);
  EXPECT_EQ(doc_->InRowChanged[2], 0);
}

TEST_F(IncomingTest, AStatusOutsideTheListLeavesItsCellAsItWas) {
  Build();
  Ring("1").Status = NotCalled;  // an outbound code: a new row gets an empty status cell
  view_->OnTimer();
  EXPECT_EQ(Row(0), (QStringList{"1", "1", "", "2024-12-31 23:59:58", "00:00", ""}));
  // A status the list knows is set first, so the later outbound code must leave that text in place
  // while talk time still updates.
  Change(0).Status = InRinging;
  view_->OnTimer();
  Change(0).Status = Talking;
  Change(0).TalkSeconds = 5;
  view_->OnTimer();
  EXPECT_EQ(Cell(0, 2), "来电振铃");
  EXPECT_EQ(Cell(0, 4), "00:05");
}

TEST_F(IncomingTest, ShowingTheViewAgainListsEveryCallAndClearsEveryFlag) {
  Ring("111").Status = InAnswered;
  Ring("222");
  Build();
  EXPECT_EQ(Cell(0, 2), "已接听");
  EXPECT_EQ(Cell(1, 2), "来电振铃");
  // The changes made while no view exists must still be seen when the next view is built, which
  // lists all three records and clears the flag of every slot.
  view_.reset();
  Change(1).Status = InMissed;
  Ring("333");
  Build();
  ASSERT_EQ(view_->Model()->rowCount(), 3);
  EXPECT_EQ(Cell(1, 2), "无应答");
  EXPECT_EQ(Cell(2, 1), "333");
  for (uint32_t j = 0; j < kMaxInRecords; ++j) ASSERT_EQ(doc_->InRowChanged[j], 0) << j;
}

TEST_F(IncomingTest, AFullLogOfTenThousandCallsRedrawsOnlyFlaggedRows) {
  // Every one of the kMaxInRecords slots is filled, so the model holds 10000 rows before two of
  // them are flagged.
  for (uint32_t j = 0; j < kMaxInRecords; ++j) {
    CallRecord& r = doc_->InRecord(j);
    snprintf(r.Number, kNumberSize, "%u", 20000000 + j);
    r.Status = InAnswered;
  }
  doc_->InCount = kMaxInRecords;
  Build();
  ASSERT_EQ(view_->Model()->rowCount(), 10000);
  QSignalSpy changed(view_->Model(), &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(view_->Model(), &QAbstractItemModel::rowsInserted);
  Change(42).TalkSeconds = 61;
  Change(9999).TalkSeconds = 62;
  view_->OnTimer();
  // Only the two flagged rows are redrawn, in index order; 61 and 62 seconds read "01:01" and
  // "01:02".
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 42);
  EXPECT_EQ(changed[1][0].value<QModelIndex>().row(), 9999);
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_EQ(Cell(42, 4), "01:01");
  EXPECT_EQ(Cell(9999, 4), "01:02");
}

TEST_F(IncomingTest, ExportOpensTheIncomingDialogModally) {
  Build();
  QString title;
  bool incoming = false;
  // The click blocks inside the modal dialog's own event loop, so this timer fires there, records
  // the dialog's title and type, and rejects it so the click returns.
  QTimer::singleShot(20, [&] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      title = d->windowTitle();
      incoming = qobject_cast<CDialogInExport*>(d) != nullptr;
      d->reject();
    }
  });
  QTest::mouseClick(FindControl<QPushButton>(view_.get(), 1010), Qt::LeftButton);
  EXPECT_EQ(title, "导出呼入号码");
  EXPECT_TRUE(incoming);
}

}  // namespace
}  // namespace callforge::test
