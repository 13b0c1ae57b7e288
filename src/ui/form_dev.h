// The device view (navigation item 2): one row per port table row with port, status, signal,
// IMEI and IMSI, and the figures of each SIM (name, today's calls and minutes, state, calls,
// ASR, ACD, locks); connect (scan and check), refresh (re-check the ticked phones), upload the
// voice prompt, and ticking a row to open its phone or unticking it to close.
#pragma once

#include <QWidget>
#include <cstdint>
#include <vector>

#include "engine/engine.h"

class QMenu;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace callforge {

class CFormDev : public QWidget {
  Q_OBJECT

 public:
  enum Control : int { IdList = 1002, IdConnect = 1005, IdRefresh = 1006, IdUpload = 1007 };
  enum Column : int {
    ColPort = 0,
    ColStatus = 1,
    ColSignal = 2,
    ColImei = 3,
    ColImsi = 4,
    ColSim = 5,       // the SIM's name from callforge.toml
    ColToday = 6,     // today's calls and minutes against the caps
    ColSimState = 7,  // "限额", "间隔", "休息至 14:20"
    ColCalls = 8,     // the SIM's calls, all told
    ColAsr = 9,       // answered share of them
    ColAcd = 10,      // average talk time of an answered call
    ColLocks = 11,    // times locked
  };

  CFormDev(CCallforgeDoc& doc, Engine& engine, QWidget* parent = nullptr);

  // Builds the list from the port table; disables the controls while a job runs.
  void OnInitialUpdate();
  // Commands 1005 (connect), 1006 (refresh) and 1007 (upload voice), from the view's buttons or
  // forwarded by the control bar; they run even while the buttons are disabled. False for
  // another id.
  bool OnCommand(int id);
  void OnConnect();
  void OnRefresh();
  void OnUploadVoice();

  // Row i's phone was lost while the view is on show: the row shows what the port table now
  // says of it.
  void ShowPhoneGone(int row);
  // Each phone's SIM: its name, today's calls and minutes against the caps, and its state (the
  // view does this every second while the program keeps limits per SIM).
  void ShowSimFigures();
  // The phone list and the three buttons, disabled while a job runs.
  void EnableControls(bool enabled);
  // The menu of row's phone (the caller owns it): "解除锁定", enabled while its SIM rests after
  // a lock. It is offered while a job runs too.
  QMenu* ContextMenu(int row);
  // Lifts the lock of row's SIM by hand (written to the journal); false when it was not locked.
  bool LiftLock(int row);

  QTreeWidget* List() const { return list_; }
  // Row i is port table row i and slot i.
  int RowCount() const;
  bool RowTicked(int row) const;
  QString CellText(int row, int column) const;

  uint8_t ClickPending = 0;
  uint8_t LayoutReady = 0;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayoutControls();
  QTreeWidgetItem* AppendRow(unsigned port, const char* status);
  void SetCell(int row, int column, const QString& text);
  void SetTick(int row, bool ticked);
  void ShowPhoneDetails(int row, const PortEntry& entry);
  void ClearDetails(int row);
  void OnItemChanged(QTreeWidgetItem* item, int column);
  // The operator changed a tick: opens the ticked and closes the unticked phones.
  void ApplyTicks();
  bool RefuseUnlessIdle();

  CCallforgeDoc& doc_;
  Engine& engine_;
  QTreeWidget* list_ = nullptr;
  QTimer* simTimer_ = nullptr;
  // The tick of each row as the view last set or saw it: a change of the list that leaves the
  // tick as it was is no ticking.
  std::vector<bool> ticks_;
};

}  // namespace callforge
