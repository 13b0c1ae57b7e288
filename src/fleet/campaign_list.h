// A number list read for a campaign: the same import rules as the local list, up to
// kMaxCampaignNumbers numbers, and the SHA-256 of the file that names the campaign (the same
// hash the journal keeps for a job, so both know a list by the same content).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/number_import.h"

namespace callforge::fleet {

struct CampaignList {
  std::vector<std::string> Numbers;
  std::string ContentHash;  // SHA-256 of the file, lower-case hex
  uint32_t LeftOut = 0;     // numbers past kMaxCampaignNumbers, not taken into the campaign
  ListFacts Facts;          // the lines skipped, the lines not read
};

// False when the file cannot be opened or read to its end (errno's code in *error when given).
// The file is read once (ReadListSource).
bool ReadCampaignList(const std::string& path, CampaignList& out, int* error = nullptr);
// The same from the list's bytes, read already.
bool ReadCampaignListText(std::string_view text, CampaignList& out);

// The one message shown after reading a list that held more numbers than a campaign takes.
std::string LeftOutNumbersMessage(uint32_t numbers);

}  // namespace callforge::fleet
