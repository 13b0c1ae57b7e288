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
  // Parsed to the end, so the numbers past the cap are counted, not dropped without a word.
  ParseNumberList(
      text, UINT32_MAX,
      [&](const char* number) {
        if (out.Numbers.size() < kMaxCampaignNumbers)
          out.Numbers.emplace_back(number);
        else
          ++out.LeftOut;
      },
      &out.Facts);
  out.ContentHash = ListTextHash(text);
  return !out.ContentHash.empty();
}

std::string LeftOutNumbersMessage(uint32_t numbers) {
  return "名单中第 " + std::to_string(kMaxCampaignNumbers) + " 个号码之后的 " +
         std::to_string(numbers) + " 个号码未加入任务: 一个任务最多 " +
         std::to_string(kMaxCampaignNumbers) + " 个号码。";
}

}  // namespace callforge::fleet
