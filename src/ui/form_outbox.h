// The outbound list view (navigation item 0): one row per loaded number with its call result,
// start time, talk time and keys; buttons to load, delete and export the list.
#pragma once

#include "ui/form_call_list.h"

namespace callforge {

namespace fleet {
class FleetNumbers;
}

class CFormOutbox : public CFormCallList {
  Q_OBJECT

 public:
  enum Command { IdImport = 1008, IdDelete = 1009 };
  CFormOutbox(CCallforgeDoc& doc, Engine& engine, QWidget* parent = nullptr);

  // 1008 "上传号码" (also forwarded by the control bar), 1009 "删除", 1010 "导出号码".
  bool OnCommand(int id) override;

  // Loads a number list chosen in the file dialog, unless the job state refuses it.
  void OnImportNumbers();
  // Deletes the loaded list, unless the job state refuses it.
  void OnDeleteNumbers();
  // Opens the outbound export dialog.
  void OnExportNumbers();

 private:
  // In a fleet the list becomes the shared campaign, or joins the one of the same list.
  void ImportCampaign(fleet::FleetNumbers& fleet, const QString& path);
};

}  // namespace callforge
