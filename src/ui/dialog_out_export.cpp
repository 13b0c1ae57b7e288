#include "ui/dialog_out_export.h"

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
};

}  // namespace

CDialogOutExport::CDialogOutExport(const CCallforgeDoc& doc, QWidget* parent)
    : CDialogExportBase(doc, ExportTable::Outbound, "导出外呼号码", kOutExportTemplate,
                        std::size(kOutExportTemplate), parent) {}

}  // namespace callforge
