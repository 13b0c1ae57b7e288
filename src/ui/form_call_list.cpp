#include "ui/form_call_list.h"

#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableView>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "engine/sim_guard.h"
#include "fleet/fleet_numbers.h"
#include "records/call_report.h"
#include "records/do_not_call.h"
#include "records/journal.h"
#include "ui/dialog_history.h"
#include "ui/file_dialog.h"
#include "ui/message_box.h"

namespace callforge {

std::function<std::optional<fleet::CampaignExports>(Engine& engine)> CampaignExportsHook;

namespace {

// The PC's offset from UTC now, in seconds east.
long LocalUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace

std::optional<fleet::CampaignExports> CampaignExportsOf(Engine& engine) {
  if (CampaignExportsHook) return CampaignExportsHook(engine);
  auto* fleet = dynamic_cast<fleet::FleetNumbers*>(engine.Numbers);
  if (!fleet || !fleet->Joined() || fleet->Campaign() == 0) return std::nullopt;
  return fleet::FleetCampaignExports(fleet->Worker().Conninfo(), fleet->Campaign(),
                                     LocalUtcOffset());
}

ExportTaskEnd RunExportTask(QWidget* parent, const QString& text, fleet::ExportTask::Work work) {
  // Held by pointer: whatever owns the parent may go while the box waits.
  QPointer<QProgressDialog> box =
      new QProgressDialog(text, QString::fromUtf8("取消"), 0, 0, parent);
  box->setWindowTitle(QString::fromUtf8(kAppTitle));
  box->setWindowModality(Qt::ApplicationModal);
  box->setAutoReset(false);
  box->setAutoClose(false);
  box->setMinimumDuration(0);
  QEventLoop loop;  // outlives the task, whose end it is told of
  ExportTaskEnd end;
  bool over = false;
  fleet::ExportTask task(std::move(work),
                         [&loop, &end, &over](const std::string& failure, bool cancelled) {
                           // On the task's thread: the result goes to the window's thread.
                           QMetaObject::invokeMethod(
                               &loop,
                               [&loop, &end, &over, failure, cancelled] {
                                 end.Cancelled = cancelled;
                                 end.Failure = cancelled ? std::string() : failure;
                                 over = true;
                                 loop.quit();
                               },
                               Qt::QueuedConnection);
                         });
  QObject::connect(box, &QProgressDialog::canceled, box, [box, &task] {
    if (box) box->setLabelText(QString::fromUtf8("正在取消..."));
    task.Cancel();
  });
  box->show();
  if (!over) loop.exec();
  delete box.data();
  return end;
}

CFormCallList::CFormCallList(CCallforgeDoc& doc, Engine& engine, CallListKind kind,
                             const ControlSpec* specs, size_t n, const ButtonPlace* buttons,
                             size_t buttonCount, QWidget* parent)
    : QWidget(parent),
      doc_(doc),
      engine_(engine),
      kind_(kind),
      specs_(specs),
      specCount_(n),
      buttons_(buttons),
      buttonCount_(buttonCount) {
  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
}

void CFormCallList::OnInitialUpdate() {
  if (list_) return;
  BuildControls(this, specs_, specCount_, TemplateFont("宋体", 9));
  list_ = FindControl<QTableView>(this, IdList);
  model_ = new CallListModel(doc_, kind_, this);
  if (list_) {
    list_->setModel(model_);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setTextElideMode(Qt::ElideRight);
    QHeaderView* rows = list_->verticalHeader();
    // Rows of one height: the view then never measures 10000 rows one by one.
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(list_->fontMetrics().height() + 4);
    QHeaderView* columns = list_->horizontalHeader();
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 0; c < CallListModel::ColumnCount; ++c)
      columns->resizeSection(c, CallListModel::ColumnWidth(c));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
      QPointer<QMenu> menu = ContextMenu(list_->indexAt(at).row());
      menu->exec(list_->viewport()->mapToGlobal(at));
      delete menu.data();
    });
    connect(list_, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { OpenRecording(index.row()); });
  }
  for (size_t i = 0; i < buttonCount_; ++i) {
    const int id = buttons_[i].Id;
    if (auto* b = FindControl<QPushButton>(this, id))
      connect(b, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
  }

  model_->Fill();
  uint8_t* flags = kind_ == CallListKind::Outbound ? doc_.OutRowChanged : doc_.InRowChanged;
  std::memset(flags, 0, kind_ == CallListKind::Outbound ? kMaxOutRecords : kMaxInRecords);
  LayoutReady = 1;
  timer_.start();
  Relayout();
}

namespace {

constexpr char kNoRecordingFile[] = "录音文件不存在!";

}  // namespace

const char* CFormCallList::RecordingOf(int row) const {
  const uint32_t count = kind_ == CallListKind::Outbound ? doc_.OutCount : doc_.InCount;
  if (row < 0 || static_cast<uint32_t>(row) >= count) return nullptr;
  const CallRecord& rec =
      kind_ == CallListKind::Outbound ? doc_.OutRecord(row) : doc_.InRecord(row);
  return rec.Recording[0] ? rec.Recording : nullptr;
}

QMenu* CFormCallList::ContextMenu(int row) {
  auto* menu = new QMenu(this);
  QAction* play =
      menu->addAction(QString::fromUtf8("播放录音"), this, [this, row] { OpenRecording(row); });
  play->setEnabled(RecordingOf(row) != nullptr);
  menu->addAction(QString::fromUtf8("导出通话报表..."), this, [this] { ExportReport(); });
  menu->addSeparator();
  menu->addAction(QString::fromUtf8("任务历史..."), this, [this] { ShowHistory(); });
  if (kind_ == CallListKind::Outbound) {
    // The list is this folder's, or in a fleet the fleet's (shared by every campaign).
    const bool alone = engine_.Log && engine_.Log->IsOpen() && engine_.Numbers == &engine_.OwnList;
    const bool fleet = dynamic_cast<fleet::FleetNumbers*>(engine_.Numbers) != nullptr;
    menu->addSeparator();
    menu->addAction(QString::fromUtf8("导入免打扰号码..."), this, [this] { ImportDoNotCallList(); })
        ->setEnabled(alone || fleet);
    menu->addAction(QString::fromUtf8("导出免打扰号码..."), this, [this] { ExportDoNotCallList(); })
        ->setEnabled(alone || fleet);
  }
  return menu;
}

void CFormCallList::ImportDoNotCallList() {
  auto* fleet = dynamic_cast<fleet::FleetNumbers*>(engine_.Numbers);
  if (!engine_.Log && !fleet) return;
  QPointer<CFormCallList> self(this);
  const QString path = ChooseOpenFile(this, "txt Files (*.txt)|*.txt|all file (*.*)|*.*||");
  if (path.isEmpty()) return;
  if (fleet) {
    // The fleet's list: read here, written by a connection of its own off the window's thread.
    auto numbers = std::make_shared<std::vector<std::string>>();
    std::string source;
    auto result = std::make_shared<DoNotCallImport>();
    if (const char* refusal = ReadDoNotCallFile(QFile::encodeName(path).toStdString(), *numbers,
                                                result.get(), &source)) {
      ShowMessage(self ? this : nullptr, QString::fromUtf8(refusal));
      return;
    }
    const ExportTaskEnd end =
        RunExportTask(window(), QString::fromUtf8("正在把免打扰号码写入车队..."),
                      [conninfo = fleet->Worker().Conninfo(), country = fleet->Rules().CountryCode,
                       numbers, source, result](fleet::ExportTask&) -> std::string {
                        fleet::FleetStore store;
                        if (!store.Open(conninfo)) return store.Message();
                        const auto added = store.AddDoNotCall(*numbers, country, source);
                        if (!added) return store.Message();
                        result->Added = static_cast<uint32_t>(*added);
                        return "";
                      });
    if (end.Cancelled) return;
    ShowMessage(self ? this : nullptr, end.Failure.empty()
                                           ? QString::fromStdString(DoNotCallImportMessage(*result))
                                           : QString::fromStdString(end.Failure));
    return;
  }
  DoNotCallImport result;
  const char* refusal = ImportDoNotCall(*engine_.Log, QFile::encodeName(path).toStdString(),
                                        engine_.Time->LocalNow(), &result);
  ShowMessage(self ? this : nullptr, refusal
                                         ? QString::fromUtf8(refusal)
                                         : QString::fromStdString(DoNotCallImportMessage(result)));
}

void CFormCallList::ExportDoNotCallList() {
  auto* fleet = dynamic_cast<fleet::FleetNumbers*>(engine_.Numbers);
  if (!engine_.Log && !fleet) return;
  QPointer<CFormCallList> self(this);
  const QString path = ChooseSaveFile(this, "txt Files (*.txt)|*.txt|all file (*.*)|*.*||", "txt");
  if (path.isEmpty()) return;
  if (fleet) {
    const ExportTaskEnd end = RunExportTask(
        window(), QString::fromUtf8("正在从车队导出免打扰号码..."),
        [conninfo = fleet->Worker().Conninfo(),
         file = std::string(QFile::encodeName(path).toStdString())](fleet::ExportTask&) {
          fleet::FleetStore store;
          if (!store.Open(conninfo)) return store.Message();
          const auto numbers = store.DoNotCallNumbers();
          if (!numbers) return store.Message();
          const char* refusal = WriteDoNotCallFile(file, *numbers);
          return std::string(refusal ? refusal : "");
        });
    if (self && !end.Cancelled && !end.Failure.empty())
      ShowMessage(this, QString::fromStdString(end.Failure));
    return;
  }
  if (const char* refusal = ExportDoNotCall(*engine_.Log, QFile::encodeName(path).toStdString()))
    ShowMessage(self ? this : nullptr, QString::fromUtf8(refusal));
}

void CFormCallList::OpenRecording(int row) {
  const char* name = RecordingOf(row);
  if (!name) return;
  const QString path = QDir::current().absoluteFilePath(QFile::decodeName(name));
  if (!QFile::exists(path)) {
    ShowMessage(this, QString::fromUtf8(kNoRecordingFile));
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void CFormCallList::ExportReport() {
  QPointer<CFormCallList> self(this);
  const QString path = ChooseSaveFile(
      this, "csv Files (*.csv)|*.csv|xlsx Files (*.xlsx)|*.xlsx|all file (*.*)|*.*||", "csv");
  if (!self || path.isEmpty()) return;
  if (kind_ == CallListKind::Outbound) {
    if (std::optional<fleet::CampaignExports> campaign = CampaignExportsOf(engine_)) {
      const ExportTaskEnd end =
          RunExportTask(window(), QString::fromUtf8("正在从车队导出通话报表..."),
                        campaign->Report(QFile::encodeName(path).toStdString()));
      if (self && !end.Failure.empty()) ShowMessage(this, QString::fromStdString(end.Failure));
      return;
    }
  }
  // The journal adds each call's SIM and phone, and the workbook's sheet of SIM figures.
  CallReportSims sims;
  if (engine_.Log && engine_.Log->IsOpen()) sims.Log = engine_.Log;
  if (engine_.Sims) sims.Settings = engine_.Sims->Settings();
  if (engine_.Time) sims.Now = LocalSeconds(engine_.Time->LocalNow());
  if (const char* failure = WriteCallReport(doc_, kind_ == CallListKind::Outbound,
                                            QFile::encodeName(path).toStdString(), sims))
    ShowMessage(this, QString::fromUtf8(failure));
}

void CFormCallList::ShowHistory() {
  // Owned by the main window: the view may be rebuilt while the dialog is open.
  // In a fleet its hourly chart is the campaign's.
  QPointer<CDialogHistory> dialog =
      new CDialogHistory(engine_.Log, window(), CampaignExportsOf(engine_));
  dialog->exec();
  delete dialog.data();
}

void CFormCallList::OnTimer() {
  // In a fleet the outbound list grows with the numbers this station claims.
  if (model_) model_->RedrawFlagged(engine_.Numbers != &engine_.OwnList);
}

void CFormCallList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (LayoutReady == 1) Relayout();
}

void CFormCallList::Relayout() {
  const int w = width();
  const int h = height();
  if (list_) list_->setGeometry(6, 10, std::max(0, w - 26), std::max(0, h - 80));
  for (size_t i = 0; i < buttonCount_; ++i) {
    if (auto* b = FindControl<QPushButton>(this, buttons_[i].Id))
      b->setGeometry(buttons_[i].Left, h - 56, 80, 40);
  }
}

}  // namespace callforge
