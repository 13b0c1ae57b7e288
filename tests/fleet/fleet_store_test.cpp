// The fleet's statements against a real PostgreSQL server of the test's own: the schema and
// its refusals, campaigns, claims under concurrency, leases judged by the server's clock, the
// claim token and idempotent delivery.
#include "fleet/fleet_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "fleet/campaign_list.h"
#include "fleet/schema_history.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using test::PgCluster;

// One server for the whole program; each test works in a database of its own.
PgCluster& Server() {
  static PgCluster pg({"max_connections = 60"});
  return pg;
}

class FleetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "t" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
  }
  std::string Conninfo() const { return Server().Conninfo(db_); }
  // A store that joined this test's database, schema made.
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
  // Makes the station's last heartbeat lie seconds in the server's past.
  void Silence(int64_t station, int seconds) {
    ASSERT_TRUE(Server().Psql("UPDATE callforge.stations SET heartbeat = now() - interval '" +
                                  std::to_string(seconds) +
                                  " seconds' WHERE id = " + std::to_string(station),
                              db_))
        << Server().Why();
  }
  std::string db_;
  static inline int counter_ = 0;
};

TEST_F(FleetStoreTest, DescribeShowsNoPassword) {
  struct Case {
    const char* Conninfo;
    const char* Shown;
  } cases[] = {
      {"host=db.example port=5433 dbname=calls user=ops password=s3cret sslmode=require",
       "host=db.example port=5433 dbname=calls user=ops"},
      {"postgresql://ops:s3cret@db.example:5433/calls?sslmode=require",
       "host=db.example port=5433 dbname=calls user=ops"},
      {"dbname=calls", "dbname=calls"},
      {"host=x password", ""},  // unreadable: nothing of it is shown
  };
  for (const Case& c : cases) EXPECT_EQ(c.Shown, DescribeConninfo(c.Conninfo)) << c.Conninfo;
}

// Each way of failing to join gives one sentence that says what is wrong, and never the
// password it was given.
TEST_F(FleetStoreTest, JoinRefusalsSayWhy) {
  ASSERT_TRUE(
      Server().Psql("CREATE ROLE pwuser LOGIN PASSWORD 'right-one'; "
                    "CREATE ROLE lowly LOGIN; "
                    "GRANT ALL ON DATABASE " +
                    db_ + " TO pwuser"))
      << Server().Why();
  for (const char* db : {"foreign_db", "newer_db"})
    ASSERT_TRUE(Server().Psql(std::string("CREATE DATABASE ") + db + " STRATEGY FILE_COPY"));
  ASSERT_TRUE(Server().AddHbaLines("local all pwuser scram-sha-256")) << Server().Why();
  ASSERT_TRUE(Server().Psql("CREATE SCHEMA callforge; CREATE TABLE callforge.things (x int)",
                            "foreign_db"));
  {  // a schema of ours from a later version
    FleetStore s;
    ASSERT_TRUE(s.Open(Server().Conninfo("newer_db"))) << s.Message();
  }
  ASSERT_TRUE(Server().Psql(
      "UPDATE callforge.schema_info SET version = " + std::to_string(kFleetSchemaVersion + 1),
      "newer_db"));

  const std::string newer = "版本为 " + std::to_string(kFleetSchemaVersion + 1);
  struct Case {
    std::string Conninfo;
    std::string Says;
  } cases[] = {
      {"host=" + Server().SocketDir() + " password=wrong-one dbname", "连接串无法解析"},
      {"host=" + Server().SocketDir() + " dbname=" + db_ + " user=pwuser password=wrong-one",
       "拒绝登录"},
      {"host=/nonexistent-socket-dir dbname=x password=wrong-one", "无法连接车队数据库"},
      {Server().Conninfo("foreign_db"), "不是本程序的"},
      {Server().Conninfo("newer_db"), newer},
      {Server().Conninfo(db_, "lowly"), "GRANT CREATE ON DATABASE"},
  };
  for (const Case& c : cases) {
    FleetStore s;
    EXPECT_FALSE(s.Open(c.Conninfo)) << c.Conninfo;
    EXPECT_NE(std::string::npos, s.Message().find(c.Says)) << c.Conninfo << ": " << s.Message();
    EXPECT_EQ(std::string::npos, s.Message().find("wrong-one")) << s.Message();
    EXPECT_EQ(std::string::npos, s.Message().find('\n')) << s.Message();
  }
  // The right password joins; the schema made by its owner is then refused to a role without
  // rights on it, with the grants to give.
  FleetStore ok;
  EXPECT_TRUE(ok.Open("host=" + Server().SocketDir() + " dbname=" + db_ +
                      " user=pwuser password=right-one"))
      << ok.Message();
  EXPECT_EQ(std::string::npos, ok.Describe().find("right-one"));
  FleetStore low;
  EXPECT_FALSE(low.Open(Server().Conninfo(db_, "lowly")));
  EXPECT_NE(std::string::npos, low.Message().find("GRANT USAGE ON SCHEMA callforge TO \"lowly\""))
      << low.Message();
  ASSERT_TRUE(
      Server().Psql("GRANT USAGE ON SCHEMA callforge TO lowly; GRANT SELECT, INSERT, "
                    "UPDATE ON ALL TABLES IN SCHEMA callforge TO lowly; GRANT USAGE ON "
                    "ALL SEQUENCES IN SCHEMA callforge TO lowly",
                    db_));
  EXPECT_TRUE(low.Open(Server().Conninfo(db_, "lowly"))) << low.Message();
}

TEST_F(FleetStoreTest, SameListJoinsTheSameCampaign) {
  auto a = Store();
  auto b = Store();
  bool created = false;
  const auto numbers = Numbers(2500);
  auto first = a->MakeCampaign("list.txt", "hash-1", numbers, &created);
  ASSERT_TRUE(first) << a->Message();
  EXPECT_TRUE(created);
  auto again = b->MakeCampaign("copy of list.txt", "hash-1", numbers, &created);
  ASSERT_TRUE(again);
  EXPECT_FALSE(created);
  EXPECT_EQ(*first, *again);
  auto other = b->MakeCampaign("other.txt", "hash-2", Numbers(3), &created);
  ASSERT_TRUE(other);
  EXPECT_NE(*first, *other);
  auto st = a->Status(*first);
  ASSERT_TRUE(st) << a->Message();
  EXPECT_EQ(2500u, st->ByState[Ready]);
  EXPECT_EQ(2500u, st->Campaign.Numbers);
  EXPECT_EQ("list.txt", st->Campaign.ListName);
}

// A list is called again in a campaign of its own (fresh); without fresh it joins the newest
// campaign of its content not archived. A campaign a station works in is not archived; one
// archived leaves the list of campaigns, and its list then makes a new campaign.
TEST_F(FleetStoreTest, ListCalledAgainAndCampaignsArchived) {
  auto a = Store();
  auto b = Store();
  bool created = false;
  const auto first = a->MakeCampaign("list.txt", "hash-1", Numbers(3), &created);
  ASSERT_TRUE(first) << a->Message();
  const auto second = b->MakeCampaign("list.txt", "hash-1", Numbers(3), &created, true);
  ASSERT_TRUE(second) << b->Message();
  EXPECT_TRUE(created);
  EXPECT_GT(*second, *first);
  EXPECT_EQ(*second, a->MakeCampaign("list.txt", "hash-1", Numbers(3), &created));
  EXPECT_FALSE(created);
  const auto other = a->MakeCampaign("other.txt", "hash-2", Numbers(2), nullptr);
  ASSERT_TRUE(other);

  const auto newest = a->NewestCampaignOf("hash-1");
  ASSERT_TRUE(newest) << a->Message();
  EXPECT_EQ(*second, newest->Id);
  EXPECT_EQ(16u, newest->Started.size()) << newest->Started;
  EXPECT_EQ("list.txt (" + newest->Started + ")", CampaignDisplayName(*newest));
  EXPECT_FALSE(a->NewestCampaignOf("hash-none"));
  EXPECT_TRUE(a->Message().empty()) << a->Message();

  std::vector<CampaignInfo> all = a->Campaigns();
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(*other, all[0].Id) << "newest first";
  EXPECT_EQ(*first, all[2].Id);

  const auto st = a->JoinStation(*second, "pc", "", 30);
  ASSERT_TRUE(st);
  EXPECT_EQ(1u, a->Campaigns()[1].LiveStations);
  EXPECT_EQ(ArchiveOutcome::AtWork, a->ArchiveCampaign(*second));
  ASSERT_EQ(StepOutcome::Done, a->Leave(*st, *second));
  EXPECT_EQ(ArchiveOutcome::Done, a->ArchiveCampaign(*second));
  EXPECT_EQ(ArchiveOutcome::Already, a->ArchiveCampaign(*second));
  EXPECT_EQ(ArchiveOutcome::Unknown, a->ArchiveCampaign(999999));
  EXPECT_TRUE(a->FindCampaign(*second)->Archived);

  all = a->Campaigns();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(*other, all[0].Id);
  EXPECT_EQ(*first, all[1].Id);
  EXPECT_EQ(3u, a->Campaigns(true).size());
  EXPECT_EQ(*first, a->NewestCampaignOf("hash-1")->Id);
  ASSERT_EQ(ArchiveOutcome::Done, a->ArchiveCampaign(*first));
  const auto third = a->MakeCampaign("list.txt", "hash-1", Numbers(3), &created);
  EXPECT_TRUE(created);
  EXPECT_NE(*third, *first);
  EXPECT_NE(*third, *second);
}

// A station of the same place (machine and folder) takes up its row of the campaign, left or
// silent; another place, or none, gets a row of its own. An archived station is no longer
// listed, and its place then gets a new row.
TEST_F(FleetStoreTest, StationsKeepTheirRowByPlace) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(4), nullptr);
  ASSERT_TRUE(campaign);
  const auto a = s->JoinStation(*campaign, "pc:/work", "", 30, "m1:/work");
  ASSERT_TRUE(a) << s->Message();
  ASSERT_EQ(StepOutcome::Done, s->Leave(*a, *campaign));
  Silence(*a, 3600);
  struct Case {
    const char* Name;
    const char* Place;
    bool Same;
  } cases[] = {
      {"pc:/work", "m1:/work", true},   // the same folder again
      {"pc:/work", "m2:/work", false},  // a machine of the same host name
      {"pc:/other", "m1:/other", false},
      {"pc:/work", "", false},
  };
  for (const Case& c : cases) {
    const auto again = s->JoinStation(*campaign, c.Name, "COM3", 60, c.Place);
    ASSERT_TRUE(again) << s->Message();
    EXPECT_EQ(c.Same, *again == *a) << c.Place;
  }
  auto status = s->Status(*campaign);
  ASSERT_TRUE(status) << s->Message();
  ASSERT_EQ(4u, status->Stations.size());
  EXPECT_FALSE(status->Stations[0].Left) << "taken up again: at work";
  EXPECT_LT(status->Stations[0].SilentSeconds, 60);
  // A station other than the campaign's: its place there is its own.
  const auto elsewhere = s->MakeCampaign("l2", "h2", Numbers(1), nullptr);
  EXPECT_NE(*a, *s->JoinStation(*elsewhere, "pc:/work", "", 30, "m1:/work"));

  EXPECT_EQ(ArchiveOutcome::AtWork, s->ArchiveStation(*a));
  ASSERT_EQ(StepOutcome::Done, s->Leave(*a, *campaign));
  EXPECT_EQ(ArchiveOutcome::Done, s->ArchiveStation(*a));
  EXPECT_EQ(ArchiveOutcome::Already, s->ArchiveStation(*a));
  EXPECT_EQ(ArchiveOutcome::Unknown, s->ArchiveStation(999999));
  status = s->Status(*campaign);
  ASSERT_EQ(3u, status->Stations.size());
  for (const StationStatus& st : status->Stations) EXPECT_NE(*a, st.Id);
  EXPECT_NE(*a, *s->JoinStation(*campaign, "pc:/work", "", 30, "m1:/work"));
}

// A schema of version 3 (one campaign per list) is brought up in place: its campaigns and
// stations stay, and a list in it can then be called again.
TEST_F(FleetStoreTest, UpgradeFromVersion3) {
  std::optional<int64_t> campaign, station;
  {
    auto s = Store();
    campaign = s->MakeCampaign("l", "h", Numbers(2), nullptr);
    station = s->JoinStation(*campaign, "pc", "", 30);
  }
  ASSERT_TRUE(Server().Psql(schema_history::BackTo(3), db_)) << Server().Why();
  {  // a reader only reads: the campaigns of version 3 are listed as they are
    FleetStore r;
    ASSERT_TRUE(r.OpenToRead(Conninfo())) << r.Message();
    ASSERT_EQ(1u, r.Campaigns().size()) << r.Message();
    EXPECT_FALSE(r.Campaigns()[0].Archived);
    ASSERT_TRUE(r.Status(*campaign)) << r.Message();
  }
  auto s = Store();
  PgConn c(PQconnectdb(Conninfo().c_str()));
  PgResult v(PQexec(c.get(), "SELECT version FROM callforge.schema_info"));
  ASSERT_EQ(kFleetSchemaVersion, Int(v.get(), 0, 0));
  bool created = false;
  EXPECT_EQ(*campaign, s->MakeCampaign("l", "h", Numbers(2), &created));
  const auto again = s->MakeCampaign("l", "h", Numbers(2), &created, true);
  ASSERT_TRUE(again) << s->Message();
  EXPECT_TRUE(created);
  EXPECT_EQ(2u, s->Campaigns().size());
  ASSERT_EQ(StepOutcome::Done, s->Leave(*station, *campaign));
  EXPECT_EQ(ArchiveOutcome::Done, s->ArchiveStation(*station));
  PgResult comment(PQexec(c.get(),
                          "SELECT col_description('callforge.stations'::regclass, "
                          "(SELECT attnum FROM pg_attribute WHERE attrelid = "
                          "'callforge.stations'::regclass AND attname = 'place'))"));
  EXPECT_FALSE(Text(comment.get(), 0, 0).empty());
}

// A list read for a campaign follows the import rules and stops at a million numbers.
TEST(CampaignListTest, ImportRulesAndTheMillionCap) {
  const std::string path = std::filesystem::temp_directory_path() / "callforge-campaign-list.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << "\xEF\xBB\xBF"
           "138-0013 8000\r\n";
    out << "no number here\n";
    for (uint32_t i = 0; i < kMaxCampaignNumbers + 5; ++i) out << "+86" << 1000000 + i << "\n";
  }
  CampaignList list;
  ASSERT_TRUE(ReadCampaignList(path, list));
  ASSERT_EQ(kMaxCampaignNumbers, list.Numbers.size());
  EXPECT_EQ("13800138000", list.Numbers[0]);
  EXPECT_EQ("+861000000", list.Numbers[1]);
  EXPECT_EQ(1u, list.Facts.Skipped);
  EXPECT_EQ(64u, list.ContentHash.size());
  EXPECT_FALSE(ReadCampaignList(path + ".missing", list));
  std::filesystem::remove(path);
}

// Eight stations claim as fast as they can: every number handed out exactly once.
TEST_F(FleetStoreTest, ClaimsNeverDoubleAcrossConnections) {
  auto maker = Store();
  const auto campaign = maker->MakeCampaign("l", "h", Numbers(4000), nullptr);
  ASSERT_TRUE(campaign);
  constexpr int kStations = 8;
  std::vector<std::vector<uint32_t>> got(kStations);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kStations; ++i) {
    threads.emplace_back([&, i] {
      FleetStore s;
      if (!s.Open(Conninfo())) return void(++failures);
      const auto station = s.JoinStation(*campaign, "s" + std::to_string(i), "", 60);
      if (!station) return void(++failures);
      FleetClaim c;
      for (;;) {
        const StepOutcome o = s.Claim(*campaign, *station, &c);
        if (o == StepOutcome::Empty) break;
        if (o != StepOutcome::Done) return void(++failures);
        got[i].push_back(c.Row);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(0, failures.load());
  std::set<uint32_t> all;
  size_t total = 0;
  for (const auto& g : got) {
    total += g.size();
    all.insert(g.begin(), g.end());
    EXPECT_GT(g.size(), 0u) << "a station waited instead of skipping";
  }
  EXPECT_EQ(4000u, total);
  EXPECT_EQ(4000u, all.size());
}

// Leases are judged by the server's clock: a claimed number leaves a station silent for 30 s,
// a dialled one only after MaxTalking + 2 minutes, and then it is marked interrupted.
TEST_F(FleetStoreTest, LeasesOfSilentStations) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(10), nullptr);
  ASSERT_TRUE(campaign);
  struct Case {
    bool Dialled;
    int SilentSeconds;
    bool GoesBack;
  } cases[] = {
      {false, 25, false}, {false, 35, true}, {true, 35, false},
      {true, 170, false}, {true, 190, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dialled " << c.Dialled << ", silent " << c.SilentSeconds);
    const auto station = s->JoinStation(*campaign, "st", "", 60);  // MaxTalking 60 s
    ASSERT_TRUE(station);
    FleetClaim claim;
    ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *station, &claim));
    if (c.Dialled) {
      ASSERT_EQ(StepOutcome::Done, s->MarkDialling(*campaign, claim.Row, claim.Token));
    }
    Silence(*station, c.SilentSeconds);
    const auto reaped = s->ReapSilent(*campaign);
    ASSERT_TRUE(reaped) << s->Message();
    EXPECT_EQ(c.GoesBack ? 1u : 0u, *reaped);
    FleetClaim next;
    const auto other = s->JoinStation(*campaign, "other", "", 60);
    ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *other, &next));
    if (c.GoesBack) {
      EXPECT_EQ(claim.Row, next.Row);  // the first ready row again
      EXPECT_EQ(c.Dialled, next.Interrupted);
    } else {
      EXPECT_NE(claim.Row, next.Row);
    }
    // Leave the table clean for the next case: both give back what they hold.
    s->GiveBack(*campaign, next.Row, next.Token, false);
    if (!c.GoesBack) s->GiveBack(*campaign, claim.Row, claim.Token, false);
    ASSERT_TRUE(Server().Psql("UPDATE callforge.numbers SET interrupted = false", db_));
  }
}

// A station that comes back after its number went to another cannot write over it; one whose
// number nobody took meanwhile still delivers its result, so the number is not dialled twice.
TEST_F(FleetStoreTest, TokensGuardEveryWrite) {
  auto a = Store();
  auto b = Store();
  const auto campaign = a->MakeCampaign("l", "h", Numbers(2), nullptr);
  const auto sa = a->JoinStation(*campaign, "a", "", 30);
  const auto sb = b->JoinStation(*campaign, "b", "", 30);
  FleetClaim ca;
  ASSERT_EQ(StepOutcome::Done, a->Claim(*campaign, *sa, &ca));
  ASSERT_EQ(StepOutcome::Done, a->MarkDialling(*campaign, ca.Row, ca.Token));
  Silence(*sa, 200);
  ASSERT_EQ(1u, *a->ReapSilent(*campaign));
  FleetClaim cb;
  ASSERT_EQ(StepOutcome::Done, b->Claim(*campaign, *sb, &cb));
  ASSERT_EQ(ca.Row, cb.Row);
  EXPECT_TRUE(cb.Interrupted);
  ASSERT_EQ(StepOutcome::Done, b->MarkDialling(*campaign, cb.Row, cb.Token));
  const FleetResult late{4, 12, "1#", 3};
  EXPECT_EQ(StepOutcome::Refused, a->Settle(*campaign, *sa, ca.Row, ca.Token, late, false));
  EXPECT_EQ(StepOutcome::Refused, a->MarkDialling(*campaign, ca.Row, ca.Token));
  EXPECT_EQ(StepOutcome::Refused, a->GiveBack(*campaign, ca.Row, ca.Token, true));
  ASSERT_EQ(StepOutcome::Done, b->Settle(*campaign, *sb, cb.Row, cb.Token, {6, 0, "", 4}, true));
  auto st = b->Status(*campaign);
  EXPECT_EQ(1u, st->NoAnswer);
  EXPECT_EQ(0u, st->Succeeded);

  // The second number: a is silent long enough to lose it, but nobody claims it before a's
  // result arrives.
  ASSERT_TRUE(Server().Psql("UPDATE callforge.stations SET heartbeat = now()", db_));
  FleetClaim c2;
  ASSERT_EQ(StepOutcome::Done, a->Claim(*campaign, *sa, &c2));
  ASSERT_EQ(StepOutcome::Done, a->MarkDialling(*campaign, c2.Row, c2.Token));
  Silence(*sa, 200);
  ASSERT_EQ(1u, *a->ReapSilent(*campaign));
  EXPECT_EQ(StepOutcome::Done, a->Settle(*campaign, *sa, c2.Row, c2.Token, late, false));
  FleetClaim none;
  EXPECT_EQ(StepOutcome::Empty, b->Claim(*campaign, *sb, &none));
}

// A result delivered twice (the answer to the first was lost with the link) is written once.
TEST_F(FleetStoreTest, DeliveryIsIdempotent) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(1), nullptr);
  const auto st = s->JoinStation(*campaign, "a", "", 30);
  FleetClaim c;
  ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *st, &c));
  ASSERT_EQ(StepOutcome::Done, s->MarkDialling(*campaign, c.Row, c.Token));
  const FleetResult r{4, 7, "5", 3};
  EXPECT_EQ(StepOutcome::Done, s->Settle(*campaign, *st, c.Row, c.Token, r, false));
  EXPECT_EQ(StepOutcome::Already, s->Settle(*campaign, *st, c.Row, c.Token, r, false));
  auto status = s->Status(*campaign);
  ASSERT_TRUE(status);
  EXPECT_EQ(1u, status->CallsLast10Min);
  EXPECT_EQ(1u, status->ByState[Settled]);
  ASSERT_EQ(1u, status->Stations.size());
  EXPECT_EQ(1u, status->Stations[0].Calls);
  EXPECT_EQ(0, status->SecondsLeft);
}

// Stations settle the last numbers at once: exactly one of them finishes the campaign and
// sends the notice.
TEST_F(FleetStoreTest, OneStationFinishesTheCampaign) {
  auto maker = Store();
  constexpr int kStations = 6;
  for (int round = 0; round < 5; ++round) {
    const auto campaign =
        maker->MakeCampaign("l", "round" + std::to_string(round), Numbers(kStations), nullptr);
    ASSERT_TRUE(campaign);
    std::atomic<int> finishers{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i) {
      threads.emplace_back([&, i] {
        FleetStore s;
        if (!s.Open(Conninfo())) return void(++failures);
        const auto st = s.JoinStation(*campaign, "s" + std::to_string(i), "", 30);
        FleetClaim c;
        if (!st || s.Claim(*campaign, *st, &c) != StepOutcome::Done ||
            s.MarkDialling(*campaign, c.Row, c.Token) != StepOutcome::Done ||
            s.Settle(*campaign, *st, c.Row, c.Token, {5, 0, "", 1}, false) != StepOutcome::Done)
          return void(++failures);
        const auto finished = s.FinishIfComplete(*campaign, *st);
        if (!finished) return void(++failures);
        if (*finished) ++finishers;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(1, finishers.load());
    EXPECT_TRUE(maker->FindCampaign(*campaign)->Finished);
  }
}

// Stop gives claimed numbers back at once; after a lost link a station gives back what the
// database shows it holding but it does not know of.
TEST_F(FleetStoreTest, LeaveAndReconcileGiveBack) {
  auto s = Store();
  const auto campaign = s->MakeCampaign("l", "h", Numbers(5), nullptr);
  const auto st = s->JoinStation(*campaign, "a", "", 30);
  FleetClaim c1, c2, c3;
  ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *st, &c1));
  ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *st, &c2));
  ASSERT_EQ(StepOutcome::Done, s->Claim(*campaign, *st, &c3));
  ASSERT_EQ(StepOutcome::Done, s->MarkDialling(*campaign, c3.Row, c3.Token));
  // c2's answer "was lost": the station knows c1 and c3 only.
  ASSERT_EQ(StepOutcome::Done, s->Reconcile(*campaign, *st, {c1.Token, c3.Token}));
  auto status = s->Status(*campaign);
  EXPECT_EQ(1u, status->ByState[Claimed]);
  EXPECT_EQ(1u, status->ByState[Dialling]);
  EXPECT_EQ(3u, status->ByState[Ready]);
  // Stop: the claimed number goes back, the call in progress stays to be settled.
  ASSERT_EQ(StepOutcome::Done, s->Leave(*st, *campaign));
  status = s->Status(*campaign);
  EXPECT_EQ(0u, status->ByState[Claimed]);
  EXPECT_EQ(1u, status->ByState[Dialling]);
  EXPECT_TRUE(status->Stations[0].Left);
  EXPECT_EQ(StepOutcome::Done, s->Settle(*campaign, *st, c3.Row, c3.Token, {4, 3, "", 2}, false));
}

// Nothing of a number reaches SQL text: a list with quotes and backslashes loads as it is.
TEST_F(FleetStoreTest, ValuesAreBoundNotPasted) {
  auto s = Store();
  const std::vector<std::string> odd = {"1'; DROP TABLE callforge.numbers; --", "2\\N", "3\t4"};
  const auto campaign = s->MakeCampaign("l'\"", "h'", odd, nullptr);
  ASSERT_TRUE(campaign) << s->Message();
  const auto st = s->JoinStation(*campaign, "o'brien", "COM3'", 30);
  ASSERT_TRUE(st);
  std::vector<std::string> got;
  FleetClaim c;
  while (s->Claim(*campaign, *st, &c) == StepOutcome::Done) got.push_back(c.Number);
  EXPECT_EQ(odd, got);
  EXPECT_EQ("l'\"", s->FindCampaign(*campaign)->ListName);
}

}  // namespace
}  // namespace callforge::fleet
