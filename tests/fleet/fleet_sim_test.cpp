// Limits per SIM card held by the fleet's database, against a real PostgreSQL server of the
// test's own: the claim that names a SIM checks its caps, gap and rest under a lock on its row,
// the dial counts it, the settle adds its talk and locks it after a run of failed or short
// calls; the counts follow the SIM from station to station and hold when two stations are given
// the same SIM.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fleet/fleet_store.h"
#include "fleet/schema_history.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using test::PgCluster;

PgCluster& Server() {
  static PgCluster pg({"max_connections = 40"});
  return pg;
}

constexpr char kImsi[] = "460001234567890";
constexpr char kOtherImsi[] = "460001234567891";

class FleetSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "s" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
  }
  std::string Conninfo() const { return Server().Conninfo(db_); }
  std::unique_ptr<FleetStore> Store() {
    auto s = std::make_unique<FleetStore>();
    EXPECT_TRUE(s->Open(Conninfo())) << s->Message();
    return s;
  }
  static std::vector<std::string> Numbers(unsigned n) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < n; ++i) v.push_back("1390000" + std::to_string(10000 + i));
    return v;
  }
  // One value of a query run as the superuser.
  std::string Query(const std::string& sql) {
    PgConn c(PQconnectdb(Conninfo().c_str()));
    PgResult r(PQexec(c.get(), sql.c_str()));
    EXPECT_EQ(PGRES_TUPLES_OK, PQresultStatus(r.get())) << PQresultErrorMessage(r.get());
    return PQntuples(r.get()) > 0 ? Text(r.get(), 0, 0) : std::string();
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(Server().Psql(sql, db_)) << Server().Why(); }
  // Limits for every SIM.
  static FleetSimSettings Limits(records::SimLimits all, std::string zone = "") {
    FleetSimSettings s;
    s.Limits.AllSims = all;
    s.TimeZone = std::move(zone);
    return s;
  }
  // Claims, dials and settles one call of the SIM: the claim's outcome back.
  static StepOutcome Call(FleetStore& s, int64_t campaign, int64_t station, const FleetSim& sim,
                          FleetClaim* claim, FleetResult result = {}, FleetCallSim call = {},
                          FleetSimLock* lock = nullptr) {
    const StepOutcome o = s.Claim(campaign, station, claim, &sim);
    if (o != StepOutcome::Done) return o;
    EXPECT_EQ(StepOutcome::Done, s.MarkDialling(campaign, claim->Row, claim->Token, sim.Imsi));
    if (result.Status == 0) result.Status = 4;
    call.Imsi = sim.Imsi;
    call.Imei = sim.Imei;
    EXPECT_EQ(StepOutcome::Done,
              s.Settle(campaign, station, claim->Row, claim->Token, result, false, &call, lock));
    return o;
  }
  std::string db_;
  static inline int counter_ = 0;
};

// Each limit stops the SIM's next claim, which then says why and until when (server time);
// the other SIM dials on meanwhile.
TEST_F(FleetSimTest, ClaimRefusesAtEachLimitAndSaysUntilWhen) {
  struct Case {
    const char* What;
    records::SimLimits Limits;
    int Calls;             // calls that go through
    uint32_t TalkSeconds;  // of each
    FleetSimHold Hold;
    int64_t WaitMin, WaitMax;  // seconds; -1: until the next midnight of the zone
  };
  records::SimLimits day, minutes, hour, gap;
  day.CallsPerDay = 3;
  minutes.TalkMinutesPerDay = 2;
  hour.CallsPerHour = 2;
  hour.CallsPerDay = 50;
  gap.MinGapSeconds = 300;
  gap.RandomGapSeconds = 60;
  const Case cases[] = {
      {"calls a day", day, 3, 10, FleetSimHold::DayCap, -1, -1},
      {"talk minutes a day", minutes, 2, 61, FleetSimHold::DayCap, -1, -1},
      {"calls an hour", hour, 2, 10, FleetSimHold::HourCap, 3590, 3600},
      {"gap", gap, 1, 10, FleetSimHold::Gap, 299, 361},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    SetUp();
    auto s = Store();
    ASSERT_TRUE(s->SetSimSettings(Limits(c.Limits, "Asia/Shanghai"))) << s->Message();
    const auto campaign = s->MakeCampaign("l", "h", Numbers(20), nullptr);
    const auto station = s->JoinStation(*campaign, "pc", "", 60);
    ASSERT_TRUE(campaign && station);
    const FleetSim sim{kImsi, "860000000000001", 3};
    FleetClaim claim;
    for (int i = 0; i < c.Calls; ++i) {
      FleetResult r;
      r.TalkSeconds = c.TalkSeconds;
      ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim, r)) << i;
    }
    ASSERT_EQ(StepOutcome::Held, s->Claim(*campaign, *station, &claim, &sim));
    EXPECT_EQ(c.Hold, claim.SimHold);
    int64_t low = c.WaitMin, high = c.WaitMax;
    if (low < 0) {
      const int64_t midnight = std::stoll(
          Query("SELECT ceil(extract(epoch FROM ((now() AT TIME ZONE 'Asia/Shanghai')::date + 1)"
                "::timestamp AT TIME ZONE 'Asia/Shanghai' - now()))::bigint"));
      low = midnight - 2;
      high = midnight + 1;
    }
    EXPECT_GE(claim.SimWaitSeconds, low);
    EXPECT_LE(claim.SimWaitSeconds, high);
    // Nothing was claimed for it, and another SIM is not held by it.
    EXPECT_EQ("0", Query("SELECT count(*) FROM callforge.numbers WHERE state IN (1, 2)"));
    const FleetSim other{kOtherImsi, "", 4};
    EXPECT_EQ(StepOutcome::Done, s->Claim(*campaign, *station, &claim, &other));
  }
}

// The hour's dials kept on the SIM's row are only its last calls_per_hour, appended without a
// sort while below the cap: dials older than the hour never hold a claim, the time to wait
// comes from the oldest dial still in the hour, and the list never outgrows the cap (none kept
// while the cap is off).
TEST_F(FleetSimTest, TheHourKeepsOnlyTheDialsItsCapNeeds) {
  auto s = Store();
  records::SimLimits hour;
  hour.CallsPerHour = 3;
  ASSERT_TRUE(s->SetSimSettings(Limits(hour))) << s->Message();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(20), nullptr);
  const auto station = s->JoinStation(*campaign, "pc", "", 60);
  ASSERT_TRUE(campaign && station);
  const FleetSim sim{kImsi, "860000000000001", 3};
  FleetClaim claim;
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim));
  const std::string kept = "SELECT cardinality(hour_dials) FROM callforge.sims";
  EXPECT_EQ("1", Query(kept));
  // At the cap, but two of the three are older than the hour.
  Sql("UPDATE callforge.sims SET hour_dials = ARRAY[now() - interval '65 minutes', "
      "now() - interval '62 minutes', now() - interval '5 minutes']");
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim));
  EXPECT_EQ("2", Query(kept));
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim));
  EXPECT_EQ("3", Query(kept));
  ASSERT_EQ(StepOutcome::Held, s->Claim(*campaign, *station, &claim, &sim));
  EXPECT_EQ(FleetSimHold::HourCap, claim.SimHold);
  EXPECT_GE(claim.SimWaitSeconds, 3290);  // the dial of 5 minutes ago leaves the hour
  EXPECT_LE(claim.SimWaitSeconds, 3301);
  // Below a raised cap a dial is appended; one 80 minutes old is dropped then.
  hour.CallsPerHour = 10;
  ASSERT_TRUE(s->SetSimSettings(Limits(hour))) << s->Message();
  Sql("UPDATE callforge.sims SET hour_dials = ARRAY[now() - interval '80 minutes', "
      "now() - interval '50 minutes']");
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim));
  EXPECT_EQ("2", Query(kept));
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim));
  EXPECT_EQ("3", Query(kept));
  ASSERT_TRUE(s->SetSimSettings(Limits({}))) << s->Message();
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim));
  EXPECT_EQ("0", Query(kept));
}

// A SIM whose phone moves to another station (here: of another campaign) mid-day keeps the
// day's count; the fleet view shows it at the new station, at its cap.
TEST_F(FleetSimTest, SimMovedToAnotherStationKeepsItsCount) {
  auto a = Store();
  auto b = Store();
  records::SimLimits limits;
  limits.CallsPerDay = 3;
  ASSERT_TRUE(a->SetSimSettings(Limits(limits))) << a->Message();
  const auto one = a->MakeCampaign("one", "h1", Numbers(10), nullptr);
  const auto two = b->MakeCampaign("two", "h2", Numbers(10), nullptr);
  const auto sa = a->JoinStation(*one, "pc-a", "", 60);
  const auto sb = b->JoinStation(*two, "pc-b", "", 60);
  ASSERT_TRUE(one && two && sa && sb);
  FleetClaim claim;
  ASSERT_EQ(StepOutcome::Done, Call(*a, *one, *sa, {kImsi, "860000000000001", 3}, &claim));
  ASSERT_EQ(StepOutcome::Done, Call(*a, *one, *sa, {kImsi, "860000000000001", 3}, &claim));
  const FleetSim moved{kImsi, "860000000000002", 5};
  ASSERT_EQ(StepOutcome::Done, Call(*b, *two, *sb, moved, &claim));
  ASSERT_EQ(StepOutcome::Held, b->Claim(*two, *sb, &claim, &moved));
  EXPECT_EQ(FleetSimHold::DayCap, claim.SimHold);
  const auto sims = b->Sims(*two);
  ASSERT_TRUE(sims) << b->Message();
  ASSERT_EQ(1u, sims->size());
  EXPECT_EQ("pc-b", (*sims)[0].Station);
  EXPECT_EQ(5, (*sims)[0].Port);
  EXPECT_EQ("860000000000002", (*sims)[0].Imei);
  EXPECT_EQ(3, (*sims)[0].CallsToday);
  EXPECT_EQ("限额", (*sims)[0].State);
  EXPECT_TRUE(a->Sims(*one)->empty()) << "the SIM is no longer at the first station";
  // Each call recorded with the SIM and the phone it was made with.
  EXPECT_EQ("2 1", Query("SELECT count(*) FILTER (WHERE imei = '860000000000001') || ' ' || "
                         "count(*) FILTER (WHERE imei = '860000000000002') FROM callforge.calls "
                         "WHERE imsi = '" +
                         std::string(kImsi) + "'"));
}

// Stations given the same SIM by mistake claim and dial it as fast as they can: together they
// never go over its caps a day and an hour.
TEST_F(FleetSimTest, StationsSharingOneSimNeverExceedItsCaps) {
  struct Case {
    const char* What;
    int PerDay, PerHour;
    int Expected;
  };
  const Case cases[] = {{"a day", 25, 0, 25}, {"an hour", 0, 17, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    SetUp();
    auto maker = Store();
    records::SimLimits limits;
    limits.CallsPerDay = c.PerDay;
    limits.CallsPerHour = c.PerHour;
    ASSERT_TRUE(maker->SetSimSettings(Limits(limits))) << maker->Message();
    const auto campaign = maker->MakeCampaign("l", "h", Numbers(500), nullptr);
    ASSERT_TRUE(campaign);
    constexpr int kStations = 6;
    std::atomic<int> dialled{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i) {
      threads.emplace_back([&, i] {
        FleetStore s;
        if (!s.Open(Conninfo())) return void(++failures);
        const auto station = s.JoinStation(*campaign, "s" + std::to_string(i), "", 60);
        if (!station) return void(++failures);
        const FleetSim sim{kImsi, "86000000000000" + std::to_string(i), static_cast<uint8_t>(i)};
        for (int tries = 0; tries < 2000; ++tries) {
          FleetClaim claim;
          const StepOutcome o = s.Claim(*campaign, *station, &claim, &sim);
          // Held for long: the cap is reached for good. (A claim counts its call at once, so
          // nothing holds a SIM briefly; the turn is taken again all the same.)
          if (o == StepOutcome::Held && claim.SimWaitSeconds > kClaimLeaseSeconds) return;
          if (o == StepOutcome::Held) continue;
          if (o != StepOutcome::Done) return void(++failures);
          if (s.MarkDialling(*campaign, claim.Row, claim.Token, sim.Imsi) != StepOutcome::Done)
            return void(++failures);
          ++dialled;
          FleetResult r;
          r.Status = 4;
          r.TalkSeconds = 20;
          const FleetCallSim call{sim.Imsi, sim.Imei, false, 60};
          if (s.Settle(*campaign, *station, claim.Row, claim.Token, r, false, &call) !=
              StepOutcome::Done)
            return void(++failures);
        }
        ++failures;  // never reached the cap
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(c.Expected, dialled.load());
    EXPECT_EQ(
        std::to_string(c.Expected),
        Query("SELECT count(*) FROM callforge.calls WHERE imsi = '" + std::string(kImsi) + "'"));
    EXPECT_EQ(std::to_string(c.Expected), Query("SELECT day_calls FROM callforge.sims"));
  }
}

// A run of calls that failed fast or were short locks the SIM in the database (one settle says
// so, with its name), its claims wait out the rest, the view shows it, and a lift by hand ends
// it. A good call in between starts the run afresh.
TEST_F(FleetSimTest, RunOfFailedOrShortCallsLocksTheSim) {
  auto s = Store();
  FleetSimSettings settings;
  settings.Limits.AllSims.LockAfterCalls = 3;
  settings.Limits.AllSims.FastFailSeconds = 10;
  settings.Limits.AllSims.ShortCallSeconds = 5;
  settings.Limits.AllSims.RestHours = 2;
  settings.Limits.Sims[kImsi].Name = "移动-07";
  ASSERT_TRUE(s->SetSimSettings(settings)) << s->Message();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(20), nullptr);
  const auto station = s->JoinStation(*campaign, "pc", "", 60);
  ASSERT_TRUE(campaign && station);
  const FleetSim sim{kImsi, "860000000000001", 3};
  struct Step {
    const char* What;
    uint8_t Status;
    uint32_t Talk, DialToEnd;
    bool Refused;
    bool Locks;
  };
  const Step steps[] = {
      {"refused", 5, 0, 30, true, false},
      {"short answer", 4, 3, 20, false, false},
      {"answered long enough: the run starts again", 4, 30, 50, false, false},
      {"no connection within 10 s", 5, 0, 8, false, false},
      {"no answer after 40 s: not fast", 6, 0, 40, false, false},
      {"failed fast", 5, 0, 2, false, false},
      {"short", 4, 1, 15, false, false},
      {"refused: the third in a row", 5, 0, 1, true, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.What);
    FleetClaim claim;
    FleetResult r;
    r.Status = st.Status;
    r.TalkSeconds = st.Talk;
    FleetCallSim call;
    call.DialToEndSeconds = st.DialToEnd;
    call.Refused = st.Refused;
    FleetSimLock lock;
    ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim, r, call, &lock));
    EXPECT_EQ(st.Locks, lock.Locked);
    if (st.Locks) {
      EXPECT_EQ(7200, lock.RestSeconds);
      EXPECT_EQ("移动-07", lock.Name);
    }
  }
  FleetClaim claim;
  ASSERT_EQ(StepOutcome::Held, s->Claim(*campaign, *station, &claim, &sim));
  EXPECT_EQ(FleetSimHold::Resting, claim.SimHold);
  EXPECT_NEAR(7200, claim.SimWaitSeconds, 3);
  const auto sims = s->Sims(*campaign);
  ASSERT_TRUE(sims && sims->size() == 1);
  EXPECT_EQ("休息至 " + Query("SELECT to_char(rest_until, CASE WHEN rest_until::date = "
                              "current_date THEN 'HH24:MI' ELSE 'MM-DD HH24:MI' END) "
                              "FROM callforge.sims"),
            (*sims)[0].State);
  EXPECT_EQ("移动-07", (*sims)[0].Name);
  EXPECT_EQ("1", Query("SELECT locks FROM callforge.sims"));

  EXPECT_EQ(LiftOutcome::Unknown, s->LiftSim("460009999999999"));
  EXPECT_EQ(LiftOutcome::Done, s->LiftSim(kImsi));
  EXPECT_EQ(LiftOutcome::NotLocked, s->LiftSim(kImsi));
  EXPECT_EQ(StepOutcome::Done, s->Claim(*campaign, *station, &claim, &sim));
  EXPECT_EQ("", s->Sims(*campaign)->at(0).State);
}

// The fleet's limits are replaced whole and read back as set; a SIM's own limit wins over the
// fleet's; a time zone the server does not know is refused and changes nothing.
TEST_F(FleetSimTest, SettingsAreKeptWholeAndOverridesWin) {
  auto s = Store();
  FleetSimSettings first;
  first.Limits.AllSims.CallsPerDay = 5;
  first.Limits.AllSims.RestHours = 3;
  first.Limits.Sims[kImsi].Name = "联通-\"01\"";
  first.Limits.Sims[kImsi].CallsPerDay = 1;
  first.Limits.Sims[kOtherImsi].MinGapSeconds = 0;
  first.TimeZone = "Asia/Shanghai";
  ASSERT_TRUE(s->SetSimSettings(first)) << s->Message();
  auto read = s->SimSettings();
  ASSERT_TRUE(read) << s->Message();
  EXPECT_EQ(first.Limits, read->Limits);
  EXPECT_EQ("Asia/Shanghai", read->TimeZone);

  const auto campaign = s->MakeCampaign("l", "h", Numbers(20), nullptr);
  const auto station = s->JoinStation(*campaign, "pc", "", 60);
  FleetClaim claim;
  const FleetSim own{kImsi, "", 1}, other{kOtherImsi, "", 2};
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, own, &claim));
  EXPECT_EQ(StepOutcome::Held, s->Claim(*campaign, *station, &claim, &own));
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, other, &claim)) << i;
  EXPECT_EQ(StepOutcome::Held, s->Claim(*campaign, *station, &claim, &other));

  FleetSimSettings bad = first;
  bad.TimeZone = "Mars/Olympus";
  EXPECT_FALSE(s->SetSimSettings(bad));
  EXPECT_NE(std::string::npos, s->Message().find("Mars/Olympus")) << s->Message();
  EXPECT_EQ("Asia/Shanghai", s->SimSettings()->TimeZone);

  // Set again without the SIM's entry: its name and override are gone, its counts stay.
  // (The same zone: another one's day may be another date, and count afresh.)
  FleetSimSettings second;
  second.Limits.AllSims.CallsPerDay = 2;
  second.TimeZone = first.TimeZone;
  ASSERT_TRUE(s->SetSimSettings(second)) << s->Message();
  read = s->SimSettings();
  EXPECT_EQ(second.Limits, read->Limits);
  EXPECT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, own, &claim));
  EXPECT_EQ(StepOutcome::Held, s->Claim(*campaign, *station, &claim, &own));
  // No zone: the server's own.
  second.TimeZone.clear();
  ASSERT_TRUE(s->SetSimSettings(second)) << s->Message();
  EXPECT_EQ("", s->SimSettings()->TimeZone);
  EXPECT_EQ("", Query("SELECT coalesce(time_zone, '') FROM callforge.sim_settings"));
}

// Without limits a claim for a SIM hands out numbers as the plain claim does, and still counts
// the SIM's calls (limits set later mid-day see them); a phone with no IMSI is not a SIM.
TEST_F(FleetSimTest, WithoutLimitsClaimsAsBeforeAndCounts) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(30), nullptr);
  const auto station = s->JoinStation(*campaign, "pc", "", 60);
  FleetClaim claim;
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, {kImsi, "", 1}, &claim)) << i;
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, {"", "", 2}, &claim));
  EXPECT_EQ("1 20", Query("SELECT count(*) || ' ' || sum(day_calls) FROM callforge.sims"));
  EXPECT_EQ("0", Query("SELECT pending FROM callforge.sims"));
  records::SimLimits limits;
  limits.CallsPerDay = 20;
  ASSERT_TRUE(s->SetSimSettings(Limits(limits)));
  const FleetSim sim{kImsi, "", 1};
  EXPECT_EQ(StepOutcome::Held, s->Claim(*campaign, *station, &claim, &sim));
}

// A schema of version 5 is brought up in place while a station of that version still works:
// its claims and settles (no SIM named) go on, the calls made before have no SIM, new ones do.
TEST_F(FleetSimTest, UpgradeFromVersion5) {
  std::optional<int64_t> campaign, station;
  FleetClaim claim;
  {
    auto s = Store();
    campaign = s->MakeCampaign("l", "h", Numbers(10), nullptr);
    station = s->JoinStation(*campaign, "pc", "", 30);
    ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, {"", "", 1}, &claim));
  }
  Sql(schema_history::BackTo(5));
  EXPECT_EQ("f", Query("SELECT to_regclass('callforge.sims') IS NOT NULL"));
  auto s = Store();
  EXPECT_EQ(std::to_string(kFleetSchemaVersion),
            Query("SELECT version FROM callforge.schema_info"));
  ASSERT_EQ(StepOutcome::Done,
            Call(*s, *campaign, *station, {kImsi, "860000000000001", 1}, &claim));
  EXPECT_EQ("2 1", Query("SELECT count(*) || ' ' || count(imsi) FROM callforge.calls"));
  EXPECT_EQ("1", Query("SELECT day_calls FROM callforge.sims"));
  EXPECT_EQ("", Query("SELECT string_agg(conname, ' ') FROM pg_constraint "
                      "WHERE connamespace = 'callforge'::regnamespace AND NOT convalidated"));
}

// A claim counts its SIM's call once, the dial does not count it again, and a claim that finds
// nothing to dial takes its count back; the counts stay through the upgrade from version 7.
TEST_F(FleetSimTest, AClaimCountsItsCallOnceAndNothingWhenNothingIsDialled) {
  auto s = Store();
  records::SimLimits limits;
  limits.CallsPerDay = 3;
  limits.CallsPerHour = 10;
  ASSERT_TRUE(s->SetSimSettings(Limits(limits))) << s->Message();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(2), nullptr);
  const auto station = s->JoinStation(*campaign, "pc", "", 60);
  ASSERT_TRUE(campaign && station);
  const FleetSim sim{kImsi, "860000000000001", 3};
  const std::string counts =
      "SELECT concat_ws(' ', day_calls, calls, cardinality(hour_dials)) FROM callforge.sims";
  FleetClaim claim;
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim));
  EXPECT_EQ("1 1 1", Query(counts));
  ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *station, &claim, &sim));
  EXPECT_EQ("2 2 2", Query(counts)) << "counted at the claim";
  ASSERT_EQ(StepOutcome::Done, s->MarkDialling(*campaign, claim.Row, claim.Token, sim.Imsi));
  EXPECT_EQ("2 2 2", Query(counts)) << "not again at the dial";
  FleetResult r;
  r.Status = 6;
  const FleetCallSim call{sim.Imsi, sim.Imei, false, 30};
  ASSERT_EQ(StepOutcome::Done,
            s->Settle(*campaign, *station, claim.Row, claim.Token, r, false, &call));
  FleetClaim none;
  EXPECT_EQ(StepOutcome::Empty, s->Claim(*campaign, *station, &none, &sim));
  EXPECT_EQ("2 2 2", Query(counts)) << "nothing to dial, nothing counted";

  s->Close();
  Sql(schema_history::BackTo(7));
  s = Store();
  EXPECT_EQ(std::to_string(kFleetSchemaVersion),
            Query("SELECT version FROM callforge.schema_info"));
  EXPECT_EQ("2 2 2", Query(counts));
  EXPECT_EQ("f", Query("SELECT to_regprocedure('callforge.sim_dialled(text)') IS NOT NULL"));
}

// Asking whether a held SIM is still held claims nothing: a free SIM is said free, yet no number
// is taken, nothing reserved on the SIM and no gap drawn; a held one is said held, and why.
TEST_F(FleetSimTest, AskingWhetherASimIsHeldClaimsNothing) {
  auto s = Store();
  records::SimLimits limits;
  limits.CallsPerDay = 1;
  limits.MinGapSeconds = 300;
  ASSERT_TRUE(s->SetSimSettings(Limits(limits))) << s->Message();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(5), nullptr);
  const auto station = s->JoinStation(*campaign, "pc", "", 60);
  ASSERT_TRUE(campaign && station);
  const FleetSim sim{kImsi, "860000000000001", 3}, other{kOtherImsi, "860000000000002", 4};
  FleetClaim claim;
  ASSERT_EQ(StepOutcome::Done, Call(*s, *campaign, *station, sim, &claim));
  ASSERT_EQ(StepOutcome::Held, s->SimHeldNow(*campaign, *station, sim, &claim));
  EXPECT_EQ(FleetSimHold::DayCap, claim.SimHold);
  EXPECT_GT(claim.SimWaitSeconds, 0);

  const std::string before = Query(
      "SELECT string_agg(concat_ws(' ', list_row, state, token), ',' ORDER BY list_row) FROM "
      "callforge.numbers");
  FleetClaim asked;
  EXPECT_EQ(StepOutcome::Done, s->SimHeldNow(*campaign, *station, other, &asked));
  EXPECT_EQ(FleetSimHold::None, asked.SimHold);
  EXPECT_EQ(before, Query("SELECT string_agg(concat_ws(' ', list_row, state, token), ',' ORDER "
                          "BY list_row) FROM callforge.numbers"))
      << "no number taken";
  EXPECT_EQ("0", Query("SELECT count(*) FROM callforge.sims WHERE imsi = '" +
                       std::string(kOtherImsi) + "'"))
      << "nothing kept of the SIM asked about";
  // The SIM asked about claims at once (no gap was drawn for it).
  EXPECT_EQ(StepOutcome::Done, s->Claim(*campaign, *station, &asked, &other));
}

}  // namespace
}  // namespace callforge::fleet
