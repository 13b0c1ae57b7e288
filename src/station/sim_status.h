// `callforge-station --status` of a station working alone: the figures of each SIM card its
// folder's journal knows, as text or as the "sims" of its JSON document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/sim_figures.h"

namespace callforge {

// One line per SIM after a count: name and IMSI, calls, ASR, ACD, today's calls and talk
// minutes, locks, and "resting until" while locked. now: local seconds.
std::string SimStatusText(const std::vector<SimFigures>& sims, int64_t now);
// One object per SIM: asr a share from 0 to 1 (null without calls), acd_seconds (null without an
// answered call), resting_until an ISO local time or null.
nlohmann::ordered_json SimStatusList(const std::vector<SimFigures>& sims);

}  // namespace callforge
