// What the fleet view's refresh costs the server with a campaign of 1,000,000 numbers and 100
// stations of three phones, 20 hours into it (about 360,000 calls settled at 300 a minute,
// spread over those hours with random stations, outcomes and times; the last ten minutes' calls
// and the open claims made by the real statements, so their tallies are the trigger's own).
// BM_Dashboard: ReadDashboard over 6 hours, in one snapshot. BM_Status: the station's --status
// figures, read the same way. BM_Version1Status: the queries those replace, side by side in the
// same run (a count grouped by state and outcome over the numbers, the calls of the last 10
// minutes, the calls of each station). BM_AnsweredByHour: the hourly chart's figures.
// Wall time: the work is the server's, not this process's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fleet/fleet_dashboard.h"
#include "fleet/fleet_store.h"
#include "support/pg_cluster.h"

namespace {

using namespace callforge;
using namespace callforge::fleet;

constexpr unsigned kNumbers = 1000000;
constexpr int kStations = 100;
constexpr int kPhones = 3;
constexpr int kHoursRunning = 20;
constexpr int kPerMinute = kStations * kPhones;  // a call a minute on each line
constexpr int kRecentCalls = kPerMinute * 10;    // the last ten minutes, settled for real

struct Fleet {
  std::unique_ptr<test::PgCluster> Server;
  FleetStore Store;
  int64_t Campaign = 0;
  std::vector<int64_t> Stations;
  std::string Why;
};

Fleet& TheFleet() {
  static Fleet f;
  return f;
}

bool Run(Fleet& f, const char* sql, std::initializer_list<PgParam> params = {}) {
  PgResult r = Exec(f.Store.Conn(), sql, params);
  if (!Ok(r.get())) f.Why = std::string(sql).substr(0, 60) + ": " + PQresultErrorMessage(r.get());
  return Ok(r.get());
}

// The campaign, its stations and its history. False: f.Why says why.
bool Build(Fleet& f) {
  f.Server = std::make_unique<test::PgCluster>(
      std::vector<std::string>{"shared_buffers = 256MB", "max_connections = 20"});
  if (!f.Server->Available()) return f.Why = f.Server->Why(), false;
  if (!f.Server->Start() || !f.Server->Psql("CREATE DATABASE bench"))
    return f.Why = f.Server->Why(), false;
  if (!f.Store.Open(f.Server->Conninfo("bench"))) return f.Why = f.Store.Message(), false;

  std::mt19937_64 random(std::random_device{}());
  std::vector<std::string> numbers;
  numbers.reserve(kNumbers);
  for (unsigned i = 0; i < kNumbers; ++i)
    numbers.push_back("13" + std::to_string(100000000 + random() % 900000000));
  const auto campaign = f.Store.MakeCampaign("million.txt", "bench", numbers, nullptr);
  if (!campaign) return f.Why = f.Store.Message(), false;
  f.Campaign = *campaign;
  for (int i = 0; i < kStations; ++i) {
    const auto st =
        f.Store.JoinStation(f.Campaign, "PC-" + std::to_string(i + 1), "COM3,COM4,COM7", 60);
    if (!st) return f.Why = f.Store.Message(), false;
    f.Stations.push_back(*st);
  }

  // The hours before the last ten minutes: the first rows of the list settled (claims go in
  // list order), each by a random station at a random time, with a mix of outcomes. Loaded in
  // bulk with the trigger off, then tallied as the trigger would have.
  const long long settledBefore = static_cast<long long>(kPerMinute) * 60 * kHoursRunning;
  const long long firstStation = f.Stations.front();
  if (!Run(f, "ALTER TABLE callforge.calls DISABLE TRIGGER calls_tally") ||
      !Run(f, R"SQL(
WITH p AS (SELECT list_row, $3::bigint + floor(random() * $4::integer)::bigint AS station,
                  random() AS o, now() - interval '10 minutes'
                                 - random() * make_interval(hours => $5::integer) AS at
           FROM callforge.numbers WHERE campaign_id = $1 AND list_row < $2)
UPDATE callforge.numbers n
SET state = 3, station_id = p.station, token = nextval('callforge.claim_tokens'),
    claimed_at = p.at - interval '70 seconds', dialled_at = p.at - interval '65 seconds',
    settled_at = p.at, dials = 1, port = 3 + floor(random() * 3)::integer, keys = '',
    outcome = CASE WHEN p.o < 0.35 THEN 4 WHEN p.o < 0.6 THEN 5 ELSE 6 END,
    talk_seconds = CASE WHEN p.o < 0.35 THEN floor(random() * 50)::integer ELSE 0 END
FROM p WHERE n.campaign_id = $1 AND n.list_row = p.list_row)SQL",
           {static_cast<long long>(f.Campaign), settledBefore, firstStation, kStations,
            kHoursRunning}) ||
      !Run(f, R"SQL(
INSERT INTO callforge.calls
SELECT token, campaign_id, list_row, station_id, number, outcome, talk_seconds, keys, port,
       interrupted, settled_at
FROM callforge.numbers WHERE campaign_id = $1 AND state = 3)SQL",
           {static_cast<long long>(f.Campaign)}) ||
      !Run(f, R"SQL(
INSERT INTO callforge.tallies
SELECT campaign_id, date_bin('10 minutes', settled_at, timestamptz 'epoch'), station_id, count(*),
       count(*) FILTER (WHERE outcome = 4), count(*) FILTER (WHERE outcome = 5),
       count(*) FILTER (WHERE outcome = 6), count(*) FILTER (WHERE interrupted)
FROM callforge.calls WHERE campaign_id = $1 GROUP BY 1, 2, 3)SQL",
           {static_cast<long long>(f.Campaign)}) ||
      !Run(f, R"SQL(
UPDATE callforge.stations s
SET calls = k.calls, succeeded = k.succeeded, failed = k.failed, no_answer = k.no_answer
FROM (SELECT station_id, count(*) AS calls, count(*) FILTER (WHERE outcome = 4) AS succeeded,
             count(*) FILTER (WHERE outcome = 5) AS failed,
             count(*) FILTER (WHERE outcome = 6) AS no_answer
      FROM callforge.calls WHERE campaign_id = $1 GROUP BY station_id) k
WHERE s.id = k.station_id)SQL",
           {static_cast<long long>(f.Campaign)}) ||
      !Run(f, "ALTER TABLE callforge.calls ENABLE TRIGGER calls_tally") ||
      !Run(f, "VACUUM ANALYZE"))
    return false;

  // The last ten minutes through the real statements, then each phone holding a number: one
  // station in three with its numbers claimed, the others dialling.
  for (int i = 0; i < kRecentCalls; ++i) {
    const int64_t station = f.Stations[random() % kStations];
    FleetClaim c;
    const uint64_t roll = random() % 100;
    const uint8_t outcome = roll < 35 ? 4 : (roll < 60 ? 5 : 6);
    const FleetResult result{outcome, static_cast<uint32_t>(outcome == 4 ? random() % 50 : 0), "",
                             static_cast<uint8_t>(3 + random() % 3)};
    if (f.Store.Claim(f.Campaign, station, &c) != StepOutcome::Done ||
        f.Store.MarkDialling(f.Campaign, c.Row, c.Token) != StepOutcome::Done ||
        f.Store.Settle(f.Campaign, station, c.Row, c.Token, result, false) != StepOutcome::Done)
      return f.Why = f.Store.Message(), false;
  }
  for (int s = 0; s < kStations; ++s) {
    for (int p = 0; p < kPhones; ++p) {
      FleetClaim c;
      if (f.Store.Claim(f.Campaign, f.Stations[s], &c) != StepOutcome::Done)
        return f.Why = f.Store.Message(), false;
      if (s % 3 != 0 && f.Store.MarkDialling(f.Campaign, c.Row, c.Token) != StepOutcome::Done)
        return f.Why = f.Store.Message(), false;
    }
    if (f.Store.Heartbeat(f.Stations[s], "COM3,COM4,COM7", true, 40, nullptr) != StepOutcome::Done)
      return f.Why = f.Store.Message(), false;
  }
  return Run(f, "ANALYZE");
}

Fleet* Built(benchmark::State& state) {
  Fleet& f = TheFleet();
  if (!f.Why.empty() || !f.Campaign) {
    state.SkipWithError(f.Why.empty() ? "no fleet" : f.Why.c_str());
    return nullptr;
  }
  return &f;
}

void BM_Dashboard(benchmark::State& state) {
  Fleet* f = Built(state);
  if (!f) return;
  std::optional<DashboardFigures> d;
  for (auto _ : state) {
    d = ReadDashboard(f->Store, f->Campaign, 6);
    if (!d) return state.SkipWithError(f->Store.Message().c_str());
  }
  state.counters["settled"] = static_cast<double>(d->ByState[Settled]);
  state.counters["per_min"] = d->PerMinute;
  state.counters["stations"] = static_cast<double>(d->Stations.size());
}
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Status(benchmark::State& state) {
  Fleet* f = Built(state);
  if (!f) return;
  for (auto _ : state) {
    const auto st = f->Store.Status(f->Campaign);
    if (!st) return state.SkipWithError(f->Store.Message().c_str());
    benchmark::DoNotOptimize(st->ByState[Ready]);
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

// The status as version 1 read it, in one snapshot: what the tallies replace.
void BM_Version1Status(benchmark::State& state) {
  Fleet* f = Built(state);
  if (!f) return;
  PGconn* c = f->Store.Conn();
  const long long id = f->Campaign;
  uint64_t settled = 0;
  for (auto _ : state) {
    PgResult(PQexec(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    PgResult byState = Exec(c,
                            "SELECT state, outcome, count(*), count(*) FILTER (WHERE interrupted) "
                            "FROM callforge.numbers WHERE campaign_id = $1 GROUP BY state, outcome",
                            {id});
    PgResult recent = Exec(c,
                           "SELECT count(*) FROM callforge.calls "
                           "WHERE campaign_id = $1 AND settled_at > now() - interval '10 minutes'",
                           {id});
    PgResult stations = Exec(c,
                             "SELECT s.id, s.name, s.phones, "
                             "to_char(s.heartbeat, 'YYYY-MM-DD HH24:MI:SS'), "
                             "floor(extract(epoch FROM now() - s.heartbeat))::bigint, "
                             "(SELECT count(*) FROM callforge.calls k WHERE k.station_id = s.id), "
                             "s.left_at IS NOT NULL "
                             "FROM callforge.stations s WHERE s.campaign_id = $1 ORDER BY s.id",
                             {id});
    PgResult(PQexec(c, "COMMIT"));
    if (!Ok(byState.get()) || !Ok(recent.get()) || !Ok(stations.get()))
      return state.SkipWithError("a version-1 query failed");
    settled = 0;
    for (int i = 0; i < PQntuples(byState.get()); ++i)
      if (Int(byState.get(), i, 0) == Settled) settled += Int(byState.get(), i, 2);
  }
  state.counters["settled"] = static_cast<double>(settled);
}
BENCHMARK(BM_Version1Status)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnsweredByHour(benchmark::State& state) {
  Fleet* f = Built(state);
  if (!f) return;
  for (auto _ : state) {
    HourlyAnswers hours;
    if (!ReadAnsweredByHour(f->Store, f->Campaign, hours, 8 * 3600))
      return state.SkipWithError(f->Store.Message().c_str());
    benchmark::DoNotOptimize(hours.Calls[0]);
  }
}
BENCHMARK(BM_AnsweredByHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fleet& f = TheFleet();
  if (!Build(f)) {
    std::fprintf(stderr, "fleet not built: %s\n", f.Why.c_str());
    f.Campaign = 0;
  } else {
    PgResult r = Exec(f.Store.Conn(), "SELECT count(*) FROM callforge.tallies");
    std::fprintf(stderr, "campaign of %u numbers, %d stations, %lld tally rows\n", kNumbers,
                 kStations, Ok(r.get()) ? Int(r.get(), 0, 0) : -1LL);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  f.Store.Close();
  f.Server.reset();
  return 0;
}
