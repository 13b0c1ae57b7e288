/*
 * Builds the job history dialog: a read-only table of the journal's jobs, a bar chart of one job's
 * outcome counts, and a chart of the answered share for each hour of the day. CHistoryChart and
 * CHourChart only keep what they are given and repaint. CDialogHistory fills the table, links
 * table selection to the bar chart, and starts one background reader whose result is posted back
 * to the window's thread. In a fleet, the campaign task fills campaignOutcomes_ and
 * campaignHours_, and both charts are set from them; otherwise the hourly figures come from the
 * journal file. While its figures are missing or have failed, each chart draws a message instead
 * of bars.
 */
#include "ui/dialog_history.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QTableWidget>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/message_box.h"

namespace callforge {

// 420 px leaves each of six bars a 70 px slot (420 / 6).
CHistoryChart::CHistoryChart(QWidget* parent) : QWidget(parent) {
  setMinimumSize(420, 180);
}

// Replaces the bars with the job's counts and repaints; the title and the failure text are left as
// they are.
void CHistoryChart::SetJob(const JournalJobSummary& job) {
  // Keyed is not part of the sum, so the not-called bar is what remains of Numbers after the four
  // final outcomes: Numbers 100 with 40 answered, 20 no answer, 10 failed and 5 do-not-call leaves
  // 25. A sum above Numbers gives 0 instead of wrapping the unsigned subtraction.
  const uint32_t settled = job.Answered + job.NoAnswer + job.Failed + job.DoNotCall;
  // The order here is the drawing order from left to right; the do-not-call bar, when it is added
  // below, goes in before the last, not-called bar.
  bars_ = {
      {QString::fromUtf8("呼叫成功"), job.Answered, QColor(0x3a, 0x8f, 0x3a)},
      {QString::fromUtf8("无应答"), job.NoAnswer, QColor(0xd9, 0x9a, 0x1e)},
      {QString::fromUtf8("呼叫失败"), job.Failed, QColor(0xc0, 0x39, 0x2b)},
      {QString::fromUtf8("按键"), job.Keyed, QColor(0x2e, 0x6d, 0xb4)},
      {QString::fromUtf8("未呼叫"), job.Numbers > settled ? job.Numbers - settled : 0,
       QColor(0x99, 0x99, 0x99)},
  };
  // Numbers on the do-not-call list, never dialled: a bar only for a job that had any.
  if (job.DoNotCall > 0)
    bars_.insert(bars_.end() - 1,
                 Bar{QString::fromUtf8("免打扰"), job.DoNotCall, QColor(0x6c, 0x4f, 0x9c)});
  update();
}

// Titles the chart with the campaign's number and empties it; the bars come later through
// SetCampaign, or SetFailure puts a message in their place.
void CHistoryChart::ShowCampaign(int64_t campaign) {
  title_ = QString::fromUtf8("车队任务 %1").arg(campaign);
  bars_.clear();
  failed_.clear();
  update();
}

// The campaign's summary is drawn as if it were one job, under a title that also names its list;
// clearing failed_ first removes a message left by an earlier failure.
void CHistoryChart::SetCampaign(const JournalJobSummary& campaign) {
  title_ = QString::fromUtf8(kCampaignTitle)
               .arg(campaign.Id)
               .arg(QString::fromStdString(campaign.ListName));
  failed_.clear();
  SetJob(campaign);
}

// Drops the bars so paintEvent draws only the title and the message: the fleet database failure
// text, with why on a line of its own when it is not empty.
void CHistoryChart::SetFailure(const QString& why) {
  bars_.clear();
  failed_ = QString::fromUtf8(CHourChart::kCampaignFailed);
  if (!why.isEmpty()) failed_ += '\n' + why;
  update();
}

// Draws the title on top, then the failure message if any, then bars scaled to the largest count,
// with each count above its bar and each label below the axis.
void CHistoryChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  const QFontMetrics fm = fontMetrics();
  p.setPen(palette().text().color());
  const int titleHeight = title_.isEmpty() ? 0 : fm.height() + 2;
  if (titleHeight) p.drawText(QRect(0, 2, width(), fm.height()), Qt::AlignHCenter, title_);
  if (!failed_.isEmpty())
    p.drawText(rect().adjusted(4, titleHeight, -4, 0), Qt::AlignCenter | Qt::TextWordWrap, failed_);
  if (bars_.empty()) return;
  // Starting at 1 keeps the division below defined when every count is 0; all bars then have
  // height 0.
  uint32_t top = 1;
  for (const Bar& b : bars_) top = std::max(top, b.Count);
  const int labelHeight = fm.height() + 4;
  const int chartTop = titleHeight + labelHeight + 4;
  const int chartBottom = height() - labelHeight - 4;
  // Each bar gets an equal share of the width and is 3/5 of it, at least 8 px, centred: 420 px and
  // 5 bars give slots of 84 px and bars of 50 px, each starting 17 px into its slot.
  const int slot = width() / static_cast<int>(bars_.size());
  const int barWidth = std::max(8, slot * 3 / 5);
  p.drawLine(4, chartBottom, width() - 4, chartBottom);
  for (size_t i = 0; i < bars_.size(); ++i) {
    const Bar& b = bars_[i];
    const int x = static_cast<int>(i) * slot + (slot - barWidth) / 2;
    // Height is in proportion to the largest count: with counts 30 and 10, the second bar is a
    // third of the space between chartTop and chartBottom.
    const int h = static_cast<int>((chartBottom - chartTop) * static_cast<double>(b.Count) / top);
    p.fillRect(QRect(x, chartBottom - h, barWidth, h), b.Color);
    p.drawText(QRect(x - 10, chartBottom - h - labelHeight, barWidth + 20, labelHeight),
               Qt::AlignCenter, QString::number(b.Count));
    p.drawText(QRect(static_cast<int>(i) * slot, chartBottom + 2, slot, labelHeight),
               Qt::AlignCenter, b.Label);
  }
}

// Rounds to a whole percent by adding 0.5 and truncating: 0.666 gives 67.1, shown as 67%.
QString CHourChart::ShareLabel(double share) {
  return QString::number(static_cast<int>(share * 100 + 0.5)) + '%';
}

CHourChart::CHourChart(QWidget* parent) : QWidget(parent) {
  setMinimumSize(480, 200);
}

// Any figures make the chart leave its message and draw bars.
void CHourChart::SetHours(const HourlyAnswers& hours) {
  hours_ = hours;
  state_ = State::Shown;
  update();
}

void CHourChart::SetState(State state) {
  state_ = state;
  update();
}

// Only the title and the failure text change; the state stays as it is, Reading until the figures
// or a failure arrive.
void CHourChart::ShowCampaign(int64_t campaign) {
  title_ = QString::fromUtf8(kCampaignTitle).arg(campaign);
  failed_ = QString::fromUtf8(kCampaignFailed);
  update();
}

// An empty why keeps the failure text already set: the journal failure text, or the campaign one
// after ShowCampaign.
void CHourChart::SetFailure(const QString& why) {
  if (!why.isEmpty()) failed_ = QString::fromUtf8(kCampaignFailed) + '\n' + why;
  SetState(State::Failed);
}

// The left margin is the width of the widest axis label plus 8 px, the top leaves room for the
// title and the share labels, and the bottom leaves room for the hour numbers. The minimums keep a
// tiny widget from getting a plot of zero or negative size.
QRect CHourChart::Plot() const {
  const QFontMetrics fm = fontMetrics();
  const int left = fm.horizontalAdvance(QStringLiteral("100%")) + 8;
  const int top = fm.height() * 2 + 8;  // the title, then the bars' labels
  const int bottom = fm.height() + 6;   // the hours
  return QRect(left, top, std::max(24, width() - left - 8), std::max(10, height() - top - bottom));
}

QRect CHourChart::HourSlot(int hour) const {
  const QRect plot = Plot();
  // Slot edges come from the fractional width, so the 24 slots fill the plot without adding up
  // rounding: a 456 px plot gives 19 px per hour, and hour 1 spans 19 to 38 with a 3 px gap on
  // each side, a bar 13 px wide.
  const double slot = plot.width() / 24.0;
  const int x0 = plot.left() + static_cast<int>(hour * slot);
  const int x1 = plot.left() + static_cast<int>((hour + 1) * slot);
  const int gap = std::max(1, (x1 - x0) / 6);
  // The gap is a sixth of the slot, at least 1 px, and the bar stays at least 2 px wide.
  return QRect(x0 + gap, plot.top(), std::max(2, x1 - x0 - 2 * gap), plot.height());
}

void CHourChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  const QFontMetrics fm = fontMetrics();
  const QColor text = palette().text().color();
  p.setPen(text);
  p.drawText(QRect(0, 2, width(), fm.height()), Qt::AlignHCenter, title_);
  const QRect plot = Plot();
  // Reading, Failed and NoJournal each show one message centred in the plot area, with no axes.
  if (state_ != State::Shown) {
    const QString what = state_ == State::Reading  ? QString::fromUtf8(kReading)
                         : state_ == State::Failed ? failed_
                                                   : QString::fromUtf8("没有呼叫日志!");
    p.drawText(plot, Qt::AlignCenter | Qt::TextWordWrap, what);
    return;
  }
  // The legend of the hatching, at the top right.
  const QString noCalls = QString::fromUtf8(kNoCalls);
  const int legendWidth = fm.horizontalAdvance(noCalls);
  // The swatch is 14 px wide and sits 18 px plus the text width in from the right edge, with its
  // text 4 px after it.
  const QRect swatch(width() - legendWidth - 8 - 18, 4, 14, fm.height() - 4);
  p.fillRect(swatch, QBrush(NoCallsColor(), Qt::BDiagPattern));
  p.drawRect(swatch);
  p.drawText(QRect(swatch.right() + 4, 2, legendWidth + 4, fm.height()), Qt::AlignLeft, noCalls);

  // Grid lines every 25 %.
  for (int pct = 0; pct <= 100; pct += 25) {
    // Lines are drawn at 0, 25, 50, 75 and 100 % of the plot height; the 0 line uses the text
    // colour as the axis, the others the palette's mid colour.
    const int y = plot.bottom() - plot.height() * pct / 100;
    p.setPen(pct == 0 ? text : palette().mid().color());
    p.drawLine(plot.left(), y, plot.right(), y);
    p.setPen(text);
    p.drawText(QRect(0, y - fm.height() / 2, plot.left() - 4, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(pct) + '%');
  }
  // Judged once from hour 0's slot: share labels are drawn only if their rectangle, 12 px wider
  // than a slot, can hold "100%".
  const bool roomForShares =
      HourSlot(0).width() + 6 >= fm.horizontalAdvance(QStringLiteral("100%"));
  for (int h = 0; h < 24; ++h) {
    const QRect slot = HourSlot(h);
    // When a slot is narrower than two digits, only even hours are numbered, so the numbers do not
    // run together.
    if (h % (slot.width() < fm.horizontalAdvance(QStringLiteral("00")) ? 2 : 1) == 0)
      p.drawText(QRect(slot.left() - 6, plot.bottom() + 3, slot.width() + 12, fm.height()),
                 Qt::AlignHCenter, QString::number(h));
    // An hour without calls is hatched over its full height instead of getting a zero bar, so "no
    // calls" and "none answered" look different.
    if (!hours_.HasCalls(h)) {
      p.fillRect(slot, QBrush(NoCallsColor(), Qt::BDiagPattern));
      continue;
    }
    const double share = hours_.Share(h);
    // The height is rounded to the nearest pixel. The rectangle starts at bottom minus barHeight
    // plus 1 because QRect's bottom() is its last row, so a share of 1 fills the slot exactly.
    const int barHeight = static_cast<int>(slot.height() * share + 0.5);
    p.fillRect(QRect(slot.left(), slot.bottom() - barHeight + 1, slot.width(), barHeight),
               BarColor());
    if (roomForShares)
      p.drawText(QRect(slot.left() - 6, slot.bottom() - barHeight - fm.height() - 1,
                       slot.width() + 12, fm.height()),
                 Qt::AlignHCenter, ShareLabel(share));
  }
}

// Tooltips appear only while bars are shown; in the other states the event goes to QWidget as
// usual.
bool CHourChart::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip && state_ == State::Shown) {
    const QPoint at = static_cast<QHelpEvent*>(e)->pos();
    for (int h = 0; h < 24; ++h) {
      const QRect slot = HourSlot(h);
      // 2 px of slack on each side lets a point in the narrow gap next to a bar still find it.
      if (at.x() < slot.left() - 2 || at.x() > slot.right() + 2) continue;
      // The percentage rounds the same way ShareLabel does; an hour without calls says so instead
      // of giving a share.
      const QString tip =
          hours_.HasCalls(h)
              ? QString::fromUtf8("%1 时: 呼叫 %2, 接通 %3 (%4%)")
                    .arg(h)
                    .arg(hours_.Calls[h])
                    .arg(hours_.Answered[h])
                    .arg(static_cast<int>(hours_.Share(h) * 100 + 0.5))
              : QString::fromUtf8("%1 时: %2").arg(h).arg(QString::fromUtf8(kNoCalls));
      QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), tip, this);
      return true;
    }
    // A point over no hour hides any tooltip; returning true in both cases keeps QWidget from
    // showing one of its own.
    QToolTip::hideText();
    return true;
  }
  return QWidget::event(e);
}

// The readers are dropped in the destructor's body, before any member or child widget is
// destroyed; their completion callbacks post to this dialog, and the campaign task writes into
// campaignHours_ and campaignOutcomes_.
CDialogHistory::~CDialogHistory() {
  hoursReader_.reset();
  campaignReader_.reset();
}

CDialogHistory::CDialogHistory(Journal* journal, QWidget* parent,
                               std::optional<fleet::CampaignExports> campaign)
    : QDialog(parent) {
  // A campaign without an Hours reader counts as no campaign, and the dialog then uses the journal
  // throughout.
  const bool inFleet = campaign && campaign->Hours;
  setWindowTitle(inFleet ? QString::fromUtf8("任务历史 (车队任务 %1)").arg(campaign->Campaign)
                         : QString::fromUtf8("任务历史"));
  auto* layout = new QVBoxLayout(this);
  // A missing or closed journal leaves jobs_ empty, so the table gets no rows, and adds a label
  // above the table saying so.
  if (journal && journal->IsOpen()) jobs_ = journal->History(kJobsShown);
  if (!journal || !journal->IsOpen())
    layout->addWidget(new QLabel(QString::fromUtf8("没有呼叫日志!"), this));

  table_ = new QTableWidget(static_cast<int>(jobs_.size()), 7, this);
  table_->setObjectName("history");
  table_->setHorizontalHeaderLabels({QString::fromUtf8("号码文件"), QString::fromUtf8("时间"),
                                     QString::fromUtf8("号码数"), QString::fromUtf8("接通"),
                                     QString::fromUtf8("无应答"), QString::fromUtf8("失败"),
                                     QString::fromUtf8("按键")});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->verticalHeader()->hide();
  for (size_t r = 0; r < jobs_.size(); ++r) {
    const JournalJobSummary& j = jobs_[r];
    const int row = static_cast<int>(r);
    QString list = QString::fromStdString(j.ListName);
    if (!j.Finished) list += QString::fromUtf8(" (未完成)");
    table_->setItem(row, ColList, new QTableWidgetItem(list));
    table_->setItem(row, ColWhen, new QTableWidgetItem(QString::fromStdString(j.Created)));
    // The counts follow the order of the columns ColNumbers to ColKeyed, so count c goes to column
    // ColNumbers + c.
    const uint32_t counts[] = {j.Numbers, j.Answered, j.NoAnswer, j.Failed, j.Keyed};
    for (int c = 0; c < 5; ++c)
      table_->setItem(row, ColNumbers + c, new QTableWidgetItem(QString::number(counts[c])));
  }
  table_->resizeColumnsToContents();
  layout->addWidget(table_);

  chart_ = new CHistoryChart(this);
  chart_->setObjectName("chart");
  layout->addWidget(chart_);
  if (inFleet) {
    // The campaign's bars, whatever job of the window's own is chosen.
    chart_->ShowCampaign(campaign->Campaign);
  } else {
    // Only the row argument is taken; a row of -1, as when the current cell is cleared, or a row
    // past jobs_ leaves the chart as it is.
    connect(table_, &QTableWidget::currentCellChanged, this, [this](int row) {
      if (row >= 0 && static_cast<size_t>(row) < jobs_.size()) chart_->SetJob(jobs_[row]);
    });
  }
  // This comes after the connection, so selecting the first row already fills the bar chart.
  if (!jobs_.empty()) table_->selectRow(0);

  hourChart_ = new CHourChart(this);
  hourChart_->setObjectName("hours");
  layout->addWidget(hourChart_);
  // An empty path, with no journal, leads to the NoJournal state below.
  const std::string file = journal ? JournalFilePath(*journal) : std::string();
  if (inFleet) {
    hourChart_->ShowCampaign(campaign->Campaign);
    // One task reads both charts' figures, the bars' first.
    fleet::ExportTask::Work hours = campaign->Hours(&campaignHours_);
    fleet::ExportTask::Work outcomes;
    if (campaign->Outcomes) outcomes = campaign->Outcomes(&campaignOutcomes_);
    // Captures both Works by value for the task's thread; a failure or a cancel while reading the
    // outcomes returns before the hours are read.
    auto both = [hours, outcomes](fleet::ExportTask& task) -> std::string {
      if (outcomes) {
        std::string failure = outcomes(task);
        if (!failure.empty() || task.Cancelled()) return failure;
      }
      return hours(task);
    };
    campaignReader_ = std::make_unique<fleet::ExportTask>(
        both,
        [this, withBars = static_cast<bool>(outcomes)](const std::string& failure, bool cancelled) {
          if (cancelled) return;  // the dialog is going
          // On the task's thread, which ends before the dialog does: the figures are shown on
          // the window's thread.
          QMetaObject::invokeMethod(
              this,
              [this, failure, withBars] {
                // On success both charts get their figures together; without an Outcomes reader,
                // the bar chart keeps its title and shows no bars. A failure text goes to both
                // charts.
                if (failure.empty()) {
                  if (withBars) chart_->SetCampaign(campaignOutcomes_);
                  hourChart_->SetHours(campaignHours_);
                } else {
                  chart_->SetFailure(QString::fromStdString(failure));
                  hourChart_->SetFailure(QString::fromStdString(failure));
                }
              },
              Qt::QueuedConnection);
        });
  } else if (!file.empty()) {
    // The hours arrive as a reference; the closure below keeps its own copy for when it runs later
    // on the window's thread.
    hoursReader_ =
        std::make_unique<AnsweredByHourReader>(file, [this](bool ok, const HourlyAnswers& hours) {
          // On the reader's thread, which ends before the dialog does: the chart is told on
          // the window's thread (a dialog closed meanwhile drops the call).
          QMetaObject::invokeMethod(
              this,
              [this, ok, hours] {
                if (ok)
                  hourChart_->SetHours(hours);
                else
                  hourChart_->SetState(CHourChart::State::Failed);
              },
              Qt::QueuedConnection);
        });
  } else {
    // With no journal file, the chart leaves Reading and says there is no journal.
    hourChart_->SetState(CHourChart::State::NoJournal);
  }

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // The Close button rejects the dialog; the dialog has no other result.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(720, 700);
}

}  // namespace callforge
