// What the outbound and incoming list views share: the list of call records (control 1007),
// its six columns, the 500 ms timer that redraws the rows whose changed flag is set, and the
// layout that follows the view's size.
#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "fleet/fleet_exports.h"
#include "ui/call_list_model.h"
#include "ui/dialog_template.h"

class QMenu;
class QTableView;

namespace callforge {

// The fleet campaign a window exports from: set when its engine takes numbers from a fleet and
// has joined a campaign; nullopt when it works alone. Times are shown in the PC's local offset.
std::optional<fleet::CampaignExports> CampaignExportsOf(Engine& engine);
// When set, CampaignExportsOf asks it instead (tests give work of their own).
extern std::function<std::optional<fleet::CampaignExports>(Engine& engine)> CampaignExportsHook;

// How a task run by RunExportTask ended.
struct ExportTaskEnd {
  bool Cancelled = false;
  std::string Failure;  // the text to show; "" when it succeeded or was cancelled
};
// Runs work on a thread of its own while a modal box shows text with a "取消" button that
// interrupts it. The window's event loop runs meanwhile, so the phones' timers go on.
ExportTaskEnd RunExportTask(QWidget* parent, const QString& text, fleet::ExportTask::Work work);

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
  // recording), "导出通话报表...", "任务历史...", and on the outbound list "导入免打扰号码..." and
  // "导出免打扰号码..." (disabled without a journal, and in a fleet). The caller owns the menu.
  QMenu* ContextMenu(int row);
  // Opens the row's recording in the desktop's audio player.
  void OpenRecording(int row);
  // Saves the whole list as a call report in a file chosen in the save dialog: a workbook when
  // the name ends in ".xlsx" (the dialog's second file type), otherwise CSV. The outbound list
  // of a window in a fleet reports the whole campaign, with the station of each row, read off
  // the window's thread.
  void ExportReport();
  // The past jobs from the call journal; in a fleet, with the campaign's answered share by
  // hour.
  void ShowHistory();
  // The do-not-call list of this folder's journal: numbers added from a file chosen in the open
  // dialog (what was read is said), or written to a file chosen in the save dialog.
  void ImportDoNotCallList();
  void ExportDoNotCallList();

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
