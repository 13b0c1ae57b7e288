/*
 * Builds and drives the device view, a checkable list with one row per port-table slot plus
 * connect, refresh and upload buttons. OnInitialUpdate fills the rows from doc_.Ports. OnConnect
 * rebuilds them from a fresh scan. OnRefresh and OnUploadVoice rerun checks or an upload for the
 * ticked rows, then rewrite those rows from the port table. Each of these three waits in
 * RunProgressDialog and then checks a QPointer, because the view may be destroyed meanwhile. Row
 * i, port entry i and engine slot i are kept in step. ticks_ mirrors each check box so that only
 * the operator's own ticking reaches ApplyTicks, which opens or closes slots.
 */
#include "ui/form_dev.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/port_scan.h"
#include "engine/sim_guard.h"
#include "protocol/phone_setup.h"
#include "protocol/upload.h"
#include "records/sim_figures.h"
#include "ui/dialog_template.h"
#include "ui/file_dialog.h"
#include "ui/message_box.h"
#include "ui/progress_dialogs.h"

namespace callforge {

namespace {

// Template 311: 394 x 297 dialog units, "宋体" 9 point. The controls are placed in pixels from
// the view's size (LayoutControls).
const ControlSpec kDevControls[] = {
    {CFormDev::IdList, ControlKind::ListView, nullptr, 4, 4, 376, 200, CfGridLines | CfCheckBoxes},
    {CFormDev::IdConnect, ControlKind::Button, "联机", 33, 230, 67, 25, CfNone},
    {CFormDev::IdRefresh, ControlKind::Button, "刷新", 180, 230, 67, 25, CfNone},
    {CFormDev::IdUpload, ControlKind::Button, "上传语音", 327, 230, 67, 25, CfNone},
};

// Headings and pixel widths in Column order. OnInitialUpdate indexes this table by column number,
// so its twelve entries must match ColPort through ColLocks.
const struct {
  const char* Heading;
  int Width;
} kColumns[] = {{"端口", 80},  {"状态", 90},   {"信号", 60},     {"IMEI", 120},
                {"IMSI", 120}, {"SIM卡", 80},  {"今日", 130},    {"SIM状态", 100},
                {"呼叫", 60},  {"接通率", 70}, {"平均通话", 80}, {"锁定", 50}};

// Written to a row's status cell when ApplyTicks cannot open the ticked phone's slot.
constexpr char kPhoneError[] = "话机出错!";
constexpr char kWaveFilter[] = "wave Files (*.wav)|*.wav|all file (*.*)|*.*||";
// A cell an operation clears while it runs.
const QString kBlank = QStringLiteral(" ");

QString Utf8(const char* text) {
  return QString::fromUtf8(text);
}

}  // namespace

// Builds the controls from kDevControls. Each button's click is routed through OnCommand, the same
// entry point the control bar uses to forward these commands.
CFormDev::CFormDev(CCallforgeDoc& doc, Engine& engine, QWidget* parent)
    : QWidget(parent), doc_(doc), engine_(engine) {
  BuildControls(this, kDevControls, TemplateFont("宋体", 9));
  list_ = FindControl<QTreeWidget>(this, IdList);
  for (int id : {IdConnect, IdRefresh, IdUpload}) {
    connect(FindControl<QPushButton>(this, id), &QPushButton::clicked, this,
            [this, id] { OnCommand(id); });
  }
}

// The simTimer_ guard lets a second call reuse the running timer instead of starting another one.
void CFormDev::OnInitialUpdate() {
  ClickPending = 0;
  {
    // The list's signals are blocked around every edit the view makes itself, so OnItemChanged
    // only ever sees the operator's changes.
    const QSignalBlocker quiet(list_);
    list_->setColumnCount(static_cast<int>(std::size(kColumns)));
    QStringList headings;
    for (const auto& column : kColumns) headings << Utf8(column.Heading);
    list_->setHeaderLabels(headings);
    // columnCount was just set to the size of kColumns, so kColumns[i] is always in range here.
    for (int i = 0; i < list_->columnCount(); ++i) {
      list_->header()->resizeSection(i, kColumns[i].Width);
      list_->headerItem()->setTextAlignment(i, Qt::AlignLeft | Qt::AlignVCenter);
    }
  }
  // The viewport's mouse presses go through eventFilter, which sets ClickPending.
  list_->viewport()->installEventFilter(this);
  connect(list_, &QTreeWidget::itemChanged, this, &CFormDev::OnItemChanged);
  // Once a second the SIM columns are rewritten from the engine's SIM records.
  if (!simTimer_) {
    simTimer_ = new QTimer(this);
    connect(simTimer_, &QTimer::timeout, this, &CFormDev::ShowSimFigures);
    simTimer_->start(1000);
  }

  // PhonesFound is clamped to kSlotCount, so doc_.Ports[i] stays inside the table even if the
  // count is larger.
  const unsigned found = std::min<unsigned>(doc_.PhonesFound, kSlotCount);
  for (unsigned i = 0; i < found; ++i) {
    const PortEntry& entry = doc_.Ports[i];
    const int row = static_cast<int>(i);
    // Every status except the default restores the row's tick from entry.Selected. Only ready,
    // upload-ok and upload-failed rows also show signal, IMEI and IMSI.
    switch (entry.Status) {
      case PortOccupied:
        AppendRow(entry.Port, "被占用");
        SetTick(row, entry.Selected == 1);
        break;
      case PortReady:
      case PortUploadOk:  // the upload's result was shown when it ended: ready as before it
        AppendRow(entry.Port, "准备好");
        SetTick(row, entry.Selected == 1);
        ShowPhoneDetails(row, entry);
        break;
      case PortUnavailable:
        AppendRow(entry.Port, "不可用");
        SetTick(row, entry.Selected == 1);
        break;
      case PortUploadFailed:
        // Its port stays open while ticked: the tick must show, or nothing could close it.
        AppendRow(entry.Port, "上传失败");
        SetTick(row, entry.Selected == 1);
        ShowPhoneDetails(row, entry);
        break;
      // A removed or unknown status gets no SetTick, so the row keeps the unticked box AppendRow
      // gave it.
      default:
        AppendRow(entry.Port, "已删除");
        break;
    }
  }
  // While a job runs, the list and buttons are disabled. OnCommand still carries out forwarded
  // commands.
  if (doc_.Task == TaskRunning) EnableControls(false);
  // LayoutReady is set before the first layout; resizeEvent does nothing until this flag is 1.
  LayoutReady = 1;
  LayoutControls();
}

// Rows outside the list are ignored. The tick is redrawn from entry.Selected. Status and details
// are cleared only when the port table marks the phone as removed.
void CFormDev::ShowPhoneGone(int row) {
  if (row < 0 || row >= RowCount()) return;
  const PortEntry& entry = doc_.Ports[row];
  SetTick(row, entry.Selected == 1);
  if (entry.Status == PortRemoved) {
    SetCell(row, ColStatus, Utf8("已删除"));
    ClearDetails(row);
  }
}

bool CFormDev::OnCommand(int id) {
  switch (id) {
    case IdConnect:
      OnConnect();
      return true;
    case IdRefresh:
      OnRefresh();
      return true;
    case IdUpload:
      OnUploadVoice();
      return true;
    default:
      return false;
  }
}

// PhoneSetupRefusal returns null when phone setup may go ahead; otherwise its text is shown and
// true tells the caller to stop.
bool CFormDev::RefuseUnlessIdle() {
  const char* refusal = PhoneSetupRefusal(doc_);
  if (!refusal) return false;
  ShowMessage(this, Utf8(refusal));
  return true;
}

void CFormDev::OnConnect() {
  if (RefuseUnlessIdle()) return;
  // The view can be destroyed while the progress dialog runs. self becomes null then, and the code
  // returns before touching any member.
  const QPointer<CFormDev> self(this);
  {
    const QSignalBlocker quiet(list_);
    // The rows and ticks_ are cleared together, so both start empty and grow in step through
    // AppendRow.
    list_->clear();
    ticks_.clear();
  }
  // The scan is started, then the dialog waits on doc_.Task, then FinishConnect collects each
  // port's status.
  BeginConnect(engine_);
  RunProgressDialog(new CDilogCheckDev(this), &doc_.Task);
  if (!self) return;

  const ConnectResult result = FinishConnect(engine_);
  // Rows are appended in scan order, so row j is port entry j and slot j.
  for (unsigned j = 0; j < result.Found; ++j) {
    const PortEntry& entry = doc_.Ports[j];
    const int row = static_cast<int>(j);
    switch (result.Status[j]) {
      case PortOccupied:
        AppendRow(entry.Port, "被占用");
        break;
      case PortReady:
        AppendRow(entry.Port, "准备好");
        ShowPhoneDetails(row, entry);
        // Only ready phones come up ticked. SetTick blocks the list's signals and updates ticks_,
        // so this tick does not reach ApplyTicks.
        SetTick(row, true);
        break;
      case PortUnavailable:
        AppendRow(entry.Port, "不可用");
        break;
      case PortRemoved:
        AppendRow(entry.Port, "已删除");
        break;
      default:
        // A port whose check had not ended when the wait was cut short still gets its row, with
        // an empty status, so that row i stays port i.
        AppendRow(entry.Port, "");
        break;
    }
  }
}

void CFormDev::OnRefresh() {
  if (RefuseUnlessIdle()) return;
  const QPointer<CFormDev> self(this);
  // Both the list and the slot count bound the loop. ticked[] starts all false, so rows beyond the
  // list count as unticked.
  const int rows = std::min(RowCount(), static_cast<int>(kSlotCount));
  bool ticked[kSlotCount] = {};
  for (int i = 0; i < rows; ++i) {
    // Each ticked row is recorded in entry.Selected and in ticked[], and its status and details
    // are blanked until the recheck reports.
    PortEntry& entry = doc_.Ports[i];
    if (RowTicked(i)) {
      entry.Selected = 1;
      ticked[i] = true;
      ClearDetails(i);
      SetCell(i, ColStatus, kBlank);
    } else {
      entry.Selected = 0;
    }
  }
  // All ticked phones in one go: a check started for one would refuse the next.
  RecheckPhones(engine_, ticked);
  // Blocks until the check ends. The self test after it covers a view destroyed meanwhile.
  RunProgressDialog(new CDilogCheckDev(this), &doc_.Task);
  if (!self) return;

  // Only rows that exist on both sides are rewritten. For example, with 5 rows but PhonesFound 3,
  // rows 3 and 4 keep their blanked cells.
  const int found =
      std::min({static_cast<int>(doc_.PhonesFound), RowCount(), static_cast<int>(kSlotCount)});
  for (int i = 0; i < found; ++i) {
    // Only ticked rows were rechecked, so only those are rewritten.
    if (!RowTicked(i)) continue;
    PortEntry& entry = doc_.Ports[i];
    switch (entry.Status) {
      case PortOccupied:
        SetCell(i, ColStatus, Utf8("被占用"));
        ClearDetails(i);
        break;
      case PortReady:
        SetCell(i, ColStatus, Utf8("准备好"));
        ShowPhoneDetails(i, entry);
        break;
      case PortUnavailable:
        SetCell(i, ColStatus, Utf8("不可用"));
        ClearDetails(i);
        break;
      case PortRemoved:
        // The tick stays on screen; the phone no longer takes part in jobs.
        SetCell(i, ColStatus, Utf8("已删除"));
        ClearDetails(i);
        entry.Selected = 0;
        break;
      // Any other status leaves the blanked cells as they are.
      default:
        break;
    }
  }
}

// An empty path means the chooser was cancelled, and nothing changes then.
void CFormDev::OnUploadVoice() {
  if (RefuseUnlessIdle()) return;
  const QPointer<CFormDev> self(this);
  const QString path = ChooseOpenFile(this, kWaveFilter);
  if (!self || path.isEmpty()) return;
  // QFile::encodeName gives the path in the local file-system encoding, which the engine takes as
  // a C string.
  const QByteArray localPath = QFile::encodeName(path);

  // Ticked rows are collected and blanked exactly as in OnRefresh, before the upload starts.
  const int rows = std::min(RowCount(), static_cast<int>(kSlotCount));
  bool ticked[kSlotCount] = {};
  for (int i = 0; i < rows; ++i) {
    if (!RowTicked(i)) continue;
    ticked[i] = true;
    ClearDetails(i);
    SetCell(i, ColStatus, kBlank);
  }
  BeginUpload(engine_, ticked, localPath.constData());
  auto* dialog = new CDialogUploadVoice(this);
  // The engine outlives this view, which may be rebuilt while the dialog runs.
  Engine* engine = &engine_;
  // The dialog polls this for its percentage. The lambda captures the engine rather than this
  // view.
  dialog->Progress = [engine] { return UploadProgressPercent(*engine); };
  RunProgressDialog(dialog, &doc_.Task);
  if (!self) return;

  const int found =
      std::min({static_cast<int>(doc_.PhonesFound), RowCount(), static_cast<int>(kSlotCount)});
  for (int i = 0; i < found; ++i) {
    if (!RowTicked(i)) continue;
    const PortEntry& entry = doc_.Ports[i];
    // Each ticked row's status cell gets the text UploadResultText gives for the port's new
    // status.
    SetCell(i, ColStatus, Utf8(UploadResultText(entry.Status)));
    // A failed phone shows what it is again; the others leave the cells empty.
    if (entry.Status == PortUploadFailed)
      ShowPhoneDetails(i, entry);
    else
      ClearDetails(i);
  }
}

// FindControl results are null-checked, so a missing button is skipped.
void CFormDev::EnableControls(bool enabled) {
  list_->setEnabled(enabled);
  for (int id : {IdConnect, IdRefresh, IdUpload})
    if (auto* button = FindControl<QPushButton>(this, id)) button->setEnabled(enabled);
}

// ---- rows

int CFormDev::RowCount() const {
  return list_->topLevelItemCount();
}

// The tick lives in the ColPort check box. A row that does not exist counts as unticked.
bool CFormDev::RowTicked(int row) const {
  const QTreeWidgetItem* item = list_->topLevelItem(row);
  return item && item->checkState(ColPort) == Qt::Checked;
}

// Returns an empty string for a row that does not exist.
QString CFormDev::CellText(int row, int column) const {
  const QTreeWidgetItem* item = list_->topLevelItem(row);
  return item ? item->text(column) : QString();
}

// The port is written as "COM" plus its number. Each new row pushes an unticked ticks_ entry, so
// ticks_ index i always matches row i.
QTreeWidgetItem* CFormDev::AppendRow(unsigned port, const char* status) {
  const QSignalBlocker quiet(list_);
  auto* item = new QTreeWidgetItem(list_);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setText(ColPort, QString::asprintf("COM%u", port));
  item->setText(ColStatus, Utf8(status));
  item->setCheckState(ColPort, Qt::Unchecked);
  ticks_.push_back(false);
  return item;
}

// Does nothing for a row that does not exist. Signals are blocked, so text changes never reach
// OnItemChanged.
void CFormDev::SetCell(int row, int column, const QString& text) {
  if (QTreeWidgetItem* item = list_->topLevelItem(row)) {
    const QSignalBlocker quiet(list_);
    item->setText(column, text);
  }
}

// ticks_ is updated together with the box, so OnItemChanged later sees no difference for ticks the
// view set itself.
void CFormDev::SetTick(int row, bool ticked) {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (!item) return;
  const QSignalBlocker quiet(list_);
  item->setCheckState(ColPort, ticked ? Qt::Checked : Qt::Unchecked);
  if (row < static_cast<int>(ticks_.size())) ticks_[row] = ticked;
}

void CFormDev::ShowPhoneDetails(int row, const PortEntry& entry) {
  // The texts are NUL-terminated within their fields; never read past them.
  const QString imei =
      QString::fromLatin1(entry.Imei, static_cast<int>(strnlen(entry.Imei, sizeof(entry.Imei))));
  const QString imsi =
      QString::fromLatin1(entry.Imsi, static_cast<int>(strnlen(entry.Imsi, sizeof(entry.Imsi))));
  SetCell(row, ColSignal, QString::number(entry.Signal));
  SetCell(row, ColImei, imei);
  SetCell(row, ColImsi, imsi);
}

// Returns early when the engine has no SIM records or no clock.
void CFormDev::ShowSimFigures() {
  if (!engine_.Sims || !engine_.Time) return;
  // Local seconds. The day number now / 86400 is compared with each SIM's Day below.
  const int64_t now = LocalSeconds(engine_.Time->LocalNow());
  const records::CallforgeSettings& settings = engine_.Sims->Settings();
  const int rows = std::min<int>(RowCount(), static_cast<int>(kSlotCount));
  for (int row = 0; row < rows; ++row) {
    const PortEntry& entry = doc_.Ports[row];
    const std::string imsi(entry.Imsi, strnlen(entry.Imsi, sizeof(entry.Imsi)));
    const SimUse* use = imsi.empty() ? nullptr : engine_.Sims->Find(imsi);
    // A row without an IMSI has all seven SIM columns emptied.
    if (imsi.empty()) {
      for (int column : {ColSim, ColToday, ColSimState, ColCalls, ColAsr, ColAcd, ColLocks})
        SetCell(row, column, QString());
      continue;
    }
    const records::SimLimits limits = settings.LimitsFor(imsi);
    // Writes a value against its cap, for example (2, 120) gives "2/120", while (5, 0) gives just
    // "5" because a cap of 0 or less is off.
    auto against = [](int64_t value, int cap) {
      return QString::number(value) + (cap > 0 ? "/" + QString::number(cap) : QString());
    };
    // Counts from an earlier day show as 0. For example, with now = 2 * 86400 + 3600 the day is 2,
    // and a record with Day 1 gives 0 calls and 0 minutes.
    const bool today = use && use->Day == now / 86400;
    const int calls = today ? use->CallsToday : 0;
    // Minutes are rounded down, so 119 seconds of talk shows as 1.
    const int64_t minutes = today ? use->TalkSecondsToday / 60 : 0;
    SetCell(row, ColSim, QString::fromStdString(settings.SimName(imsi)));
    SetCell(row, ColToday,
            against(calls, limits.CallsPerDay) + Utf8(" 次  ") +
                against(minutes, limits.TalkMinutesPerDay) + Utf8(" 分"));
    SetCell(row, ColSimState,
            use ? QString::fromStdString(engine_.Sims->StateText(*use, now)) : QString());
    // A blank record carrying only the IMSI, so FiguresOf has a record to work on for a SIM with
    // no use stored yet.
    SimUse none;
    none.Imsi = imsi;
    const SimFigures figures = FiguresOf(use ? *use : none, settings, now);
    SetCell(row, ColCalls, QString::number(figures.Calls));
    SetCell(row, ColAsr, QString::fromStdString(AsrText(figures)));
    SetCell(row, ColAcd, QString::fromStdString(AcdText(figures)));
    SetCell(row, ColLocks, QString::number(figures.Locks));
  }
}

// The menu's one action is enabled only while the row's SIM has RestUntil later than now. LiftLock
// runs all its own checks again when the action fires.
QMenu* CFormDev::ContextMenu(int row) {
  auto* menu = new QMenu(this);
  QAction* lift = menu->addAction(Utf8("解除锁定"));
  bool resting = false;
  // The row must lie within both the list and the slot table before doc_.Ports is read.
  if (engine_.Sims && engine_.Time && row >= 0 && row < std::min<int>(RowCount(), kSlotCount)) {
    const PortEntry& entry = doc_.Ports[row];
    const std::string imsi(entry.Imsi, strnlen(entry.Imsi, sizeof(entry.Imsi)));
    const SimUse* use = imsi.empty() ? nullptr : engine_.Sims->Find(imsi);
    resting = use && use->RestUntil > LocalSeconds(engine_.Time->LocalNow());
  }
  lift->setEnabled(resting);
  connect(lift, &QAction::triggered, this, [this, row] { LiftLock(row); });
  return menu;
}

// Returns false for a row out of range, a phone with no IMSI, or a refused Lift. On success the
// SIM columns are redrawn at once, without waiting for the timer.
bool CFormDev::LiftLock(int row) {
  if (!engine_.Sims || !engine_.Time || row < 0 || row >= std::min<int>(RowCount(), kSlotCount))
    return false;
  const PortEntry& entry = doc_.Ports[row];
  const std::string imsi(entry.Imsi, strnlen(entry.Imsi, sizeof(entry.Imsi)));
  if (imsi.empty() || !engine_.Sims->Lift(imsi, LocalSeconds(engine_.Time->LocalNow())))
    return false;
  ShowSimFigures();
  return true;
}

void CFormDev::contextMenuEvent(QContextMenuEvent* event) {
  // Also while a job runs: the list is disabled then and its events come here.
  const QPoint at = list_->viewport()->mapFrom(this, event->pos());
  QTreeWidgetItem* item = list_->itemAt(at);
  if (!item) return;
  const QPointer<CFormDev> self(this);
  // The unique_ptr deletes the menu after exec returns.
  std::unique_ptr<QMenu> menu(ContextMenu(list_->indexOfTopLevelItem(item)));
  menu->exec(event->globalPos());
  // A view rebuilt meanwhile took its menu with it.
  if (!self) (void)menu.release();
}

// Cells are set to a single space, not emptied.
void CFormDev::ClearDetails(int row) {
  for (int column : {ColSignal, ColImei, ColImsi}) SetCell(row, column, kBlank);
}

// ---- ticking

bool CFormDev::eventFilter(QObject* watched, QEvent* event) {
  // A press or double-click on the viewport marks ClickPending. The event still goes on to the
  // list.
  if (watched == list_->viewport() &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick))
    ClickPending = 1;
  return QWidget::eventFilter(watched, event);
}

void CFormDev::OnItemChanged(QTreeWidgetItem* item, int column) {
  // Every change the view makes itself is made with the list's signals blocked, so what
  // arrives here is the operator's: a click or the space key on a check box.
  if (column != ColPort) return;
  const int row = list_->indexOfTopLevelItem(item);
  // Items without a ticks_ entry are ignored.
  if (row < 0 || row >= static_cast<int>(ticks_.size())) return;
  const bool ticked = item->checkState(ColPort) == Qt::Checked;
  // itemChanged fires for any change to the item. A change that leaves the tick as ticks_ recorded
  // it is not ticking.
  if (ticks_[row] == ticked) return;
  ticks_[row] = ticked;
  ClickPending = 0;
  ApplyTicks();
}

// Each row's box is compared with entry.Selected. Newly ticked slots are opened and newly unticked
// ones closed; rows that already agree are left alone.
void CFormDev::ApplyTicks() {
  const int rows = std::min(RowCount(), static_cast<int>(kSlotCount));
  for (int i = 0; i < rows; ++i) {
    PortEntry& entry = doc_.Ports[i];
    const unsigned slot = static_cast<unsigned>(i);
    if (RowTicked(i) && entry.Selected != 1) {
      // If opening fails (a nonzero result), the row shows the error, its tick is taken back with
      // signals blocked so this does not recurse, and Selected stays unset.
      if (SetSlotOpen(engine_, slot, true) != 0) {
        SetCell(i, ColStatus, Utf8(kPhoneError));
        SetTick(i, false);
      } else {
        entry.Selected = 1;
      }
    } else if (!RowTicked(i) && entry.Selected != 0) {
      // The close result is not checked, and the slot counts as deselected either way.
      SetSlotOpen(engine_, slot, false);
      entry.Selected = 0;
    }
  }
}

// ---- geometry

void CFormDev::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (LayoutReady == 1) LayoutControls();
}

// Pixel layout from the view's size. For example, an 800 x 600 view gets a 774 x 474 list at (6,
// 6) and 100 x 40 buttons at y 520, with left edges at 50, 270 and 490.
void CFormDev::LayoutControls() {
  const int w = width();
  const int h = height();
  list_->setGeometry(6, 6, w - 26, h - 126);
  const struct {
    int Id;
    int Left;
  } buttons[] = {{IdConnect, 50}, {IdRefresh, 270}, {IdUpload, 490}};
  for (const auto& b : buttons)
    if (auto* button = FindControl<QPushButton>(this, b.Id))
      button->setGeometry(b.Left, h - 80, 100, 40);
}

}  // namespace callforge
