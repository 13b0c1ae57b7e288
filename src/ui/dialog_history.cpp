#include "ui/dialog_history.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/message_box.h"

namespace callforge {

CHistoryChart::CHistoryChart(QWidget* parent) : QWidget(parent) {
  setMinimumSize(420, 180);
}

void CHistoryChart::SetJob(const JournalJobSummary& job) {
  const uint32_t settled = job.Answered + job.NoAnswer + job.Failed;
  bars_ = {
      {QString::fromUtf8("呼叫成功"), job.Answered, QColor(0x3a, 0x8f, 0x3a)},
      {QString::fromUtf8("无应答"), job.NoAnswer, QColor(0xd9, 0x9a, 0x1e)},
      {QString::fromUtf8("呼叫失败"), job.Failed, QColor(0xc0, 0x39, 0x2b)},
      {QString::fromUtf8("按键"), job.Keyed, QColor(0x2e, 0x6d, 0xb4)},
      {QString::fromUtf8("未呼叫"), job.Numbers > settled ? job.Numbers - settled : 0,
       QColor(0x99, 0x99, 0x99)},
  };
  update();
}

void CHistoryChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  if (bars_.empty()) return;
  uint32_t top = 1;
  for (const Bar& b : bars_) top = std::max(top, b.Count);
  const QFontMetrics fm = fontMetrics();
  const int labelHeight = fm.height() + 4;
  const int chartTop = labelHeight + 4;
  const int chartBottom = height() - labelHeight - 4;
  const int slot = width() / static_cast<int>(bars_.size());
  const int barWidth = std::max(8, slot * 3 / 5);
  p.setPen(palette().text().color());
  p.drawLine(4, chartBottom, width() - 4, chartBottom);
  for (size_t i = 0; i < bars_.size(); ++i) {
    const Bar& b = bars_[i];
    const int x = static_cast<int>(i) * slot + (slot - barWidth) / 2;
    const int h = static_cast<int>((chartBottom - chartTop) * static_cast<double>(b.Count) / top);
    p.fillRect(QRect(x, chartBottom - h, barWidth, h), b.Color);
    p.drawText(QRect(x - 10, chartBottom - h - labelHeight, barWidth + 20, labelHeight),
               Qt::AlignCenter, QString::number(b.Count));
    p.drawText(QRect(static_cast<int>(i) * slot, chartBottom + 2, slot, labelHeight),
               Qt::AlignCenter, b.Label);
  }
}

CDialogHistory::CDialogHistory(Journal* journal, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("任务历史"));
  auto* layout = new QVBoxLayout(this);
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
    const uint32_t counts[] = {j.Numbers, j.Answered, j.NoAnswer, j.Failed, j.Keyed};
    for (int c = 0; c < 5; ++c)
      table_->setItem(row, ColNumbers + c, new QTableWidgetItem(QString::number(counts[c])));
  }
  table_->resizeColumnsToContents();
  layout->addWidget(table_);

  chart_ = new CHistoryChart(this);
  chart_->setObjectName("chart");
  layout->addWidget(chart_);
  connect(table_, &QTableWidget::currentCellChanged, this, [this](int row) {
    if (row >= 0 && static_cast<size_t>(row) < jobs_.size()) chart_->SetJob(jobs_[row]);
  });
  if (!jobs_.empty()) table_->selectRow(0);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(640, 480);
}

}  // namespace callforge
