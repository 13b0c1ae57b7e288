#include "ui/main_frame.h"

#include <QAction>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include "ui/form_ctrl.h"
#include "ui/form_dev.h"
#include "ui/form_fleet.h"
#include "ui/form_incoming.h"
#include "ui/form_outbox.h"
#include "ui/form_setting.h"
#include "ui/pictures.h"
#include "ui/popup_dialogs.h"

namespace callforge {

namespace {

const char* const kNavLabels[] = {"呼出号码", "呼入号码", "设备/话机", "设置", "车队"};
// The pictures' size when the bar holds five items.
constexpr int kNavFivePictureSize = 34;
constexpr int kNavBarId = 185;
constexpr int kNavPaneId = 59394;
constexpr int kNavBarHeight = 32000;
const QColor kNavBackground(0, 255, 0);
const QColor kNavLabel(0, 0, 255);

}  // namespace

// ---- navigation bar

COutlookBar::COutlookBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QString::number(kNavBarId));
  setWindowTitle(QString::fromUtf8("快捷方式"));
  // Its own rectangle, whatever the size of the column.
  setGeometry(0, 0, kNavColumnWidth, kNavBarHeight);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The caption of the bar's one page.
  auto* caption = new QLabel(QString::fromUtf8("导航栏"), this);
  caption->setObjectName("page");
  caption->setFixedHeight(22);
  caption->setContentsMargins(6, 0, 0, 0);
  caption->setStyleSheet(
      "QLabel { color: white; font-weight: bold;"
      " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #5a7ebd, stop:1 #2a4f94);"
      " border-bottom: 1px solid #1a3570; }");
  layout->addWidget(caption);

  auto* pane = new QWidget(this);
  pane->setObjectName(QString::number(kNavPaneId));
  pane->setAutoFillBackground(true);
  QPalette palette = pane->palette();
  palette.setColor(QPalette::Window, kNavBackground);
  pane->setPalette(palette);
  column_ = new QVBoxLayout(pane);
  column_->setContentsMargins(0, 4, 0, 0);
  column_->setSpacing(2);
  for (int i = 0; i < 4; ++i) AddButton(i, kNavLabels[i]);
  column_->addStretch(1);
  layout->addWidget(pane, 1);
}

QToolButton* COutlookBar::AddButton(int item, const char* label) {
  QWidget* pane = column_->parentWidget();
  auto* button = new QToolButton(pane);
  const int command = CmdShowOutbox + item;
  button->setObjectName(QString::number(command));
  button->setText(QString::fromUtf8(label));
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setIconSize(QSize(kNavPictureSize, kNavPictureSize));
  button->setAutoRaise(true);
  button->setFixedWidth(kNavColumnWidth);
  button->setStyleSheet(
      QString("QToolButton { color: rgb(0, 0, 255); border: none; background: transparent;"
              " padding: 1px; }"
              "QToolButton:hover { background: rgba(255, 255, 255, 70); }"));
  connect(button, &QToolButton::clicked, this, [this, command] { emit Command(command); });
  // After the buttons before it, above the stretch.
  column_->insertWidget(item, button, 0, Qt::AlignHCenter);
  buttons_[item] = button;
  count_ = item + 1;
  return button;
}

void COutlookBar::AddFleetItem() {
  if (count_ > NavFleet) return;
  QToolButton* button = AddButton(NavFleet, kNavLabels[NavFleet]);
  for (int i = 0; i < count_; ++i)
    buttons_[i]->setIconSize(QSize(kNavFivePictureSize, kNavFivePictureSize));
  button->setIcon(QIcon(FleetNavPicture(highlighted_ == NavFleet)));
  button->show();
}

void COutlookBar::SetHighlighted(int item) {
  // The buttons stay in place (a button may be the one whose click got us here) and take their
  // pictures anew: the shown item's white on black, the others black on white.
  for (int i = 0; i < count_; ++i)
    buttons_[i]->setIcon(
        QIcon(i == NavFleet ? FleetNavPicture(i == item) : NavPicture(i, i == item)));
  highlighted_ = item;
}

// ---- frame

CMainFrame::CMainFrame(CCallforgeDoc& doc, PortDriver& ports, Clock& clock, QWidget* parent)
    : QMainWindow(parent), doc_(doc) {
  setWindowTitle(QString::fromUtf8("Quvaro - ") + QString::fromUtf8(kFrameTitle));
  setWindowIcon(ProgramIcon());

  // 900 x 400 pixels in the middle of the screen.
  resize(900, 400);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move(area.left() + (area.width() - 900) / 2, area.top() + (area.height() - 400) / 2);
  }

  CreateMenuBar();
  CreateStatusBar();

  auto* client = new QWidget(this);
  auto* rows = new QVBoxLayout(client);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(2);

  CtrlForm = new CFormCtrl(*this, doc_, ports, clock, client);
  CtrlForm->setFixedHeight(kCtrlStripHeight);
  rows->addWidget(CtrlForm);

  auto* lower = new QWidget(client);
  auto* columns = new QHBoxLayout(lower);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(2);
  // The left column's host view; the navigation bar lives inside it.
  auto* navHost = new QWidget(lower);
  navHost->setObjectName("navhost");
  navHost->setFixedWidth(kNavColumnWidth);
  columns->addWidget(navHost);
  viewHost_ = new QWidget(lower);
  viewHost_->setObjectName("viewhost");
  auto* viewLayout = new QVBoxLayout(viewHost_);
  viewLayout->setContentsMargins(0, 0, 0, 0);
  columns->addWidget(viewHost_, 1);
  rows->addWidget(lower, 1);
  setCentralWidget(client);

  // The outbound list view first.
  currentView_ = CreateView(NavOutbox);

  navBar_ = new COutlookBar(navHost);
  connect(navBar_, &COutlookBar::Command, this, [this](int command) { SwitchView(command); });
  navBar_->SetHighlighted(NavOutbox);
  CurrentNav = NavOutbox;
  OutboxView = qobject_cast<CFormOutbox*>(currentView_.data());
  IncomingView = nullptr;
  DevView = nullptr;
  SettingView = nullptr;
}

CMainFrame::~CMainFrame() {
  // The views go first: they refer to the engine the control bar owns, and the fleet view to
  // its reader.
  delete currentView_.data();
}

void CMainFrame::EnableFleetView(DashboardRead read, int periodMs) {
  if (fleetReader_) return;
  fleetReader_ = std::make_unique<CFleetReader>(std::move(read), periodMs);
  navBar_->AddFleetItem();
}

void CMainFrame::CreateMenuBar() {
  // The menu exists for its commands; the window shows no menu.
  QMenuBar* bar = menuBar();
  QMenu* file = bar->addMenu(QString::fromUtf8("File(&F)"));
  file->addSeparator();
  QAction* exitAction = file->addAction(QString::fromUtf8("Exit(&X)"));
  connect(exitAction, &QAction::triggered, this, &QWidget::close);
  QMenu* view = bar->addMenu(QString::fromUtf8("Veiw(&V)"));
  QAction* statusAction = view->addAction(QString::fromUtf8("StatusBar(&S)"));
  statusAction->setCheckable(true);
  statusAction->setChecked(true);
  connect(statusAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
  QMenu* help = bar->addMenu(QString::fromUtf8("Help(&H)"));
  QAction* about = help->addAction(QString::fromUtf8("About Callforge(&A)..."));
  about->setObjectName("57664");
  connect(about, &QAction::triggered, this, &CMainFrame::OnAppAbout);
  bar->hide();
}

void CMainFrame::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setSizeGripEnabled(true);
  const char* const startTexts[] = {"任务: 无", "总数: 0", "已完成: 0"};
  const int ids[] = {59142, 59143, 59144};
  for (int i = 0; i < 3; ++i) {
    panes_[i] = new QLabel(QString::fromUtf8(startTexts[i]), bar);
    panes_[i]->setObjectName(QString::number(ids[i]));
    panes_[i]->setFixedWidth(kStatusPaneWidth);
    panes_[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panes_[i]->setContentsMargins(3, 0, 3, 0);
    bar->addWidget(panes_[i]);
  }
}

void CMainFrame::InitialUpdate() {
  CtrlForm->resize(CtrlForm->width(), kCtrlStripHeight);
  CtrlForm->OnInitialUpdate();
  if (auto* outbox = qobject_cast<CFormOutbox*>(currentView_.data())) outbox->OnInitialUpdate();
}

QWidget* CMainFrame::CreateView(int item) {
  QWidget* view = nullptr;
  Engine& engine = CtrlForm->Eng();
  switch (item) {
    case NavOutbox:
      view = new CFormOutbox(doc_, engine, viewHost_);
      break;
    case NavIncoming:
      view = new CFormIncoming(doc_, engine, viewHost_);
      break;
    case NavDevices:
      view = new CFormDev(doc_, engine, viewHost_);
      break;
    case NavSettings:
      view = new CFormSetting(doc_, engine, viewHost_);
      break;
    case NavFleet:
      if (!fleetReader_) return nullptr;
      view = new CFormFleet(*fleetReader_, viewHost_);
      if (!fleetLinkText_.isEmpty())
        static_cast<CFormFleet*>(view)->ShowLink(!fleetLinkLost_, fleetLinkText_);
      break;
    default:
      return nullptr;
  }
  view->setObjectName(QString("view%1").arg(CmdShowOutbox + item));
  viewHost_->layout()->addWidget(view);
  return view;
}

bool CMainFrame::SwitchView(int command) {
  const int last = fleetReader_ ? CmdShowFleet : CmdShowSettings;
  if (command < CmdShowOutbox || command > last) return false;
  const int item = command - CmdShowOutbox;

  // The old view goes with its timer and list. No pointer may name it once it is gone, not
  // even while the new view runs its initial update.
  delete currentView_.data();
  currentView_ = nullptr;
  DevView = nullptr;
  OutboxView = nullptr;
  IncomingView = nullptr;
  SettingView = nullptr;
  FleetView = nullptr;
  // Until the new view stands, no item is shown.
  CurrentNav = -1;

  QWidget* view = CreateView(item);
  if (!view) return false;
  currentView_ = view;
  view->resize(viewHost_->size());
  switch (item) {
    case NavOutbox:
      static_cast<CFormOutbox*>(view)->OnInitialUpdate();
      break;
    case NavIncoming:
      static_cast<CFormIncoming*>(view)->OnInitialUpdate();
      break;
    case NavDevices:
      static_cast<CFormDev*>(view)->OnInitialUpdate();
      break;
    case NavSettings:
      static_cast<CFormSetting*>(view)->OnInitialUpdate();
      break;
    case NavFleet:
      static_cast<CFormFleet*>(view)->OnInitialUpdate();
      break;
  }
  if (!currentView_) return false;  // the view went away during its own initial update
  view->show();
  viewHost_->layout()->activate();
  viewHost_->update();

  navBar_->SetHighlighted(item);
  CurrentNav = item;
  OutboxView = item == NavOutbox ? static_cast<CFormOutbox*>(view) : nullptr;
  IncomingView = item == NavIncoming ? static_cast<CFormIncoming*>(view) : nullptr;
  DevView = item == NavDevices ? static_cast<CFormDev*>(view) : nullptr;
  SettingView = item == NavSettings ? static_cast<CFormSetting*>(view) : nullptr;
  FleetView = item == NavFleet ? static_cast<CFormFleet*>(view) : nullptr;
  return true;
}

void CMainFrame::OnAppAbout() {
  QPointer<CAboutDlg> about = new CAboutDlg(this);
  about->exec();
  delete about.data();
}

void CMainFrame::SetStatusPane(int pane, const QString& text) {
  if (pane < 0 || pane > 2) return;
  panes_[pane]->setText(text);
  panes_[pane]->repaint();
}

void CMainFrame::SetFleetPane(const QString& text) {
  if (!fleetPane_) {
    fleetPane_ = new QLabel(statusBar());
    fleetPane_->setObjectName("fleet");
    fleetPane_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    fleetPane_->setContentsMargins(3, 0, 3, 0);
    statusBar()->addWidget(fleetPane_, 1);
  }
  fleetPane_->setText(text);
}

QString CMainFrame::FleetPaneText() const { return fleetPane_ ? fleetPane_->text() : QString(); }

void CMainFrame::SetFleetLink(bool online, const QString& text) {
  if (!fleetLink_) {
    fleetLink_ = new QLabel(statusBar());
    fleetLink_->setObjectName("fleetLink");
    fleetLink_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    fleetLink_->setContentsMargins(3, 0, 3, 0);
    statusBar()->addWidget(fleetLink_, 1);
  }
  fleetLinkLost_ = !online;
  fleetLinkText_ = text;
  fleetLink_->setText(text);
  fleetLink_->setToolTip(text);
  QPalette palette = fleetLink_->palette();
  palette.setColor(QPalette::WindowText,
                   online ? palette.color(QPalette::Text) : CFormFleet::SilentColor());
  fleetLink_->setPalette(palette);
  if (FleetView) FleetView->ShowLink(online, text);
}

QString CMainFrame::FleetLinkText() const {
  return fleetLinkText_;
}

QString CMainFrame::StatusPaneText(int pane) const {
  return pane >= 0 && pane <= 2 ? panes_[pane]->text() : QString();
}

}  // namespace callforge
