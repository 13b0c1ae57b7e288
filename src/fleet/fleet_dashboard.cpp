#include "fleet/fleet_dashboard.h"

#include <libpq-fe.h>

namespace callforge::fleet {

namespace {

// The most hours the rate's line covers: a week of ten-minute buckets.
constexpr int kMostHours = 24 * 7;

}  // namespace

std::optional<DashboardFigures> ReadDashboard(FleetStore& store, int64_t campaign, int hours) {
  if (!store.Conn()) return std::nullopt;
  if (hours < 1) hours = 1;
  if (hours > kMostHours) hours = kMostHours;
  const int buckets = hours * 6;
  const long long id = campaign;

  // Every figure from one snapshot, now() the same instant in all of them, in one round trip.
  std::optional<std::vector<PgResult>> r = store.ReadSnapshot({
      FleetStore::CountsQuery(campaign),
      // The rate's line: one row per ten minutes that has calls, the first row the start of
      // the line (with no calls of its own).
      {R"SQL(
WITH b AS (SELECT date_bin('10 minutes', now(), timestamptz 'epoch') AS cur),
f AS (SELECT cur - make_interval(mins => ($2::integer - 1) * 10) AS first, cur FROM b)
SELECT -1, 0, to_char(f.first, 'YYYY-MM-DD HH24:MI') FROM f
UNION ALL
SELECT (extract(epoch FROM t.bucket - f.first) / 600)::integer, sum(t.calls), NULL
FROM callforge.tallies t, f
WHERE t.campaign_id = $1 AND t.bucket >= f.first AND t.bucket <= f.cur
GROUP BY t.bucket, f.first)SQL",
       {id, buckets}},
      // The stations, with their calls since the server's midnight from today's tallies (a
      // ten minutes that began before midnight is yesterday's).
      {R"SQL(
SELECT s.id, s.name, s.phones, to_char(s.heartbeat, 'YYYY-MM-DD HH24:MI:SS'),
       floor(extract(epoch FROM now() - s.heartbeat))::bigint, s.left_at IS NOT NULL,
       coalesce(d.calls, 0), coalesce(d.succeeded, 0)
FROM callforge.stations s
LEFT JOIN (SELECT station_id, sum(calls) AS calls, sum(succeeded) AS succeeded
           FROM callforge.tallies
           WHERE campaign_id = $1 AND bucket >= date_trunc('day', now())
           GROUP BY station_id) d ON d.station_id = s.id
WHERE s.campaign_id = $1 AND s.archived IS NULL ORDER BY s.id)SQL",
       {id}},
      // The campaign's rules (read through to_jsonb: a schema before them has none).
      {R"SQL(
SELECT coalesce((j ->> 'no_answer_delay')::integer, 0),
       coalesce((j ->> 'no_answer_attempts')::integer, 0),
       coalesce((j ->> 'failed_delay')::integer, 0), coalesce((j ->> 'failed_attempts')::integer, 0),
       coalesce((j ->> 'cut_delay')::integer, 0), coalesce((j ->> 'cut_attempts')::integer, 0),
       coalesce((j ->> 'attempts_per_day')::integer, 0)
FROM (SELECT to_jsonb(c) AS j FROM callforge.campaigns c WHERE c.id = $1) k)SQL",
       {id}},
  });
  CampaignStatus counts;
  DashboardFigures f;
  if (!r || !store.TakeCounts((*r)[0].get(), campaign, counts, &f.ServerNow)) return std::nullopt;
  f.Campaign = counts.Campaign;
  for (int i = 0; i < 4; ++i) f.ByState[i] = counts.ByState[i];
  f.Succeeded = counts.Succeeded;
  f.Failed = counts.Failed;
  f.NoAnswer = counts.NoAnswer;
  const uint64_t outcomes = f.Succeeded + f.Failed + f.NoAnswer;
  f.DoNotCall = f.ByState[Settled] > outcomes ? f.ByState[Settled] - outcomes : 0;
  if (const PGresult* k = (*r)[3].get(); PQntuples(k) == 1) {
    auto i = [k](int col) { return static_cast<int>(Int(k, 0, col)); };
    f.Retry.NoAnswer = {i(0), i(1)};
    f.Retry.Failed = {i(2), i(3)};
    f.Retry.Cut = {i(4), i(5)};
    f.Retry.AttemptsPerDay = i(6);
  }
  f.PerMinute = counts.PerMinute;
  f.SecondsLeft = counts.SecondsLeft;

  const PGresult* line = (*r)[1].get();
  f.Per10Min.assign(static_cast<size_t>(buckets), 0);
  for (int i = 0; i < PQntuples(line); ++i) {
    const long long at = Int(line, i, 0);
    if (at < 0)
      f.FirstBucket = Text(line, i, 2);
    else if (at < buckets)
      f.Per10Min[static_cast<size_t>(at)] = static_cast<uint32_t>(Int(line, i, 1));
  }

  const PGresult* st = (*r)[2].get();
  for (int i = 0; i < PQntuples(st); ++i) {
    DashboardStation s;
    s.Id = Int(st, i, 0);
    s.Name = Text(st, i, 1);
    s.Phones = Text(st, i, 2);
    s.LastHeartbeat = Text(st, i, 3);
    s.SilentSeconds = Int(st, i, 4);
    s.Silent = s.SilentSeconds > kClaimLeaseSeconds;
    s.Left = Bool(st, i, 5);
    s.CallsToday = static_cast<uint64_t>(Int(st, i, 6));
    s.AnsweredToday = static_cast<uint64_t>(Int(st, i, 7));
    f.Stations.push_back(std::move(s));
  }
  // The SIM cards, read after the snapshot (a schema before version 6 has none, a role may not
  // read them): the list then stays empty and the rest of the figures stand.
  if (std::optional<std::vector<FleetSimStatus>> sims = store.Sims(campaign))
    f.Sims = std::move(*sims);
  return f;
}

bool ReadAnsweredByHour(FleetStore& store, int64_t campaign, HourlyAnswers& out,
                        long utcOffsetSeconds) {
  PGconn* c = store.Conn();
  if (!c) return false;
  // The hour of each ten minutes' start, in the viewer's time: (epoch + offset) mod a day.
  PgResult r = Exec(c, R"SQL(
SELECT ((extract(epoch FROM bucket)::bigint + $2::bigint) % 86400 + 86400) % 86400 / 3600,
       sum(succeeded + failed + no_answer), sum(succeeded)
FROM callforge.tallies WHERE campaign_id = $1 GROUP BY 1)SQL",
                    {static_cast<long long>(campaign), utcOffsetSeconds});
  if (!Ok(r.get())) return store.Fail(r.get()), false;
  HourlyAnswers hours;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const long long hour = Int(r.get(), i, 0);
    if (hour < 0 || hour > 23) continue;
    hours.Calls[hour] = static_cast<uint32_t>(Int(r.get(), i, 1));
    hours.Answered[hour] = static_cast<uint32_t>(Int(r.get(), i, 2));
  }
  out = hours;
  return true;
}

bool ReadCampaignOutcomes(FleetStore& store, int64_t campaign, JournalJobSummary& out) {
  std::optional<std::vector<PgResult>> r =
      store.ReadSnapshot({FleetStore::CountsQuery(campaign),
                          {"SELECT count(*) FROM callforge.numbers WHERE campaign_id = $1 "
                           "AND state = 3 AND outcome = $2 AND coalesce(keys, '') <> ''",
                           {static_cast<long long>(campaign), static_cast<long long>(Succeeded)}}});
  CampaignStatus counts;
  if (!r || !store.TakeCounts((*r)[0].get(), campaign, counts, nullptr)) return false;
  JournalJobSummary job;
  job.Id = counts.Campaign.Id;
  job.ListName = counts.Campaign.ListName;
  job.Finished = counts.Campaign.Finished;
  job.Numbers = counts.Campaign.Numbers;
  job.Answered = static_cast<uint32_t>(counts.Succeeded);
  job.NoAnswer = static_cast<uint32_t>(counts.NoAnswer);
  job.Failed = static_cast<uint32_t>(counts.Failed);
  job.Keyed = static_cast<uint32_t>(Int((*r)[1].get(), 0, 0));
  out = job;
  return true;
}

std::string RetryRulesText(const records::RetryRules& rules) {
  std::string text;
  auto rule = [&text](const char* what, const records::RetryRule& r) {
    if (!r.On()) return;
    text += text.empty() ? "重拨: " : "; ";
    text += std::string(what) + " " + std::to_string(r.DelayMinutes) + " 分钟后, 共 " +
            std::to_string(r.Attempts) + " 次";
  };
  rule("无应答", rules.NoAnswer);
  rule("呼叫失败", rules.Failed);
  rule("掉线", rules.Cut);
  if (!text.empty() && rules.AttemptsPerDay > 0)
    text += "; 每天最多 " + std::to_string(rules.AttemptsPerDay) + " 次";
  return text;
}

}  // namespace callforge::fleet
