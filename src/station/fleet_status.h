// `callforge-station --fleet C --status`: a campaign's progress as lines for a person, or as one
// JSON object for a script.
#pragma once

#include <cstdint>
#include <string>

#include "fleet/fleet_store.h"

namespace callforge {

// "1:02:03" for seconds; "-" for a negative time (none to tell).
std::string DurationText(int64_t seconds);
std::string FleetStatusText(const fleet::CampaignStatus& status);
std::string FleetStatusJson(const fleet::CampaignStatus& status);

}  // namespace callforge
