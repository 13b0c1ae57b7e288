#include "ui/form_call_list.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableView>
#include <algorithm>
#include <cstring>

#include "records/call_report.h"
#include "ui/dialog_history.h"
#include "ui/file_dialog.h"
#include "ui/message_box.h"

namespace callforge {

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
  return menu;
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
  const QString path = ChooseSaveFile(
      this, "csv Files (*.csv)|*.csv|xlsx Files (*.xlsx)|*.xlsx|all file (*.*)|*.*||", "csv");
  if (path.isEmpty()) return;
  if (const char* failure = WriteCallReport(doc_, kind_ == CallListKind::Outbound,
                                            QFile::encodeName(path).toStdString()))
    ShowMessage(this, QString::fromUtf8(failure));
}

void CFormCallList::ShowHistory() {
  // Owned by the main window: the view may be rebuilt while the dialog is open.
  QPointer<CDialogHistory> dialog = new CDialogHistory(engine_.Log, window());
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
