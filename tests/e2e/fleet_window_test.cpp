// The window in a fleet: "--fleet" joined shows in the status bar (no password), a fleet that
// cannot be joined is said once and the window works alone, and loading a list makes the
// campaign in the database without the resume question and without joining it as a station;
// a list whose campaign exists is asked about, "否" calling it again; the fleet view lists the
// campaigns to watch any of them, and archives.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <memory>

#include "e2e_app.h"
#include "engine/sim_guard.h"
#include "fleet/fleet_store.h"
#include "fleet/fleet_worker.h"
#include "records/callforge_settings.h"
#include "records/job_list.h"
#include "support/pg_cluster.h"
#include "ui/callforge_program.h"
#include "ui/file_dialog.h"
#include "ui/form_ctrl.h"
#include "ui/form_fleet.h"
#include "ui/main_frame.h"

namespace callforge::test {
namespace {

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

class FleetWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    E2eApp();
    ASSERT_TRUE(work_.isValid());
    old_ = QDir::currentPath();
    QDir::setCurrent(work_.path());
    // Every box the window shows is read and closed.
    QObject::connect(&answer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      boxes_ << box->text();
      box->done(box->standardButtons() & QMessageBox::Yes ? answer : QMessageBox::Ok);
    });
    answer_.start(5);
  }
  void TearDown() override {
    answer_.stop();
    program_.reset();
    QDir::setCurrent(old_);
  }
  void Start(const std::string& conninfo) {
    program_ = std::make_unique<CallforgeProgram>();
    program_->SetFleet(conninfo);
    ASSERT_TRUE(program_->Start());
    Pump(300);
  }
  CMainFrame& Frame() { return *program_->MainFrame(); }

  QTemporaryDir work_;
  QString old_;
  QTimer answer_;
  QStringList boxes_;
  // How a yes-or-no question is answered.
  QMessageBox::StandardButton answer = QMessageBox::Yes;
  std::unique_ptr<CallforgeProgram> program_;
};

TEST_F(FleetWindow, AFleetThatCannotBeJoinedIsSaidOnce) {
  const std::string cases[] = {
      "host=/tmp password=hunter2 dbname",                    // not a connection string
      "host=/nonexistent-callforge-socket password=hunter2",  // no server there
  };
  for (const std::string& conninfo : cases) {
    SCOPED_TRACE(conninfo);
    boxes_.clear();
    Start(conninfo);
    ASSERT_TRUE(PumpUntil([&] { return !boxes_.isEmpty(); }, 5000));
    Pump(200);
    ASSERT_EQ(1, boxes_.size()) << boxes_.join("|").toStdString();
    EXPECT_TRUE(boxes_[0].startsWith(QString::fromUtf8("未能加入车队"))) << boxes_[0].toStdString();
    EXPECT_FALSE(boxes_[0].contains("hunter2"));
    EXPECT_EQ(nullptr, program_->Fleet());
    EXPECT_TRUE(Frame().FleetPaneText().isEmpty());
    EXPECT_EQ(nullptr, Frame().findChild<QToolButton*>("105")) << "no fleet view alone";
    EXPECT_EQ(&Frame().CtrlForm->Eng().OwnList, Frame().CtrlForm->Eng().Numbers);
    program_.reset();
  }
}

TEST_F(FleetWindow, LoadingAListMakesTheCampaign) {
  if (!Server().Available()) GTEST_SKIP() << Server().Why();
  ASSERT_TRUE(Server().Start()) << Server().Why();
  // The password is ignored by the trust rule; it must show nowhere all the same.
  Start(Server().Conninfo() + " password=hunter2");
  ASSERT_NE(nullptr, program_->Fleet());
  const QString pane = Frame().FleetPaneText();
  EXPECT_TRUE(pane.contains(QString::fromStdString("host=" + Server().SocketDir())))
      << pane.toStdString();
  EXPECT_TRUE(pane.contains("dbname=postgres"));
  EXPECT_FALSE(pane.contains("hunter2"));

  QFile list(work_.filePath("fleet.txt"));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write("13900000001\n139-0000-0002\n13900000003\nno number\n13900000004\n13900000005\n");
  list.close();
  FileDialogHook = [&](FileDialogMode, const QString&) { return list.fileName(); };
  ASSERT_TRUE(ClickButton(Frame().CtrlForm, CFormCtrl::IdUploadNumbers));
  FileDialogHook = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return program_->Fleet()->Loaded(); }, 10000));
  EXPECT_FALSE(program_->Fleet()->Joined()) << "no station before the window calls";
  ASSERT_TRUE(PumpUntil(
      [&] { return Frame().StatusPaneText(0) == QString::fromUtf8("任务: 停止"); }, 5000));
  EXPECT_TRUE(Frame().FleetPaneText().contains(QString::fromUtf8("(5 个号码)")))
      << Frame().FleetPaneText().toStdString();
  // The one box is the skipped line's; no resume question in a fleet.
  EXPECT_EQ(QStringList{QString::fromUtf8("已跳过 1 行: 行中没有号码。")}, boxes_);

  fleet::FleetStore store;
  ASSERT_TRUE(store.Open(Server().Conninfo())) << store.Message();
  const auto campaigns = store.Campaigns();
  ASSERT_EQ(1u, campaigns.size());
  EXPECT_EQ(5u, campaigns[0].Numbers);
  EXPECT_EQ("fleet.txt", campaigns[0].ListName);
  const auto status = store.Status(campaigns[0].Id);
  ASSERT_TRUE(status);
  EXPECT_EQ(5u, status->ByState[fleet::Ready]);
  EXPECT_EQ(0u, status->Stations.size()) << "loading a list joins no station";

  // The fleet view reads the campaign from the server on its own connection.
  auto* entry = Frame().findChild<QToolButton*>("105");
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(QString::fromUtf8("车队"), entry->text());
  entry->click();
  CFormFleet* view = Frame().FleetView;
  ASSERT_NE(nullptr, view);
  const QString head = QString::fromUtf8("任务 %1: fleet.txt (%2) · 5 个号码")
                           .arg(campaigns[0].Id)
                           .arg(QString::fromStdString(campaigns[0].Started));
  ASSERT_TRUE(PumpUntil([&] { return view->CampaignLabel()->text() == head; }, 10000))
      << view->CampaignLabel()->text().toStdString() << " | "
      << view->StateLabel()->text().toStdString();
  EXPECT_FALSE(view->Unreachable());
  EXPECT_EQ(5, view->Progress()->maximum());
  EXPECT_EQ(0, view->Progress()->value());
  EXPECT_EQ(0, view->Stations()->rowCount());
  EXPECT_EQ(5u, view->Outcomes()->Bars().back().Count);  // 未呼叫
  ASSERT_EQ(1, view->CampaignList()->rowCount());
  EXPECT_EQ(QString::number(campaigns[0].Id), view->CampaignList()->item(0, 0)->text());
}

// A list whose campaign exists (here finished) brings the resume question: "否" makes a new
// campaign of it. The view shows any campaign chosen in its list
// without joining it, and archives one: it leaves the list.
TEST_F(FleetWindow, AListCalledAgainAndCampaignsWatchedAndArchived) {
  if (!Server().Available()) GTEST_SKIP() << Server().Why();
  ASSERT_TRUE(Server().Start()) << Server().Why();
  ASSERT_TRUE(Server().Psql("CREATE DATABASE window_again STRATEGY FILE_COPY")) << Server().Why();
  const std::string conninfo = Server().Conninfo("window_again");
  const std::string bytes = "13900000021\n13900000022\n";
  fleet::FleetStore store;
  ASSERT_TRUE(store.Open(conninfo)) << store.Message();
  const auto old =
      store.MakeCampaign("again.txt", ListTextHash(bytes), {"13900000021", "13900000022"}, nullptr);
  ASSERT_TRUE(old);
  ASSERT_TRUE(Server().Psql("UPDATE callforge.campaigns SET finished = now()", "window_again"));
  const auto other = store.MakeCampaign("other.txt", "other-list", {"13900000031"}, nullptr);
  ASSERT_TRUE(other);

  Start(conninfo);
  ASSERT_NE(nullptr, program_->Fleet());
  QFile list(work_.filePath("again.txt"));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write(bytes.c_str());
  list.close();
  auto load = [&] {
    boxes_.clear();
    FileDialogHook = [&](FileDialogMode, const QString&) { return list.fileName(); };
    EXPECT_TRUE(ClickButton(Frame().CtrlForm, CFormCtrl::IdUploadNumbers));
    FileDialogHook = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return !boxes_.isEmpty(); }, 10000));
    EXPECT_TRUE(PumpUntil([&] { return !program_->Fleet()->Joining(); }, 10000));
    Pump(100);
  };
  answer = QMessageBox::No;
  load();
  EXPECT_EQ(QStringList{QString::fromUtf8(kResumeQuestion)}, boxes_);
  auto campaigns = store.Campaigns();
  ASSERT_EQ(3u, campaigns.size());
  const int64_t fresh = campaigns[0].Id;
  EXPECT_EQ("again.txt", campaigns[0].ListName);
  EXPECT_FALSE(campaigns[0].Finished);
  EXPECT_EQ(fresh, program_->Fleet()->Campaign());
  EXPECT_TRUE(program_->Fleet()->Loaded());
  EXPECT_FALSE(program_->Fleet()->Joined());

  auto* entry = Frame().findChild<QToolButton*>("105");
  ASSERT_NE(nullptr, entry);
  entry->click();
  CFormFleet* view = Frame().FleetView;
  ASSERT_NE(nullptr, view);
  ASSERT_TRUE(PumpUntil([&] { return view->CampaignList()->rowCount() == 3; }, 10000));
  EXPECT_EQ(fresh, view->ShownCampaign());
  // The old, finished campaign: shown, not joined.
  view->CampaignList()->selectRow(2);
  ASSERT_TRUE(PumpUntil(
      [&] {
        return view->CampaignLabel()->text().startsWith(
            QString::fromUtf8("任务 %1: again.txt").arg(*old));
      },
      10000))
      << view->CampaignLabel()->text().toStdString();
  EXPECT_TRUE(view->CampaignList()
                  ->item(2, CFormFleet::CampState)
                  ->text()
                  .startsWith(QString::fromUtf8("已完成")));
  EXPECT_EQ(0, store.Status(*old)->Stations.size());
  EXPECT_EQ(0, store.Status(fresh)->Stations.size());

  // Archived from the view: it leaves the list.
  ASSERT_TRUE(view->ArchiveCampaignButton()->isVisible());
  view->ArchiveCampaignButton()->click();
  ASSERT_TRUE(PumpUntil([&] { return view->CampaignList()->rowCount() == 2; }, 10000));
  EXPECT_TRUE(store.FindCampaign(*old)->Archived);
  EXPECT_EQ(1, boxes_.size()) << boxes_.join("|").toStdString();
}

// A window killed before the fleet took a result leaves it in the folder's journal: the next
// window started there delivers it at once, to the campaign it was dialled for, before any list
// is loaded, and the entry goes.
TEST_F(FleetWindow, AnEarlierRunsResultGoesOutAtStart) {
  if (!Server().Available()) GTEST_SKIP() << Server().Why();
  ASSERT_TRUE(Server().Start()) << Server().Why();
  ASSERT_TRUE(Server().Psql("CREATE DATABASE window_outbox STRATEGY FILE_COPY")) << Server().Why();
  const std::string conninfo = Server().Conninfo("window_outbox");
  fleet::FleetStore store;
  ASSERT_TRUE(store.Open(conninfo)) << store.Message();
  const auto campaign =
      store.MakeCampaign("old.txt", "old-list", {"13900000011", "13900000012"}, nullptr);
  ASSERT_TRUE(campaign);
  const auto station = store.JoinStation(*campaign, "killed", "", 60);
  ASSERT_TRUE(station);
  fleet::FleetClaim claim;
  ASSERT_EQ(fleet::StepOutcome::Done, store.Claim(*campaign, *station, &claim));
  ASSERT_EQ(fleet::StepOutcome::Done, store.MarkDialling(*campaign, claim.Row, claim.Token));
  {
    Journal log;
    ASSERT_TRUE(log.Open(kJournalFileName, nullptr));
    OutboxEntry e;
    e.Kind = fleet::OutboxResult;
    e.Campaign = *campaign;
    e.Station = *station;
    e.Token = claim.Token;
    e.Row = claim.Row;
    e.Status = Succeeded;
    e.TalkSeconds = 12;
    e.Port = 3;
    log.AddOutbox(e);
    ASSERT_EQ(1u, log.Outbox().size());
  }
  Start(conninfo);
  ASSERT_NE(nullptr, program_->Fleet());
  auto settled = [&] {
    fleet::PgResult r = fleet::Exec(store.Conn(),
                                    "SELECT state, outcome, talk_seconds FROM callforge.numbers "
                                    "WHERE campaign_id = $1 AND list_row = $2",
                                    {static_cast<long long>(*campaign), claim.Row});
    return fleet::Ok(r.get()) && fleet::Int(r.get(), 0, 0) == fleet::Settled &&
           fleet::Int(r.get(), 0, 1) == Succeeded && fleet::Int(r.get(), 0, 2) == 12;
  };
  ASSERT_TRUE(PumpUntil(settled, 10000));
  EXPECT_TRUE(PumpUntil([&] { return program_->CallJournal().Outbox().empty(); }, 5000));
  EXPECT_FALSE(program_->Fleet()->Joined()) << "no list was loaded";
  EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join("|").toStdString();
}

// The window in a fleet follows the fleet's limits per SIM card only (its database judges each
// claim): callforge.toml's limits are not applied on top, when the window starts nor when the
// settings pages save them again; the file still names the SIMs. A window that works alone (the
// fleet could not be joined) keeps the file's limits.
TEST_F(FleetWindow, InAFleetTheFilesSimLimitsAreNotAppliedOnTop) {
  if (!Server().Available()) GTEST_SKIP() << Server().Why();
  ASSERT_TRUE(Server().Start()) << Server().Why();
  ASSERT_TRUE(Server().Psql("CREATE DATABASE window_limits STRATEGY FILE_COPY")) << Server().Why();
  const std::string imsi = "460001234567890";
  {
    QFile toml(QString::fromUtf8(records::kCallforgeSettingsFile));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write(("[sim_limits]\ncalls_per_day = 3\nmin_gap_seconds = 90\n\n[sims.\"" + imsi +
                "\"]\nname = \"移动-07\"\ncalls_per_hour = 2\n")
                   .c_str());
  }
  struct Case {
    const char* What;
    std::string Conninfo;
    bool InFleet;
  };
  const Case cases[] = {
      {"in a fleet", Server().Conninfo("window_limits"), true},
      {"alone", "host=/nonexistent-callforge-socket", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Start(c.Conninfo);
    ASSERT_EQ(c.InFleet, program_->Fleet() != nullptr);
    SimGuard* guard = Frame().CtrlForm->Eng().Sims;
    ASSERT_NE(nullptr, guard);
    auto limits = [&] {
      const records::SimLimits l = guard->Settings().LimitsFor(imsi);
      return std::vector<int>{l.CallsPerDay, l.MinGapSeconds, l.CallsPerHour};
    };
    const std::vector<int> own = c.InFleet ? std::vector<int>{0, 0, 0} : std::vector<int>{3, 90, 2};
    EXPECT_EQ(own, limits());
    EXPECT_EQ("移动-07", guard->Settings().SimName(imsi));
    // As the settings pages apply what they saved.
    const records::CallforgeSettingsLoad file =
        records::LoadCallforgeSettings(records::kCallforgeSettingsFile);
    ASSERT_TRUE(file.Error.empty()) << file.Error;
    guard->Configure(file.Settings);
    EXPECT_EQ(own, limits()) << "saved again";
    EXPECT_EQ("移动-07", guard->Settings().SimName(imsi));
    program_.reset();
    boxes_.clear();
  }
}

}  // namespace
}  // namespace callforge::test
