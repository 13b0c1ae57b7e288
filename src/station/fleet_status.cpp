#include "station/fleet_status.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/records.h"
#include "engine/sim_guard.h"
#include "records/journal.h"
#include "station/station_output.h"

namespace callforge {

std::string DurationText(int64_t seconds) {
  if (seconds < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

std::string FleetStatusText(const fleet::CampaignStatus& st) {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  std::string out = "campaign " + std::to_string(st.Campaign.Id) + " " + st.Campaign.ListName +
                    ": " + n(st.Campaign.Numbers) + " numbers" +
                    (st.Campaign.Finished ? ", finished" : "") + "\n";
  out += "numbers: ready " + n(st.ByState[fleet::Ready]) + ", claimed " +
         n(st.ByState[fleet::Claimed]) + ", dialling " + n(st.ByState[fleet::Dialling]) +
         ", settled " + n(st.ByState[fleet::Settled]) + "\n";
  out += std::string("outcomes: ") + CallStatusText(Succeeded) + " " + n(st.Succeeded) + ", " +
         CallStatusText(NoAnswer) + " " + n(st.NoAnswer) + ", " + CallStatusText(Failed) + " " +
         n(st.Failed) +
         (st.DoNotCall ? ", " + std::string(CallStatusText(DoNotCall)) + " " + n(st.DoNotCall)
                       : std::string()) +
         "; dialled again after a lost station " + n(st.Interrupted) + "\n";
  // As the status of a station's own job: the next due time in this machine's local time.
  if (st.Waiting.Numbers > 0)
    out += "retries: waiting " + n(st.Waiting.Numbers) + ", next " +
           FormatCallTime(LocalTimeOf(st.Waiting.Next)) + "\n";
  char rate[160];
  std::snprintf(rate, sizeof(rate), "rate: %llu calls in the last 10 minutes (%.1f a minute)",
                static_cast<unsigned long long>(st.CallsLast10Min), st.PerMinute);
  out += rate;
  if (st.SecondsLeft == 0)
    out += "; nothing left\n";
  else if (st.SecondsLeft > 0)
    out += "; time left at that rate " + DurationText(st.SecondsLeft) + "\n";
  else
    out += "; time left unknown (nothing settled in the last 10 minutes)\n";
  out += "stations: " + std::to_string(st.Stations.size()) + "\n";
  for (const fleet::StationStatus& s : st.Stations) {
    out += "  " + std::to_string(s.Id) + " " + s.Name + "  phones " +
           (s.Phones.empty() ? "-" : s.Phones) + "  heartbeat " + s.LastHeartbeat + " (" +
           std::to_string(s.SilentSeconds) + " s ago";
    if (s.Left)
      out += ", left";
    else if (s.SilentSeconds > fleet::kClaimLeaseSeconds)
      out += ", silent";
    out += ")  calls " + n(s.Calls) + "\n";
  }
  return out;
}

std::string FleetStatusJson(const fleet::CampaignStatus& st) {
  nlohmann::json stations = nlohmann::json::array();
  for (const fleet::StationStatus& s : st.Stations)
    stations.push_back({{"id", s.Id},
                        {"name", s.Name},
                        {"phones", s.Phones},
                        {"heartbeat", s.LastHeartbeat},
                        {"silent_seconds", s.SilentSeconds},
                        {"left", s.Left},
                        {"calls", s.Calls}});
  const nlohmann::json j = {
      {"event", "status"},
      {"campaign", st.Campaign.Id},
      {"list", st.Campaign.ListName},
      {"numbers", st.Campaign.Numbers},
      {"finished", st.Campaign.Finished},
      {"ready", st.ByState[fleet::Ready]},
      {"claimed", st.ByState[fleet::Claimed]},
      {"dialling", st.ByState[fleet::Dialling]},
      {"settled", st.ByState[fleet::Settled]},
      {"succeeded", st.Succeeded},
      {"no_answer", st.NoAnswer},
      {"failed", st.Failed},
      {"do_not_call", st.DoNotCall},
      {"interrupted", st.Interrupted},
      {"retries_pending", st.Waiting.Numbers},
      {"retry_next", st.Waiting.Numbers > 0
                         ? nlohmann::json(IsoCallTime(LocalTimeOf(st.Waiting.Next)))
                         : nlohmann::json(nullptr)},
      {"calls_last_10_minutes", st.CallsLast10Min},
      {"per_minute", st.PerMinute},
      {"seconds_left", st.SecondsLeft},
      {"stations", stations}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace callforge
