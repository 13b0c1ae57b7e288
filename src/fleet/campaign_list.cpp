#include "fleet/campaign_list.h"

#include "fleet/fleet_store.h"
#include "platform/list_source.h"
#include "records/job_list.h"
#include "records/number_import.h"

namespace callforge::fleet {

bool ReadCampaignList(const std::string& path, CampaignList& out, int* error) {
  out = CampaignList{};
  std::string text;
  if (!ReadListSource(path, text, error)) return false;
  return ReadCampaignListText(text, out);
}

bool ReadCampaignListText(std::string_view text, CampaignList& out) {
  out = CampaignList{};
  ParseNumberList(
      text, kMaxCampaignNumbers, [&](const char* number) { out.Numbers.emplace_back(number); },
      &out.Facts);
  out.SkippedLines = out.Facts.Skipped;
  out.ContentHash = ListTextHash(text);
  return !out.ContentHash.empty();
}

}  // namespace callforge::fleet
