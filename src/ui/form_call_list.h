// What the outbound and incoming list views share: the list of call records (control 1007),
// its six columns, the 500 ms timer that redraws the rows whose changed flag is set, and the
// layout that follows the view's size.
#pragma once

#include <QTimer>
#include <QWidget>

#include "engine/engine.h"
#include "ui/call_list_model.h"
#include "ui/dialog_template.h"

class QMenu;
class QTableView;

namespace callforge {

class CFormCallList : public QWidget {
  Q_OBJECT

 public:
  enum { IdList = 1007, IdExport = 1010, kRefreshMs = 500 };

  // A button under the list: its id and its left edge in pixels.
  struct ButtonPlace {
    int Id;
    int Left;
  };

  // Builds the controls, fills every row from the table, clears every changed flag and starts
  // the timer.
  void OnInitialUpdate();
  // A command of the view's buttons; false when the id is not one of them.
  virtual bool OnCommand(int id) = 0;
  // The timer tick: redraws the flagged rows and clears their flags.
  void OnTimer();

  // The list's context menu for a row (-1 for none): "播放录音" (disabled when the row has no
  // recording), "导出通话报表...", "任务历史...". The caller owns the menu.
  QMenu* ContextMenu(int row);
  // Opens the row's recording in the desktop's audio player.
  void OpenRecording(int row);
  // Saves the whole list as a call report in a file chosen in the save dialog: a workbook when
  // the name ends in ".xlsx" (the dialog's second file type), otherwise CSV.
  void ExportReport();
  // The past jobs from the call journal.
  void ShowHistory();

  CallListModel* Model() const { return model_; }
  QTableView* List() const { return list_; }
  QTimer& RefreshTimer() { return timer_; }

  // 0 until the initial update is done: size changes lay the controls out only after it.
  int LayoutReady = 0;

 protected:
  CFormCallList(CCallforgeDoc& doc, Engine& engine, CallListKind kind, const ControlSpec* specs,
                size_t n, const ButtonPlace* buttons, size_t buttonCount, QWidget* parent);
  void resizeEvent(QResizeEvent* event) override;

  CCallforgeDoc& doc_;
  Engine& engine_;

 private:
  void Relayout();
  // The row's recording file name; nullptr when it has none.
  const char* RecordingOf(int row) const;

  CallListKind kind_;
  const ControlSpec* specs_;
  size_t specCount_;
  const ButtonPlace* buttons_;
  size_t buttonCount_;
  CallListModel* model_ = nullptr;
  QTableView* list_ = nullptr;
  QTimer timer_;
};

}  // namespace callforge
