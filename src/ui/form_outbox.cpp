#include "ui/form_outbox.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "records/journal.h"
#include "records/number_import.h"
#include "ui/dialog_out_export.h"
#include "ui/file_dialog.h"
#include "ui/message_box.h"

namespace callforge {

namespace {

// Template 313, 450 x 292 dialog units, "宋体" 9. The initial update lays the controls out in
// pixels from the view's size.
const ControlSpec kOutboxTemplate[] = {
    {CFormCallList::IdList, ControlKind::TableView, nullptr, 4, 8, 436, 236, CfGridLines},
    {CFormOutbox::IdImport, ControlKind::Button, "上传号码", 47, 256, 53, 26, CfNone},
    {CFormOutbox::IdDelete, ControlKind::Button, "删除", 140, 256, 53, 26, CfNone},
    {CFormCallList::IdExport, ControlKind::Button, "导出号码", 233, 256, 53, 26, CfNone},
};

const CFormCallList::ButtonPlace kOutboxButtons[] = {
    {CFormOutbox::IdImport, 70},
    {CFormOutbox::IdDelete, 210},
    {CFormCallList::IdExport, 350},
};

// SHA-256 of the list file, in hex: the same list loaded again finds its job in the journal.
std::string ListHash(const QString& path) {
  QFile file(path);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) return {};
  return hash.result().toHex().toStdString();
}

}  // namespace

CFormOutbox::CFormOutbox(CCallforgeDoc& doc, Engine& engine, QWidget* parent)
    : CFormCallList(doc, engine, CallListKind::Outbound, kOutboxTemplate,
                    std::size(kOutboxTemplate), kOutboxButtons, std::size(kOutboxButtons), parent) {
}

bool CFormOutbox::OnCommand(int id) {
  switch (id) {
    case IdImport:
      OnImportNumbers();
      return true;
    case IdDelete:
      OnDeleteNumbers();
      return true;
    case IdExport:
      OnExportNumbers();
      return true;
    default:
      return false;
  }
}

void CFormOutbox::OnImportNumbers() {
  if (const char* refusal = ImportRefusal(doc_)) {
    ShowMessage(this, QString::fromUtf8(refusal));
    return;
  }
  CCallforgeDoc& doc = doc_;
  QPointer<CFormOutbox> self(this);
  const QString path = ChooseOpenFile(this, "txt Files (*.txt)|*.txt|all file (*.*)|*.*||");
  if (path.isEmpty()) return;
  // The rows arrive in table order from row 0; they are added to the list in one step.
  uint32_t loaded = 0;
  uint32_t skipped = 0;
  const char* failure = ImportNumbers(
      doc, QFile::encodeName(path).toStdString(),
      [&loaded](uint32_t, const CallRecord&) { ++loaded; }, &skipped);
  // The engine's timers run beneath the file dialog; if this view was rebuilt meanwhile, the
  // list is loaded all the same and the new view shows it when it is next built.
  if (failure) {
    ShowMessage(self ? this : nullptr, QString::fromUtf8(failure));
    return;
  }
  if (Journal* log = engine_.Log; log && log->IsOpen()) JournalLoadedList(path);
  if (self && Model()) Model()->AppendRecords(0, loaded);
  if (skipped > 0)
    ShowMessage(self ? this : nullptr, QString::fromStdString(SkippedLinesMessage(skipped)));
}

void CFormOutbox::JournalLoadedList(const QString& path) {
  Journal& log = *engine_.Log;
  const std::string hash = ListHash(path);
  if (hash.empty()) return;
  const int64_t job = log.UnfinishedJob(hash);
  if (job != 0 && AskYesNo(this, QString::fromUtf8(kResumeQuestion))) {
    RestoreSettledRows(doc_, log.ResumeJob(job, engine_.Time->LocalNow()));
    return;
  }
  log.BeginJob(QFileInfo(path).fileName().toUtf8().constData(), hash, doc_.OutCount, doc_.Settings,
               engine_.Time->LocalNow());
}

void CFormOutbox::OnDeleteNumbers() {
  CallListModel* model = Model();
  Journal* log = engine_.Log;
  if (const char* refusal = DeleteNumbers(doc_, [model, log] {
        if (model) model->Clear();
        if (log) log->EndList();
      }))
    ShowMessage(this, QString::fromUtf8(refusal));
}

void CFormOutbox::OnExportNumbers() {
  // Owned by the main window, not this view: the view may be rebuilt while the dialog is open.
  QPointer<CDialogOutExport> dialog = new CDialogOutExport(doc_, window());
  dialog->exec();
  delete dialog.data();
}

}  // namespace callforge
