// The window's exports in a fleet, without a server: the campaign's work is given by the test
// (or is the real work on a fleet out of reach). "导出号码" and "导出通话报表..." hand their
// choice and file to the campaign, the window keeps running while the work does, a failure is one
// message and no file, a cancel stops the work and leaves the dialog open.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fleet/fleet_numbers.h"
#include "records/journal.h"
#include "ui/dialog_history.h"
#include "ui/dialog_out_export.h"
#include "ui/dialog_template.h"
#include "ui/file_dialog.h"
#include "ui/form_call_list.h"
#include "ui/form_incoming.h"
#include "ui/form_outbox.h"
#include "ui/ui_rig.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

using D = CDialogExportBase;
using fleet::CampaignExports;
using fleet::ExportTask;

// Work the test holds: it waits until released (or cancelled), then writes its file or fails.
struct HeldWork {
  std::atomic<bool> Release{false};
  std::atomic<bool> SawCancel{false};
  std::atomic<int> Runs{0};
  std::string Failure;  // what the work ends with
  ExportChoice Choice;  // what it was given
  std::string Path;

  ExportTask::Work Make(const std::string& path) {
    Path = path;
    return [this, path](ExportTask& task) -> std::string {
      ++Runs;
      while (!Release && !task.Cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (task.Cancelled()) {
        SawCancel = true;
        return "cancelled work says nothing";
      }
      if (!Failure.empty()) return Failure;
      QFile f(QString::fromStdString(path));
      if (f.open(QIODevice::WriteOnly)) f.write("from the campaign\r\n");
      return {};
    };
  }
  CampaignExports Exports(int64_t campaign) {
    CampaignExports e;
    e.Campaign = campaign;
    e.Numbers = [this](const ExportChoice& choice, const std::string& path) {
      Choice = choice;
      return Make(path);
    };
    e.Report = [this](const std::string& path) { return Make(path); };
    return e;
  }
};

// Runs step on every poll of the event loop while a modal dialog waits; step returns true when
// it is done.
class Script {
 public:
  explicit Script(std::function<bool()> step) : step_(std::move(step)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (!done_) done_ = step_();
    });
    timer_.start(5);
  }
  bool Done() const { return done_; }

 private:
  std::function<bool()> step_;
  QTimer timer_;
  bool done_ = false;
};

QProgressDialog* WorkingBox() {
  return qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
}

class FleetExportUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir.isValid());
  }
  void TearDown() override {
    CampaignExportsHook = nullptr;
    FileDialogHook = nullptr;
  }
  QCheckBox* Box(QWidget* d, int id) { return FindControl<QCheckBox>(d, id); }
  void Press(QWidget* d, int id) {
    QTest::mouseClick(FindControl<QPushButton>(d, id), Qt::LeftButton);
  }
  static QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  QTemporaryDir dir;
  HeldWork work;
};

// The outbound view's "导出号码" of a window in a fleet opens the dialog on the campaign: the
// boxes and the file go to the campaign's export, a box says it works while the window's
// timers go on, and the dialog closes once the file is written.
TEST_F(FleetExportUiTest, ExportNumbersOfAWindowInAFleetTakesTheCampaign) {
  UiRig rig;
  Engine* asked = nullptr;
  CampaignExportsHook = [&](Engine& engine) -> std::optional<CampaignExports> {
    asked = &engine;
    return work.Exports(42);
  };
  ASSERT_NE(rig.Frame().OutboxView, nullptr);
  const QString path = dir.filePath("chosen.txt");
  int ticks = 0, ticksWhileWorking = -1;
  QTimer windowTimer;
  QObject::connect(&windowTimer, &QTimer::timeout, [&] { ++ticks; });
  windowTimer.start(2);
  QString label, boxText;
  int step = 0, waited = 0;
  bool stuck = false;
  Script script([&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (step == 0) {
      auto* d = qobject_cast<CDialogOutExport*>(modal);
      if (!d) return false;
      label = d->CampaignLabel() ? d->CampaignLabel()->text() : QString();
      QTest::mouseClick(Box(d, D::IdKeys), Qt::LeftButton);
      QTest::mouseClick(Box(d, D::IdNoAnswer), Qt::LeftButton);
      QTest::keyClicks(FindControl<QLineEdit>(d, D::IdFileName), path);
      ++step;
      // Pressed from a timer of its own: the press runs the working box's loop.
      QTimer::singleShot(0, d, [this, d] { Press(d, D::IdExport); });
      return false;
    }
    if (step == 1) {
      QProgressDialog* box = WorkingBox();
      if (!box) return false;
      boxText = box->labelText();
      ticksWhileWorking = ticks;
      ++step;
      return false;
    }
    if (step == 2) {
      if (ticks < ticksWhileWorking + 20) return false;  // the window's timers go on meanwhile
      ticksWhileWorking = ticks - ticksWhileWorking;
      work.Release = true;
      ++step;
      return false;
    }
    // The dialog closes itself once the file is written; one still open is closed here, so
    // that the test fails instead of waiting for ever.
    if (auto* d = qobject_cast<CDialogOutExport*>(modal); d && ++waited > 2000) {
      stuck = true;
      d->reject();
    }
    return false;
  });
  MessageAnswerer answerer;
  rig.Frame().OutboxView->OnCommand(CFormCallList::IdExport);  // returns when the dialog closed
  EXPECT_EQ(step, 3);
  EXPECT_FALSE(stuck);
  EXPECT_EQ(asked, &rig.Eng());
  EXPECT_EQ(label, QString::fromUtf8("从车队任务 42 的全部号码中导出"));
  EXPECT_EQ(boxText, QString::fromUtf8("正在从车队导出号码..."));
  EXPECT_GE(ticksWhileWorking, 20);
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
  EXPECT_EQ(work.Runs, 1);
  EXPECT_TRUE(work.Choice.WithKeys && work.Choice.NoAnswer);
  EXPECT_FALSE(work.Choice.All || work.Choice.Connected || work.Choice.Failed ||
               work.Choice.TalkAtLeast);
  EXPECT_EQ(work.Path, path.toStdString());
  EXPECT_EQ(Read(path), "from the campaign\r\n");
}

// A window that works alone: no campaign line, and "导出" writes the loaded list.
TEST_F(FleetExportUiTest, AWindowAloneExportsItsList) {
  UiRig rig;
  CDialogOutExport d(rig.Doc(), &rig.Frame());
  EXPECT_FALSE(d.Campaign().has_value());
  EXPECT_EQ(d.CampaignLabel(), nullptr);
  // A fleet's numbers that has joined no campaign yet is no campaign either.
  fleet::FleetNumbers numbers("host=/nonexistent-socket-dir dbname=x");
  NumberSource* own = rig.Eng().Numbers;
  rig.Eng().Numbers = &numbers;
  EXPECT_FALSE(CampaignExportsOf(rig.Eng()).has_value());
  rig.Eng().Numbers = own;
}

// The fleet out of reach (the real work, on a server that is not there): one message, the
// dialog stays open, no file. A cancelled export says nothing and leaves the dialog open too.
TEST_F(FleetExportUiTest, AFailedOrCancelledExportLeavesNoFileAndTheDialogOpen) {
  CCallforgeDoc doc;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "out of reach");
    CDialogOutExport d(doc);
    d.UseCampaign(cancel ? work.Exports(7)
                         : fleet::FleetCampaignExports(
                               "host=/nonexistent-socket-dir dbname=x password=secret", 7, 0));
    ASSERT_NE(d.CampaignLabel(), nullptr);
    d.show();
    const QString path = dir.filePath(cancel ? "cancel.txt" : "failed.txt");
    QTest::mouseClick(Box(&d, D::IdAll), Qt::LeftButton);
    QTest::keyClicks(FindControl<QLineEdit>(&d, D::IdFileName), path);
    Script script([&] {
      QProgressDialog* box = WorkingBox();
      if (!box || !cancel) return false;
      for (QPushButton* b : box->findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8("取消")) QTest::mouseClick(b, Qt::LeftButton);
      return true;
    });
    MessageAnswerer answerer;
    d.OnExportCampaign();
    EXPECT_TRUE(d.isVisible());
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(path + ".new"));
    if (cancel) {
      EXPECT_TRUE(work.SawCancel);
      EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
    } else {
      ASSERT_EQ(answerer.Texts.size(), 1);
      EXPECT_TRUE(answerer.Texts[0].startsWith(QString::fromUtf8(fleet::kCampaignExportFailed)))
          << answerer.Texts[0].toStdString();
      EXPECT_FALSE(answerer.Texts[0].contains("secret"));
    }
  }
}

// "导出通话报表..." of the outbound list reports the campaign, in the file chosen, and says a
// failure once; the incoming list's report stays the window's own.
TEST_F(FleetExportUiTest, TheOutboundReportCoversTheCampaign) {
  CCallforgeDoc doc;
  Engine engine;
  CampaignExportsHook = [&](Engine&) -> std::optional<CampaignExports> { return work.Exports(9); };
  const QString path = dir.filePath("report.xlsx");
  FileDialogHook = [&](FileDialogMode, const QString&) { return path; };
  CFormOutbox out(doc, engine, nullptr);
  out.OnInitialUpdate();
  work.Release = true;
  {
    MessageAnswerer answerer;
    std::unique_ptr<QMenu> menu(out.ContextMenu(-1));
    for (QAction* a : menu->actions())
      if (a->text() == QString::fromUtf8("导出通话报表...")) a->trigger();
    EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
  }
  EXPECT_EQ(work.Runs, 1);
  EXPECT_EQ(work.Path, path.toStdString());
  EXPECT_EQ(Read(path), "from the campaign\r\n");

  work.Failure = std::string(fleet::kCampaignExportFailed) + "车队数据库出错: 连接中断";
  {
    MessageAnswerer answerer;
    out.ExportReport();
    EXPECT_EQ(answerer.Texts, QStringList{QString::fromStdString(work.Failure)});
  }
  EXPECT_EQ(work.Runs, 2);

  CFormIncoming in(doc, engine, nullptr);
  in.OnInitialUpdate();
  const QString local = dir.filePath("incoming.csv");
  FileDialogHook = [&](FileDialogMode, const QString&) { return local; };
  in.ExportReport();
  EXPECT_EQ(work.Runs, 2);
  EXPECT_TRUE(Read(local).startsWith("\xEF\xBB\xBF"));
}

// In a fleet the history's hourly chart is the campaign's, read on a task of its own: its
// figures and title, or why they could not be read. The jobs table stays the journal's.
TEST_F(FleetExportUiTest, TheHistoryShowsTheCampaignsHours) {
  HourlyAnswers known;
  known.Calls[9] = 4;
  known.Answered[9] = 3;
  known.Calls[20] = 2;
  std::string failure;
  std::atomic<int> reads{0};
  CampaignExports campaign = work.Exports(5);
  campaign.Hours = [&](HourlyAnswers* hours) {
    return [&, hours](ExportTask&) -> std::string {
      ++reads;
      if (failure.empty()) *hours = known;
      return failure;
    };
  };
  CampaignExportsHook = [&](Engine&) -> std::optional<CampaignExports> { return campaign; };
  CCallforgeDoc doc;
  Engine engine;
  CFormOutbox view(doc, engine, nullptr);
  view.OnInitialUpdate();
  auto waitShown = [](CHourChart* chart) {
    for (int i = 0; i < 500 && chart->CurrentState() == CHourChart::State::Reading; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
  };

  // Opened from the list's menu, as the operator does.
  bool checked = false;
  QTimer::singleShot(20, [&] {
    auto* d = qobject_cast<CDialogHistory*>(QApplication::activeModalWidget());
    if (!d) return;
    waitShown(d->HourChart());
    EXPECT_EQ(d->HourChart()->Title(), QString::fromUtf8("各时段接通率 (车队任务 5)"));
    EXPECT_EQ(d->HourChart()->CurrentState(), CHourChart::State::Shown);
    for (int h = 0; h < 24; ++h) {
      EXPECT_EQ(d->HourChart()->Hours().Calls[h], known.Calls[h]) << h;
      EXPECT_EQ(d->HourChart()->Hours().Answered[h], known.Answered[h]) << h;
    }
    checked = true;
    d->reject();
  });
  view.ShowHistory();
  EXPECT_TRUE(checked);
  EXPECT_EQ(reads, 1);

  failure = "无法连接车队数据库 (host=db): timeout";
  CDialogHistory failed(nullptr, nullptr, campaign);
  waitShown(failed.HourChart());
  EXPECT_EQ(failed.HourChart()->CurrentState(), CHourChart::State::Failed);
  EXPECT_EQ(failed.HourChart()->FailedText(),
            QString::fromUtf8("无法读取车队数据库\n无法连接车队数据库 (host=db): timeout"));
  EXPECT_EQ(failed.Table()->rowCount(), 0);

  // Alone, the chart is the journal's.
  CDialogHistory alone(nullptr);
  EXPECT_EQ(alone.HourChart()->Title(), QString::fromUtf8(CHourChart::kTitle));
  EXPECT_EQ(reads, 2);
}

// In a fleet the outcome bars are the campaign's too, whatever job of the window's own journal
// is chosen in the table, and the titles say they are the campaign's; alone they follow the
// chosen job.
TEST_F(FleetExportUiTest, TheHistoryShowsTheCampaignsOutcomes) {
  QTemporaryDir dir;
  Journal journal;
  ASSERT_TRUE(journal.Open(dir.filePath("callforge.db").toLocal8Bit().constData(), nullptr));
  CCallforgeDoc doc;
  journal.BeginJob("own.txt", "h1", 7, doc.Settings, {});

  JournalJobSummary known;
  known.Id = 5;
  known.ListName = "campaign.txt";
  known.Numbers = 240;
  known.Answered = 120;
  known.NoAnswer = 50;
  known.Failed = 30;
  known.Keyed = 12;
  std::string failure;
  CampaignExports campaign = work.Exports(5);
  campaign.Hours = [](HourlyAnswers* hours) {
    return [hours](ExportTask&) -> std::string {
      hours->Calls[9] = 4;
      return {};
    };
  };
  campaign.Outcomes = [&](JournalJobSummary* outcomes) {
    return [&, outcomes](ExportTask&) -> std::string {
      if (failure.empty()) *outcomes = known;
      return failure;
    };
  };
  auto counts = [](CDialogHistory& d) {
    std::vector<uint32_t> n;
    for (const auto& bar : d.Chart()->Bars()) n.push_back(bar.Count);
    return n;
  };
  auto waitShown = [](CDialogHistory& d) {
    for (int i = 0; i < 500 && d.HourChart()->CurrentState() == CHourChart::State::Reading; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
  };

  CDialogHistory d(&journal, nullptr, campaign);
  ASSERT_EQ(d.Table()->rowCount(), 1);
  EXPECT_EQ(d.windowTitle(), QString::fromUtf8("任务历史 (车队任务 5)"));
  waitShown(d);
  EXPECT_EQ(counts(d), (std::vector<uint32_t>{120, 50, 30, 12, 40}));
  EXPECT_EQ(d.Chart()->Title(), QString::fromUtf8("车队任务 5: campaign.txt"));
  d.Table()->selectRow(0);
  d.Table()->setCurrentCell(0, 1);
  EXPECT_EQ(counts(d), (std::vector<uint32_t>{120, 50, 30, 12, 40}));

  // The campaign could not be read: no bars of the window's own job in its place.
  failure = "无法连接车队数据库 (host=db): timeout";
  CDialogHistory failed(&journal, nullptr, campaign);
  waitShown(failed);
  EXPECT_TRUE(failed.Chart()->Bars().empty());
  EXPECT_EQ(failed.Chart()->Title(), QString::fromUtf8("车队任务 5"));
  EXPECT_EQ(failed.Chart()->FailedText(),
            QString::fromUtf8("无法读取车队数据库\n无法连接车队数据库 (host=db): timeout"));

  // Alone: the chosen job of the journal.
  CDialogHistory alone(&journal);
  EXPECT_EQ(alone.windowTitle(), QString::fromUtf8("任务历史"));
  EXPECT_EQ(counts(alone), (std::vector<uint32_t>{0, 0, 0, 0, 7}));
  EXPECT_TRUE(alone.Chart()->Title().isEmpty());
}

}  // namespace
}  // namespace callforge::test
