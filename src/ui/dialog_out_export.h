// Dialog 323, "导出外呼号码": exports outbound numbers by call outcome. In a window that works in
// a fleet it exports over the whole campaign, read off the window's thread.
#pragma once

#include <optional>

#include "fleet/fleet_exports.h"
#include "ui/dialog_export_base.h"

class QLabel;

namespace callforge {

class CDialogOutExport : public CDialogExportBase {
  Q_OBJECT

 public:
  // parent: the main window, whose engine tells whether it works in a fleet.
  explicit CDialogOutExport(const CCallforgeDoc& doc, QWidget* parent = nullptr);

  // Export from this campaign instead of the loaded list (nullopt: the loaded list).
  void UseCampaign(std::optional<fleet::CampaignExports> campaign);
  const std::optional<fleet::CampaignExports>& Campaign() const { return campaign_; }
  // The line that names the campaign; null while the dialog exports the loaded list.
  QLabel* CampaignLabel() const { return campaignLabel_; }

  // "导出" in a fleet: the campaign's numbers are written by a task of their own while a box
  // says so; a failure leaves the dialog open with its one message, a cancel leaves it open.
  void OnExportCampaign();

 private:
  std::optional<fleet::CampaignExports> campaign_;
  QLabel* campaignLabel_ = nullptr;
};

}  // namespace callforge
