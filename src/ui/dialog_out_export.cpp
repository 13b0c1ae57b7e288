/*
 * Builds the outbound export dialog from its control table and, when the main window's engine
 * works in a fleet, switches it to exporting the whole campaign. UseCampaign keeps the campaign
 * and adds or removes a label naming it. The export button is rewired so a click goes to
 * OnExportCampaign while a campaign is set, and to OnExport otherwise. OnExportCampaign runs the
 * campaign's Numbers work through RunExportTask and closes the dialog only on success.
 */
#include "ui/dialog_out_export.h"

#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "ui/form_call_list.h"
#include "ui/form_ctrl.h"
#include "ui/main_frame.h"
#include "ui/message_box.h"

namespace callforge {

namespace {

using D = CDialogExportBase;

// Template 323, 309 x 177 dialog units, "MS Shell Dlg" 8.
const ControlSpec kOutExportTemplate[] = {
    {D::IdExport, ControlKind::Button, "导出", 191, 156, 50, 14, CfDefault},
    {D::IdCancel, ControlKind::Button, "取消", 252, 156, 50, 14, CfNone},
    {-1, ControlKind::Static, "文件", 37, 20, 18, 9, CfNoWrap},
    {D::IdFileName, ControlKind::Edit, nullptr, 55, 18, 196, 14, CfNone},
    {D::IdBrowse, ControlKind::Button, "...", 257, 18, 18, 14, CfNone},
    {D::IdAll, ControlKind::CheckBox, "全部", 26, 51, 50, 14, CfNone},
    {D::IdConnected, ControlKind::CheckBox, "已接通", 26, 75, 50, 14, CfNone},
    {D::IdKeys, ControlKind::CheckBox, "有按键", 90, 75, 50, 14, CfNone},
    {D::IdTalkTime, ControlKind::CheckBox, "通话时间超过", 148, 75, 87, 14, CfNone},
    {D::IdSeconds, ControlKind::Edit, nullptr, 212, 76, 24, 14, CfNone},
    {-1, ControlKind::Static, "秒", 242, 79, 36, 15, CfNoWrap},
    {D::IdFailed, ControlKind::CheckBox, "呼叫失败", 26, 97, 50, 14, CfNone},
    {D::IdNoAnswer, ControlKind::CheckBox, "无应答", 90, 98, 50, 14, CfNone},
    {D::IdDoNotCall, ControlKind::CheckBox, "免打扰", 148, 98, 50, 14, CfNone},
};

}  // namespace

CDialogOutExport::CDialogOutExport(const CCallforgeDoc& doc, QWidget* parent)
    : CDialogExportBase(doc, ExportTable::Outbound, "导出外呼号码", kOutExportTemplate,
                        std::size(kOutExportTemplate), parent) {
  // Only a parent that is a CMainFrame with a CtrlForm can supply a campaign; any other parent
  // leaves the dialog on the loaded list.
  if (auto* frame = qobject_cast<CMainFrame*>(parent); frame && frame->CtrlForm)
    UseCampaign(CampaignExportsOf(frame->CtrlForm->Eng()));
  // "导出" goes to the campaign or to the list, whichever the dialog exports at the time.
  if (auto* b = FindControl<QPushButton>(this, IdExport)) {
    // Removes every connection from this button's clicked signal to this dialog, including the
    // base class's, so one click starts only one export.
    disconnect(b, &QPushButton::clicked, this, nullptr);
    connect(b, &QPushButton::clicked, this, [this] {
      if (campaign_)
        OnExportCampaign();
      else
        OnExport();
    });
  }
}

void CDialogOutExport::UseCampaign(std::optional<fleet::CampaignExports> campaign) {
  campaign_ = std::move(campaign);
  // The old label is removed on every call, so repeated calls leave at most one label, and nullopt
  // leaves none.
  delete campaignLabel_;
  campaignLabel_ = nullptr;
  if (!campaign_) return;
  // Under the boxes, across the dialog: which numbers the choices are taken from.
  campaignLabel_ = new QLabel(
      QString::fromUtf8("从车队任务 %1 的全部号码中导出").arg(campaign_->Campaign), this);
  // The label is placed in dialog units with the controls' template font, so it lines up with the
  // boxes above it.
  const QFont font = TemplateFont("MS Shell Dlg", 8);
  const QSize at = DialogUnitsToPixels(font, 26, 122);
  const QSize size = DialogUnitsToPixels(font, 270, 12);
  campaignLabel_->setFont(font);
  campaignLabel_->setGeometry(at.width(), at.height(), size.width(), size.height());
  campaignLabel_->show();
}

void CDialogOutExport::OnExportCampaign() {
  // The pointer becomes null if the dialog is destroyed while the task runs; the check after the
  // task then returns without touching the dialog.
  QPointer<CDialogOutExport> self(this);
  // If TakeControls returns false, this returns at once and leaves the dialog open.
  if (!TakeControls() || !campaign_) return;
  const ExportTaskEnd end =
      RunExportTask(this, QString::fromUtf8("正在从车队导出号码..."),
                    campaign_->Numbers(Choice(), QFile::encodeName(FileName()).toStdString()));
  if (!self || end.Cancelled) return;
  if (!end.Failure.empty()) {
    ShowMessage(this, QString::fromStdString(end.Failure));
    return;
  }
  accept();
}

}  // namespace callforge
