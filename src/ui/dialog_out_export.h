// Dialog 323, "导出外呼号码": exports outbound numbers by call outcome.
#pragma once

#include "ui/dialog_export_base.h"

namespace callforge {

class CDialogOutExport : public CDialogExportBase {
  Q_OBJECT

 public:
  explicit CDialogOutExport(const CCallforgeDoc& doc, QWidget* parent = nullptr);
};

}  // namespace callforge
