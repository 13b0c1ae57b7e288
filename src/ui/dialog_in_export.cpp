/*
 * Defines the incoming-calls export dialog as a fixed table of controls placed in dialog units,
 * and hands it to CDialogExportBase together with the incoming table and its title.
 */
#include "ui/dialog_in_export.h"

namespace callforge {

namespace {

using D = CDialogExportBase;

// Template 324, 309 x 177 dialog units, "MS Shell Dlg" 8. Incoming calls have no "failed"
// outcome, so there is no 1045.
const ControlSpec kInExportTemplate[] = {
    {D::IdExport, ControlKind::Button, "导出", 191, 156, 50, 14, CfDefault},
    {D::IdCancel, ControlKind::Button, "取消", 252, 156, 50, 14, CfNone},
    {-1, ControlKind::Static, "文件", 38, 21, 18, 9, CfNoWrap},
    {D::IdFileName, ControlKind::Edit, nullptr, 55, 18, 196, 14, CfNone},
    {D::IdBrowse, ControlKind::Button, "...", 257, 18, 18, 14, CfNone},
    {D::IdAll, ControlKind::CheckBox, "全部", 26, 51, 50, 14, CfNone},
    {D::IdConnected, ControlKind::CheckBox, "已接通", 26, 75, 50, 14, CfNone},
    {D::IdKeys, ControlKind::CheckBox, "有按键", 90, 75, 50, 14, CfNone},
    {D::IdTalkTime, ControlKind::CheckBox, "通话时间大于", 149, 75, 86, 14, CfNone},
    {D::IdSeconds, ControlKind::Edit, nullptr, 218, 76, 24, 14, CfNone},
    {-1, ControlKind::Static, "秒", 265, 79, 36, 15, CfNoWrap},
    {D::IdNoAnswer, ControlKind::CheckBox, "无应答", 26, 98, 50, 14, CfNone},
};

}  // namespace

// std::size passes the table's entry count, so adding or removing a control needs no other change
// here.
CDialogInExport::CDialogInExport(const CCallforgeDoc& doc, QWidget* parent)
    : CDialogExportBase(doc, ExportTable::Incoming, "导出呼入号码", kInExportTemplate,
                        std::size(kInExportTemplate), parent) {}

}  // namespace callforge
