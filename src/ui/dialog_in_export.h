// Dialog 324, "导出呼入号码": exports incoming numbers by call outcome.
#pragma once

#include "ui/dialog_export_base.h"

namespace callforge {

class CDialogInExport : public CDialogExportBase {
  Q_OBJECT

 public:
  explicit CDialogInExport(const CCallforgeDoc& doc, QWidget* parent = nullptr);
};

}  // namespace callforge
