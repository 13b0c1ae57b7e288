// The fleet's database work against a private PostgreSQL server this program starts (a scratch
// folder, a Unix socket, no TCP port), configured as PostgreSQL ships: every commit waits for
// its log to reach the disk.
//
// BM_ClaimDialSettle: a campaign of 100,000 fresh random numbers worked by L lines over a pool
// of C server connections. A line is one phone's worth of claim: it holds a number from its
// claim, through "dialling", until its call settles, and then claims the next. Each connection
// cycles through its share of the lines, so a line's "call" lasts one turn of its connection
// through its lines, and with 3,000 lines up to 3,000 numbers are claimed or dialling at once.
// Every cycle is what a station's worker runs: claim, mark dialling, settle (a fresh random
// result), and the finish check that follows every settle; and the L/3 stations (three phones
// each) send their heartbeat every 10 s on the connection that serves them, every third one
// followed by the reap of silent stations, as the worker does. Reported: settled calls a second,
// the claim's latency p50/p99/max from a histogram of every claim, the other steps' p50, the CPU
// the server and the clients spent per settled call, and what the hot table became (bytes per
// row, the share of updates that were HOT, dead rows left). sync_commit 0: the same with
// synchronous_commit off in the benchmark's sessions, to show what waiting for the disk costs.
// sims 1: each line has its SIM card and the fleet has limits per SIM, so every claim checks and
// reserves the SIM under a lock on its row, every dial counts it and every settle judges it;
// sims 0 is today's claim beside it (sim_holds: claims the limits refused).
//
// BM_CampaignProgress: the claim and the finish check in a campaign of 1,000,000 numbers, 10, 50
// and 90 % of them done, between two vacuums and after one.
//
// BM_VirtualTimeCampaign: 100 stations of three simulated phones in virtual time, each its own
// engine, worker thread and connection, working a campaign of 100,000 numbers to its end on
// the same server. Reported: the virtual time the campaign took, the numbers settled and those
// dialled more than once (figures, not checks).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/port_scan.h"
#include "engine/scheduler.h"
#include "fleet/fleet_numbers.h"
#include "fleet/fleet_store.h"
#include "support/pg_cluster.h"
#include "support/sim_port_driver.h"

namespace {

using namespace callforge;
using namespace callforge::fleet;
using test::PgCluster;
using Clock = std::chrono::steady_clock;

constexpr unsigned kCampaignNumbers = 100000;
// Settled calls measured per run of BM_ClaimDialSettle.
constexpr uint64_t kCallsPerRun = 30000;

// The durability settings are PostgreSQL's own defaults, put back over the test cluster's
// fsync = off / synchronous_commit = off: a figure measured without them would not hold.
PgCluster& Server() {
  static PgCluster pg(
      {"max_connections = 200", "fsync = on", "synchronous_commit = on", "full_page_writes = on"});
  return pg;
}

// A database of its own for each run; "" with the benchmark skipped when the server is absent.
std::string FreshDatabase(benchmark::State& state) {
  if (!Server().Available()) {
    state.SkipWithError(("no PostgreSQL server: " + Server().Why()).c_str());
    return {};
  }
  if (!Server().Start()) {
    state.SkipWithError(("the PostgreSQL server did not start: " + Server().Why()).c_str());
    return {};
  }
  static int counter = 0;
  const std::string db = "fleetbench" + std::to_string(++counter);
  if (!Server().Psql("CREATE DATABASE " + db)) {
    state.SkipWithError(("CREATE DATABASE failed: " + Server().Why()).c_str());
    return {};
  }
  return Server().Conninfo(db);
}

// CPU seconds the server's processes (the postmaster and every process it started) have used
// so far; -1 when /proc cannot tell. With the machine shared, CPU per call is the figure that
// does not depend on what else runs beside the benchmark.
double ServerCpuSeconds() {
  std::ifstream pidFile(Server().SocketDir() + "/data/postmaster.pid");
  long postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ... utime stime: fields 14 and 15, counted after the name.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long ppid = 0;
    double utime = 0, stime = 0;
    rest >> field >> ppid;
    for (int i = 5; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    if (std::stol(name) == postmaster || ppid == postmaster) total += (utime + stime) / tick;
  }
  return total;
}

// CPU seconds of this program, every thread.
double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Distinct mobile numbers, fresh for every run.
std::vector<std::string> FreshNumbers(size_t n) {
  std::mt19937_64 rng(std::random_device{}());
  std::unordered_set<uint64_t> seen;
  std::vector<std::string> out;
  out.reserve(n);
  while (out.size() < n) {
    // 13x..19x followed by eight digits.
    const uint64_t v = (13 + rng() % 7) * 1000000000ULL + rng() % 1000000000ULL;
    if (seen.insert(v).second) out.push_back(std::to_string(v));
  }
  return out;
}

std::string RandomHash(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (char& c : s) c = kHex[rng() % 16];
  return s;
}

// Latencies in 10 µs buckets up to one second, and one bucket for anything slower.
class Histogram {
 public:
  void Add(Clock::duration d) {
    const double us = std::chrono::duration<double, std::micro>(d).count();
    const size_t b = std::min(kBuckets, static_cast<size_t>(us / kBucketUs));
    ++counts_[b];
    ++n_;
    maxUs_ = std::max(maxUs_, us);
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i <= kBuckets; ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
    maxUs_ = std::max(maxUs_, o.maxUs_);
  }
  // The upper edge of the bucket that holds the p-th share of the samples, in ms.
  double PercentileMs(double p) const {
    if (n_ == 0) return 0;
    const uint64_t want = static_cast<uint64_t>(std::ceil(p * static_cast<double>(n_)));
    uint64_t seen = 0;
    for (size_t i = 0; i <= kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= want) return i == kBuckets ? maxUs_ / 1000 : (i + 1) * kBucketUs / 1000;
    }
    return maxUs_ / 1000;
  }
  double MaxMs() const { return maxUs_ / 1000; }
  uint64_t Count() const { return n_; }

 private:
  static constexpr double kBucketUs = 10;
  static constexpr size_t kBuckets = 100000;
  std::vector<uint32_t> counts_ = std::vector<uint32_t>(kBuckets + 1);
  uint64_t n_ = 0;
  double maxUs_ = 0;
};

struct Line {
  size_t Station = 0;  // index into the connection's stations
  bool Held = false;
  uint32_t Row = 0;
  int64_t Token = 0;
  FleetSim Sim;  // sims 1: the line's SIM card, its limits checked in each claim
};

// What one connection serves: its stations (three lines each) and their lines.
struct Share {
  std::vector<int64_t> Stations;
  std::vector<Clock::time_point> NextBeat;
  std::vector<Line> Lines;
  Histogram Claims, Dials, Settles, Finishes, Reaps;
  uint64_t Beats = 0;
  uint64_t Holds = 0;  // claims a SIM's limits refused
};

// What the threads of one run share.
struct Run {
  int64_t Campaign = 0;
  std::atomic<uint64_t> Settled{0};
  std::atomic<bool> Stop{false};
  std::mutex Mutex;
  std::string Error;  // the first failure, under Mutex
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(Mutex);
    if (Error.empty()) Error = why;
    Stop = true;
  }
};

// One connection cycling through its lines: settle the line's call (and check for the end, as
// the worker does after every settle), claim its next number, mark it dialling. Between lines,
// each of its stations sends its heartbeat when due, every third followed by the reap.
void CycleLines(Run& run, FleetStore& store, Share& share, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char kKeys[] = "0123456789*#";
  static const uint8_t kPorts[] = {3, 4, 7};
  auto timed = [](Histogram& h, auto&& step) {
    const auto start = Clock::now();
    auto outcome = step();
    h.Add(Clock::now() - start);
    return outcome;
  };
  while (!run.Stop.load(std::memory_order_relaxed)) {
    for (Line& line : share.Lines) {
      if (run.Stop.load(std::memory_order_relaxed)) return;
      const int64_t station = share.Stations[line.Station];
      if (Clock::now() >= share.NextBeat[line.Station]) {
        share.NextBeat[line.Station] += std::chrono::milliseconds(kHeartbeatMs);
        bool finished = false;
        if (store.Heartbeat(station, "COM3,COM4,COM7", true, 40, &finished) != StepOutcome::Done)
          return run.Fail("heartbeat: " + store.Message());
        // The worker reaps after every third heartbeat.
        if (share.Beats % 3 == 0 &&
            !timed(share.Reaps, [&] { return store.ReapSilent(run.Campaign); }))
          return run.Fail("reap: " + store.Message());
        ++share.Beats;
      }
      if (line.Held) {
        FleetResult result;
        result.Status = static_cast<uint8_t>(4 + rng() % 3);
        result.TalkSeconds = result.Status == 4 ? static_cast<uint32_t>(rng() % 120) : 0;
        for (unsigned k = rng() % 4; k > 0; --k) result.Keys += kKeys[rng() % 12];
        result.Port = kPorts[rng() % 3];
        const FleetCallSim call{line.Sim.Imsi, line.Sim.Imei, false,
                                result.TalkSeconds + static_cast<uint32_t>(rng() % 40)};
        if (timed(share.Settles, [&] {
              return store.Settle(run.Campaign, station, line.Row, line.Token, result, false,
                                  line.Sim.Imsi.empty() ? nullptr : &call);
            }) != StepOutcome::Done)
          return run.Fail("settle: " + store.Message());
        if (!timed(share.Finishes, [&] { return store.FinishIfComplete(run.Campaign, station); }))
          return run.Fail("finish: " + store.Message());
        line.Held = false;
        if (run.Settled.fetch_add(1, std::memory_order_relaxed) + 1 >= kCallsPerRun) {
          run.Stop = true;
          return;
        }
      }
      FleetClaim claim;
      const StepOutcome o = timed(share.Claims, [&] {
        return store.Claim(run.Campaign, station, &claim,
                           line.Sim.Imsi.empty() ? nullptr : &line.Sim);
      });
      if (o == StepOutcome::Empty) return run.Fail("the campaign ran out of numbers");
      if (o == StepOutcome::Held) {  // the SIM rests or is at a cap: the line waits a turn
        ++share.Holds;
        continue;
      }
      if (o != StepOutcome::Done) return run.Fail("claim: " + store.Message());
      if (timed(share.Dials, [&] {
            return store.MarkDialling(run.Campaign, claim.Row, claim.Token, line.Sim.Imsi);
          }) != StepOutcome::Done)
        return run.Fail("dialling: " + store.Message());
      line.Held = true;
      line.Row = claim.Row;
      line.Token = claim.Token;
    }
  }
}

void BM_ClaimDialSettle(benchmark::State& state) {
  const unsigned lineCount = static_cast<unsigned>(state.range(0));
  const unsigned connections = static_cast<unsigned>(state.range(1));
  const bool syncCommit = state.range(2) != 0;
  const bool sims = state.range(3) != 0;
  const std::string conninfo = FreshDatabase(state);
  if (conninfo.empty()) return;
  FleetStore admin;
  if (!admin.Open(conninfo)) {
    state.SkipWithError(admin.Message().c_str());
    return;
  }
  std::mt19937_64 rng(std::random_device{}());
  Run run;
  bool created = false;
  const auto campaign =
      admin.MakeCampaign("bench.txt", RandomHash(rng), FreshNumbers(kCampaignNumbers), &created);
  if (!campaign || !created) {
    state.SkipWithError(("no campaign: " + admin.Message()).c_str());
    return;
  }
  run.Campaign = *campaign;
  if (sims) {
    // Limits a busy fleet would set: caps a day, an hour and of talk, and the lock after a run
    // of failed or short calls, all checked in every claim; no gap, so a line is held only when
    // its SIM is locked (a line's turn is far shorter than any gap would be).
    FleetSimSettings limits;
    limits.Limits.AllSims.CallsPerDay = 100000;
    limits.Limits.AllSims.TalkMinutesPerDay = 100000;
    limits.Limits.AllSims.CallsPerHour = 10000;
    limits.Limits.AllSims.LockAfterCalls = 6;
    limits.Limits.AllSims.FastFailSeconds = 5;
    limits.Limits.AllSims.ShortCallSeconds = 3;
    limits.Limits.AllSims.RestHours = 1;
    limits.TimeZone = "Asia/Shanghai";
    if (!admin.SetSimSettings(limits)) {
      state.SkipWithError(("no limits: " + admin.Message()).c_str());
      return;
    }
  }
  // Station s (lines 3s..3s+2) is served by connection s % C; its heartbeats are spread
  // evenly over the first 10 s.
  std::vector<Share> shares(connections);
  const unsigned stationCount = (lineCount + 2) / 3;
  const auto start = Clock::now();
  for (unsigned s = 0; s < stationCount; ++s) {
    const auto id =
        admin.JoinStation(run.Campaign, "bench-" + std::to_string(s), "COM3,COM4,COM7", 60);
    if (!id) {
      state.SkipWithError(admin.Message().c_str());
      return;
    }
    Share& share = shares[s % connections];
    share.Stations.push_back(*id);
    share.NextBeat.push_back(start + std::chrono::milliseconds(kHeartbeatMs) * s / stationCount);
    for (unsigned l = 3 * s; l < std::min(3 * s + 3, lineCount); ++l) {
      share.Lines.emplace_back();
      share.Lines.back().Station = share.Stations.size() - 1;
      if (sims)
        share.Lines.back().Sim = {std::to_string(460000000000000ULL + l),
                                  std::to_string(860000000000000ULL + l),
                                  static_cast<uint8_t>(3 + l % 3)};
    }
  }
  std::vector<std::unique_ptr<FleetStore>> pool;
  for (unsigned c = 0; c < connections; ++c) {
    pool.push_back(std::make_unique<FleetStore>());
    if (!pool.back()->Open(conninfo)) {
      state.SkipWithError(pool.back()->Message().c_str());
      return;
    }
    // For comparison only: the program never does this. A commit then returns before its log
    // reaches the disk, so the figure shows what the flush costs.
    if (!syncCommit && !Ok(Exec(pool.back()->Conn(), "SELECT set_config($1, $2, false)",
                                {"synchronous_commit", "off"})
                               .get())) {
      state.SkipWithError("synchronous_commit could not be set");
      return;
    }
  }

  double seconds = 0, serverCpu = 0, ownCpu = 0;
  for (auto _ : state) {
    serverCpu = ServerCpuSeconds();
    ownCpu = OwnCpuSeconds();
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < connections; ++c)
      threads.emplace_back(CycleLines, std::ref(run), std::ref(*pool[c]), std::ref(shares[c]),
                           rng());
    for (std::thread& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    serverCpu = serverCpu < 0 ? -1 : ServerCpuSeconds() - serverCpu;
    ownCpu = OwnCpuSeconds() - ownCpu;
  }
  if (!run.Error.empty()) {
    state.SkipWithError(run.Error.c_str());
    return;
  }
  Histogram claims, dials, settles, finishes, reaps;
  uint64_t beats = 0, holds = 0;
  for (const Share& share : shares) {
    holds += share.Holds;
    claims.Merge(share.Claims);
    dials.Merge(share.Dials);
    settles.Merge(share.Settles);
    finishes.Merge(share.Finishes);
    reaps.Merge(share.Reaps);
    beats += share.Beats;
  }
  state.counters["settled_per_s"] = static_cast<double>(run.Settled) / seconds;
  state.counters["claims"] = static_cast<double>(claims.Count());
  state.counters["claim_p50_ms"] = claims.PercentileMs(0.50);
  state.counters["claim_p99_ms"] = claims.PercentileMs(0.99);
  state.counters["claim_max_ms"] = claims.MaxMs();
  state.counters["dial_p50_ms"] = dials.PercentileMs(0.50);
  state.counters["settle_p50_ms"] = settles.PercentileMs(0.50);
  state.counters["finish_p50_ms"] = finishes.PercentileMs(0.50);
  state.counters["reap_p99_ms"] = reaps.PercentileMs(0.99);
  state.counters["beats_per_s"] = static_cast<double>(beats) / seconds;
  state.counters["sim_holds"] = static_cast<double>(holds);
  // Per settled call: the server's CPU, and the clients' (libpq and this loop).
  if (serverCpu >= 0)
    state.counters["server_cpu_ms_per_call"] = serverCpu * 1000 / static_cast<double>(run.Settled);
  state.counters["client_cpu_ms_per_call"] = ownCpu * 1000 / static_cast<double>(run.Settled);

  // What the hot table became. The pool's sessions end first: a server process hands in its
  // statistics at the latest when it exits.
  pool.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PgResult r = Exec(admin.Conn(),
                    "SELECT pg_table_size('callforge.numbers')::float8 / $1, "
                    "pg_indexes_size('callforge.numbers')::float8 / $1, "
                    "coalesce(n_tup_hot_upd::float8 / nullif(n_tup_upd, 0), 0), n_dead_tup, "
                    "autovacuum_count "
                    "FROM pg_stat_user_tables WHERE relid = 'callforge.numbers'::regclass",
                    {kCampaignNumbers});
  if (Ok(r.get()) && PQntuples(r.get()) == 1) {
    state.counters["heap_bytes_per_row"] = std::atof(PQgetvalue(r.get(), 0, 0));
    state.counters["index_bytes_per_row"] = std::atof(PQgetvalue(r.get(), 0, 1));
    state.counters["hot_update_share"] = std::atof(PQgetvalue(r.get(), 0, 2));
    state.counters["dead_rows"] = std::atof(PQgetvalue(r.get(), 0, 3));
    state.counters["autovacuums"] = std::atof(PQgetvalue(r.get(), 0, 4));
  }
}
BENCHMARK(BM_ClaimDialSettle)
    // sims 0: today's claim, naming no SIM (the baseline); sims 1: the same lines, each with
    // its SIM card, the fleet's limits checked in every claim. Side by side in one run.
    ->ArgNames({"lines", "connections", "sync_commit", "sims"})
    ->Args({300, 8, 1, 0})
    ->Args({300, 8, 1, 1})
    ->Args({3000, 8, 1, 0})
    ->Args({3000, 8, 1, 1})
    ->Args({3000, 32, 1, 0})
    ->Args({300, 8, 0, 0})
    ->Args({300, 8, 0, 1})
    ->Args({3000, 8, 0, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// A campaign of 1,000,000 numbers whose first N % went through claim, dialling and settle (three
// updates in three transactions, as their calls would leave them), autovacuum held off for the
// table: the claim and the finish check as they cost between two vacuums, and after a VACUUM.
// Both look for the first row of a state; what stands before it (versions left by every number
// done since the last vacuum, or settled rows) is what they step over.
void BM_CampaignProgress(benchmark::State& state) {
  const int settledPercent = static_cast<int>(state.range(0));
  constexpr unsigned kNumbers = kMaxCampaignNumbers;
  constexpr int kSamples = 200;
  const std::string conninfo = FreshDatabase(state);
  if (conninfo.empty()) return;
  FleetStore store;
  if (!store.Open(conninfo)) {
    state.SkipWithError(store.Message().c_str());
    return;
  }
  std::mt19937_64 rng(std::random_device{}());
  const auto campaign =
      store.MakeCampaign("progress.txt", RandomHash(rng), FreshNumbers(kNumbers), nullptr);
  const auto station = campaign ? store.JoinStation(*campaign, "bench", "COM3", 60) : std::nullopt;
  if (!campaign || !station) {
    state.SkipWithError(("no campaign: " + store.Message()).c_str());
    return;
  }
  PGconn* c = store.Conn();
  const long long id = *campaign;
  const long long done = static_cast<long long>(kNumbers) * settledPercent / 100;
  const char* steps[] = {
      "ALTER TABLE callforge.numbers SET (autovacuum_enabled = false)",
      "UPDATE callforge.numbers SET state = 1, station_id = $3, "
      "token = nextval('callforge.claim_tokens'), claimed_at = now() "
      "WHERE campaign_id = $1 AND list_row < $2",
      "UPDATE callforge.numbers SET state = 2, dialled_at = now(), dials = 1 "
      "WHERE campaign_id = $1 AND list_row < $2",
      "UPDATE callforge.numbers SET state = 3, settled_at = now(), outcome = 4 + list_row % 3, "
      "talk_seconds = list_row % 120, keys = '', port = 3 "
      "WHERE campaign_id = $1 AND list_row < $2",
  };
  for (const char* sql : steps) {
    PgResult r = std::strstr(sql, "$3") ? Exec(c, sql, {id, done, static_cast<long long>(*station)})
                 : std::strstr(sql, "$1") ? Exec(c, sql, {id, done})
                                          : Exec(c, sql);
    if (!Ok(r.get())) {
      state.SkipWithError(FirstLine(PQresultErrorMessage(r.get())).c_str());
      return;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  // The first claim after the updates, then kSamples more; the finish check kSamples times.
  auto measure = [&](const char* tag) {
    std::vector<double> claims, finishes;
    for (int i = 0; i <= kSamples; ++i) {
      FleetClaim claim;
      const auto start = Clock::now();
      if (store.Claim(id, *station, &claim) != StepOutcome::Done) return false;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (i == 0)
        state.counters[std::string("claim_first_ms_") + tag] = ms;
      else
        claims.push_back(ms);
    }
    for (int i = 0; i < kSamples; ++i) {
      const auto start = Clock::now();
      if (!store.FinishIfComplete(id, *station)) return false;
      finishes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters[std::string("claim_ms_") + tag] = median(claims);
    state.counters[std::string("finish_ms_") + tag] = median(finishes);
    return true;
  };
  for (auto _ : state) {
    if (!measure("unvacuumed")) {
      state.SkipWithError(store.Message().c_str());
      return;
    }
    PgResult r = Exec(c, "VACUUM (ANALYZE) callforge.numbers");
    if (!Ok(r.get()) || !measure("vacuumed")) {
      state.SkipWithError(store.Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_CampaignProgress)
    ->ArgName("settled_percent")
    ->Arg(10)
    ->Arg(50)
    ->Arg(90)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// --- 100 stations in virtual time, as the fleet's campaign test runs them ---

constexpr unsigned kSimPorts[] = {3, 4, 7};
constexpr char kManager[] = "13912345678";

// What the far end does for each phone: a mix across the fleet.
phonesim::CallPlan PlanFor(unsigned phone) {
  phonesim::CallPlan p;
  p.SetupMs = 300 + 97 * (phone % 7);
  switch (phone % 5) {
    case 0:
      p.RingSeconds = 1;
      p.TalkSeconds = 3;
      p.Keys = {{1, static_cast<char>('0' + phone % 10)}};
      break;
    case 1:
      p.RingSeconds = 2;
      p.TalkSeconds = 4;
      break;
    case 2:
      p.Result = phonesim::Outcome::NoAnswer;
      break;
    case 3:
      p.Result = phonesim::Outcome::NoCarrier;
      p.RingSeconds = 1;
      break;
    default:
      p.Result = phonesim::Outcome::Unreachable;
      break;
  }
  return p;
}

struct SimStation {
  std::unique_ptr<test::SimRig> Sim;
  std::unique_ptr<FleetNumbers> Fleet;
};

void BM_VirtualTimeCampaign(benchmark::State& state) {
  const unsigned stationCount = static_cast<unsigned>(state.range(0));
  const unsigned numberCount = static_cast<unsigned>(state.range(1));
  const std::string conninfo = FreshDatabase(state);
  if (conninfo.empty()) return;
  std::mt19937_64 rng(std::random_device{}());
  const std::vector<std::string> numbers = FreshNumbers(numberCount);
  const std::string hash = RandomHash(rng);

  std::vector<SimStation> stations;
  for (unsigned i = 0; i < stationCount; ++i) {
    SimStation st;
    st.Sim = std::make_unique<test::SimRig>();
    for (unsigned k = 0; k < 3; ++k) {
      phonesim::PhoneConfig config;
      config.KeepLog = false;
      config.DefaultPlan = PlanFor(i * 3 + k);
      config.Seed = static_cast<uint32_t>(rng());
      st.Sim->AddPhone(kSimPorts[k], config);
    }
    DeviceSettings& cfg = st.Sim->rig.Doc().Settings;
    cfg.MaxPdd = 5;
    cfg.MaxAlert = 5;
    cfg.MaxTalking = 30;
    cfg.RecordDelay = 1;
    cfg.VoiceRecord = 0;
    cfg.ReceiveDtmf = 1;
    cfg.CallPauseMin = 1;
    cfg.CallPauseMax = 2;
    cfg.SmsTextMode = 1;
    cfg.NoticeSmsSendFlag = 1;
    std::strcpy(cfg.ManagerNumber, kManager);
    std::strcpy(cfg.NoticeSmsContent, "campaign done");
    st.Sim->rig.Start();
    st.Fleet = std::make_unique<FleetNumbers>(conninfo);
    stations.push_back(std::move(st));
  }
  // Each station checks its phones and opens them, as "联机" does.
  for (SimStation& st : stations) {
    Engine& engine = st.Sim->rig.Eng();
    CCallforgeDoc& doc = st.Sim->rig.Doc();
    CheckPhones(engine, 0, true);
    if (!st.Sim->rig.RunUntil([&] { return IsIdleTask(doc.Task); }, 120000)) {
      state.SkipWithError("a station's phone check did not end");
      return;
    }
    for (unsigned j = 0; j < kSlotCount; ++j) {
      SetSlotOpen(engine, j, true);
      doc.Ports[j].Selected = 1;
    }
    engine.Numbers = st.Fleet.get();
  }
  auto step = [&](uint64_t ms) {
    for (SimStation& st : stations) st.Sim->rig.AdvanceMs(ms);
    for (SimStation& st : stations) st.Fleet->Worker().WaitIdle();
  };
  auto allDone = [&] {
    for (SimStation& st : stations)
      if (st.Sim->rig.Doc().Task != TaskDone) return false;
    return true;
  };

  uint64_t virtualMs = 0;
  for (auto _ : state) {
    // The first station makes the campaign from the list, the others join it.
    for (size_t i = 0; i < stations.size(); ++i)
      stations[i].Fleet->JoinList("fleet.txt", hash, numbers, "station" + std::to_string(i),
                                  "COM3,COM4,COM7", 30);
    for (int i = 0; i < 10; ++i) step(100);
    for (SimStation& st : stations) {
      if (!st.Fleet->Joined()) {
        state.SkipWithError(("a station did not join: " + st.Fleet->Message()).c_str());
        return;
      }
      st.Sim->rig.Doc().NumbersLoaded = 1;
      st.Sim->rig.AdvanceMs(500);
      StartJob(st.Sim->rig.Eng());
    }
    while (!allDone() && virtualMs < 6 * 3600 * 1000ULL) {
      step(100);
      virtualMs += 100;
    }
  }
  std::map<std::string, unsigned> dialled;
  uint64_t settledHere = 0;
  for (SimStation& st : stations) {
    settledHere += st.Sim->rig.Doc().CompletedCount;
    for (unsigned port : kSimPorts)
      for (const phonesim::CallTruth& c : st.Sim->Phone(port).Calls())
        if (c.Dir == phonesim::Direction::Out) ++dialled[c.Number];
  }
  uint64_t twice = 0;
  for (const auto& [number, n] : dialled) twice += n > 1;
  state.counters["virtual_minutes"] = static_cast<double>(virtualMs) / 60000.0;
  state.counters["settled"] = static_cast<double>(settledHere);
  state.counters["dialled_twice"] = static_cast<double>(twice);
  state.counters["all_done"] = allDone() ? 1 : 0;
  stations.clear();  // the workers first: they hold connections
}
BENCHMARK(BM_VirtualTimeCampaign)
    ->ArgNames({"stations", "numbers"})
    ->Args({100, 100000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
