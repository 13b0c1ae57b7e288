// The incoming list view (navigation item 1): one row per incoming call of the run, with the
// caller's number, the call's state or result, start time, talk time and keys. New calls appear
// as rows at the bottom within half a second.
#pragma once

#include "ui/form_call_list.h"

namespace callforge {

class CFormIncoming : public CFormCallList {
  Q_OBJECT

 public:
  CFormIncoming(CCallforgeDoc& doc, Engine& engine, QWidget* parent = nullptr);

  // 1010 "导出号码".
  bool OnCommand(int id) override;
  // Opens the incoming export dialog.
  void OnExportNumbers();
};

}  // namespace callforge
