#include "station/sim_status.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/sim_guard.h"
#include "station/station_output.h"

namespace callforge {

std::string SimStatusText(const std::vector<SimFigures>& sims, int64_t now) {
  std::string out = "SIM cards: " + std::to_string(sims.size()) + "\n";
  for (const SimFigures& f : sims) {
    out += "  " + (f.Name.empty() ? f.Imsi : f.Name + " (" + f.Imsi + ")") + ": calls " +
           std::to_string(f.Calls) + ", ASR ";
    char asr[32] = "-";
    if (f.Calls > 0) std::snprintf(asr, sizeof asr, "%.1f%%", f.Asr() * 100);
    out += asr;
    out += ", ACD " + (f.Answered > 0 ? std::to_string(std::llround(f.AcdSeconds())) + " s" : "-");
    out += ", today " + std::to_string(f.CallsToday) + " calls " +
           std::to_string(f.TalkSecondsToday / 60) + " min, locks " + std::to_string(f.Locks);
    if (f.RestUntil > now) out += ", resting until " + SimTimeText(f.RestUntil, now);
    out += "\n";
  }
  return out;
}

nlohmann::ordered_json SimStatusList(const std::vector<SimFigures>& sims) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SimFigures& f : sims) {
    nlohmann::ordered_json j = {{"imsi", f.Imsi},
                                {"name", f.Name},
                                {"calls", f.Calls},
                                {"answered", f.Answered},
                                {"asr", nullptr},
                                {"acd_seconds", nullptr},
                                {"calls_today", f.CallsToday},
                                {"talk_minutes_today", f.TalkSecondsToday / 60},
                                {"locks", f.Locks},
                                {"resting_until", nullptr}};
    if (f.Calls > 0) j["asr"] = std::round(f.Asr() * 1000) / 1000;
    if (f.Answered > 0) j["acd_seconds"] = std::round(f.AcdSeconds() * 10) / 10;
    if (f.RestUntil != 0) j["resting_until"] = IsoCallTime(LocalTimeOf(f.RestUntil));
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace callforge
