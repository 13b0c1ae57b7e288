#include "ui/form_outbox.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "fleet/campaign_list.h"
#include "fleet/fleet_numbers.h"
#include "records/job_list.h"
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
  QPointer<CFormOutbox> self(this);
  const QString path = ChooseOpenFile(this, "txt Files (*.txt)|*.txt|all file (*.*)|*.*||");
  if (path.isEmpty()) return;
  if (auto* fleet = dynamic_cast<fleet::FleetNumbers*>(engine_.Numbers)) {
    ImportCampaign(*fleet, path);
    return;
  }
  const LoadedList list = LoadJobList(doc_, engine_.Log, QFile::encodeName(path).toStdString());
  // The engine's timers run beneath the file dialog; if this view was rebuilt meanwhile, the
  // list is loaded all the same and the new view shows it when it is next built.
  if (list.Failure) {
    ShowMessage(self ? this : nullptr, QString::fromUtf8(list.Failure));
    return;
  }
  // The unfinished job of these very bytes, else the job of a list of the same name that most
  // of its numbers are in (the list grew or was edited): the operator says whether what it
  // settled stays settled.
  QWidget* parent = self ? this : nullptr;
  bool resume = false;
  if (list.Unfinished.Id != 0)
    resume = AskYesNo(parent, QString::fromUtf8(kResumeQuestion),
                      QString::fromStdString(ResumeFacts(list.Unfinished)));
  else if (list.Similar.Id != 0)
    resume = AskYesNo(parent, QString::fromUtf8(kCarryQuestion),
                      QString::fromStdString(CarryFacts(list.Similar)));
  if (!list.Hash.empty())  // a journal is kept
    OpenListJob(doc_, engine_.Log, engine_.Time->LocalNow(), list, resume, &engine_.Retry);
  // The rows arrive in table order from row 0; they are added to the list in one step.
  if (self && Model()) Model()->AppendRecords(0, list.Loaded);
  if (const std::string notice = ListNoticeMessage(list.Facts); !notice.empty())
    ShowMessage(self ? this : nullptr, QString::fromStdString(notice));
}

// In a fleet the list becomes the shared campaign (or finds the newest one made of the same
// list; the window then asks whether to go on with it, "否" making a new one). The window joins
// it as a station when it starts calling; the outbound view then fills with this station's calls
// as it claims numbers.
void CFormOutbox::ImportCampaign(fleet::FleetNumbers& fleet, const QString& path) {
  if (fleet.Joining()) {
    ShowMessage(this, QString::fromUtf8("请稍候再试!"));
    return;
  }
  QPointer<CFormOutbox> self(this);
  fleet::CampaignList list;
  if (!fleet::ReadCampaignList(QFile::encodeName(path).toStdString(), list) ||
      list.Numbers.empty()) {
    ShowMessage(self ? this : nullptr, QString::fromUtf8(kReadFileFailedMessage));
    return;
  }
  const std::string name = QFileInfo(path).fileName().toUtf8().constData();
  if (Journal* log = engine_.Log; log && log->IsOpen())
    log->BeginJob(name.c_str(), list.ContentHash, static_cast<uint32_t>(list.Numbers.size()),
                  doc_.Settings, engine_.Time->LocalNow());
  const ListFacts facts = list.Facts;
  const uint32_t leftOut = list.LeftOut;
  fleet.LoadList(name, list.ContentHash, std::move(list.Numbers), false);
  if (const std::string notice = ListNoticeMessage(facts); !notice.empty())
    ShowMessage(self ? this : nullptr, QString::fromStdString(notice));
  if (leftOut > 0)
    ShowMessage(self ? this : nullptr,
                QString::fromStdString(fleet::LeftOutNumbersMessage(leftOut)));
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
