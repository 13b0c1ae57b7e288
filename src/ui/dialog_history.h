// Past jobs from the call journal: a table (list, when, numbers, answered, not answered, failed,
// pressed a key) and a bar chart of the outcomes of the job chosen in it, drawn with QPainter.
#pragma once

#include <QDialog>
#include <QWidget>
#include <vector>

#include "records/journal.h"

class QTableWidget;

namespace callforge {

// The bars of one job: answered, not answered, failed, pressed a key, and not called yet.
class CHistoryChart : public QWidget {
  Q_OBJECT

 public:
  explicit CHistoryChart(QWidget* parent = nullptr);
  void SetJob(const JournalJobSummary& job);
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
};

class CDialogHistory : public QDialog {
  Q_OBJECT

 public:
  enum Column { ColList, ColWhen, ColNumbers, ColAnswered, ColNoAnswer, ColFailed, ColKeyed };
  static constexpr unsigned kJobsShown = 200;

  // Reads the jobs from journal (may be closed: the dialog then says there is no journal).
  CDialogHistory(Journal* journal, QWidget* parent = nullptr);

  QTableWidget* Table() const { return table_; }
  CHistoryChart* Chart() const { return chart_; }
  const std::vector<JournalJobSummary>& Jobs() const { return jobs_; }

 private:
  std::vector<JournalJobSummary> jobs_;
  QTableWidget* table_ = nullptr;
  CHistoryChart* chart_ = nullptr;
};

}  // namespace callforge
