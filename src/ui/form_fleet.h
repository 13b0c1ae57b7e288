// The fleet view (navigation item 4, shown only when the window joined a fleet): the campaign's
// progress, a bar chart of its outcomes, the settled calls per ten minutes as a line with the
// time left at the current rate, and the stations with their last heartbeat.
//
// The figures come from the database on a thread of its own (CFleetReader), never on the window's
// thread: the phones' timers run there. The reader outlives the view (the frame keeps it), so a
// view made again shows the last figures at once and no view waits for a read to end.
#pragma once

#include <QPixmap>
#include <QWidget>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "fleet/fleet_dashboard.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace callforge {

// Reads the figures of the fleet's campaign; runs on the reader's thread. nullopt: the database
// could not be read. Figures whose Campaign.Id is 0: no campaign joined yet.
using DashboardRead = std::function<std::optional<fleet::DashboardFigures>()>;

// Calls read every periodMs while active, on a thread of its own, and hands each answer to the
// window's thread by the queued signal Reading. The last good figures are kept for a view made
// later.
class CFleetReader : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPeriodMs = 5000;

  explicit CFleetReader(DashboardRead read, int periodMs = kPeriodMs, QObject* parent = nullptr);
  // Ends the thread; waits for a read in progress (bounded by the connection's timeout).
  ~CFleetReader() override;

  // What a view may do beyond reading, set by the program (unset: no choice, no archiving).
  // Choose: on the window's thread, the campaign the reads show from now on. Archive: on the
  // reader's thread, archives a campaign (station false) or a station; "" when done, else why not.
  struct Actions {
    std::function<void(int64_t campaign)> Choose;
    std::function<std::string(bool station, int64_t id)> Archive;
  };
  void SetActions(Actions actions) { actions_ = std::move(actions); }
  bool CanChoose() const { return static_cast<bool>(actions_.Choose); }
  bool CanArchive() const { return static_cast<bool>(actions_.Archive); }
  // The reads show this campaign from now on (read at once); nothing is joined.
  void Choose(int64_t campaign);
  // Archives on the reader's thread; the answer comes by Archived, then a reading.
  void Archive(bool station, int64_t id);

  // Active: reads at once, then every period. Inactive: reads nothing (no view shows them).
  void SetActive(bool active);
  // Reads at once (while active).
  void ReadNow();
  int PeriodMs() const { return periodMs_; }

  // On the window's thread, as of the last Reading delivered.
  bool HasFigures() const { return hasFigures_; }
  const fleet::DashboardFigures& Last() const { return last_; }
  bool Failing() const { return failing_; }

 signals:
  // ok false: the read failed, figures empty.
  void Reading(bool ok, const callforge::fleet::DashboardFigures& figures);
  // An archive asked by Archive is done (why empty) or refused (why says so).
  void Archived(const QString& why);

 private:
  void Run();

  DashboardRead read_;
  Actions actions_;
  std::vector<std::function<void()>> jobs_;  // for the reader's thread
  const int periodMs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool active_ = false, now_ = false, stop_ = false;
  uint64_t choices_ = 0;  // counts Choose, so a read begun before one is dropped
  bool hasFigures_ = false, failing_ = false;
  fleet::DashboardFigures last_;
  std::thread thread_;
};

// The outcomes of the campaign's numbers as bars: 呼叫成功, 无应答, 呼叫失败, then the open ones
// (呼叫中: claimed or dialling, 未呼叫: ready).
class CFleetOutcomeChart : public QWidget {
  Q_OBJECT

 public:
  struct Bar {
    QString Label;
    uint64_t Count;
    QColor Color;
  };
  explicit CFleetOutcomeChart(QWidget* parent = nullptr);
  void SetFigures(const fleet::DashboardFigures& figures);
  const std::vector<Bar>& Bars() const { return bars_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<Bar> bars_;
};

// Settled calls per ten minutes over the last hours, one point a bucket, the running ten minutes
// dashed; the rate and the time left at it in the top line.
class CFleetRateChart : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kTitle[] = "每10分钟完成的呼叫";
  explicit CFleetRateChart(QWidget* parent = nullptr);
  void SetFigures(const fleet::DashboardFigures& figures);
  // "速度 12.5 个/分钟, 预计还需约 3 小时 20 分" and the like.
  QString RateText() const { return rateText_; }
  const std::vector<uint32_t>& Buckets() const { return buckets_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<uint32_t> buckets_;
  QString firstBucket_;  // "YYYY-MM-DD hh:mm"
  QString rateText_;
};

class CFormFleet : public QWidget {
  Q_OBJECT

 public:
  enum Column { ColName, ColPhones, ColHeartbeat, ColCalls, ColAnswered, ColState };
  enum CampaignColumn { CampId, CampList, CampStarted, CampNumbers, CampState };
  static constexpr char kNoCampaign[] =
      "尚未选择任务: 上传号码, 或在上面的任务列表中选择一个任务查看进度。";
  static constexpr char kUnreachable[] = "车队数据库无法访问";

  // reader outlives the view.
  CFormFleet(CFleetReader& reader, QWidget* parent = nullptr);
  // The reader goes idle: no view, no reads.
  ~CFormFleet() override;

  // Shows the reader's last figures and starts its reads.
  void OnInitialUpdate();
  // What a reading shows: the figures, or that the database is out of reach (the last
  // figures stay).
  void ShowFigures(const fleet::DashboardFigures& figures);
  void ShowReadFailed();
  // The station's own link to the fleet lost or back (text says which): the banner says so
  // first, in red while lost.
  void ShowLink(bool online, const QString& text);

  QLabel* CampaignLabel() const { return campaign_; }
  QLabel* StateLabel() const { return state_; }
  QProgressBar* Progress() const { return progress_; }
  QLabel* OpenLabel() const { return open_; }
  CFleetOutcomeChart* Outcomes() const { return outcomes_; }
  CFleetRateChart* Rate() const { return rate_; }
  QTableWidget* Stations() const { return stations_; }
  QTableWidget* Sims() const { return sims_; }
  // The fleet's campaigns, newest first: number, list, start, numbers, state.
  QTableWidget* CampaignList() const { return campaigns_; }
  QPushButton* ArchiveCampaignButton() const { return archiveCampaign_; }
  QPushButton* ArchiveStationButton() const { return archiveStation_; }
  // The campaign on show (0: none).
  int64_t ShownCampaign() const { return shownId_; }
  // The state a campaign's row shows: "已完成 <date>", "进行中 · N 台工作站", "未在工作".
  static QString CampaignStateText(const fleet::CampaignInfo& c);
  bool Unreachable() const { return unreachable_; }
  // The text of a station's row and column; the state column's colour.
  QString CellText(int row, int column) const;

  static QColor SilentColor() { return QColor(0xc0, 0x39, 0x2b); }
  static QColor GreyedColor() { return QColor(0x90, 0x90, 0x90); }

 private:
  void ShowState();

  void ShowCampaigns(const std::vector<fleet::CampaignInfo>& campaigns);
  void ArchiveChosen(bool station);

  CFleetReader& reader_;
  QTableWidget* campaigns_ = nullptr;
  QPushButton* archiveCampaign_ = nullptr;
  QPushButton* archiveStation_ = nullptr;
  std::vector<int64_t> campaignIds_, stationIds_;  // by row
  int64_t shownId_ = 0;
  bool filling_ = false;  // the campaign list is being filled: no choice is made
  QLabel* campaign_ = nullptr;
  QLabel* state_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* open_ = nullptr;
  CFleetOutcomeChart* outcomes_ = nullptr;
  CFleetRateChart* rate_ = nullptr;
  QTableWidget* stations_ = nullptr;
  QTableWidget* sims_ = nullptr;  // the SIM cards at its stations
  void ShowSims(const fleet::DashboardFigures& f);
  bool unreachable_ = false;
  bool linkLost_ = false;
  QString linkText_;    // the link's last word, lost or back; empty: none yet
  bool shown_ = false;  // figures of a campaign on show
  QString serverNow_;   // of the figures on show
};

// "约 3 小时 20 分" for seconds left; "已全部完成" for 0, "无法估计" for -1.
QString TimeLeftText(int64_t seconds);

// The navigation pictogram of the fleet: three stations wired to one database. Normal: black on
// white; highlighted: white on black.
QPixmap FleetNavPicture(bool highlighted);

}  // namespace callforge
