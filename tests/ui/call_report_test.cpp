// The lists' context menu: the CSV call report (read back with Python's csv module), a row's
// recording handed to the desktop's player, and the history of past jobs from the journal.
#include "records/call_report.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/engine.h"
#include "records/job_list.h"
#include "records/journal.h"
#include "support/virtual_clock.h"
#include "ui/dialog_history.h"
#include "ui/file_dialog.h"
#include "ui/form_incoming.h"
#include "ui/form_outbox.h"
#include "ui/ui_test_app.h"

namespace callforge::test {

// Takes the URLs the program asks the desktop to open.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "Open"); }
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
  QList<QUrl> Opened;

 public slots:
  void Open(const QUrl& url) { Opened << url; }
};

namespace {

constexpr CallTime kStart{2024, 3, 5, 9, 7, 2};

void Fill(CallRecord& rec, const char* number, uint8_t status, uint32_t talk, const char* keys,
          const char* recording, uint8_t port) {
  std::snprintf(rec.Number, sizeof rec.Number, "%s", number);
  rec.Status = status;
  rec.StartTime = kStart;
  rec.TalkSeconds = talk;
  std::snprintf(rec.Keys, sizeof rec.Keys, "%s", keys);
  std::snprintf(rec.Recording, sizeof rec.Recording, "%s", recording);
  rec.Port = port;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir.isValid());
    old = QDir::currentPath();
    QDir::setCurrent(dir.path());
    CCallforgeDoc& d = *doc;
    Fill(d.OutRecord(0), "13800000001", Succeeded, 65, "1#", "CallOut_13800000001_x.wav", 3);
    Fill(d.OutRecord(1), "13800000002", NoAnswer, 0, "", "", 4);
    Fill(d.OutRecord(2), "13800000003", Failed, 0, "", "", 3);
    std::snprintf(d.OutRecord(3).Number, kNumberSize, "13800000004");  // not called yet
    d.OutCount = 4;
    d.NumbersLoaded = 1;
    d.Task = TaskStopped;
    // Caller numbers come from the network: a comma, a quote, a formula.
    Fill(d.InRecord(0), "+8613911112222", InAnswered, 12, "7", "CallIn_x.wav", 7);
    Fill(d.InRecord(1), "=cmd|1,\"x\"", InMissed, 0, "", "", 7);
    d.InCount = 2;
    QFile wav(dir.filePath("CallOut_13800000001_x.wav"));
    ASSERT_TRUE(wav.open(QIODevice::WriteOnly));
    wav.write("RIFF");
  }
  void TearDown() override {
    FileDialogHook = nullptr;
    QDir::setCurrent(old);
  }

  // The report file as Python's csv module reads it: rows of fields, and whether it began with
  // a byte-order mark.
  QJsonArray ReadCsv(const QString& path) {
    QProcess py;
    py.start("python3",
             {"-c",
              "import csv, json, sys\n"
              "raw = open(sys.argv[1], 'rb').read()\n"
              "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')))\n"
              "print(json.dumps([raw.startswith(b'\\xef\\xbb\\xbf'), rows]))\n",
              path});
    EXPECT_TRUE(py.waitForFinished(20000));
    const QByteArray out = py.readAllStandardOutput();
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    const QJsonArray result = QJsonDocument::fromJson(out).array();
    EXPECT_TRUE(result.at(0).toBool()) << "no byte-order mark";
    return result.at(1).toArray();
  }

  static QJsonArray Line(std::initializer_list<const char*> fields) {
    QJsonArray a;
    for (const char* f : fields) a.append(QString::fromUtf8(f));
    return a;
  }

  QTemporaryDir dir;
  QString old;
  std::unique_ptr<CCallforgeDoc> doc = std::make_unique<CCallforgeDoc>();
  std::unique_ptr<Engine> engine = std::make_unique<Engine>();
};

QAction* Item(QMenu& menu, const char* text) {
  for (QAction* a : menu.actions())
    if (a->text() == QString::fromUtf8(text)) return a;
  ADD_FAILURE() << "no menu item " << text;
  return nullptr;
}

TEST_F(ReportTest, BothListsExportAsCsvFromTheContextMenu) {
  const QJsonArray header =
      Line({"号码", "状态", "时间", "通话时长(秒)", "按键", "录音文件", "话机"});
  // The outbound list adds each number's attempts.
  const QJsonArray outHeader =
      Line({"号码", "状态", "时间", "通话时长(秒)", "按键", "录音文件", "话机", "尝试次数"});
  struct Case {
    bool Outbound;
    QJsonArray Rows;
  } cases[] = {
      {true,
       {outHeader,
        Line({"13800000001", "呼叫成功", "2024-03-05 09:07:02", "65", "1#",
              "CallOut_13800000001_x.wav", "COM3", ""}),
        Line({"13800000002", "无应答", "2024-03-05 09:07:02", "0", "", "", "COM4", ""}),
        Line({"13800000003", "呼叫失败", "2024-03-05 09:07:02", "0", "", "", "COM3", ""}),
        Line({"13800000004", "'--", "", "", "", "", "", ""})}},
      {false,
       {header,
        Line({"'+8613911112222", "已接听", "2024-03-05 09:07:02", "12", "7", "CallIn_x.wav",
              "COM7"}),
        Line({"'=cmd|1,\"x\"", "无应答", "2024-03-05 09:07:02", "0", "", "", "COM7"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Outbound ? "outbound" : "incoming");
    std::unique_ptr<CFormCallList> view;
    if (c.Outbound)
      view = std::make_unique<CFormOutbox>(*doc, *engine, nullptr);
    else
      view = std::make_unique<CFormIncoming>(*doc, *engine, nullptr);
    view->resize(700, 400);
    view->OnInitialUpdate();
    const QString path = dir.filePath(c.Outbound ? "out.csv" : "in.csv");
    FileDialogHook = [path](FileDialogMode mode, const QString&) {
      EXPECT_EQ(mode, FileDialogMode::Save);
      return path;
    };
    std::unique_ptr<QMenu> menu(view->ContextMenu(0));
    QAction* report = Item(*menu, "导出通话报表...");
    ASSERT_NE(report, nullptr);
    MessageAnswerer answerer;
    report->trigger();
    EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
    EXPECT_EQ(QJsonDocument(ReadCsv(path)).toJson().toStdString(),
              QJsonDocument(c.Rows).toJson().toStdString());
  }
}

// A spreadsheet runs a cell that begins with '=', '+', '-' or '@' as a formula, and drops a
// leading tab or carriage return before doing so: every such cell is written with an apostrophe
// in front, a dialled "+" number and a plain number alike; any other cell stays as it was.
TEST_F(ReportTest, EveryCellASpreadsheetWouldRunIsGuarded) {
  struct Case {
    const char* Number;
    const char* Written;
  } cases[] = {
      {"+1*2", "'+1*2"},       {"+8613800138000", "'+8613800138000"},
      {"-1", "'-1"},           {"=1+2", "'=1+2"},
      {"@SUM(1)", "'@SUM(1)"}, {"\t=1", "'\t=1"},
      {"\r=1", "'\r=1"},       {"013800138000", "013800138000"},
      {"*21#", "*21#"},        {"'=1", "'=1"},
  };
  for (bool outbound : {true, false}) {
    SCOPED_TRACE(outbound ? "outbound" : "incoming");
    uint32_t n = 0;
    for (const Case& c : cases) {
      CallRecord& rec = outbound ? doc->OutRecord(n) : doc->InRecord(n);
      Fill(rec, c.Number, outbound ? Succeeded : InAnswered, 1, "", "", 3);
      ++n;
    }
    (outbound ? doc->OutCount : doc->InCount) = n;
    const std::string path = dir.filePath("guard.csv").toStdString();
    ASSERT_EQ(WriteCallReport(*doc, outbound, path), nullptr);
    const QJsonArray rows = ReadCsv(QString::fromStdString(path));
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(n) + 1);
    for (uint32_t i = 0; i < n; ++i)
      EXPECT_EQ(rows.at(i + 1).toArray().at(0).toString().toStdString(), cases[i].Written)
          << "row " << i;
  }
}

// The save dialog offers the workbook beside CSV; a name ending in ".xlsx" gets one.
TEST_F(ReportTest, TheReportIsAWorkbookWhenItsNameSaysSo) {
  CFormOutbox view(*doc, *engine, nullptr);
  view.OnInitialUpdate();
  QString offered;
  FileDialogHook = [&](FileDialogMode, const QString& filter) {
    offered = filter;
    return dir.filePath("report.xlsx");
  };
  MessageAnswerer answerer;
  view.ExportReport();
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
  EXPECT_EQ(offered, "csv Files (*.csv);;xlsx Files (*.xlsx);;all file (*)");
  QFile file(dir.filePath("report.xlsx"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.read(2), "PK");
}

TEST_F(ReportTest, AReportThatCannotBeWrittenSaysSo) {
  CFormOutbox view(*doc, *engine, nullptr);
  view.OnInitialUpdate();
  FileDialogHook = [&](FileDialogMode, const QString&) { return dir.filePath("no/such/a.csv"); };
  MessageAnswerer answerer;
  view.ExportReport();
  EXPECT_EQ(answerer.Texts, QStringList{QString::fromUtf8("写报表文件失败!")});
}

TEST_F(ReportTest, ARowsRecordingOpensInTheDesktopPlayer) {
  CFormOutbox view(*doc, *engine, nullptr);
  view.resize(700, 400);
  view.OnInitialUpdate();
  view.show();
  UrlCatcher catcher;
  const QUrl expected = QUrl::fromLocalFile(dir.filePath("CallOut_13800000001_x.wav"));

  std::unique_ptr<QMenu> withRecording(view.ContextMenu(0));
  QAction* play = Item(*withRecording, "播放录音");
  ASSERT_NE(play, nullptr);
  EXPECT_TRUE(play->isEnabled());
  play->trigger();
  EXPECT_EQ(catcher.Opened, QList<QUrl>{expected});

  for (int row : {1, 3, -1}) {
    std::unique_ptr<QMenu> without(view.ContextMenu(row));
    EXPECT_FALSE(Item(*without, "播放录音")->isEnabled()) << row;
  }

  // A double click on the row does the same; on a row without one, nothing.
  QTableView* list = view.List();
  auto doubleClick = [&](int row) {
    const QRect cell = list->visualRect(view.Model()->index(row, 1));
    // As the mouse does it: a press and release, then the second press.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  };
  doubleClick(0);
  doubleClick(1);
  EXPECT_EQ(catcher.Opened, (QList<QUrl>{expected, expected}));

  // The file is gone: the operator is told, the player is not asked.
  QFile::remove(expected.toLocalFile());
  MessageAnswerer answerer;
  view.OpenRecording(0);
  EXPECT_EQ(catcher.Opened.size(), 2);
  EXPECT_EQ(answerer.Texts, QStringList{QString::fromUtf8("录音文件不存在!")});
}

TEST_F(ReportTest, HistoryShowsPastJobsWithTheirOutcomes) {
  Journal journal;
  ASSERT_TRUE(journal.Open(dir.filePath("callforge.db").toLocal8Bit().constData(), nullptr));
  journal.BeginJob("first.txt", "h1", 3, doc->Settings, kStart);
  CallRecord rec{};
  Fill(rec, "1", Succeeded, 10, "5", "", 3);
  journal.CallSettled(true, 0, 3, 0, rec, kStart);
  Fill(rec, "2", Failed, 0, "", "", 3);
  journal.CallSettled(true, 0, 3, 1, rec, kStart);
  journal.NoteTask(TaskDone, kStart);
  journal.BeginJob("second.txt", "h2", 4, doc->Settings, kStart);
  for (uint32_t r = 0; r < 3; ++r) {
    Fill(rec, "3", r == 0 ? Succeeded : NoAnswer, 0, "", "", 4);
    journal.CallSettled(true, 0, 4, r, rec, kStart);
  }
  engine->Log = &journal;

  CDialogHistory dialog(&journal);
  QTableWidget* table = dialog.Table();
  ASSERT_EQ(table->rowCount(), 2);
  auto row = [&](int r) {
    QStringList cells;
    for (int c = 0; c < table->columnCount(); ++c) cells << table->item(r, c)->text();
    return cells;
  };
  EXPECT_EQ(row(0), (QStringList{QString::fromUtf8("second.txt (未完成)"), "2024-03-05 09:07:02",
                                 "4", "1", "2", "0", "0"}));
  EXPECT_EQ(row(1), (QStringList{"first.txt", "2024-03-05 09:07:02", "3", "1", "0", "1", "1"}));

  // The chart follows the chosen job, one bar per outcome, and paints them.
  auto counts = [&] {
    std::vector<uint32_t> n;
    for (const auto& bar : dialog.Chart()->Bars()) n.push_back(bar.Count);
    return n;
  };
  EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 2, 0, 0, 1}));
  table->selectRow(1);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 0, 1, 1, 1}));
  dialog.Chart()->resize(500, 200);
  const QImage image = dialog.Chart()->grab().toImage();
  const QColor answered = dialog.Chart()->Bars()[0].Color;
  int painted = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) == answered) ++painted;
  EXPECT_GT(painted, 100);

  // The list's context menu opens it.
  CFormOutbox view(*doc, *engine, nullptr);
  view.OnInitialUpdate();
  std::unique_ptr<QMenu> menu(view.ContextMenu(-1));
  bool shown = false;
  QTimer::singleShot(50, [&] {
    if (auto* d = qobject_cast<CDialogHistory*>(QApplication::activeModalWidget())) {
      shown = d->Table()->rowCount() == 2;
      d->reject();
    }
  });
  Item(*menu, "任务历史...")->trigger();
  EXPECT_TRUE(shown);
}

// The answered share by hour over every job, read off the window's thread: a bar per hour with
// calls, an hour without calls hatched, not drawn as a share of zero.
TEST_F(ReportTest, HistoryShowsTheAnsweredShareByHour) {
  Journal journal;
  ASSERT_TRUE(journal.Open(dir.filePath("callforge.db").toLocal8Bit().constData(), nullptr));
  struct Known {
    uint8_t Hour;
    uint8_t Status;
  } const known[] = {{9, Succeeded}, {9, NoAnswer},   {14, Failed},
                     {14, NoAnswer}, {23, Succeeded}, {23, Succeeded}};
  uint32_t row = 0;
  for (const char* list : {"a.txt", "b.txt"}) {
    journal.BeginJob(list, list, 3, doc->Settings, kStart);
    for (int i = 0; i < 3; ++i, ++row) {
      CallRecord rec{};
      Fill(rec, "1", known[row].Status, 0, "", "", 3);
      rec.StartTime.Hour = known[row].Hour;
      journal.CallDialled(0, 3, row % 3, rec);
      journal.CallSettled(true, 0, 3, row % 3, rec, rec.StartTime);
    }
  }

  CDialogHistory dialog(&journal);
  CHourChart* chart = dialog.HourChart();
  for (int i = 0; i < 500 && chart->CurrentState() == CHourChart::State::Reading; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  ASSERT_EQ(chart->CurrentState(), CHourChart::State::Shown);
  for (int h = 0; h < 24; ++h) {
    const uint32_t calls = (h == 9 || h == 14 || h == 23) ? 2 : 0;
    EXPECT_EQ(chart->Hours().Calls[h], calls) << h;
    EXPECT_EQ(chart->Hours().Answered[h], h == 9 ? 1u : h == 23 ? 2u : 0u) << h;
  }

  chart->resize(600, 240);
  const QImage image = chart->grab().toImage();
  auto count = [&](int hour, const QColor& color) {
    const QRect slot = chart->HourSlot(hour);
    int n = 0;
    for (int y = slot.top(); y <= slot.bottom(); ++y)
      for (int x = slot.left(); x <= slot.right(); ++x) n += image.pixelColor(x, y) == color;
    return n;
  };
  const int area = chart->HourSlot(0).width() * chart->HourSlot(0).height();
  const QColor bar = CHourChart::BarColor(), none = CHourChart::NoCallsColor();
  EXPECT_NEAR(count(23, bar), area, area / 20);
  EXPECT_NEAR(count(9, bar), area / 2, area / 20);
  EXPECT_EQ(count(14, bar), 0);
  EXPECT_EQ(count(14, none), 0) << "an hour nobody answered is a share of zero, not a gap";
  for (int h : {0, 8, 10, 22}) {
    EXPECT_EQ(count(h, bar), 0) << h;
    EXPECT_GT(count(h, none), area / 10) << "an hour without calls is not marked: " << h;
  }
  // A bar's label is a share, and says so, as the axis does.
  EXPECT_EQ(CHourChart::ShareLabel(0.5), QString("50%"));
  EXPECT_EQ(CHourChart::ShareLabel(2.0 / 3), QString("67%"));
}

// "上传号码" of a list whose job the journal holds unfinished asks whether to continue it.
TEST_F(ReportTest, LoadingAnUnfinishedListAgainAsksWhetherToContinue) {
  Journal journal;
  ASSERT_TRUE(journal.Open(dir.filePath("callforge.db").toLocal8Bit().constData(), nullptr));
  VirtualClock clock;
  clock.SetLocalStart(2024, 3, 5, 9, 0, 0);
  engine->Log = &journal;
  engine->Time = &clock;
  doc->ClearJobRecord();
  QFile list(dir.filePath("numbers.txt"));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write("13800000001\n13800000002\n13800000003\n");
  list.close();
  FileDialogHook = [&](FileDialogMode, const QString&) { return list.fileName(); };

  CFormOutbox view(*doc, *engine, nullptr);
  view.OnInitialUpdate();
  QStringList asked, facts;
  bool plain = false;
  QMessageBox::StandardButton answer = QMessageBox::Yes;
  QTimer boxes;
  QObject::connect(&boxes, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    asked << box->text();
    facts << box->informativeText();
    auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    plain = label && label->textFormat() == Qt::PlainText;
    box->done(answer);
  });
  boxes.start(5);
  auto load = [&] {
    asked.clear();
    facts.clear();
    doc->Task = TaskStopped;
    view.OnDeleteNumbers();
    doc->Task = NoTask;  // as the scheduler leaves it once the list is gone
    view.OnImportNumbers();
    view.OnTimer();
  };
  const QStringList question{QString::fromUtf8(kResumeQuestion)};

  load();  // a new list: nothing to ask
  EXPECT_TRUE(asked.isEmpty());
  ASSERT_EQ(doc->OutCount, 3u);
  // The first number is called and settled; the program ends.
  Fill(doc->OutRecord(0), "13800000001", Dialing, 0, "", "", 3);
  journal.CallDialled(0, 3, 0, doc->OutRecord(0));
  Fill(doc->OutRecord(0), "13800000001", Succeeded, 42, "9", "", 3);
  journal.CallSettled(true, 0, 3, 0, doc->OutRecord(0), kStart);

  answer = QMessageBox::Yes;
  load();
  EXPECT_EQ(asked, question);
  // Under the question: the list, when its job began, how far it got.
  EXPECT_EQ(facts,
            QStringList{QString::fromUtf8(
                "号码文件: numbers.txt\n开始时间: 2024-03-05 09:00:00\n已完成: 1 / 3 个号码")});
  EXPECT_TRUE(plain);
  EXPECT_EQ(view.Model()->index(0, CallListModel::ColStatus).data().toString(),
            QString::fromUtf8("呼叫成功"));
  EXPECT_EQ(view.Model()->index(0, CallListModel::ColKeys).data().toString(), "9");
  EXPECT_EQ(view.Model()->index(1, CallListModel::ColStatus).data().toString(), "--");
  EXPECT_EQ(doc->CompletedCount, 1u);
  EXPECT_EQ(doc->NextNumber, 1u);

  answer = QMessageBox::No;
  load();
  EXPECT_EQ(asked, question);
  EXPECT_EQ(view.Model()->index(0, CallListModel::ColStatus).data().toString(), "--");
  EXPECT_EQ(doc->CompletedCount, 0u);
  EXPECT_EQ(journal.History(10).size(), 2u);  // a new job; the old one stays in the history
  // The new job has called nobody: the old one is still offered, as it was.
  load();
  EXPECT_EQ(asked, question);
  EXPECT_EQ(facts,
            QStringList{QString::fromUtf8(
                "号码文件: numbers.txt\n开始时间: 2024-03-05 09:00:00\n已完成: 1 / 3 个号码")});
  EXPECT_EQ(journal.History(10).size(), 3u);
}

}  // namespace
}  // namespace callforge::test

#include "call_report_test.moc"
