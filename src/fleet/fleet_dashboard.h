// What the fleet view shows of a campaign, read in one snapshot with queries whose cost does not
// grow with the campaign: the counts come from tallies the settle keeps per station and per ten
// minutes, the open claims from their partial index, never from a scan of the numbers.
// Runs on whatever thread owns the connection (the view's reader thread), never the engine's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet_store.h"
#include "records/journal.h"
#include "records/journal_hours.h"

namespace callforge::fleet {

// A station as the view lists it.
struct DashboardStation {
  int64_t Id = 0;
  std::string Name;
  std::string Phones;          // as its heartbeat wrote them ("COM3,COM4,COM7")
  std::string LastHeartbeat;   // server time, "YYYY-MM-DD hh:mm:ss"
  int64_t SilentSeconds = 0;   // since its last heartbeat, by the server's clock
  bool Silent = false;         // no heartbeat for longer than the claim lease (30 s)
  bool Left = false;           // stopped its job
  uint64_t CallsToday = 0;     // settled since the server's midnight
  uint64_t AnsweredToday = 0;  // of those, "呼叫成功"
};

struct DashboardFigures {
  // The fleet's campaigns not archived, newest first, for the view to choose from.
  std::vector<CampaignInfo> Campaigns;
  CampaignInfo Campaign;
  std::string ServerNow;     // "YYYY-MM-DD hh:mm:ss"
  uint64_t ByState[4] = {};  // ready, claimed, dialling, settled (NumberState)
  uint64_t Succeeded = 0, Failed = 0, NoAnswer = 0;  // settled numbers by outcome
  uint64_t DoNotCall = 0;  // settled as on the do-not-call list, never dialled
  // The retry rules the campaign was made with (none before they were kept).
  records::RetryRules Retry;
  // Settled calls per ten minutes, oldest first, the last one the ten minutes now running;
  // FirstBucket is the server time its first bucket starts at ("YYYY-MM-DD hh:mm").
  std::vector<uint32_t> Per10Min;
  std::string FirstBucket;
  double PerMinute = 0;      // over the last 10 minutes
  int64_t SecondsLeft = -1;  // at that rate; 0 when all is settled, -1 when nothing settled then
  std::vector<DashboardStation> Stations;
  // The SIM cards last seen at its stations, with their day's figures and state (empty where
  // the schema has none yet or the role may not read them).
  std::vector<FleetSimStatus> Sims;
};

// The campaign's retry rules as the view shows them: "重拨: 无应答 30 分钟后, 共 3 次; 呼叫失败
// 60 分钟后, 共 2 次; 每天最多 2 次"; "" when it retries nothing.
std::string RetryRulesText(const records::RetryRules& rules);

// Reads the figures of a campaign over the last `hours` hours (1 to a week). nullopt: the
// statement failed (store.Message() says why) or the campaign is unknown.
std::optional<DashboardFigures> ReadDashboard(FleetStore& store, int64_t campaign, int hours = 6);

// The campaign's settled calls and the answered ones ("呼叫成功") by hour of the day in the
// viewer's local time, utcOffsetSeconds east of UTC (localtime's tm_gmtoff), from the tallies.
// A call counts in the hour its ten minutes of settling began in, where the journal's figures
// count it in the hour it was dialled: for calls of a minute or two the two rarely differ.
// False when the statement failed (store.Message() says why); out is then left as it was.
bool ReadAnsweredByHour(FleetStore& store, int64_t campaign, HourlyAnswers& out,
                        long utcOffsetSeconds);

// The campaign's outcomes as the history's bars show a job's: its list, its numbers, the
// settled ones by outcome (from the stations' running totals) and the answered calls in which
// a key was pressed (a read of the campaign's settled numbers). Created stays empty. False
// when the statement failed or the campaign is unknown (store.Message() says why); out is
// then left as it was.
bool ReadCampaignOutcomes(FleetStore& store, int64_t campaign, JournalJobSummary& out);

}  // namespace callforge::fleet
