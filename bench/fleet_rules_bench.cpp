// The claim with its campaign rules (due times of retries, the do-not-call list) beside the
// claim as it was before them, on one private PostgreSQL server (a scratch folder, a Unix
// socket, no TCP port; every commit waits for the disk, as PostgreSQL ships).
//
// BM_ClaimWithRules: a campaign of 1,000,000 random mobile numbers and a do-not-call list of
// 100,000 numbers, 20,000 of them in the campaign (2 % of the claims meet one), written in
// other forms than the list's. 50,000 numbers wait for a retry due in an hour and (second
// argument 1) 5,000 are due now, spread over the list's first 100,000 rows, so the claims with
// the rules take those first; the campaign retries no-answer (30 min, 3 attempts) and failed calls
// (60 min, 2). C connections, each a station's worker, cycle claim, dialling, settle (a random
// result); only the claim is timed. The two claims take turns in blocks of 50 cycles a connection
// on the same table, so both meet the same server, cache and load (short blocks: a burst of other
// work on the machine, or of the disk's flushes, falls on both alike). Reported per claim: calls a
// second of the connections together (each connection's claims over the time they took), p50 and
// p99 of its latency, and ratio: the rules' claims a second over the old one's (1.0: as fast). The
// old claim's numbers are handed out as it would: listed and not-due ones too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet_store.h"
#include "fleet/schema_history.h"
#include "support/pg_cluster.h"

namespace {

using namespace callforge;
using namespace callforge::fleet;
using test::PgCluster;
using Clock = std::chrono::steady_clock;

constexpr unsigned kNumbers = kMaxCampaignNumbers;
constexpr unsigned kListed = 100000;
constexpr unsigned kListedInCampaign = 20000;
constexpr unsigned kWaiting = 50000;
constexpr unsigned kDue = 5000;
constexpr int kBlock = 50;
constexpr int kRounds = 30;

// The claim of the schema before the rules, kept to measure against.
constexpr const char* kOldClaim = fleet::schema_history::kVersion5Claim;

PgCluster& Server() {
  static PgCluster pg(
      {"max_connections = 100", "fsync = on", "synchronous_commit = on", "full_page_writes = on"});
  return pg;
}

struct Latencies {
  std::vector<double> Ms;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_ClaimWithRules(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const bool retriesDue = state.range(1) != 0;
  if (!Server().Available() || !Server().Start()) {
    state.SkipWithError(("no PostgreSQL server: " + Server().Why()).c_str());
    return;
  }
  static int counter = 0;
  const std::string db = "rulesbench" + std::to_string(++counter);
  if (!Server().Psql("CREATE DATABASE " + db)) {
    state.SkipWithError(Server().Why().c_str());
    return;
  }
  const std::string conninfo = Server().Conninfo(db);
  std::mt19937_64 rng(20261217);
  std::vector<std::string> numbers(kNumbers);
  for (std::string& n : numbers)
    n = "1" + std::to_string(3 + rng() % 7) + std::to_string(100000000 + rng() % 900000000);
  std::vector<std::string> listed;
  for (unsigned i = 0; i < kListedInCampaign; ++i)
    listed.push_back("+86" + numbers[rng() % kNumbers]);
  while (listed.size() < kListed)
    listed.push_back("0086" + std::to_string(15000000000ull + rng() % 1000000000ull));
  FleetStore admin;
  if (!admin.Open(conninfo)) {
    state.SkipWithError(admin.Message().c_str());
    return;
  }
  CampaignRules rules;
  rules.Retry.NoAnswer = {30, 3};
  rules.Retry.Failed = {60, 2};
  admin.SetCampaignRules(rules);
  const auto campaign = admin.MakeCampaign("million.txt", "rules-bench", numbers, nullptr);
  if (!campaign || !admin.AddDoNotCall(listed, "86", "导入 bench.txt")) {
    state.SkipWithError(admin.Message().c_str());
    return;
  }
  const long long id = *campaign;
  // Retries spread over the list: some waiting, some due.
  const struct {
    const char* Sql;
    long long Rows;
  } steps[] = {
      {"UPDATE callforge.numbers SET due_at = now() + interval '1 hour', dials = 1 "
       "WHERE campaign_id = $1 AND list_row % 20 = 7 AND list_row < $2",
       static_cast<long long>(kWaiting) * 20},
      {"UPDATE callforge.numbers SET due_at = now() - interval '1 minute', dials = 1 "
       "WHERE campaign_id = $1 AND list_row % 20 = 11 AND list_row < $2",
       retriesDue ? static_cast<long long>(kDue) * 20 : 0},
      {"VACUUM ANALYZE callforge.numbers", 0},
      {"ANALYZE callforge.do_not_call", 0},
  };
  for (const auto& step : steps) {
    PgResult r = std::strstr(step.Sql, "$1") ? Exec(admin.Conn(), step.Sql, {id, step.Rows})
                                             : Exec(admin.Conn(), step.Sql);
    if (!Ok(r.get())) {
      state.SkipWithError(PQresultErrorMessage(r.get()));
      return;
    }
  }

  for (auto _ : state) {
    std::vector<Latencies> perRules(connections), perOld(connections);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
      threads.emplace_back([&, t] {
        FleetStore s;
        if (!s.Open(conninfo)) {
          failed = true;
          return;
        }
        PgResult prepared = Prepare(s.Conn(), "old_claim", kOldClaim);
        const auto station = s.JoinStation(id, "bench" + std::to_string(t), "COM3", 60);
        if (!Ok(prepared.get()) || !station) {
          failed = true;
          return;
        }
        std::mt19937 random(static_cast<unsigned>(t + 1));
        for (int round = 0; round < kRounds * 2 && !failed; ++round) {
          const bool withRules = (round + t) % 2 == 0;
          Latencies& l = withRules ? perRules[t] : perOld[t];
          for (int i = 0; i < kBlock; ++i) {
            FleetClaim c;
            const auto start = Clock::now();
            if (withRules) {
              if (s.Claim(id, *station, &c) != StepOutcome::Done) {
                failed = true;
                return;
              }
            } else {
              PgResult r =
                  ExecPrepared(s.Conn(), "old_claim", {id, static_cast<long long>(*station)});
              if (!Ok(r.get()) || PQntuples(r.get()) != 1) {
                failed = true;
                return;
              }
              c.Row = static_cast<uint32_t>(Int(r.get(), 0, 0));
              c.Token = Int(r.get(), 0, 2);
            }
            l.Ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (s.MarkDialling(id, c.Row, c.Token) != StepOutcome::Done) {
              s.GiveBack(id, c.Row, c.Token, false);  // listed since: the old claim's
              continue;
            }
            FleetResult result;
            result.Status = static_cast<uint8_t>(4 + random() % 3);
            result.Port = 3;
            s.Settle(id, *station, c.Row, c.Token, result, false);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    if (failed) {
      state.SkipWithError("a connection failed");
      return;
    }
    // Claims a second of the connections together: each one's claims over the time its claims
    // took, summed.
    auto merge = [](const std::vector<Latencies>& per, std::vector<double>& all) {
      double rate = 0;
      for (const Latencies& l : per) {
        all.insert(all.end(), l.Ms.begin(), l.Ms.end());
        double ms = 0;
        for (double m : l.Ms) ms += m;
        if (ms > 0) rate += static_cast<double>(l.Ms.size()) * 1000.0 / ms;
      }
      return rate;
    };
    std::vector<double> withRules, before;
    const double rulesRate = merge(perRules, withRules);
    const double oldRate = merge(perOld, before);
    state.counters["rules_claims_per_s"] = rulesRate;
    state.counters["old_claims_per_s"] = oldRate;
    state.counters["ratio"] = oldRate > 0 ? rulesRate / oldRate : 0;
    state.counters["rules_p50_ms"] = Percentile(withRules, 0.5);
    state.counters["rules_p99_ms"] = Percentile(withRules, 0.99);
    state.counters["old_p50_ms"] = Percentile(before, 0.5);
    state.counters["old_p99_ms"] = Percentile(before, 0.99);
    // CALLFORGE_EXPLAIN set: the plan of one more claim with the rules, on standard error.
    if (std::getenv("CALLFORGE_EXPLAIN")) {
      const std::string explain =
          "EXPLAIN (ANALYZE, BUFFERS) EXECUTE claim(" + std::to_string(id) + ", 1)";
      PgResult plan = Exec(admin.Conn(), explain.c_str());
      for (int i = 0; Ok(plan.get()) && i < PQntuples(plan.get()); ++i)
        std::fprintf(stderr, "%s\n", PQgetvalue(plan.get(), i, 0));
    }
  }
}
BENCHMARK(BM_ClaimWithRules)
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
