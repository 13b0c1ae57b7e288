#include "ui/form_incoming.h"

#include <QPointer>

#include "ui/dialog_in_export.h"

namespace callforge {

namespace {

// Template 312, 485 x 350 dialog units, "宋体" 9. The initial update lays the controls out in
// pixels from the view's size.
const ControlSpec kIncomingTemplate[] = {
    {CFormCallList::IdList, ControlKind::TableView, nullptr, 4, 8, 470, 292, CfGridLines},
    {CFormCallList::IdExport, ControlKind::Button, "导出号码", 233, 314, 53, 26, CfNone},
};

const CFormCallList::ButtonPlace kIncomingButtons[] = {
    {CFormCallList::IdExport, 350},
};

}  // namespace

CFormIncoming::CFormIncoming(CCallforgeDoc& doc, Engine& engine, QWidget* parent)
    : CFormCallList(doc, engine, CallListKind::Incoming, kIncomingTemplate,
                    std::size(kIncomingTemplate), kIncomingButtons, std::size(kIncomingButtons),
                    parent) {}

bool CFormIncoming::OnCommand(int id) {
  if (id != IdExport) return false;
  OnExportNumbers();
  return true;
}

void CFormIncoming::OnExportNumbers() {
  // Owned by the main window, not this view: the view may be rebuilt while the dialog is open.
  QPointer<CDialogInExport> dialog = new CDialogInExport(doc_, window());
  dialog->exec();
  delete dialog.data();
}

}  // namespace callforge
