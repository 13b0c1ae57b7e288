// A station's results and claims kept in its own journal: results the fleet has not taken survive
// a killed station and go out at the next start in that folder, under their own campaign; a
// restarted station frees what its last run held at once; a write the server refuses on a live
// link is tried again until it lands; the manager's notice is owed by the finisher until sent.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fleet/fleet_station.h"
#include "records/journal.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using phonesim::CallPlan;
using test::PgCluster;

constexpr unsigned kPorts[] = {3, 4, 7};
constexpr char kManager[] = "13912345678";

test::PgCluster& Server() {
  static PgCluster pg({"max_connections = 40"});
  return pg;
}

// A station's working folder: its journal lives there across runs.
struct Folder {
  Folder() {
    char tmpl[] = "/tmp/cf-outbox-XXXXXX";
    Path = mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(Path); }
  std::string Journal() const { return Path + "/" + kJournalFileName; }
  std::string Path;
};

// One run of a station: phones, engine, journal and fleet. Destroyed without a stop, it is a
// station killed: nothing more is written or delivered.
struct StationRun : FleetStation {
  StationRun(const Folder& folder, const std::string& conninfo, uint32_t talkSeconds) {
    for (unsigned k = 0; k < 3; ++k) {
      phonesim::PhoneConfig config;
      config.KeepLog = false;
      CallPlan p;
      p.SetupMs = 300;
      p.RingSeconds = 1;
      p.TalkSeconds = talkSeconds;
      config.DefaultPlan = p;
      config.Seed = k + 1;
      config.Imsi = "46000123456789" + std::to_string(k);
      config.Imei = "86123456789012" + std::to_string(k);
      Sim.AddPhone(kPorts[k], config);
    }
    DeviceSettings& cfg = Sim.rig.Doc().Settings;
    cfg.MaxPdd = 5;
    cfg.MaxAlert = 5;
    cfg.MaxTalking = 60;
    cfg.RecordDelay = 1;
    cfg.VoiceRecord = 0;
    cfg.CallPauseMin = 1;
    cfg.CallPauseMax = 1;
    cfg.SmsTextMode = 1;
    cfg.NoticeSmsSendFlag = 1;
    std::strcpy(cfg.ManagerNumber, kManager);
    std::strcpy(cfg.NoticeSmsContent, "campaign done");
    EXPECT_TRUE(Log.Open(folder.Journal().c_str(), &Sim.rig.Ui()));
    Sim.rig.Eng().Log = &Log;
    EXPECT_TRUE(Connect(conninfo, false));
  }
  ~StationRun() {
    Fleet.reset();  // before the journal closes: the worker may still hold a request
  }
  void Join(const std::string& hash, const std::vector<std::string>& numbers) {
    Fleet->JoinList(hash + ".txt", hash, numbers, "station", "COM3,COM4,COM7", 60);
    ASSERT_TRUE(AwaitJoin());
    Log.BeginJob((hash + ".txt").c_str(), hash, static_cast<uint32_t>(numbers.size()),
                 Sim.rig.Doc().Settings, Sim.rig.Time().LocalNow());
  }
  int64_t OutboxRows() {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(Log.Db(), "SELECT count(*) FROM outbox", -1, &q, nullptr) != SQLITE_OK)
      return -1;
    const int64_t n = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
    sqlite3_finalize(q);
    return n;
  }
  unsigned NoticesSent() {
    unsigned n = 0;
    for (unsigned port : kPorts)
      for (const auto& m : Sim.Phone(port).Messages()) n += m.Number == kManager;
    return n;
  }
  int Said(const std::string& part) {
    int n = 0;
    for (const auto& m : Sim.rig.Ui().Messages) n += m.Text.find(part) != std::string::npos;
    return n;
  }

  Journal Log;
};

class FleetOutbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "outbox" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
  }
  void TearDown() override {
    if (!Server().Running()) Server().Start();
  }
  std::string Conninfo() const { return Server().Conninfo(db_); }
  static std::vector<std::string> Numbers(const std::string& head, unsigned n) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(head + std::to_string(1000000 + i));
    return v;
  }
  // Numbers of the campaign in a state (and, with station, held by that station).
  int64_t Count(const std::string& where) {
    FleetStore store;
    EXPECT_TRUE(store.Open(Conninfo())) << store.Message();
    const std::string sql = "SELECT count(*) FROM callforge.numbers WHERE " + where;
    PgResult r = Exec(store.Conn(), sql.c_str());
    EXPECT_TRUE(Ok(r.get())) << PQresultErrorMessage(r.get());
    return Ok(r.get()) ? Int(r.get(), 0, 0) : -1;
  }
  int64_t CampaignCalls(int64_t campaign) {
    FleetStore store;
    EXPECT_TRUE(store.Open(Conninfo())) << store.Message();
    PgResult r = Exec(store.Conn(), "SELECT count(*) FROM callforge.calls WHERE campaign_id = $1",
                      {static_cast<long long>(campaign)});
    return Ok(r.get()) ? Int(r.get(), 0, 0) : -1;
  }
  int64_t Scalar(const std::string& sql) {
    FleetStore store;
    EXPECT_TRUE(store.Open(Conninfo())) << store.Message();
    PgResult r = Exec(store.Conn(), sql.c_str());
    EXPECT_TRUE(Ok(r.get())) << PQresultErrorMessage(r.get());
    return Ok(r.get()) ? Int(r.get(), 0, 0) : -1;
  }
  static std::string In(int64_t campaign) { return "campaign_id = " + std::to_string(campaign); }

  std::string db_;
  static inline int counter_ = 0;
};

// The server goes away during calls; the calls end and their results wait; the station is then
// killed. Its next run in that folder works another list, and still delivers the old results
// first, each under the campaign and token it was dialled with, and on the SIM and phone it went
// out on, counted on that SIM as a live result is; the entries go once delivered.
TEST_F(FleetOutbox, KilledStationsResultsGoOutAtTheNextStartUnderTheirOwnCampaign) {
  Folder folder;
  int64_t first = 0;
  int64_t settledBefore = 0;
  uint32_t settledHere = 0;
  {
    StationRun run(folder, Conninfo(), 4);
    ASSERT_NO_FATAL_FAILURE(run.Join("first", Numbers("138", 40)));
    first = run.Fleet->Campaign();
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.StepUntil([&] { return run.Sim.rig.Doc().CompletedCount >= 3; }, 120000));
    ASSERT_TRUE(run.StepUntil([&] { return Count(In(first) + " AND state = 2") == 3; }, 30000));
    ASSERT_TRUE(Server().Stop()) << Server().Why();
    settledBefore = -1;
    // The three calls under way end while the fleet is away; no other is started.
    const uint32_t before = run.Sim.rig.Doc().CompletedCount;
    ASSERT_TRUE(
        run.StepUntil([&] { return run.Sim.rig.Doc().CompletedCount >= before + 3; }, 60000));
    settledHere = run.Sim.rig.Doc().CompletedCount;
    EXPECT_GE(run.OutboxRows(), 3) << "the results wait in the journal";
  }  // killed: no stop, no leave
  ASSERT_TRUE(Server().Start()) << Server().Why();
  settledBefore = Count(In(first) + " AND state = 3");
  EXPECT_LT(settledBefore, static_cast<int64_t>(settledHere));

  StationRun again(folder, Conninfo(), 4);
  ASSERT_NO_FATAL_FAILURE(again.Join("second", Numbers("139", 5)));
  again.Step(1000);
  EXPECT_EQ(static_cast<int64_t>(settledHere), Count(In(first) + " AND state = 3"))
      << "every result of the killed run is in the first campaign";
  EXPECT_EQ(static_cast<int64_t>(settledHere), CampaignCalls(first));
  EXPECT_EQ(0, Count(In(first) + " AND state IN (1, 2)")) << "nothing of the old run is left held";
  EXPECT_EQ(0, again.OutboxRows());
  EXPECT_EQ(0, CampaignCalls(again.Fleet->Campaign()));
  EXPECT_EQ(0, Scalar("SELECT count(*) FROM callforge.calls WHERE imsi IS NULL OR imei IS NULL "
                      "OR right(imsi, 1) <> right(imei, 1)"))
      << "every call is logged with the SIM and phone it went out on";
  EXPECT_EQ(3, Scalar("SELECT count(DISTINCT imsi) FROM callforge.calls"));
  EXPECT_EQ(0, Scalar("SELECT count(*) FROM callforge.sims s WHERE answered <> (SELECT count(*) "
                      "FROM callforge.calls c WHERE c.imsi = s.imsi AND c.outcome = 4) OR "
                      "talk_seconds <> (SELECT coalesce(sum(c.talk_seconds), 0) FROM "
                      "callforge.calls c WHERE c.imsi = s.imsi AND c.outcome = 4)"))
      << "each SIM counts the talk of every one of its calls, delivered late or not";
  EXPECT_EQ(static_cast<int64_t>(settledHere), Scalar("SELECT sum(answered) FROM callforge.sims"))
      << "no answered call is missing from its SIM's count";
}

// A station killed with calls up and numbers claimed: its next run in that folder, once its
// phones are checked, gives the claimed numbers back and settles the dialled ones as
// interrupted at once, not after the leases run out.
TEST_F(FleetOutbox, RestartedStationFreesWhatItsLastRunHeld) {
  Folder folder;
  const auto numbers = Numbers("137", 30);
  int64_t campaign = 0, oldStation = 0;
  {
    StationRun run(folder, Conninfo(), 20);
    ASSERT_NO_FATAL_FAILURE(run.Join("list", numbers));
    campaign = run.Fleet->Campaign();
    oldStation = run.Fleet->Station();
    ASSERT_TRUE(run.Start());
    // The three phones are on their calls.
    ASSERT_TRUE(run.StepUntil(
        [&] {
          for (unsigned i = 0; i < 3; ++i)
            if (run.Sim.rig.Slot(i).Step < StepWaitAnswer) return false;
          return true;
        },
        60000));
  }
  const std::string held = In(campaign) + " AND station_id = " + std::to_string(oldStation);
  ASSERT_EQ(3, Count(held + " AND state = 2"));

  StationRun again(folder, Conninfo(), 20);
  ASSERT_NO_FATAL_FAILURE(again.Join("list", numbers));
  again.Step(500);
  EXPECT_EQ(0, Count(held + " AND state IN (1, 2)")) << "the old run's claims are free";
  EXPECT_EQ(3, Count(In(campaign) + " AND state = 0 AND interrupted"))
      << "the dialled ones are to be dialled once more";
}

// A write the server refuses on a live link (here a lock held past lock_timeout) is kept and
// tried again; after a while the station says once what fails; once the lock goes, every
// result lands.
TEST_F(FleetOutbox, SettleRefusedOnALiveLinkIsRetriedUntilItLands) {
  ASSERT_TRUE(Server().Psql("ALTER DATABASE " + db_ + " SET lock_timeout = '50ms'"))
      << Server().Why();
  Folder folder;
  StationRun run(folder, Conninfo(), 3);
  const auto numbers = Numbers("136", 12);
  ASSERT_NO_FATAL_FAILURE(run.Join("list", numbers));
  const int64_t campaign = run.Fleet->Campaign();
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.StepUntil([&] { return Count(In(campaign) + " AND state = 2") == 3; }, 60000));

  PgConn blocker(PQconnectdb(Conninfo().c_str()));
  ASSERT_EQ(CONNECTION_OK, PQstatus(blocker.get()));
  PgResult locked(PQexec(blocker.get(), "BEGIN; LOCK TABLE callforge.calls IN EXCLUSIVE MODE"));
  ASSERT_TRUE(Ok(locked.get())) << PQerrorMessage(blocker.get());
  // Two minutes of refused settles: the calls under way end, none lands.
  for (int i = 0; i < 1200; ++i) run.Step(100);
  EXPECT_TRUE(run.Fleet->Online()) << "the link itself held";
  PgResult none = Exec(blocker.get(), "SELECT count(*) FROM callforge.calls WHERE campaign_id = $1",
                       {static_cast<long long>(campaign)});
  ASSERT_TRUE(Ok(none.get()));
  EXPECT_EQ(0, Int(none.get(), 0, 0));
  EXPECT_GE(run.Sim.rig.Doc().CompletedCount, 3u);
  EXPECT_EQ(1, run.Said("55P03")) << "the failure is said once, with its SQLSTATE";
  PgResult done(PQexec(blocker.get(), "COMMIT"));
  ASSERT_TRUE(Ok(done.get()));

  ASSERT_TRUE(run.StepUntil([&] { return run.Sim.rig.Doc().Task == TaskDone; }, 600000))
      << "settled here: " << run.Sim.rig.Doc().CompletedCount;
  for (int i = 0; i < 3; ++i) run.Step(1000);  // the notice recorded sent, and its answer in
  EXPECT_EQ(static_cast<int64_t>(numbers.size()), CampaignCalls(campaign));
  EXPECT_EQ(static_cast<int64_t>(numbers.size()), Count(In(campaign) + " AND state = 3"));
  EXPECT_EQ(0, run.OutboxRows());
  for (const OutboxEntry& e : run.Log.Outbox())
    ADD_FAILURE() << "left: kind " << int(e.Kind) << " token " << e.Token << " station "
                  << e.Station;
  EXPECT_EQ(1u, run.NoticesSent());
  EXPECT_EQ(1, run.Said("55P03"));
}

// A failover to a server that is still read-only: the station's link breaks, it connects again,
// and every write is refused ("read-only transaction"). Results wait and the refusal is said
// once; when the server takes writes again (and the link is made anew), everything lands.
TEST_F(FleetOutbox, ReadOnlyServerAfterAFailoverKeepsTheResultsUntilItWrites) {
  Folder folder;
  StationRun run(folder, Conninfo(), 3);
  const auto numbers = Numbers("133", 9);
  ASSERT_NO_FATAL_FAILURE(run.Join("list", numbers));
  const int64_t campaign = run.Fleet->Campaign();
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.StepUntil([&] { return Count(In(campaign) + " AND state = 2") == 3; }, 60000));
  const std::string cut =
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_ +
      "' AND pid <> pg_backend_pid()";
  ASSERT_TRUE(
      Server().Psql("ALTER DATABASE " + db_ + " SET default_transaction_read_only = on; " + cut))
      << Server().Why();
  for (int i = 0; i < 1200; ++i) run.Step(100);
  EXPECT_EQ(1, run.Said("25006")) << "the refusal is said once, with its SQLSTATE";
  EXPECT_GE(run.OutboxRows(), 3);
  ASSERT_TRUE(
      Server().Psql("ALTER DATABASE " + db_ + " SET default_transaction_read_only = off; " + cut))
      << Server().Why();
  ASSERT_TRUE(run.StepUntil([&] { return run.Sim.rig.Doc().Task == TaskDone; }, 600000))
      << "settled here: " << run.Sim.rig.Doc().CompletedCount;
  for (int i = 0; i < 3; ++i) run.Step(1000);
  EXPECT_EQ(static_cast<int64_t>(numbers.size()), CampaignCalls(campaign));
  EXPECT_EQ(static_cast<int64_t>(numbers.size()), Count(In(campaign) + " AND state = 3"));
  EXPECT_EQ(0, run.OutboxRows());
  EXPECT_EQ(1u, run.NoticesSent());
}

// The campaign's last calls settle while the operator stops the job: the station that finished
// it still sends the manager's notice, once, and the database records it.
TEST_F(FleetOutbox, NoticeGoesOutWhenTheLastCallsSettleDuringAStop) {
  Folder folder;
  StationRun run(folder, Conninfo(), 5);
  ASSERT_NO_FATAL_FAILURE(run.Join("list", Numbers("135", 3)));
  const int64_t campaign = run.Fleet->Campaign();
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.StepUntil(
      [&] {
        for (unsigned i = 0; i < 3; ++i)
          if (run.Sim.rig.Slot(i).Step < StepWaitAnswer) return false;
        return true;
      },
      60000));
  EXPECT_EQ(0u, run.NoticesSent());
  StopJob(run.Sim.rig.Eng());
  ASSERT_TRUE(run.StepUntil([&] { return run.NoticesSent() == 1; }, 120000));
  for (int i = 0; i < 100; ++i) run.Step(100);
  EXPECT_EQ(1u, run.NoticesSent());
  FleetStore store;
  ASSERT_TRUE(store.Open(Conninfo())) << store.Message();
  PgResult r = Exec(store.Conn(),
                    "SELECT notice_station, notice_sent IS NOT NULL FROM callforge.campaigns "
                    "WHERE id = $1",
                    {static_cast<long long>(campaign)});
  ASSERT_TRUE(Ok(r.get())) << PQresultErrorMessage(r.get());
  EXPECT_EQ(run.Fleet->Station(), Int(r.get(), 0, 0));
  EXPECT_TRUE(Bool(r.get(), 0, 1));
}

// The finish check's reply is lost and asked again: the station recorded as the finisher still
// owes the notice, until it records the notice sent; no other station ever does.
TEST_F(FleetOutbox, FinisherStillOwesTheNoticeOnARetry) {
  FleetStore a, b;
  ASSERT_TRUE(a.Open(Conninfo())) << a.Message();
  ASSERT_TRUE(b.Open(Conninfo())) << b.Message();
  const auto id = a.MakeCampaign("two.txt", "two", Numbers("134", 2), nullptr);
  ASSERT_TRUE(id);
  const auto sa = a.JoinStation(*id, "a", "", 60);
  const auto sb = b.JoinStation(*id, "b", "", 60);
  ASSERT_TRUE(sa && sb);
  for (int i = 0; i < 2; ++i) {
    FleetClaim c;
    ASSERT_EQ(StepOutcome::Done, a.Claim(*id, *sa, &c));
    ASSERT_EQ(StepOutcome::Done, a.MarkDialling(*id, c.Row, c.Token));
    FleetResult res;
    res.Status = Succeeded;
    ASSERT_EQ(StepOutcome::Done, a.Settle(*id, *sa, c.Row, c.Token, res, false));
  }
  EXPECT_EQ(std::optional<bool>(true), a.FinishIfComplete(*id, *sa));
  EXPECT_EQ(std::optional<bool>(true), a.FinishIfComplete(*id, *sa)) << "a retry";
  EXPECT_EQ(std::optional<bool>(false), b.FinishIfComplete(*id, *sb));
  ASSERT_EQ(StepOutcome::Done, a.NoticeSent(*id, *sa));
  EXPECT_EQ(std::optional<bool>(false), a.FinishIfComplete(*id, *sa));
  EXPECT_EQ(StepOutcome::Already, a.NoticeSent(*id, *sa));
}

}  // namespace
}  // namespace callforge::fleet
