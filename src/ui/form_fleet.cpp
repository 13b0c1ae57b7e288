/*
 * Shows the fleet dashboard. CFleetReader calls read_ on its own thread, once per periodMs_ while
 * active or at once on request, and hands each result to the window's thread through the queued
 * Reading signal. CFormFleet turns a reading into the campaign list, a head line, a progress bar,
 * the two charts, and the station and SIM tables. Choosing a campaign or archiving goes back
 * through the reader: archiving runs as a job on the reader's thread, then a fresh read follows.
 * The reader keeps the last figures and whether the last read failed, so a view built later shows
 * them at once. SetActive starts and stops reading along with the view.
 */
#include "ui/form_fleet.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "ui/message_box.h"

namespace callforge {

namespace {

QString U(const char* text) {
  return QString::fromUtf8(text);
}

// Bar colours for each outcome; kLineColor also draws the rate line.
const QColor kAnsweredColor(0x3a, 0x8f, 0x3a);
const QColor kNoAnswerColor(0xd9, 0x9a, 0x1e);
const QColor kDoNotCallColor(0x6c, 0x4f, 0x9c);
const QColor kFailedColor(0xc0, 0x39, 0x2b);
const QColor kOpenColor(0x2e, 0x6d, 0xb4);
const QColor kReadyColor(0x99, 0x99, 0x99);
const QColor kLineColor(0x2e, 0x6d, 0xb4);

// A server time as the table shows it: the time of day when it is of the day the server's
// clock is on, else the whole "YYYY-MM-DD hh:mm:ss".
QString ShortTime(const std::string& when, const QString& serverNow) {
  // A 19-character time whose first ten characters (the date) match the server's gives only the
  // characters from index 11, the time of day. Anything else, including an empty string, is
  // returned unchanged.
  const QString text = QString::fromStdString(when);
  if (text.size() == 19 && serverNow.size() >= 10 && text.left(10) == serverNow.left(10))
    return text.mid(11);
  return text;
}

// Seconds below 600, minutes (rounded down) below 7200, hours above that. For example, 599 gives
// 599 seconds, 600 gives 10 minutes, 7199 gives 119 minutes, and 7200 gives 2 hours.
QString SilenceText(int64_t seconds) {
  if (seconds < 600) return U("无心跳 %1 秒").arg(seconds);
  if (seconds < 7200) return U("无心跳 %1 分").arg(seconds / 60);
  return U("无心跳 %1 小时").arg(seconds / 3600);
}

// The smallest of 1, 2, 5 x 10^k not below value.
uint32_t NiceCeiling(uint32_t value) {
  // step is 64-bit, so m * step cannot overflow while the search passes values near the 32-bit
  // top. For example, 37 tries 1, 2, 5, 10, 20 and returns 50; 4 gives 5; 0 gives 1.
  uint64_t step = 1;
  for (;;) {
    for (uint64_t m : {1, 2, 5})
      if (m * step >= value) return static_cast<uint32_t>(m * step);
    step *= 10;
  }
}

}  // namespace

// ---- reader

CFleetReader::CFleetReader(DashboardRead read, int periodMs, QObject* parent)
    : QObject(parent), read_(std::move(read)), periodMs_(periodMs) {
  // A custom type must be registered before a queued signal can carry it.
  qRegisterMetaType<fleet::DashboardFigures>();
  // Queued: the signal is sent on the reader's thread, this lives on the window's.
  connect(this, &CFleetReader::Reading, this, [this](bool ok, const fleet::DashboardFigures& f) {
    failing_ = !ok;
    if (!ok) return;
    last_ = f;
    hasFigures_ = true;
  });
  // The thread is started last, after every member Run reads has been initialised.
  thread_ = std::thread([this] { Run(); });
}

// stop_ is set under the mutex and the thread is woken. join waits for a read or job in progress
// to return; Run then sees stop_ and exits without emitting.
CFleetReader::~CFleetReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Activating asks for a read at once. Deactivating lets a read in progress finish but starts no
// new one.
void CFleetReader::SetActive(bool active) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = active;
    if (active) now_ = true;
  }
  wake_.notify_all();
}

// Ignored while inactive; otherwise the reader's wait ends at once.
void CFleetReader::ReadNow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_) now_ = true;
  }
  wake_.notify_all();
}

// The choice is sent from the calling thread before choices_ is bumped. A read running at that
// moment then finishes with a changed count and is discarded in Run.
void CFleetReader::Choose(int64_t campaign) {
  if (!actions_.Choose) return;
  actions_.Choose(campaign);
  {
    // A read already under way shows the campaign chosen before: it is dropped, not shown.
    std::lock_guard<std::mutex> lock(mutex_);
    ++choices_;
  }
  ReadNow();
}

// The job captures its own copy of the archive function. It runs on the reader's thread, and its
// result text goes to the view through Archived. now_ is set so that a read follows the job if the
// reader is active.
void CFleetReader::Archive(bool station, int64_t id) {
  if (!actions_.Archive) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([this, archive = actions_.Archive, station, id] {
      const std::string why = archive(station, id);
      emit Archived(QString::fromStdString(why));
    });
    now_ = true;
  }
  wake_.notify_all();
}

void CFleetReader::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Wakes for a stop, an active read request, or a waiting job.
    wake_.wait(lock, [this] { return stop_ || (active_ && now_) || !jobs_.empty(); });
    if (stop_) return;
    // Jobs are swapped out and run with the mutex released, so callers of Archive or SetActive
    // never wait on them. If the reader became inactive meanwhile, it goes back to waiting without
    // reading.
    if (!jobs_.empty()) {
      std::vector<std::function<void()>> jobs;
      jobs.swap(jobs_);
      lock.unlock();
      for (auto& job : jobs) job();
      lock.lock();
      if (stop_) return;
      if (!active_) continue;
    }
    // now_ is cleared before the read, so a request made during the read survives and cuts the
    // following wait short.
    now_ = false;
    const uint64_t choicesBefore = choices_;
    lock.unlock();
    const std::optional<fleet::DashboardFigures> figures = read_();
    lock.lock();
    if (stop_) return;
    // choices_ changed during the read, so those figures belong to the previous campaign. If the
    // reader is active, Choose's ReadNow has set now_, so the next pass reads at once.
    if (choices_ != choicesBefore) continue;  // read again at once for the new choice
    // A failed read is sent with ok false and default figures.
    emit Reading(figures.has_value(), figures ? *figures : fleet::DashboardFigures{});
    // Waits out the period unless a request or a stop comes first. Setting now_ afterwards is what
    // makes the reads periodic; an inactive reader sets nothing and sleeps until woken.
    wake_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stop_ || now_; });
    if (active_) now_ = true;
  }
}

// ---- outcome bars

CFleetOutcomeChart::CFleetOutcomeChart(QWidget* parent) : QWidget(parent) {
  setMinimumSize(240, 100);
}

// Five bars, where the calling bar adds claimed and dialling counts. A do-not-call bar goes in at
// index 3, right after the failed bar, only when its count is above zero.
void CFleetOutcomeChart::SetFigures(const fleet::DashboardFigures& f) {
  bars_ = {
      {U("呼叫成功"), f.Succeeded, kAnsweredColor},
      {U("无应答"), f.NoAnswer, kNoAnswerColor},
      {U("呼叫失败"), f.Failed, kFailedColor},
      {U("呼叫中"), f.ByState[fleet::Claimed] + f.ByState[fleet::Dialling], kOpenColor},
      {U("未呼叫"), f.ByState[fleet::Ready], kReadyColor},
  };
  // Numbers on the do-not-call list, where the campaign met any.
  if (f.DoNotCall > 0) bars_.insert(bars_.begin() + 3, {U("免打扰"), f.DoNotCall, kDoNotCallColor});
  update();
}

void CFleetOutcomeChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  if (bars_.empty()) return;
  // top starts at 1, so all-zero counts give empty bars instead of a division by zero.
  uint64_t top = 1;
  for (const Bar& b : bars_) top = std::max(top, b.Count);
  const QFontMetrics fm = fontMetrics();
  const int labelHeight = fm.height() + 2;
  const int chartTop = labelHeight + 2;
  const int chartBottom = height() - labelHeight - 2;
  // Each bar gets an equal slot, three fifths of it filled. For example, a width of 300 with 5
  // bars gives 60-pixel slots with 36-pixel bars starting 12 pixels in. A count of 25 against a
  // top of 100 in a 60-pixel chart is 15 pixels tall.
  const int slot = width() / static_cast<int>(bars_.size());
  const int barWidth = std::max(8, slot * 3 / 5);
  p.setPen(palette().text().color());
  p.drawLine(2, chartBottom, width() - 2, chartBottom);
  for (size_t i = 0; i < bars_.size(); ++i) {
    const Bar& b = bars_[i];
    const int x = static_cast<int>(i) * slot + (slot - barWidth) / 2;
    const int h = static_cast<int>((chartBottom - chartTop) * static_cast<double>(b.Count) / top);
    p.fillRect(QRect(x, chartBottom - h, barWidth, h), b.Color);
    p.drawText(QRect(static_cast<int>(i) * slot, chartBottom - h - labelHeight, slot, labelHeight),
               Qt::AlignCenter, QString::number(b.Count));
    p.drawText(QRect(static_cast<int>(i) * slot, chartBottom + 2, slot, labelHeight),
               Qt::AlignCenter, b.Label);
  }
}

// ---- rate line

CFleetRateChart::CFleetRateChart(QWidget* parent) : QWidget(parent) {
  setMinimumSize(320, 100);
}

// 0 means done and a negative value means no estimate. Otherwise seconds are rounded up to
// minutes: 3661 seconds gives 62 minutes, shown as 1 hour 2 minutes. From 48 hours on, days and
// hours are shown, so 200000 seconds gives 3334 minutes, 55 hours, shown as 2 days 7 hours.
QString TimeLeftText(int64_t seconds) {
  if (seconds == 0) return U("已全部完成");
  if (seconds < 0) return U("无法估计");
  const int64_t minutes = (seconds + 59) / 60;
  if (minutes < 60) return U("约 %1 分").arg(minutes);
  const int64_t hours = minutes / 60;
  if (hours < 48) return U("约 %1 小时 %2 分").arg(hours).arg(minutes % 60);
  return U("约 %1 天 %2 小时").arg(hours / 24).arg(hours % 24);
}

void CFleetRateChart::SetFigures(const fleet::DashboardFigures& f) {
  buckets_ = f.Per10Min;
  firstBucket_ = QString::fromStdString(f.FirstBucket);
  const QString left = f.SecondsLeft == 0  ? U("已全部完成")
                       : f.SecondsLeft < 0 ? U("最近10分钟无完成, 剩余时间无法估计")
                                           : U("预计还需") + TimeLeftText(f.SecondsLeft);
  // Without an estimate the speed is left out. Otherwise the per-minute speed comes first with one
  // decimal.
  rateText_ = f.SecondsLeft < 0 ? left : U("速度 %1 个/分钟, ").arg(f.PerMinute, 0, 'f', 1) + left;
  update();
}

void CFleetRateChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  const QFontMetrics fm = fontMetrics();
  const QColor text = palette().text().color();
  p.setPen(text);
  // The top line: the title at the left, the rate and the time left at the right; the title
  // gives way when both do not fit.
  const int rateWidth = fm.horizontalAdvance(rateText_);
  // The rate text is drawn right-aligned first. The title follows only when both texts and a
  // 20-pixel gap fit the width.
  p.drawText(QRect(4, 1, width() - 8, fm.height()), Qt::AlignRight | Qt::AlignVCenter, rateText_);
  const QString title = U(kTitle);
  if (fm.horizontalAdvance(title) + rateWidth + 20 <= width())
    p.drawText(QRect(4, 1, width() - 8, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
  if (buckets_.empty()) return;

  uint32_t most = 0;
  for (uint32_t b : buckets_) most = std::max(most, b);
  // The axis top is at least 5 and a 1-2-5 step. For example, a highest bucket of 37 gives 50, and
  // all zeros give 5.
  const uint32_t top = NiceCeiling(std::max<uint32_t>(most, 4));
  // The left margin is wide enough for the widest axis label plus 8 pixels.
  const int left = fm.horizontalAdvance(QString::number(top)) + 8;
  const QRect plot(left, fm.height() + 8, std::max(20, width() - left - 10),
                   std::max(10, height() - 2 * fm.height() - 14));
  // Grid: 0, half and the top.
  for (int part = 0; part <= 2; ++part) {
    const int y = plot.bottom() - plot.height() * part / 2;
    p.setPen(part == 0 ? text : palette().mid().color());
    p.drawLine(plot.left(), y, plot.right(), y);
    p.setPen(text);
    p.drawText(QRect(0, y - fm.height() / 2, plot.left() - 4, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(top * part / 2));
  }

  const int n = static_cast<int>(buckets_.size());
  // Points are spread evenly from the plot's left edge to its right edge; a single bucket sits in
  // the middle. yOf rounds to the nearest pixel.
  auto xOf = [&](int i) {
    return n == 1 ? plot.center().x() : plot.left() + plot.width() * i / (n - 1);
  };
  auto yOf = [&](uint32_t v) {
    return plot.bottom() - static_cast<int>(plot.height() * static_cast<double>(v) / top + 0.5);
  };

  // The full hours along the bottom, as many as fit.
  const QDateTime first = QDateTime::fromString(firstBucket_, QStringLiteral("yyyy-MM-dd hh:mm"));
  // Buckets are 600 seconds apart, so one hour spans 6 buckets. The smallest step from the list
  // whose label spacing fits the label width is taken, and 24 if none fits. For example, 145
  // buckets over 600 pixels give about 25 pixels per hour; a 45-pixel label needs a step of 2.
  if (first.isValid() && n > 1) {
    const double perBucket = plot.width() / static_cast<double>(n - 1);
    const int labelWidth = fm.horizontalAdvance(QStringLiteral("00:00")) + 10;
    int everyHours = 1;
    for (int step : {1, 2, 3, 4, 6, 12, 24}) {
      everyHours = step;
      if (perBucket * 6 * step >= labelWidth) break;
    }
    for (int i = 0; i < n; ++i) {
      const QDateTime at = first.addSecs(600LL * i);
      // Labels go only on buckets that start exactly on the hour and on a multiple of everyHours.
      if (at.time().minute() != 0 || at.time().hour() % everyHours != 0) continue;
      const int x = xOf(i);
      p.setPen(palette().mid().color());
      p.drawLine(x, plot.bottom(), x, plot.bottom() + 3);
      p.setPen(text);
      p.drawText(QRect(x - labelWidth / 2, plot.bottom() + 4, labelWidth, fm.height()),
                 Qt::AlignHCenter, at.toString(QStringLiteral("hh:mm")));
    }
  }

  p.setRenderHint(QPainter::Antialiasing);
  // The finished buckets: a filled line; the running one dashed, it is still filling.
  const int done = std::max(1, n - 1);
  QPainterPath line;
  line.moveTo(xOf(0), yOf(buckets_[0]));
  for (int i = 1; i < done; ++i) line.lineTo(xOf(i), yOf(buckets_[i]));
  QPainterPath area = line;
  area.lineTo(xOf(done - 1), plot.bottom());
  area.lineTo(xOf(0), plot.bottom());
  area.closeSubpath();
  QColor fill = kLineColor;
  fill.setAlpha(40);
  p.fillPath(area, fill);
  p.setPen(QPen(kLineColor, 2));
  p.drawPath(line);
  if (n > 1) {
    p.setPen(QPen(kLineColor, 2, Qt::DashLine));
    // The dashed segment joins the last finished bucket to the running one.
    p.drawLine(xOf(n - 2), yOf(buckets_[n - 2]), xOf(n - 1), yOf(buckets_[n - 1]));
  } else {
    p.setBrush(kLineColor);
    p.drawEllipse(QPoint(xOf(0), yOf(buckets_[0])), 3, 3);
  }
}

// ---- view

CFormFleet::CFormFleet(CFleetReader& reader, QWidget* parent) : QWidget(parent), reader_(reader) {
  // Rows top to bottom: the campaign list with its archive buttons, the head line, the progress
  // bar, the two charts, then the station and SIM tables. The stretch factors 2, 3, 4 and 2 share
  // out the spare height.
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(4, 4, 4, 4);
  rows->setSpacing(4);

  // The fleet's campaigns, newest first: one chosen here is shown, never joined.
  auto* listRow = new QHBoxLayout;
  campaigns_ = new QTableWidget(0, 5, this);
  campaigns_->setObjectName("campaigns");
  campaigns_->setHorizontalHeaderLabels({U("任务"), U("名单"), U("开始"), U("号码"), U("状态")});
  campaigns_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  campaigns_->setSelectionBehavior(QAbstractItemView::SelectRows);
  campaigns_->setSelectionMode(QAbstractItemView::SingleSelection);
  campaigns_->verticalHeader()->hide();
  campaigns_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  campaigns_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  campaigns_->horizontalHeader()->setSectionResizeMode(CampList, QHeaderView::Stretch);
  // Tall enough for about six rows; longer lists scroll.
  campaigns_->setMaximumHeight(fontMetrics().height() * 6 + 16);
  listRow->addWidget(campaigns_, 1);
  auto* buttons = new QVBoxLayout;
  archiveCampaign_ = new QPushButton(U("归档任务"), this);
  archiveCampaign_->setObjectName("archiveCampaign");
  archiveStation_ = new QPushButton(U("归档站点"), this);
  archiveStation_->setObjectName("archiveStation");
  buttons->addWidget(archiveCampaign_);
  buttons->addWidget(archiveStation_);
  buttons->addStretch(1);
  listRow->addLayout(buttons);
  rows->addLayout(listRow, 2);
  // Both archive buttons are shown only when the reader has an archive action.
  archiveCampaign_->setVisible(reader_.CanArchive());
  archiveStation_->setVisible(reader_.CanArchive());
  connect(archiveCampaign_, &QPushButton::clicked, this, [this] { ArchiveChosen(false); });
  connect(archiveStation_, &QPushButton::clicked, this, [this] { ArchiveChosen(true); });
  connect(campaigns_, &QTableWidget::itemSelectionChanged, this, [this] {
    // Selections made by ShowCampaigns itself, rows out of range, and the campaign already shown
    // are ignored. Only a real new choice reaches Choose, which starts a read.
    if (filling_) return;
    const int row = campaigns_->currentRow();
    if (row < 0 || row >= static_cast<int>(campaignIds_.size())) return;
    if (campaignIds_[row] == shownId_) return;
    shownId_ = campaignIds_[row];
    reader_.Choose(shownId_);
  });
  connect(&reader_, &CFleetReader::Archived, this, [this](const QString& why) {
    // A non-empty result text is shown in a box. A read follows either way, so an archived entry
    // drops from the lists.
    if (!why.isEmpty()) ShowMessage(this, why);
    reader_.ReadNow();
  });

  auto* head = new QHBoxLayout;
  campaign_ = new QLabel(U("正在读取车队数据..."), this);
  campaign_->setObjectName("campaign");
  QFont bold = campaign_->font();
  bold.setBold(true);
  campaign_->setFont(bold);
  // A long list name is cut at the view's edge (its tool tip holds it all); it never widens the
  // window.
  campaign_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  head->addWidget(campaign_, 1);
  state_ = new QLabel(this);
  state_->setObjectName("state");
  state_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  head->addWidget(state_);
  rows->addLayout(head);

  auto* progressRow = new QHBoxLayout;
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setTextVisible(true);
  progress_->setFixedHeight(fontMetrics().height() + 6);
  progressRow->addWidget(progress_, 1);
  open_ = new QLabel(this);
  open_->setObjectName("open");
  progressRow->addWidget(open_);
  rows->addLayout(progressRow);

  auto* charts = new QHBoxLayout;
  outcomes_ = new CFleetOutcomeChart(this);
  outcomes_->setObjectName("outcomes");
  charts->addWidget(outcomes_, 2);
  rate_ = new CFleetRateChart(this);
  rate_->setObjectName("rate");
  charts->addWidget(rate_, 3);
  rows->addLayout(charts, 3);

  stations_ = new QTableWidget(0, 6, this);
  stations_->setObjectName("stations");
  stations_->setHorizontalHeaderLabels(
      {U("站点"), U("话机"), U("最后心跳"), U("今日呼叫"), U("接通率"), U("状态")});
  stations_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  stations_->setSelectionBehavior(QAbstractItemView::SelectRows);
  stations_->setSelectionMode(QAbstractItemView::SingleSelection);
  stations_->verticalHeader()->hide();
  stations_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  stations_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  stations_->horizontalHeader()->setSectionResizeMode(ColName, QHeaderView::Stretch);
  stations_->setMinimumHeight(80);
  rows->addWidget(stations_, 4);

  sims_ = new QTableWidget(0, 5, this);
  sims_->setObjectName("sims");
  sims_->setHorizontalHeaderLabels({U("SIM卡"), U("IMSI"), U("工作站"), U("今日"), U("SIM状态")});
  sims_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sims_->setSelectionMode(QAbstractItemView::NoSelection);
  sims_->verticalHeader()->hide();
  sims_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  sims_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  sims_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  sims_->setMinimumHeight(60);
  rows->addWidget(sims_, 2);
  sims_->hide();  // shown once a reading brings SIM cards

  connect(&reader_, &CFleetReader::Reading, this,
          [this](bool ok, const fleet::DashboardFigures& figures) {
            if (ok)
              ShowFigures(figures);
            else
              ShowReadFailed();
          });
  // Sets the initial state line. With no server time and no link text, it is empty.
  ShowState();
}

CFormFleet::~CFormFleet() {
  // Reading stops while no view shows the figures. A read in progress still finishes.
  reader_.SetActive(false);
}

void CFormFleet::OnInitialUpdate() {
  // Figures and a failure cached by the reader are shown first. Activating then asks for a fresh
  // read.
  if (reader_.HasFigures()) ShowFigures(reader_.Last());
  if (reader_.Failing()) ShowReadFailed();
  reader_.SetActive(true);
}

QString CFormFleet::CampaignStateText(const fleet::CampaignInfo& c) {
  if (c.Finished) return U("已完成 %1").arg(QString::fromStdString(c.FinishedAt));
  if (c.LiveStations > 0) return U("进行中 · %1 台工作站").arg(c.LiveStations);
  return U("未在工作");
}

void CFormFleet::ShowCampaigns(const std::vector<fleet::CampaignInfo>& list) {
  // filling_ is set so that selectRow below does not reach the selection handler and Choose.
  // Existing cells are reused and only missing ones created.
  filling_ = true;
  campaigns_->setRowCount(static_cast<int>(list.size()));
  campaignIds_.clear();
  int chosen = -1;
  for (size_t r = 0; r < list.size(); ++r) {
    const fleet::CampaignInfo& c = list[r];
    const int row = static_cast<int>(r);
    campaignIds_.push_back(c.Id);
    if (c.Id == shownId_) chosen = row;
    const QString cells[] = {QString::number(c.Id), QString::fromStdString(c.ListName),
                             QString::fromStdString(c.Started), QString::number(c.Numbers),
                             CampaignStateText(c)};
    for (int col = 0; col < 5; ++col) {
      QTableWidgetItem* item = campaigns_->item(row, col);
      if (!item) {
        item = new QTableWidgetItem;
        campaigns_->setItem(row, col, item);
      }
      item->setText(cells[col]);
      item->setForeground(c.Finished ? QBrush(GreyedColor()) : palette().text());
    }
  }
  // The row of the campaign shown is selected again. If it is no longer listed, the selection is
  // cleared.
  if (chosen >= 0)
    campaigns_->selectRow(chosen);
  else
    campaigns_->clearSelection();
  filling_ = false;
}

void CFormFleet::ArchiveChosen(bool station) {
  // An archive needs a row chosen in the matching table; without one a message asks for it.
  if (station) {
    const int row = stations_->currentRow();
    if (row < 0 || row >= static_cast<int>(stationIds_.size())) {
      ShowMessage(this, U("请先在工作站列表中选择要归档的站点。"));
      return;
    }
    reader_.Archive(true, stationIds_[row]);
    return;
  }
  const int row = campaigns_->currentRow();
  if (row < 0 || row >= static_cast<int>(campaignIds_.size())) {
    ShowMessage(this, U("请先在任务列表中选择要归档的任务。"));
    return;
  }
  reader_.Archive(false, campaignIds_[row]);
}

void CFormFleet::ShowFigures(const fleet::DashboardFigures& f) {
  // A good reading clears the unreachable state. The link text is kept while the link is lost;
  // otherwise a "back" text shows until this next reading.
  unreachable_ = false;
  if (!linkLost_) linkText_.clear();
  serverNow_ = QString::fromStdString(f.ServerNow);
  // A campaign id of 0 means none is shown: everything below the head line is hidden.
  shown_ = f.Campaign.Id != 0;
  shownId_ = f.Campaign.Id;
  ShowCampaigns(f.Campaigns);
  const bool body = shown_;
  for (QWidget* w : std::initializer_list<QWidget*>{progress_, open_, outcomes_, rate_, stations_})
    w->setVisible(body);
  sims_->setVisible(body && !f.Sims.empty());
  if (!shown_) {
    campaign_->setText(U(kNoCampaign));
    ShowState();
    return;
  }

  QString head = U("任务 %1: %2 · %3 个号码")
                     .arg(f.Campaign.Id)
                     .arg(QString::fromStdString(fleet::CampaignDisplayName(f.Campaign)))
                     .arg(f.Campaign.Numbers);
  if (f.Campaign.Finished) head += U(" · 已完成");
  if (const std::string rules = fleet::RetryRulesText(f.Retry); !rules.empty())
    head += U(" · ") + QString::fromStdString(rules);
  campaign_->setText(head);
  campaign_->setToolTip(head);

  const uint64_t settled = f.ByState[fleet::Settled];
  // total is at least settled, so the bar never overflows. The range is at least 1, because a
  // 0-to-0 range turns a QProgressBar into a busy indicator.
  const uint64_t total = std::max<uint64_t>(f.Campaign.Numbers, settled);
  progress_->setRange(0, static_cast<int>(std::max<uint64_t>(total, 1)));
  progress_->setValue(static_cast<int>(settled));
  // Rounded down to one decimal: 99.96 becomes 999.6, then 999, shown as 99.9.
  const double share = total ? 100.0 * static_cast<double>(settled) / total : 0.0;
  // Floor to one decimal: 99.96 % is not yet 100 %.
  progress_->setFormat(U("已完成 %1 / %2 (%3%)")
                           .arg(settled)
                           .arg(total)
                           .arg(std::floor(share * 10) / 10, 0, 'f', 1));
  // "呼叫中" as the bars count it: claimed or dialling.
  open_->setText(U("未呼叫 %1 · 呼叫中 %2 (已取号 %3, 拨号中 %4)")
                     .arg(f.ByState[fleet::Ready])
                     .arg(f.ByState[fleet::Claimed] + f.ByState[fleet::Dialling])
                     .arg(f.ByState[fleet::Claimed])
                     .arg(f.ByState[fleet::Dialling]));
  outcomes_->SetFigures(f);
  rate_->SetFigures(f);

  stations_->setRowCount(static_cast<int>(f.Stations.size()));
  stationIds_.clear();
  for (size_t r = 0; r < f.Stations.size(); ++r) {
    const fleet::DashboardStation& s = f.Stations[r];
    const int row = static_cast<int>(r);
    stationIds_.push_back(s.Id);
    // Rounded to the nearest percent, so 7 answered of 9 calls gives 77.8 and shows 78%. A dash
    // means no calls today.
    const QString answered =
        s.CallsToday
            ? QString::number(static_cast<int>(100.0 * s.AnsweredToday / s.CallsToday + 0.5)) + '%'
            : QStringLiteral("-");
    // A stopped station shows as stopped even when it is also silent.
    const QString state = s.Left     ? U("已停止")
                          : s.Silent ? SilenceText(s.SilentSeconds)
                                     : U("工作中");
    const QString cells[] = {QString::fromStdString(s.Name),
                             QString::fromStdString(s.Phones),
                             ShortTime(s.LastHeartbeat, serverNow_),
                             QString::number(s.CallsToday),
                             answered,
                             state};
    for (int c = 0; c < 6; ++c) {
      QTableWidgetItem* item = stations_->item(row, c);
      if (!item) {
        item = new QTableWidgetItem;
        stations_->setItem(row, c, item);
      }
      item->setText(cells[c]);
      item->setTextAlignment(c == ColCalls || c == ColAnswered ? Qt::AlignRight | Qt::AlignVCenter
                                                               : Qt::AlignLeft | Qt::AlignVCenter);
      // A station gone quiet or stopped is greyed; the silence itself in red.
      const bool greyed = s.Left || s.Silent;
      // Only the state cell of a silent station that has not stopped is drawn in the silence
      // colour and in bold.
      item->setForeground(c == ColState && s.Silent && !s.Left ? QBrush(SilentColor())
                          : greyed                             ? QBrush(GreyedColor())
                                                               : palette().text());
      QFont font = stations_->font();
      font.setBold(c == ColState && s.Silent && !s.Left);
      item->setFont(font);
    }
  }
  ShowSims(f);
  ShowState();
}

// One row per SIM: its name, IMSI, station and port, today's calls and minutes against its caps
// (as the device view writes them: "2/120 次  5/90 分", no "/cap" when off) and its state.
void CFormFleet::ShowSims(const fleet::DashboardFigures& f) {
  sims_->setRowCount(static_cast<int>(f.Sims.size()));
  for (size_t r = 0; r < f.Sims.size(); ++r) {
    const fleet::FleetSimStatus& sim = f.Sims[r];
    // Minutes are rounded up, so 61 seconds counts as 2. For example, 2 calls against 120 and 300
    // seconds against 90 minutes give "2/120 次  5/90 分".
    const int64_t minutes = (sim.TalkSecondsToday + 59) / 60;
    QString today = QString::number(sim.CallsToday);
    if (sim.CallsPerDay > 0) today += '/' + QString::number(sim.CallsPerDay);
    today += U(" 次  ") + QString::number(minutes);
    if (sim.TalkMinutesPerDay > 0) today += '/' + QString::number(sim.TalkMinutesPerDay);
    today += U(" 分");
    const QString cells[] = {
        QString::fromStdString(sim.Name), QString::fromStdString(sim.Imsi),
        QString::fromStdString(sim.Station) + U(" COM") + QString::number(sim.Port), today,
        QString::fromStdString(sim.State)};
    for (int c = 0; c < 5; ++c) {
      QTableWidgetItem* item = sims_->item(static_cast<int>(r), c);
      if (!item) {
        item = new QTableWidgetItem;
        sims_->setItem(static_cast<int>(r), c, item);
      }
      item->setText(cells[c]);
    }
  }
}

void CFormFleet::ShowReadFailed() {
  // The last figures stay on show; only the state line changes.
  unreachable_ = true;
  ShowState();
}

void CFormFleet::ShowLink(bool online, const QString& text) {
  // A lost link outranks an unreachable server in ShowState.
  linkLost_ = !online;
  linkText_ = text;
  ShowState();
}

// Priority is a lost link, then an unreachable server, then the normal line with the server's time
// of day and the refresh period.
void CFormFleet::ShowState() {
  QPalette palette = state_->palette();
  if (linkLost_) {
    // The station's own link is down: said first; the figures stay on show.
    state_->setText(serverNow_.isEmpty() ? linkText_
                                         : linkText_ + U(" 显示的是 %1 的数据").arg(serverNow_));
    palette.setColor(QPalette::WindowText, SilentColor());
  } else if (unreachable_) {
    // One line, the last figures stay on show.
    state_->setText(serverNow_.isEmpty()
                        ? U(kUnreachable)
                        : U(kUnreachable) + U(", 显示的是 %1 的数据").arg(serverNow_));
    palette.setColor(QPalette::WindowText, SilentColor());
  } else {
    // The link just back: said before the server's time until the next reading.
    const QString time = serverNow_.isEmpty() ? QString()
                                              : U("服务器时间 %1, 每 %2 秒刷新")
                                                    .arg(serverNow_.mid(11))
                                                    .arg(std::max(1, reader_.PeriodMs() / 1000));
    // A space is put between the two parts only when both are non-empty.
    state_->setText(linkText_.isEmpty() || time.isEmpty() ? linkText_ + time
                                                          : linkText_ + ' ' + time);
    palette.setColor(QPalette::WindowText, GreyedColor().darker(130));
  }
  state_->setPalette(palette);
}

// Reads the station table; a missing cell gives an empty string.
QString CFormFleet::CellText(int row, int column) const {
  const QTableWidgetItem* item = stations_->item(row, column);
  return item ? item->text() : QString();
}

// ---- pictogram

QPixmap FleetNavPicture(bool highlighted) {
  // Ink and paper swap when highlighted, so the 48-pixel picture inverts.
  const QColor ink = highlighted ? Qt::white : Qt::black;
  const QColor paper = highlighted ? Qt::black : Qt::white;
  constexpr int size = 48;
  QPixmap pixmap(size, size);
  pixmap.fill(paper);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The database: a cylinder at the top.
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawRect(QRectF(14, 7, 20, 12));
  p.drawEllipse(QRectF(14, 15, 20, 8));
  p.drawEllipse(QRectF(14, 3, 20, 8));
  p.setPen(QPen(paper, 1.4));
  p.setBrush(Qt::NoBrush);
  // Qt angles are in sixteenths of a degree. Starting at 180 degrees and sweeping 180 draws the
  // lower half of each ellipse as a rim line in paper colour.
  p.drawArc(QRectF(14, 3, 20, 8), 180 * 16, 180 * 16);
  p.drawArc(QRectF(14, 9, 20, 8), 180 * 16, 180 * 16);
  // The wires down to the three stations.
  p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
  p.drawLine(QPointF(24, 23), QPointF(24, 28));
  p.drawLine(QPointF(8, 28), QPointF(40, 28));
  for (double x : {8.0, 24.0, 40.0}) {
    p.drawLine(QPointF(x, 28), QPointF(x, 31));
    // A station: a screen on a foot.
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRoundedRect(QRectF(x - 7.5, 31, 15, 10.5), 1.5, 1.5);
    p.setBrush(paper);
    p.drawRect(QRectF(x - 5.5, 33, 11, 6.5));
    p.setBrush(ink);
    p.drawRect(QRectF(x - 1.5, 41.5, 3, 2.5));
    p.drawRect(QRectF(x - 4.5, 44, 9, 2));
    // The wire pen is set back for the next station's drop line, because the screen was drawn with
    // no pen.
    p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
  }
  return pixmap;
}

}  // namespace callforge
