// The fleet view: the navigation item only a window in a fleet has, and the view showing what its
// reader reads (here figures fed by the test on the reader's thread, no server).
#include "ui/form_fleet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fleet/fleet_numbers.h"
#include "ui/form_ctrl.h"
#include "ui/pictures.h"
#include "ui/ui_rig.h"

namespace callforge::test {
namespace {

QString U(const char* text) {
  return QString::fromUtf8(text);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// What the reader hands out, set by the test; the reader's calls counted and their thread noted.
class Feed {
 public:
  DashboardRead Reader() {
    return [this]() -> std::optional<fleet::DashboardFigures> {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      if (std::this_thread::get_id() == window_) onWindowThread_ = true;
      return next_;
    };
  }
  void Set(std::optional<fleet::DashboardFigures> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::move(next);
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool OnWindowThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onWindowThread_;
  }

 private:
  std::mutex mutex_;
  std::optional<fleet::DashboardFigures> next_;
  int calls_ = 0;
  bool onWindowThread_ = false;
  const std::thread::id window_ = std::this_thread::get_id();
};

fleet::DashboardStation Station(int64_t id, const char* name, const char* phones, uint64_t calls,
                                uint64_t answered) {
  fleet::DashboardStation s;
  s.Id = id;
  s.Name = name;
  s.Phones = phones;
  s.LastHeartbeat = "2026-12-17 10:32:01";
  s.SilentSeconds = 4;
  s.CallsToday = calls;
  s.AnsweredToday = answered;
  return s;
}

// A campaign of 1000 numbers, 392 settled, three stations.
fleet::DashboardFigures Campaign(const char* serverNow = "2026-12-17 10:32:05") {
  fleet::DashboardFigures f;
  f.Campaign.Id = 7;
  f.Campaign.ListName = "客户名单.txt";
  f.Campaign.Numbers = 1000;
  f.ServerNow = serverNow;
  f.ByState[fleet::Ready] = 600;
  f.ByState[fleet::Claimed] = 5;
  f.ByState[fleet::Dialling] = 3;
  f.ByState[fleet::Settled] = 392;
  f.Succeeded = 120;
  f.NoAnswer = 200;
  f.Failed = 72;
  f.Per10Min = {30, 41, 52, 47, 60, 12};
  f.FirstBucket = "2026-12-17 09:30";
  f.PerMinute = 4.5;
  f.SecondsLeft = 8000;
  f.Stations = {Station(1, "pc-01:/home/op", "COM3,COM4,COM7", 200, 61),
                Station(2, "pc-02:/home/op", "COM3,COM5", 150, 40),
                Station(3, "pc-03:/srv/calls", "COM3", 0, 0)};
  return f;
}

// The window in a fleet, its fleet view shown. Reads come when the test asks (ReadNow), or once
// a minute.
struct FleetRig {
  explicit FleetRig(Feed& feed, int periodMs = 60000) {
    rig.AdvanceMs(20);
    rig.Frame().EnableFleetView(feed.Reader(), periodMs);
  }
  CFormFleet* Show() {
    EXPECT_TRUE(rig.Frame().SwitchView(CmdShowFleet));
    return rig.Frame().FleetView;
  }
  // Has the view read again and waits until it shows the figures of serverNow (or fails).
  bool Read(const char* serverNow) {
    rig.Frame().FleetReader()->ReadNow();
    return PumpUntil([&] {
      CFormFleet* view = rig.Frame().FleetView;
      return view && view->StateLabel()->text().contains(QString::fromUtf8(serverNow).mid(11));
    });
  }
  UiRig rig;
};

TEST(FleetNavigation, TheEntryComesOnlyWithAFleetAsTheFifth) {
  {
    UiRig alone;
    alone.AdvanceMs(20);
    COutlookBar* bar = alone.Frame().NavBar();
    EXPECT_EQ(bar->Count(), 4);
    EXPECT_EQ(bar->Button(NavFleet), nullptr);
    EXPECT_EQ(alone.Frame().findChild<QToolButton*>("105"), nullptr);
    EXPECT_FALSE(alone.Frame().SwitchView(CmdShowFleet));
    EXPECT_EQ(alone.Frame().FleetReader(), nullptr);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(bar->Button(i)->iconSize(), QSize(kNavPictureSize, kNavPictureSize));
  }
  Feed feed;
  feed.Set(Campaign());
  FleetRig fleet(feed);
  CMainFrame& frame = fleet.rig.Frame();
  COutlookBar* bar = frame.NavBar();
  ASSERT_EQ(bar->Count(), 5);
  QToolButton* button = frame.findChild<QToolButton*>("105");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(bar->Button(NavFleet), button);
  EXPECT_EQ(button->text(), U("车队"));
  frame.show();
  Pump(20);
  // Below the four, and all five inside the column of the 400-pixel window.
  for (int i = 0; i < 4; ++i)
    EXPECT_LT(bar->Button(i)->geometry().bottom(), button->geometry().top());
  const QPoint bottom = button->mapTo(frame.NavBar()->parentWidget(), button->rect().bottomLeft());
  EXPECT_LE(bottom.y(), frame.NavBar()->parentWidget()->height()) << "the fifth is cut off";

  // Clicking it shows the fleet view; the pointers follow both ways.
  EXPECT_EQ(frame.CurrentNav, NavOutbox);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(frame.CurrentNav, NavFleet);
  ASSERT_NE(frame.FleetView, nullptr);
  EXPECT_EQ(frame.CurrentView(), frame.FleetView);
  EXPECT_EQ(frame.OutboxView, nullptr);
  EXPECT_EQ(bar->Highlighted(), NavFleet);
  EXPECT_EQ(
      button->icon().pixmap(64, 64).toImage().pixel(24 * 64 / 48, 13 * 64 / 48),
      QIcon(FleetNavPicture(true)).pixmap(64, 64).toImage().pixel(24 * 64 / 48, 13 * 64 / 48));
  QPointer<QWidget> fleetView = frame.FleetView;
  ASSERT_TRUE(frame.SwitchView(CmdShowDevices));
  EXPECT_TRUE(fleetView.isNull());
  EXPECT_EQ(frame.FleetView, nullptr);
  EXPECT_NE(frame.DevView, nullptr);
  EXPECT_FALSE(frame.SwitchView(106));
}

// The SIM cards at the campaign's stations: name, IMSI, station and port, today's figures
// against the caps (no "/cap" when off) and the state; no SIMs, no list.
TEST(FleetView, ListsTheSimsWithTheirStationAndState) {
  Feed feed;
  fleet::DashboardFigures f = Campaign();
  feed.Set(f);
  FleetRig fleet(feed);
  CFormFleet* view = fleet.Show();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return view->StateLabel()->text().contains("10:32:05"); }));
  EXPECT_FALSE(view->Sims()->isVisibleTo(view));

  fleet::DashboardFigures withSims = Campaign("2026-12-17 10:32:10");
  fleet::FleetSimStatus capped;
  capped.Imsi = "460001234567890";
  capped.Name = "移动-07";
  capped.Station = "pc-01:/home/op";
  capped.Port = 3;
  capped.CallsToday = 120;
  capped.TalkSecondsToday = 301;
  capped.CallsPerDay = 120;
  capped.TalkMinutesPerDay = 90;
  capped.State = "限额";
  fleet::FleetSimStatus resting;
  resting.Imsi = "460001234567891";
  resting.Station = "pc-02:/home/op";
  resting.Port = 5;
  resting.CallsToday = 7;
  resting.State = "休息至 14:20";
  withSims.Sims = {capped, resting, fleet::FleetSimStatus{}};
  withSims.Sims[2].Imsi = "460001234567892";
  withSims.Sims[2].Station = "pc-03:/srv/calls";
  withSims.Sims[2].Port = 7;
  feed.Set(withSims);
  ASSERT_TRUE(fleet.Read("2026-12-17 10:32:10"));
  ASSERT_TRUE(view->Sims()->isVisibleTo(view));
  ASSERT_EQ(view->Sims()->rowCount(), 3);
  const QStringList rows[] = {
      {U("移动-07"), "460001234567890", "pc-01:/home/op COM3", U("120/120 次  6/90 分"), U("限额")},
      {"", "460001234567891", "pc-02:/home/op COM5", U("7 次  0 分"), U("休息至 14:20")},
      {"", "460001234567892", "pc-03:/srv/calls COM7", U("0 次  0 分"), ""},
  };
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c)
      EXPECT_EQ(view->Sims()->item(r, c)->text(), rows[r][c]) << r << "," << c;
}

TEST(FleetView, ShowsTheFiguresItsReaderReadsOffTheWindowThread) {
  Feed feed;
  feed.Set(Campaign());
  FleetRig fleet(feed);
  CFormFleet* view = fleet.Show();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return view->StateLabel()->text().contains("10:32:05"); }));
  EXPECT_FALSE(feed.OnWindowThread());

  EXPECT_EQ(view->CampaignLabel()->text(), U("任务 7: 客户名单.txt · 1000 个号码"));
  EXPECT_EQ(view->Progress()->maximum(), 1000);
  EXPECT_EQ(view->Progress()->value(), 392);
  EXPECT_EQ(view->Progress()->text(), U("已完成 392 / 1000 (39.2%)"));
  // "呼叫中" reads the same in the header and in the bars: claimed or dialling.
  EXPECT_EQ(view->OpenLabel()->text(), U("未呼叫 600 · 呼叫中 8 (已取号 5, 拨号中 3)"));
  const uint64_t counts[] = {120, 200, 72, 8, 600};
  const char* labels[] = {"呼叫成功", "无应答", "呼叫失败", "呼叫中", "未呼叫"};
  ASSERT_EQ(view->Outcomes()->Bars().size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(view->Outcomes()->Bars()[i].Label, U(labels[i]));
    EXPECT_EQ(view->Outcomes()->Bars()[i].Count, counts[i]) << i;
  }
  EXPECT_EQ(view->Rate()->Buckets(), (std::vector<uint32_t>{30, 41, 52, 47, 60, 12}));
  EXPECT_EQ(view->Rate()->RateText(), U("速度 4.5 个/分钟, 预计还需约 2 小时 14 分"));

  ASSERT_EQ(view->Stations()->rowCount(), 3);
  const QStringList rows[] = {
      {"pc-01:/home/op", "COM3,COM4,COM7", "10:32:01", "200", "31%", U("工作中")},
      {"pc-02:/home/op", "COM3,COM5", "10:32:01", "150", "27%", U("工作中")},
      {"pc-03:/srv/calls", "COM3", "10:32:01", "0", "-", U("工作中")},
  };
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 6; ++c) EXPECT_EQ(view->CellText(r, c), rows[r][c]) << r << "," << c;

  // The campaign done; a heartbeat of another day shows its date.
  fleet::DashboardFigures done = Campaign("2026-12-17 10:32:10");
  done.Campaign.Finished = true;
  done.ByState[fleet::Ready] = done.ByState[fleet::Claimed] = done.ByState[fleet::Dialling] = 0;
  done.ByState[fleet::Settled] = 1000;
  done.SecondsLeft = 0;
  done.Stations.resize(1);
  done.Stations[0].LastHeartbeat = "2026-12-16 23:59:58";
  feed.Set(done);
  ASSERT_TRUE(fleet.Read("2026-12-17 10:32:10"));
  EXPECT_EQ(view->CampaignLabel()->text(), U("任务 7: 客户名单.txt · 1000 个号码 · 已完成"));
  EXPECT_EQ(view->Progress()->text(), U("已完成 1000 / 1000 (100.0%)"));
  EXPECT_EQ(view->Rate()->RateText(), U("速度 4.5 个/分钟, 已全部完成"));
  ASSERT_EQ(view->Stations()->rowCount(), 1);
  EXPECT_EQ(view->CellText(0, CFormFleet::ColHeartbeat), "2026-12-16 23:59:58");

  // A long list name is cut at the view's edge; the window keeps its size.
  fleet::DashboardFigures longName = Campaign("2026-12-17 10:32:20");
  longName.Campaign.ListName = std::string(150, 'x') + ".txt";
  feed.Set(longName);
  ASSERT_TRUE(fleet.Read("2026-12-17 10:32:20"));
  Pump(20);
  EXPECT_EQ(fleet.rig.Frame().size(), QSize(900, 400));
  EXPECT_TRUE(view->CampaignLabel()->toolTip().contains(
      QString::fromStdString(longName.Campaign.ListName)));
}

TEST(FleetView, ProgressNeverRoundsUpToDone) {
  Feed feed;
  fleet::DashboardFigures f = Campaign();
  f.Campaign.Numbers = 10000;
  f.ByState[fleet::Settled] = 9999;
  f.SecondsLeft = -1;
  feed.Set(f);
  FleetRig fleet(feed);
  CFormFleet* view = fleet.Show();
  ASSERT_TRUE(PumpUntil([&] { return view->Progress()->value() == 9999; }));
  EXPECT_EQ(view->Progress()->text(), U("已完成 9999 / 10000 (99.9%)"));
  EXPECT_EQ(view->Rate()->RateText(), U("最近10分钟无完成, 剩余时间无法估计"));
}

TEST(FleetView, TheTableFollowsAStationThatGoesSilent) {
  Feed feed;
  feed.Set(Campaign("2026-12-17 10:32:05"));
  FleetRig fleet(feed);
  CFormFleet* view = fleet.Show();
  ASSERT_TRUE(PumpUntil([&] { return view->Stations()->rowCount() == 3; }));
  auto colourOf = [&](int row, int column) {
    return view->Stations()->item(row, column)->foreground().color();
  };
  const QColor normal = view->palette().text().color();
  EXPECT_EQ(colourOf(1, CFormFleet::ColState), normal);

  struct Step {
    const char* Now;
    bool Silent, Left;
    int64_t Seconds;
    const char* State;
  } const steps[] = {
      {"2026-12-17 10:32:40", true, false, 35, "无心跳 35 秒"},
      {"2026-12-17 10:45:00", true, false, 775, "无心跳 12 分"},
      {"2026-12-17 10:45:05", false, false, 2, "工作中"},  // back
      {"2026-12-17 10:45:10", false, true, 3, "已停止"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Now);
    fleet::DashboardFigures f = Campaign(step.Now);
    f.Stations[1].Silent = step.Silent;
    f.Stations[1].Left = step.Left;
    f.Stations[1].SilentSeconds = step.Seconds;
    f.Stations[1].LastHeartbeat = "2026-12-17 10:32:05";
    feed.Set(f);
    ASSERT_TRUE(fleet.Read(step.Now));
    ASSERT_EQ(view->Stations()->rowCount(), 3);
    EXPECT_EQ(view->CellText(1, CFormFleet::ColState), U(step.State));
    EXPECT_EQ(view->CellText(1, CFormFleet::ColName), "pc-02:/home/op");
    const bool quiet = step.Silent || step.Left;
    EXPECT_EQ(colourOf(1, CFormFleet::ColState), step.Silent && !step.Left
                                                     ? CFormFleet::SilentColor()
                                                 : quiet ? CFormFleet::GreyedColor()
                                                         : normal);
    EXPECT_EQ(colourOf(1, CFormFleet::ColName), quiet ? CFormFleet::GreyedColor() : normal);
    // The others as they were.
    for (int row : {0, 2}) {
      EXPECT_EQ(view->CellText(row, CFormFleet::ColState), U("工作中"));
      EXPECT_EQ(colourOf(row, CFormFleet::ColState), normal);
    }
  }
}

TEST(FleetView, AReaderThatFailsKeepsTheLastFiguresAndSaysSo) {
  Feed feed;
  feed.Set(Campaign("2026-12-17 10:32:05"));
  FleetRig fleet(feed);
  CFormFleet* view = fleet.Show();
  ASSERT_TRUE(PumpUntil([&] { return view->Stations()->rowCount() == 3; }));
  EXPECT_FALSE(view->Unreachable());
  const QString campaign = view->CampaignLabel()->text();

  feed.Set(std::nullopt);
  fleet.rig.Frame().FleetReader()->ReadNow();
  ASSERT_TRUE(PumpUntil([&] { return view->Unreachable(); }));
  EXPECT_EQ(view->StateLabel()->text(),
            U("车队数据库无法访问, 显示的是 2026-12-17 10:32:05 的数据"));
  EXPECT_EQ(view->StateLabel()->palette().color(QPalette::WindowText), CFormFleet::SilentColor());
  EXPECT_EQ(view->CampaignLabel()->text(), campaign);
  EXPECT_EQ(view->Progress()->value(), 392);
  EXPECT_EQ(view->Stations()->rowCount(), 3);
  EXPECT_EQ(view->Outcomes()->Bars()[0].Count, 120u);

  // A view made again meanwhile shows the same at once, before any read.
  {
    MessageAnswerer boxes;
    ASSERT_TRUE(fleet.rig.Frame().SwitchView(CmdShowOutbox));
    ASSERT_TRUE(fleet.rig.Frame().SwitchView(CmdShowFleet));
    view = fleet.rig.Frame().FleetView;
    EXPECT_TRUE(view->Unreachable());
    EXPECT_EQ(view->CampaignLabel()->text(), campaign);
    EXPECT_EQ(view->Stations()->rowCount(), 3);
    Pump(50);
    EXPECT_TRUE(boxes.Texts.isEmpty()) << "said in the view, no box";
  }

  // Back: the state line says so.
  feed.Set(Campaign("2026-12-17 10:33:00"));
  ASSERT_TRUE(fleet.Read("2026-12-17 10:33:00"));
  EXPECT_FALSE(view->Unreachable());
  EXPECT_FALSE(view->StateLabel()->text().contains(U("无法访问")));
}

TEST(FleetView, BeforeACampaignIsJoinedItSaysSo) {
  Feed feed;
  fleet::DashboardFigures none;
  none.ServerNow = "2026-12-17 10:32:05";
  feed.Set(none);
  FleetRig fleet(feed);
  CFormFleet* view = fleet.Show();
  ASSERT_TRUE(
      PumpUntil([&] { return view->CampaignLabel()->text() == U(CFormFleet::kNoCampaign); }));
  EXPECT_FALSE(view->Progress()->isVisible());
  EXPECT_FALSE(view->Stations()->isVisible());
  feed.Set(Campaign("2026-12-17 10:32:10"));
  ASSERT_TRUE(fleet.Read("2026-12-17 10:32:10"));
  EXPECT_TRUE(view->Progress()->isVisible());
  EXPECT_EQ(view->Stations()->rowCount(), 3);
}

TEST(FleetView, ReadsOnlyWhileShownAndEveryPeriod) {
  Feed feed;
  feed.Set(Campaign());
  FleetRig fleet(feed, 20);
  Pump(100);
  EXPECT_EQ(feed.Calls(), 0) << "no view, no reads";
  fleet.Show();
  ASSERT_TRUE(PumpUntil([&] { return feed.Calls() >= 3; }));
  ASSERT_TRUE(fleet.rig.Frame().SwitchView(CmdShowOutbox));
  Pump(200);  // a read under way ends
  const int calls = feed.Calls();
  Pump(200);
  EXPECT_EQ(feed.Calls(), calls);
  EXPECT_FALSE(feed.OnWindowThread());
}

TEST(FleetView, TimeLeftReadsAsMinutesHoursOrDays) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "已全部完成"},
      {-1, "无法估计"},
      {1, "约 1 分"},
      {59 * 60, "约 59 分"},
      {3600, "约 1 小时 0 分"},
      {8000, "约 2 小时 14 分"},
      {47 * 3600 + 1, "约 47 小时 1 分"},
      {200000, "约 2 天 7 小时"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(TimeLeftText(seconds), U(text)) << seconds;
}

// The message boxes the window shows, noted as they come (text and icon). OnShown runs once
// for each new box; a box still up after holdMs is closed here and counted as left up.
class BoxWatch {
 public:
  explicit BoxWatch(int holdMs = 400) : holdMs_(holdMs) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      if (box != current_) {
        current_ = box;
        since_.start();
        Texts.push_back(box->text());
        Icons.push_back(box->icon());
        if (OnShown) OnShown();
      } else if (since_.elapsed() > holdMs_) {
        ++LeftUp;
        box->accept();
      }
    });
    timer_.start(5);
  }
  std::vector<QString> Texts;
  std::vector<QMessageBox::Icon> Icons;
  int LeftUp = 0;
  std::function<void()> OnShown;

 private:
  const int holdMs_;
  QTimer timer_;
  QPointer<QMessageBox> current_;
  QElapsedTimer since_;
};

void PumpMs(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The fleet's link lost and back in a window: the status bar and the fleet view's banner say
// so; a box only while a job of this window runs, one for the outage, closed when the link is
// back and never followed by a second one.
TEST(FleetView, AnOutageGoesToTheStatusBarAndTheBanner) {
  const QString lost = U(fleet::kFleetLostMessage), back = U(fleet::kFleetBackMessage);
  Feed feed;
  feed.Set(Campaign());
  FleetRig fleet(feed);
  CFormFleet* view = fleet.Show();
  ASSERT_TRUE(fleet.Read("2026-12-17 10:32:05"));
  CMainFrame& frame = fleet.rig.Frame();
  CFormCtrl& ctrl = fleet.rig.Ctrl();

  // Watching only (no job): no box at all.
  {
    BoxWatch boxes;
    ctrl.MessageBox(fleet::kFleetLostMessage, -1);
    PumpMs(60);
    EXPECT_EQ(frame.FleetLinkText(), lost);
    EXPECT_TRUE(view->StateLabel()->text().startsWith(lost))
        << view->StateLabel()->text().toStdString();
    ctrl.MessageBox(fleet::kFleetBackMessage, -1);
    PumpMs(60);
    EXPECT_EQ(frame.FleetLinkText(), back);
    EXPECT_FALSE(view->StateLabel()->text().contains(lost));
    EXPECT_TRUE(view->StateLabel()->text().contains("10:32:05"));
    EXPECT_TRUE(boxes.Texts.empty());
    EXPECT_EQ(ctrl.PendingMessages(), 0u);
  }

  // A view made during an outage shows it at once.
  ctrl.MessageBox(fleet::kFleetLostMessage, -1);
  PumpMs(20);
  ASSERT_TRUE(frame.SwitchView(CmdShowOutbox));
  view = fleet.Show();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->StateLabel()->text().startsWith(lost));
  ctrl.MessageBox(fleet::kFleetBackMessage, -1);
  PumpMs(20);

  // A job runs: one box for the outage (the lost link said twice), closed by the window when
  // the link is back, and no box saying so.
  fleet.rig.Doc().Task = TaskRunning;
  {
    BoxWatch boxes;
    boxes.OnShown = [&] {
      ctrl.MessageBox(fleet::kFleetLostMessage, -1);
      QTimer::singleShot(50, [&] { ctrl.MessageBox(fleet::kFleetBackMessage, -1); });
    };
    ctrl.MessageBox(fleet::kFleetLostMessage, -1);
    PumpMs(700);
    ASSERT_EQ(boxes.Texts.size(), 1u);
    EXPECT_EQ(boxes.Texts[0], lost);
    EXPECT_EQ(boxes.Icons[0], QMessageBox::Warning);
    EXPECT_EQ(boxes.LeftUp, 0) << "the lost box stayed up after the link was back";
    EXPECT_EQ(frame.FleetLinkText(), back);
    EXPECT_EQ(ctrl.PendingMessages(), 0u);
  }

  // Closed by the operator during the outage: the link back shows no box either.
  {
    BoxWatch boxes(0);
    ctrl.MessageBox(fleet::kFleetLostMessage, -1);
    PumpMs(100);
    ctrl.MessageBox(fleet::kFleetBackMessage, -1);
    PumpMs(100);
    EXPECT_EQ(boxes.Texts, std::vector<QString>{lost});
    EXPECT_EQ(frame.FleetLinkText(), back);
  }
}

}  // namespace
}  // namespace callforge::test

namespace callforge::test {
namespace {

// The fleet's campaigns, newest first, as the view lists them: one at work, one idle, and the
// one on show, finished.
fleet::DashboardFigures WithCampaigns() {
  fleet::DashboardFigures f = Campaign();
  f.Campaign.Started = "2026-12-16 09:00";
  auto info = [](int64_t id, const char* list, const char* started, uint32_t numbers,
                 const char* finishedAt, uint32_t live) {
    fleet::CampaignInfo c;
    c.Id = id;
    c.ListName = list;
    c.Started = started;
    c.Numbers = numbers;
    c.Finished = *finishedAt != '\0';
    c.FinishedAt = finishedAt;
    c.LiveStations = live;
    return c;
  };
  f.Campaigns = {info(9, "客户名单.txt", "2026-12-17 08:00", 1000, "", 2),
                 info(8, "other.txt", "2026-12-16 20:00", 50, "", 0),
                 info(7, "客户名单.txt", "2026-12-16 09:00", 1000, "2026-12-16 18:30", 0)};
  return f;
}

// The view lists the campaigns with their state and marks the one on show; choosing another
// asks the program to show it (nothing is joined); the archive buttons archive the campaign or
// station chosen, off the window's thread, and a refusal is said in a box.
TEST(FleetView, ListsCampaignsToChooseFromAndArchives) {
  Feed feed;
  feed.Set(WithCampaigns());
  FleetRig fleet(feed);
  std::vector<int64_t> chosen;
  std::mutex archivedMutex;
  std::vector<std::pair<bool, int64_t>> archived;
  std::string refusal;
  std::thread::id archiveThread;
  fleet.rig.Frame().FleetReader()->SetActions(
      {[&](int64_t id) {
         chosen.push_back(id);
         fleet::DashboardFigures f = WithCampaigns();  // the program reads the chosen one now
         f.Campaign.Id = id;
         feed.Set(f);
       },
       [&](bool station, int64_t id) {
         std::lock_guard<std::mutex> lock(archivedMutex);
         archived.emplace_back(station, id);
         archiveThread = std::this_thread::get_id();
         return refusal;
       }});
  CFormFleet* view = fleet.Show();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return view->CampaignList()->rowCount() == 3; }));
  QTableWidget* list = view->CampaignList();
  const char* rows[][5] = {
      {"9", "客户名单.txt", "2026-12-17 08:00", "1000", "进行中 · 2 台工作站"},
      {"8", "other.txt", "2026-12-16 20:00", "50", "未在工作"},
      {"7", "客户名单.txt", "2026-12-16 09:00", "1000", "已完成 2026-12-16 18:30"},
  };
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(list->item(r, c)->text(), U(rows[r][c])) << r << c;
  EXPECT_EQ(list->currentRow(), 2) << "the campaign on show is marked";
  EXPECT_EQ(view->ShownCampaign(), 7);
  EXPECT_EQ(view->CampaignLabel()->text(),
            U("任务 7: 客户名单.txt (2026-12-16 09:00) · 1000 个号码"));
  EXPECT_TRUE(chosen.empty()) << "showing the list chooses nothing";
  const int readsBefore = feed.Calls();

  list->selectRow(1);
  ASSERT_EQ(chosen, std::vector<int64_t>{8});
  EXPECT_TRUE(PumpUntil([&] { return feed.Calls() > readsBefore; })) << "read at once";

  ASSERT_TRUE(view->ArchiveCampaignButton()->isVisible());
  QTest::mouseClick(view->ArchiveCampaignButton(), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(archivedMutex);
    return !archived.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(archivedMutex);
    EXPECT_EQ(archived.back(), std::make_pair(false, int64_t{8}));
    EXPECT_NE(archiveThread, std::this_thread::get_id());
  }

  // A station chosen in the station list; the program's refusal is shown.
  BoxWatch boxes(100);
  refusal = "站点 2 仍在工作, 停止后才能归档。";
  view->Stations()->selectRow(1);
  QTest::mouseClick(view->ArchiveStationButton(), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return !boxes.Texts.empty(); }));
  EXPECT_EQ(boxes.Texts.back(), QString::fromStdString(refusal));
  {
    std::lock_guard<std::mutex> lock(archivedMutex);
    EXPECT_EQ(archived.back(), std::make_pair(true, int64_t{2}));
  }
  // Nothing chosen: said, nothing archived.
  view->Stations()->clearSelection();
  view->Stations()->setCurrentCell(-1, -1);
  const size_t asked = archived.size();
  QTest::mouseClick(view->ArchiveStationButton(), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return boxes.Texts.size() == 2; }));
  EXPECT_TRUE(boxes.Texts.back().contains(U("请先在工作站列表中选择")));
  PumpMs(50);
  std::lock_guard<std::mutex> lock(archivedMutex);
  EXPECT_EQ(archived.size(), asked);
}

// A read under way when the operator chooses another campaign comes back with the campaign
// chosen before; showing it would put the mark (and the archive button) back on that campaign.
TEST(FleetView, AReadBegunBeforeAChoiceIsNotShown) {
  std::atomic<int64_t> server{7};  // the campaign the program reads
  std::mutex gateMutex;
  std::condition_variable gate;
  bool stall = false, stalled = false;
  UiRig rig;
  rig.AdvanceMs(20);
  rig.Frame().EnableFleetView(
      [&]() -> std::optional<fleet::DashboardFigures> {
        fleet::DashboardFigures f = WithCampaigns();
        f.Campaign.Id = server.load();
        std::unique_lock<std::mutex> lock(gateMutex);
        if (stall) {
          stalled = true;
          gate.notify_all();
          gate.wait(lock, [&] { return !stall; });
        }
        return f;
      },
      60000);
  CFleetReader* reader = rig.Frame().FleetReader();
  reader->SetActions({[&](int64_t id) { server = id; }, {}});
  std::vector<int64_t> shown;
  QObject::connect(reader, &CFleetReader::Reading, reader,
                   [&](bool ok, const fleet::DashboardFigures& f) {
                     if (ok) shown.push_back(f.Campaign.Id);
                   });
  ASSERT_TRUE(rig.Frame().SwitchView(CmdShowFleet));
  CFormFleet* view = rig.Frame().FleetView;
  ASSERT_TRUE(PumpUntil([&] { return view->CampaignList()->rowCount() == 3; }));
  ASSERT_EQ(view->ShownCampaign(), 7);

  {
    std::lock_guard<std::mutex> lock(gateMutex);
    stall = true;
  }
  reader->ReadNow();
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(5), [&] { return stalled; }));
  }
  view->CampaignList()->selectRow(1);
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    stall = false;
  }
  gate.notify_all();
  shown.clear();
  ASSERT_TRUE(PumpUntil([&] { return !shown.empty() && shown.back() == 8; }));
  PumpMs(50);
  EXPECT_EQ(shown, std::vector<int64_t>{8});
  EXPECT_EQ(view->ShownCampaign(), 8);
  EXPECT_EQ(view->CampaignList()->currentRow(), 1);
}

}  // namespace
}  // namespace callforge::test
