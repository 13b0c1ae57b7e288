#include "fleet/campaign_list.h"

#include <cstdio>
#include <memory>

#include "fleet/fleet_store.h"
#include "records/job_list.h"
#include "records/number_import.h"

namespace callforge::fleet {

bool ReadCampaignList(const std::string& path, CampaignList& out) {
  out = CampaignList{};
  // Read to the end, so the numbers past the cap are counted, not dropped without a word.
  if (!ReadNumberList(
          path, UINT32_MAX,
          [&](const char* number) {
            if (out.Numbers.size() < kMaxCampaignNumbers)
              out.Numbers.emplace_back(number);
            else
              ++out.LeftOut;
          },
          &out.SkippedLines))
    return false;
  out.ContentHash = ListFileHash(path);
  return !out.ContentHash.empty();
}

std::string LeftOutNumbersMessage(uint32_t numbers) {
  return "名单中第 " + std::to_string(kMaxCampaignNumbers) + " 个号码之后的 " +
         std::to_string(numbers) + " 个号码未加入任务: 一个任务最多 " +
         std::to_string(kMaxCampaignNumbers) + " 个号码。";
}

}  // namespace callforge::fleet
