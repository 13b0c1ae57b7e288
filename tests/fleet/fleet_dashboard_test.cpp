// The fleet view's figures against a real PostgreSQL server of the test's own: what the tallies
// give (by state, by outcome, per ten minutes, per station today, answered by hour) equals a
// plain count over the numbers and the calls, after a run of several stations and after the
// upgrade of a version-1 schema; a result delivered twice counts once; a silent station shows
// as such; an empty campaign shows zeros.
#include "fleet/fleet_dashboard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fleet/fleet_store.h"
#include "fleet/schema_history.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using test::PgCluster;

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

// What a version-1 schema held: the tallies, their trigger, the stations' totals and the two
// indexes of version 2, the notice of version 3, what version 4 added and the names and
// constraints of version 5 taken away again.
const std::string kBackToVersion1 =
    schema_history::UndoAfter(3) +
    "DROP TRIGGER calls_tally ON callforge.calls; DROP FUNCTION callforge.tally_call(); "
    "DROP TABLE callforge.tallies; DROP INDEX callforge.stations_campaign; "
    "DROP INDEX callforge.numbers_interrupted; "
    "ALTER TABLE callforge.stations DROP COLUMN calls, DROP COLUMN succeeded, "
    "DROP COLUMN failed, DROP COLUMN no_answer, DROP COLUMN interrupted; "
    "ALTER TABLE callforge.campaigns DROP COLUMN notice_sent; "
    "UPDATE callforge.schema_info SET version = 1";

class FleetDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "d" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
    plain_.reset(PQconnectdb(Server().Conninfo(db_).c_str()));
    ASSERT_EQ(CONNECTION_OK, PQstatus(plain_.get()));
  }
  std::unique_ptr<FleetStore> Store(const std::string& user = "") {
    auto s = std::make_unique<FleetStore>();
    EXPECT_TRUE(s->Open(Server().Conninfo(db_, user))) << s->Message();
    return s;
  }
  static std::vector<std::string> Numbers(unsigned n) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < n; ++i) v.push_back("1380000" + std::to_string(10000 + i));
    return v;
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(Server().Psql(sql, db_)) << Server().Why(); }
  // A plain query's rows on the test's own connection.
  PgResult Query(const char* sql, std::initializer_list<PgParam> params = {}) {
    PgResult r = Exec(plain_.get(), sql, params);
    EXPECT_TRUE(Ok(r.get())) << PQresultErrorMessage(r.get());
    return r;
  }
  long long Count(const char* sql, std::initializer_list<PgParam> params = {}) {
    PgResult r = Query(sql, params);
    return Ok(r.get()) && PQntuples(r.get()) == 1 ? Int(r.get(), 0, 0) : -1;
  }
  long long ServerEpoch() { return Count("SELECT floor(extract(epoch FROM now()))::bigint"); }

  // Station k's calls (and its numbers' settle times, and its tallies, so each ten minutes
  // keeps its calls) moved minutes into the past.
  void MoveBack(int64_t station, int minutes) {
    const std::string by = "interval '" + std::to_string(minutes) + " minutes'";
    const std::string id = std::to_string(station);
    Sql("UPDATE callforge.calls SET settled_at = settled_at - " + by + " WHERE station_id = " + id +
        "; UPDATE callforge.numbers SET settled_at = settled_at - " + by +
        " WHERE station_id = " + id +
        " AND state = 3; UPDATE callforge.tallies SET bucket = "
        "bucket - " +
        by + " WHERE station_id = " + id);
  }

  // The view's and the status's figures equal plain counts over the numbers and the calls.
  void ExpectPlainCounts(FleetStore& store, int64_t campaign) {
    const long long id = campaign;
    for (int hours : {1, 6, 36}) {
      SCOPED_TRACE(testing::Message() << hours << " hours");
      std::optional<DashboardFigures> d;
      long long now = 0;
      // Read again if ten minutes ended between the view's read and ours.
      for (int attempt = 0; attempt < 2; ++attempt) {
        d = ReadDashboard(store, campaign, hours);
        now = ServerEpoch();
        ASSERT_TRUE(d) << store.Message();
        if (now / 600 == Count("SELECT floor(extract(epoch FROM $1::timestamptz))::bigint / 600",
                               {d->ServerNow}))
          break;
      }
      // By state, and the settled numbers by outcome.
      uint64_t byState[4] = {}, byOutcome[7] = {};
      PgResult r = Query(
          "SELECT state, coalesce(outcome, 0), count(*) FROM callforge.numbers "
          "WHERE campaign_id = $1 GROUP BY 1, 2",
          {id});
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        byState[Int(r.get(), i, 0)] += Int(r.get(), i, 2);
        if (Int(r.get(), i, 0) == Settled) byOutcome[Int(r.get(), i, 1)] += Int(r.get(), i, 2);
      }
      for (int s = 0; s < 4; ++s) EXPECT_EQ(byState[s], d->ByState[s]) << "state " << s;
      EXPECT_EQ(byOutcome[4], d->Succeeded);
      EXPECT_EQ(byOutcome[5], d->Failed);
      EXPECT_EQ(byOutcome[6], d->NoAnswer);

      // Per ten minutes of the server's clock, the last the running one.
      const size_t n = static_cast<size_t>(hours) * 6;
      std::vector<uint32_t> per10(n, 0);
      const long long first = now / 600 - static_cast<long long>(n) + 1;
      r = Query(
          "SELECT floor(extract(epoch FROM settled_at))::bigint FROM callforge.calls "
          "WHERE campaign_id = $1",
          {id});
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        const long long at = Int(r.get(), i, 0) / 600 - first;
        if (at >= 0 && at < static_cast<long long>(n)) ++per10[static_cast<size_t>(at)];
      }
      EXPECT_EQ(per10, d->Per10Min);
      EXPECT_EQ(first * 600,
                Count("SELECT floor(extract(epoch FROM $1::timestamp::timestamptz))::bigint",
                      {d->FirstBucket}));

      // Each station's calls since the server's midnight, and the answered of them.
      std::map<int64_t, std::pair<uint64_t, uint64_t>> today;
      r = Query(
          "SELECT station_id, count(*), count(*) FILTER (WHERE outcome = 4) "
          "FROM callforge.calls WHERE campaign_id = $1 AND settled_at >= date_trunc('day', now()) "
          "GROUP BY 1",
          {id});
      for (int i = 0; i < PQntuples(r.get()); ++i)
        today[Int(r.get(), i, 0)] = {Int(r.get(), i, 1), Int(r.get(), i, 2)};
      EXPECT_EQ(static_cast<size_t>(Count("SELECT count(*) FROM callforge.stations "
                                          "WHERE campaign_id = $1",
                                          {id})),
                d->Stations.size());
      for (const DashboardStation& s : d->Stations) {
        EXPECT_EQ(today[s.Id].first, s.CallsToday) << s.Name;
        EXPECT_EQ(today[s.Id].second, s.AnsweredToday) << s.Name;
      }
    }

    // The status reads the same cheap figures: all-time calls per station, and the numbers
    // dialled again after a lost station (settled, or waiting).
    const auto st = store.Status(campaign);
    ASSERT_TRUE(st) << store.Message();
    EXPECT_EQ(static_cast<uint64_t>(Count("SELECT count(*) FROM callforge.numbers "
                                          "WHERE campaign_id = $1 AND state = 3",
                                          {id})),
              st->ByState[Settled]);
    EXPECT_EQ(static_cast<uint64_t>(
                  Count("SELECT (SELECT count(*) FROM callforge.calls WHERE campaign_id = $1 "
                        "AND interrupted) + (SELECT count(*) FROM callforge.numbers WHERE "
                        "campaign_id = $1 AND interrupted AND state <> 3)",
                        {id})),
              st->Interrupted);
    for (const StationStatus& s : st->Stations)
      EXPECT_EQ(static_cast<uint64_t>(
                    Count("SELECT count(*) FROM callforge.calls WHERE station_id = $1", {s.Id})),
                s.Calls)
          << s.Name;

    // The history's bars of the campaign: its outcomes, and the answered calls with a key.
    JournalJobSummary job;
    ASSERT_TRUE(ReadCampaignOutcomes(store, campaign, job)) << store.Message();
    EXPECT_EQ(campaign, job.Id);
    EXPECT_EQ(
        static_cast<uint32_t>(Count("SELECT numbers FROM callforge.campaigns WHERE id = $1", {id})),
        job.Numbers);
    const char* const outcomes[] = {"4", "6", "5"};
    const uint32_t got[] = {job.Answered, job.NoAnswer, job.Failed};
    for (int o = 0; o < 3; ++o)
      EXPECT_EQ(static_cast<uint32_t>(
                    Count((std::string("SELECT count(*) FROM callforge.numbers WHERE campaign_id "
                                       "= $1 AND state = 3 AND outcome = ") +
                           outcomes[o])
                              .c_str(),
                          {id})),
                got[o])
          << "outcome " << outcomes[o];
    EXPECT_EQ(static_cast<uint32_t>(Count("SELECT count(*) FROM callforge.numbers WHERE "
                                          "campaign_id = $1 AND outcome = 4 AND keys <> ''",
                                          {id})),
              job.Keyed);

    // Answered by hour of the day, in a viewer's time east or west of UTC.
    for (long offset : {0L, 8 * 3600L, -(5 * 3600L + 1800L)}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset);
      HourlyAnswers want, got;
      PgResult r = Query(
          "SELECT floor(extract(epoch FROM settled_at))::bigint, outcome FROM callforge.calls "
          "WHERE campaign_id = $1",
          {id});
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        const long long local = ((Int(r.get(), i, 0) + offset) % 86400 + 86400) % 86400;
        ++want.Calls[local / 3600];
        if (Int(r.get(), i, 1) == 4) ++want.Answered[local / 3600];
      }
      ASSERT_TRUE(ReadAnsweredByHour(store, campaign, got, offset)) << store.Message();
      for (int h = 0; h < 24; ++h) {
        EXPECT_EQ(want.Calls[h], got.Calls[h]) << "hour " << h;
        EXPECT_EQ(want.Answered[h], got.Answered[h]) << "hour " << h;
      }
    }
  }

  PgConn plain_;
  std::string db_;
  static inline int counter_ = 0;
};

// Five stations on two connections claim, dial and settle numbers with mixed outcomes, some
// results delivered twice, one number cut off and dialled again; some numbers stay claimed or
// dialling. Their calls are then spread over the last day and a half.
TEST_F(FleetDashboard, FiguresEqualPlainCounts) {
  auto a = Store();
  auto b = Store();
  const auto campaign = a->MakeCampaign("l", "h", Numbers(300), nullptr);
  ASSERT_TRUE(campaign) << a->Message();
  std::vector<int64_t> stations;
  for (int i = 0; i < 5; ++i) {
    const auto st = a->JoinStation(*campaign, "pc" + std::to_string(i), "COM3,COM4,COM7", 60);
    ASSERT_TRUE(st);
    stations.push_back(*st);
  }
  std::mt19937 random(19);
  auto work = [&](FleetStore& s, int64_t station, int calls) {
    for (int i = 0; i < calls; ++i) {
      FleetClaim c;
      ASSERT_EQ(StepOutcome::Done, s.Claim(*campaign, station, &c)) << s.Message();
      ASSERT_EQ(StepOutcome::Done, s.MarkDialling(*campaign, c.Row, c.Token));
      const FleetResult r{static_cast<uint8_t>(4 + random() % 3), 5, random() % 2 ? "1" : "", 3};
      ASSERT_EQ(StepOutcome::Done, s.Settle(*campaign, station, c.Row, c.Token, r, false));
      if (random() % 4 == 0) {  // the answer was lost: delivered again
        ASSERT_EQ(StepOutcome::Already, s.Settle(*campaign, station, c.Row, c.Token, r, false));
      }
    }
  };
  // A call cut off: the number goes back marked, and the next claim dials it again.
  auto cutOff = [&] {
    FleetClaim c;
    ASSERT_EQ(StepOutcome::Done, a->Claim(*campaign, stations[0], &c));
    ASSERT_EQ(StepOutcome::Done, a->MarkDialling(*campaign, c.Row, c.Token));
    ASSERT_EQ(StepOutcome::Done, a->GiveBack(*campaign, c.Row, c.Token, true));
  };
  ASSERT_NO_FATAL_FAILURE(cutOff());
  for (size_t i = 0; i < stations.size(); ++i)
    ASSERT_NO_FATAL_FAILURE(work(i % 2 ? *b : *a, stations[i], 20 + 7 * static_cast<int>(i)));
  // Held when the figures are read: three claimed, two dialling, and one cut off waiting.
  for (int i = 0; i < 5; ++i) {
    FleetClaim c;
    ASSERT_EQ(StepOutcome::Done, b->Claim(*campaign, stations[4], &c));
    if (i < 2) {
      ASSERT_EQ(StepOutcome::Done, b->MarkDialling(*campaign, c.Row, c.Token));
    }
  }
  ASSERT_NO_FATAL_FAILURE(cutOff());
  ASSERT_EQ(1, Count("SELECT count(*) FROM callforge.calls WHERE interrupted"))
      << "the cut-off number was dialled again";
  // Station k's calls lie k times 6 h 50 min back: across midnight, and past the view's hours.
  for (size_t k = 1; k < stations.size(); ++k) MoveBack(stations[k], 410 * static_cast<int>(k));
  ExpectPlainCounts(*a, *campaign);
}

// A campaign nobody has dialled: every count zero, every ten minutes empty, no time left to
// tell. An unknown campaign has no figures.
TEST_F(FleetDashboard, EmptyCampaignShowsZeros) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(40), nullptr);
  ASSERT_TRUE(campaign);
  const auto st = s->JoinStation(*campaign, "pc", "COM3", 60);
  ASSERT_TRUE(st);
  const auto d = ReadDashboard(*s, *campaign, 6);
  ASSERT_TRUE(d) << s->Message();
  EXPECT_EQ(40u, d->Campaign.Numbers);
  EXPECT_EQ(40u, d->ByState[Ready]);
  EXPECT_EQ(0u, d->ByState[Claimed] + d->ByState[Dialling] + d->ByState[Settled]);
  EXPECT_EQ(0u, d->Succeeded + d->Failed + d->NoAnswer);
  EXPECT_EQ(std::vector<uint32_t>(36, 0), d->Per10Min);
  EXPECT_EQ(0.0, d->PerMinute);
  EXPECT_EQ(-1, d->SecondsLeft);
  ASSERT_EQ(1u, d->Stations.size());
  EXPECT_EQ(0u, d->Stations[0].CallsToday);
  EXPECT_EQ("COM3", d->Stations[0].Phones);
  HourlyAnswers hours;
  ASSERT_TRUE(ReadAnsweredByHour(*s, *campaign, hours, 0));
  for (int h = 0; h < 24; ++h) EXPECT_FALSE(hours.HasCalls(h));
  EXPECT_FALSE(ReadDashboard(*s, *campaign + 100, 6));
}

// The rate: the last ten minutes' calls, as read from the tallies, and the time left at it;
// nothing left is no time left.
TEST_F(FleetDashboard, RateAndTimeLeft) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(30), nullptr);
  const auto st = s->JoinStation(*campaign, "pc", "COM3", 60);
  ASSERT_TRUE(campaign && st);
  auto settle = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
      FleetClaim c;
      ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *st, &c));
      ASSERT_EQ(StepOutcome::Done, s->MarkDialling(*campaign, c.Row, c.Token));
      ASSERT_EQ(StepOutcome::Done, s->Settle(*campaign, *st, c.Row, c.Token, {5, 0, "", 3}, false));
    }
  };
  ASSERT_NO_FATAL_FAILURE(settle(10));
  // Ten older calls, half an hour back: outside the last ten minutes, in a campaign that has
  // run for 40 minutes.
  Sql("UPDATE callforge.calls SET settled_at = settled_at - interval '30 minutes'; "
      "UPDATE callforge.tallies SET bucket = bucket - interval '30 minutes'; "
      "UPDATE callforge.campaigns SET created = created - interval '40 minutes'; "
      "UPDATE callforge.stations SET joined = joined - interval '40 minutes'");
  ASSERT_NO_FATAL_FAILURE(settle(6));
  auto d = ReadDashboard(*s, *campaign, 1);
  ASSERT_TRUE(d) << s->Message();
  // The six just settled lie in the running ten minutes, or (just after it began) partly in
  // the ten before, which counts for nearly all of its share.
  EXPECT_NEAR(0.6, d->PerMinute, 0.01);
  EXPECT_NEAR(14 * 60 / 0.6, static_cast<double>(d->SecondsLeft), 14 * 60 / 0.6 * 0.02);
  ASSERT_NO_FATAL_FAILURE(settle(14));
  d = ReadDashboard(*s, *campaign, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(0, d->SecondsLeft);
  EXPECT_EQ(30u, d->ByState[Settled]);
}

// A campaign younger than ten minutes: the rate divides by the time it has run (the figures
// of a campaign that began 90 s ago, 18 calls settled: 12 a minute, not 1.8).
TEST_F(FleetDashboard, RateOfAYoungCampaign) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(258), nullptr);
  const auto st = s->JoinStation(*campaign, "pc", "COM3", 60);
  ASSERT_TRUE(campaign && st);
  for (int i = 0; i < 18; ++i) {
    FleetClaim c;
    ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *st, &c));
    ASSERT_EQ(StepOutcome::Done, s->MarkDialling(*campaign, c.Row, c.Token));
    ASSERT_EQ(StepOutcome::Done, s->Settle(*campaign, *st, c.Row, c.Token, {5, 0, "", 3}, false));
  }
  Sql("UPDATE callforge.campaigns SET created = now() - interval '90 seconds'; "
      "UPDATE callforge.stations SET joined = now() - interval '90 seconds'");
  auto d = ReadDashboard(*s, *campaign, 1);
  ASSERT_TRUE(d) << s->Message();
  EXPECT_NEAR(12.0, d->PerMinute, 0.3);
  EXPECT_NEAR(240 * 60 / 12.0, static_cast<double>(d->SecondsLeft), 240 * 60 / 12.0 * 0.03);
  const auto status = s->Status(*campaign);
  ASSERT_TRUE(status) << s->Message();
  EXPECT_NEAR(12.0, status->PerMinute, 0.3);
  EXPECT_EQ(18u, status->CallsLast10Min);

  // A station that left long ago does not make the campaign look older than its work: the time
  // covered starts at the first station of the last ten minutes, a restart after a pause too.
  Sql("UPDATE callforge.campaigns SET created = now() - interval '3 hours'; "
      "INSERT INTO callforge.stations (campaign_id, name, max_talking, joined, heartbeat, "
      "left_at) VALUES (" +
      std::to_string(*campaign) +
      ", 'old', 60, now() - interval '3 hours', now() - interval '2 hours', "
      "now() - interval '2 hours')");
  d = ReadDashboard(*s, *campaign, 1);
  ASSERT_TRUE(d) << s->Message();
  EXPECT_NEAR(12.0, d->PerMinute, 0.3);
}

TEST(FleetRate, LastTenMinutesFromTwoTallies) {
  // Calls of the window and the seconds it covers; Age: how long the campaign has run.
  constexpr double kOld = 1e9;
  struct Case {
    uint64_t Current, Previous;
    double Seconds, Age, Calls, Covered;
  } cases[] = {
      {6, 0, 30, kOld, 6, 600},
      {0, 10, 0, kOld, 10, 600},
      {0, 10, 300, kOld, 5, 600},
      {4, 10, 540, kOld, 5, 600},
      {4, 10, 600, kOld, 4, 600},
      {4, 10, 700, kOld, 4, 600},  // a late read: no share
      // Younger than ten minutes: the whole of it, its calls all inside the window.
      {18, 0, 80, 90, 18, 90},
      {12, 6, 30, 90, 18, 90},
      {12, 6, 30, 400, 18, 400},      // began 370 s into the previous ten: all of it inside
      {12, 6, 300, 720, 16.29, 600},  // 420 s of the previous ten, 300 s of them inside
      // The first minute counts as a minute.
      {3, 0, 10, 10, 3, 60},
  };
  for (const Case& c : cases) {
    const RecentCalls r = CallsInLast10Min(c.Current, c.Previous, c.Seconds, c.Age);
    EXPECT_NEAR(c.Calls, r.Calls, 0.3) << c.Current << " " << c.Previous << " " << c.Seconds;
    EXPECT_DOUBLE_EQ(c.Covered, r.Seconds) << c.Current << " " << c.Previous << " " << c.Seconds;
  }
}

// A station is silent once it has not sent a heartbeat for longer than the claim lease. The
// heartbeats are set back in one statement just before the read, and the cases lie clear of
// the lease by more than a slow machine takes between the two.
TEST_F(FleetDashboard, SilentStation) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(3), nullptr);
  ASSERT_TRUE(campaign);
  struct Case {
    int Seconds;
    bool Silent;
  } cases[] = {{0, false}, {22, false}, {38, true}, {4000, true}};
  std::vector<int64_t> ids;
  std::string back = "UPDATE callforge.stations SET heartbeat = now() - CASE id";
  for (const Case& c : cases) {
    const auto st = s->JoinStation(*campaign, "pc" + std::to_string(c.Seconds), "", 60);
    ASSERT_TRUE(st);
    ids.push_back(*st);
    back += " WHEN " + std::to_string(*st) + " THEN interval '" + std::to_string(c.Seconds) +
            " seconds'";
  }
  Sql(back + " END");
  const auto d = ReadDashboard(*s, *campaign);
  ASSERT_TRUE(d) << s->Message();
  ASSERT_EQ(std::size(cases), d->Stations.size());
  for (size_t i = 0; i < d->Stations.size(); ++i) {
    SCOPED_TRACE(cases[i].Seconds);
    EXPECT_EQ(ids[i], d->Stations[i].Id);
    EXPECT_GE(d->Stations[i].SilentSeconds, cases[i].Seconds);
    EXPECT_LE(d->Stations[i].SilentSeconds, cases[i].Seconds + 7);
    EXPECT_EQ(cases[i].Silent, d->Stations[i].Silent);
  }
}

// A read that fails part way (a role that may no longer read the tallies) says why, and leaves
// the connection as it was: the next read and the next claim on it work.
TEST_F(FleetDashboard, AFailedReadLeavesTheConnectionUsable) {
  const std::string reader = "reader_" + db_;
  auto owner = Store();
  const auto campaign = owner->MakeCampaign("l", "h", Numbers(5), nullptr);
  ASSERT_TRUE(campaign);
  Sql("CREATE ROLE " + reader + " LOGIN; GRANT USAGE ON SCHEMA callforge TO " + reader +
      "; GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA callforge TO " + reader +
      "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA callforge TO " + reader);
  auto s = Store(reader);
  const auto st = s->JoinStation(*campaign, "pc", "COM3", 60);
  ASSERT_TRUE(st);
  Sql("REVOKE SELECT ON callforge.tallies FROM " + reader);
  EXPECT_FALSE(ReadDashboard(*s, *campaign));
  EXPECT_NE(std::string::npos, s->Message().find("tallies")) << s->Message();
  EXPECT_FALSE(s->Status(*campaign));
  EXPECT_TRUE(s->Connected());
  Sql("GRANT SELECT ON callforge.tallies TO " + reader);
  const auto d = ReadDashboard(*s, *campaign);
  ASSERT_TRUE(d) << s->Message();
  EXPECT_EQ(5u, d->ByState[Ready]);
  FleetClaim c;
  EXPECT_EQ(StepOutcome::Done, s->Claim(*campaign, *st, &c)) << s->Message();
}

// A schema of version 1 with calls over the last day and a half: a role that does not own it
// is told who may upgrade it; its owner's first join upgrades it and tallies every call it
// held, and calls settled after count too, a role with the rights of version 1 settling them.
TEST_F(FleetDashboard, UpgradeFromVersion1) {
  const std::string low = "low_" + db_;
  auto owner = Store();
  const auto campaign = owner->MakeCampaign("l", "h", Numbers(120), nullptr);
  ASSERT_TRUE(campaign) << owner->Message();
  Sql(kBackToVersion1);
  // The connection open from before settles as the previous version did.
  std::vector<int64_t> stations;
  std::mt19937 random(7);
  for (int i = 0; i < 3; ++i) {
    const auto st = owner->JoinStation(*campaign, "pc" + std::to_string(i), "COM3", 60);
    ASSERT_TRUE(st) << owner->Message();
    stations.push_back(*st);
    for (int k = 0; k < 25; ++k) {
      ASSERT_TRUE(schema_history::SettleOneAsVersion5(
          owner->Conn(), *campaign, *st, static_cast<int>(4 + random() % 3), k % 9 == 0))
          << PQerrorMessage(owner->Conn());
    }
  }
  ASSERT_EQ(1, Count("SELECT version FROM callforge.schema_info"));
  // Spread over the last 36 hours.
  Sql("UPDATE callforge.calls SET settled_at = settled_at - "
      "make_interval(mins => ((token * 1237) % 2160)::integer)");
  Sql("CREATE ROLE " + low + " LOGIN; GRANT USAGE ON SCHEMA callforge TO " + low +
      "; GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA callforge TO " + low +
      "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA callforge TO " + low);

  FleetStore refused;
  EXPECT_FALSE(refused.Open(Server().Conninfo(db_, low)));
  EXPECT_NE(std::string::npos, refused.Message().find("无权升级")) << refused.Message();
  EXPECT_NE(std::string::npos, refused.Message().find(PgCluster::Superuser())) << refused.Message();
  EXPECT_EQ(std::string::npos, refused.Message().find('\n'));
  EXPECT_EQ(1, Count("SELECT version FROM callforge.schema_info"));

  auto upgraded = Store();
  EXPECT_EQ(kFleetSchemaVersion, Count("SELECT version FROM callforge.schema_info"));
  ExpectPlainCounts(*upgraded, *campaign);

  // The role of version 1 now needs only to read the tallies and use the do-not-call list; its
  // settles count.
  FleetStore lowStore;
  EXPECT_FALSE(lowStore.Open(Server().Conninfo(db_, low)));
  EXPECT_NE(std::string::npos, lowStore.Message().find("GRANT SELECT")) << lowStore.Message();
  Sql("GRANT SELECT ON callforge.tallies TO " + low +
      "; GRANT SELECT, INSERT ON callforge.do_not_call TO " + low);
  ASSERT_TRUE(lowStore.Open(Server().Conninfo(db_, low))) << lowStore.Message();
  for (int k = 0; k < 4; ++k) {
    FleetClaim c;
    ASSERT_EQ(StepOutcome::Done, lowStore.Claim(*campaign, stations[k % 3], &c));
    ASSERT_EQ(StepOutcome::Done, lowStore.MarkDialling(*campaign, c.Row, c.Token));
    ASSERT_EQ(StepOutcome::Done,
              lowStore.Settle(*campaign, stations[k % 3], c.Row, c.Token, {4, 9, "", 3}, false))
        << lowStore.Message();
  }
  ExpectPlainCounts(lowStore, *campaign);
}

}  // namespace
}  // namespace callforge::fleet
