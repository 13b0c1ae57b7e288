// The main window: the control bar across the top, the navigation bar in the left column, one
// view at a time on the right and a status bar of three panes. Commands 101 to 104 show the
// views of navigation items 0 to 3, rebuilt from the shared record each time. A window in a
// fleet has a fifth item, the fleet view (command 105).
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QToolButton>
#include <memory>

#include "engine/records.h"
#include "platform/seams.h"
#include "ui/form_fleet.h"

class QVBoxLayout;

namespace callforge {

class CFormCtrl;
class CFormDev;
class CFormOutbox;
class CFormIncoming;
class CFormSetting;
class CFormFleet;

// Navigation commands; item k is command 101 + k.
enum NavCommand : int {
  CmdShowOutbox = 101,
  CmdShowIncoming = 102,
  CmdShowDevices = 103,
  CmdShowSettings = 104,
  CmdShowFleet = 105,  // only in a fleet
};
enum NavIndex : int {
  NavOutbox = 0,
  NavIncoming = 1,
  NavDevices = 2,
  NavSettings = 3,
  NavFleet = 4,
};

inline constexpr char kFrameTitle[] = "GSM Telemarketing Phone KRV-4150 V1.0.5-b3";
inline constexpr int kCtrlStripHeight = 46;
inline constexpr int kNavColumnWidth = 120;
inline constexpr int kStatusPaneWidth = 150;

// The left column's navigation bar: the page "导航栏" with the four buttons on green, and the
// fifth, "车队", in a fleet.
class COutlookBar : public QWidget {
  Q_OBJECT

 public:
  explicit COutlookBar(QWidget* parent);
  // Shows item highlighted with its white-on-black picture, the others black on white.
  void SetHighlighted(int item);
  int Highlighted() const { return highlighted_; }
  // Item 0 to Count() - 1; null beyond.
  QToolButton* Button(int item) const { return item >= 0 && item < count_ ? buttons_[item] : nullptr; }
  int Count() const { return count_; }
  // The fifth item, "车队", after the four. Five 48-pixel pictures do not fit the column of a
  // 400-pixel window: the pictures of all five become smaller.
  void AddFleetItem();

 signals:
  void Command(int command);

 private:
  QToolButton* AddButton(int item, const char* label);

  QVBoxLayout* column_ = nullptr;
  QToolButton* buttons_[5] = {};
  int count_ = 0;
  int highlighted_ = -1;
};

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the window: control bar, navigation bar, the outbound list view and the status bar.
  // ports and clock are the engine's seams; the control bar starts the engine in
  // InitialUpdate.
  CMainFrame(CCallforgeDoc& doc, PortDriver& ports, Clock& clock, QWidget* parent = nullptr);
  ~CMainFrame() override;

  // Every view's initial update: the control bar's (which starts the engine), then the shown
  // view's.
  void InitialUpdate();

  // Commands 101 to 104 (and 105 in a fleet): destroys the shown view and builds the one of
  // item command - 101. Returns false for another command. When it returns, the pointer of the new view is set.
  bool SwitchView(int command);
  // Command 57664: the About box, modal.
  void OnAppAbout();

  // Status bar pane 0, 1 or 2.
  void SetStatusPane(int pane, const QString& text);
  QString StatusPaneText(int pane) const;
  // The pane that names the fleet joined (host, port, database, user; no password) and its
  // campaign; made on first use, so a window working alone shows none.
  void SetFleetPane(const QString& text);
  QString FleetPaneText() const;
  // The fleet's link lost or back, as the engine's fleet said it: a pane of the status bar
  // (made on first use) and the banner of the fleet view, shown now or made later.
  void SetFleetLink(bool online, const QString& text);
  QString FleetLinkText() const;
  bool FleetLinkLost() const { return fleetLinkLost_; }
  // The window joined a fleet: the navigation bar gains "车队", whose view shows what read
  // returns (called on a thread of its own every periodMs while the view is shown). Once.
  void EnableFleetView(DashboardRead read, int periodMs = CFleetReader::kPeriodMs);
  CFleetReader* FleetReader() const { return fleetReader_.get(); }

  CCallforgeDoc& Doc() { return doc_; }
  QWidget* CurrentView() const { return currentView_; }
  COutlookBar* NavBar() const { return navBar_; }

  // Fields other parts read (see SwitchView): exactly one view pointer is set, the one
  // CurrentNav names.
  CFormCtrl* CtrlForm = nullptr;
  CFormDev* DevView = nullptr;
  CFormOutbox* OutboxView = nullptr;
  CFormIncoming* IncomingView = nullptr;
  CFormSetting* SettingView = nullptr;
  CFormFleet* FleetView = nullptr;
  int CurrentNav = NavOutbox;

 private:
  QWidget* CreateView(int item);
  void CreateMenuBar();
  void CreateStatusBar();

  CCallforgeDoc& doc_;
  QWidget* viewHost_ = nullptr;
  QPointer<QWidget> currentView_;
  COutlookBar* navBar_ = nullptr;
  QLabel* panes_[3] = {};
  QLabel* fleetPane_ = nullptr;
  QLabel* fleetLink_ = nullptr;
  bool fleetLinkLost_ = false;
  QString fleetLinkText_;
  // In a fleet; outlives every fleet view (a view never waits for a read).
  std::unique_ptr<CFleetReader> fleetReader_;
};

}  // namespace callforge
