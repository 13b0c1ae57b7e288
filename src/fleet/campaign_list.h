// A number list read for a campaign: the same import rules as the local list, up to
// kMaxCampaignNumbers numbers, and the SHA-256 of the file that names the campaign (the same
// hash the journal keeps for a job, so both know a list by the same content).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace callforge::fleet {

struct CampaignList {
  std::vector<std::string> Numbers;
  std::string ContentHash;  // SHA-256 of the file, lower-case hex
  uint32_t SkippedLines = 0;
  uint32_t LeftOut = 0;  // numbers past kMaxCampaignNumbers, not taken into the campaign
};

// False when the file cannot be opened or read to its end.
bool ReadCampaignList(const std::string& path, CampaignList& out);

// The one message shown after reading a list that held more numbers than a campaign takes.
std::string LeftOutNumbersMessage(uint32_t numbers);

}  // namespace callforge::fleet
