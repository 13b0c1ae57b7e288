#include "fleet/campaign_list.h"

#include <cstdio>
#include <memory>

#include "fleet/fleet_store.h"
#include "records/job_list.h"
#include "records/number_import.h"

namespace callforge::fleet {

bool ReadCampaignList(const std::string& path, CampaignList& out) {
  out = CampaignList{};
  if (!ReadNumberList(
          path, kMaxCampaignNumbers, [&](const char* number) { out.Numbers.emplace_back(number); },
          &out.SkippedLines))
    return false;
  out.ContentHash = ListFileHash(path);
  return !out.ContentHash.empty();
}

}  // namespace callforge::fleet
