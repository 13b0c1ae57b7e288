// Past jobs from the call journal: a table (list, when, numbers, answered, not answered, failed,
// pressed a key), a bar chart of the outcomes of the job chosen in it, and a chart of the
// answered share by hour of the day over all the jobs, both drawn with QPainter. In a fleet
// both charts are the campaign's, and the titles say so; the table stays the journal's.
#pragma once

#include <QDialog>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "fleet/fleet_exports.h"
#include "records/journal.h"
#include "records/journal_hours.h"

class QTableWidget;

namespace callforge {

// The bars of one job: answered, not answered, failed, pressed a key, and not called yet. In a
// fleet, of the campaign, titled with it.
class CHistoryChart : public QWidget {
  Q_OBJECT

 public:
  // %1 the campaign's number, %2 its list.
  static constexpr char kCampaignTitle[] = "车队任务 %1: %2";
  explicit CHistoryChart(QWidget* parent = nullptr);
  void SetJob(const JournalJobSummary& job);
  // The bars are a fleet campaign's: titled with it (its list once read); a failure to read it
  // shows why instead of bars.
  void ShowCampaign(int64_t campaign);
  void SetCampaign(const JournalJobSummary& campaign);
  void SetFailure(const QString& why);
  QString Title() const { return title_; }
  QString FailedText() const { return failed_; }
  // Label and count of each bar, in drawing order.
  struct Bar {
    QString Label;
    uint32_t Count;
    QColor Color;
  };
  const std::vector<Bar>& Bars() const { return bars_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<Bar> bars_;
  QString title_, failed_;
};

// The answered share of each hour of the day, 0 to 23, as a bar from 0 to 100 %; an hour
// without calls is hatched and marked as such, never drawn as a share of zero.
class CHourChart : public QWidget {
  Q_OBJECT

 public:
  enum class State { Reading, Shown, Failed, NoJournal };
  static constexpr char kTitle[] = "各时段接通率 (全部任务)";
  static constexpr char kNoCalls[] = "无呼叫";
  static constexpr char kReading[] = "正在统计...";
  static constexpr char kFailed[] = "无法读取呼叫日志";
  // Over a fleet's campaign, %1 its number.
  static constexpr char kCampaignTitle[] = "各时段接通率 (车队任务 %1)";
  static constexpr char kCampaignFailed[] = "无法读取车队数据库";

  explicit CHourChart(QWidget* parent = nullptr);
  // What a bar's label says: "67%".
  static QString ShareLabel(double share);
  void SetHours(const HourlyAnswers& hours);
  void SetState(State state);
  // The figures are a fleet campaign's: its title, and its failure (why under it).
  void ShowCampaign(int64_t campaign);
  void SetFailure(const QString& why);
  QString Title() const { return title_; }
  QString FailedText() const { return failed_; }
  State CurrentState() const { return state_; }
  const HourlyAnswers& Hours() const { return hours_; }
  // Where an hour's bar stands (its full height, from 0 to 100 %).
  QRect HourSlot(int hour) const;
  static QColor BarColor() { return QColor(0x3a, 0x8f, 0x3a); }
  static QColor NoCallsColor() { return QColor(0xa0, 0xa0, 0xa0); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QRect Plot() const;
  HourlyAnswers hours_;
  State state_ = State::Reading;
  QString title_ = QString::fromUtf8(kTitle);
  QString failed_ = QString::fromUtf8(kFailed);
};

class CDialogHistory : public QDialog {
  Q_OBJECT

 public:
  enum Column { ColList, ColWhen, ColNumbers, ColAnswered, ColNoAnswer, ColFailed, ColKeyed };
  static constexpr unsigned kJobsShown = 200;

  // Reads the jobs from journal (may be closed: the dialog then says there is no journal).
  // With campaign (a window in a fleet) the hourly chart is the campaign's, read on a task of
  // its own, instead of the journal's.
  CDialogHistory(Journal* journal, QWidget* parent = nullptr,
                 std::optional<fleet::CampaignExports> campaign = std::nullopt);

  QTableWidget* Table() const { return table_; }
  CHistoryChart* Chart() const { return chart_; }
  CHourChart* HourChart() const { return hourChart_; }
  ~CDialogHistory() override;
  const std::vector<JournalJobSummary>& Jobs() const { return jobs_; }

 private:
  std::vector<JournalJobSummary> jobs_;
  QTableWidget* table_ = nullptr;
  CHistoryChart* chart_ = nullptr;
  CHourChart* hourChart_ = nullptr;
  // Reads the hours off the window's thread; ended first when the dialog goes.
  std::unique_ptr<AnsweredByHourReader> hoursReader_;
  // In a fleet: the campaign's figures, read into campaignHours_ and campaignOutcomes_ by
  // campaignReader_.
  HourlyAnswers campaignHours_;
  JournalJobSummary campaignOutcomes_;
  std::unique_ptr<fleet::ExportTask> campaignReader_;
};

}  // namespace callforge
