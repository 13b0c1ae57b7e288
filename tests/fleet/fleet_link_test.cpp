// The fleet's link when it misbehaves, through a fault proxy of the test's own in front of the
// private server: a link that stops answering costs one deadline and is then the link lost; a
// stop ends within seconds whatever the link does; TCP keepalives are on. And what a station
// writes when it should only read, the leases judged from the station's limits, passwords
// kept out of messages and out of the program's arguments, the schema version's refusal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "fleet/campaign_list.h"
#include "fleet/fleet_store.h"
#include "fleet/fleet_worker.h"
#include "support/fault_proxy.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using test::FaultProxy;
using test::PgCluster;
using Clock = std::chrono::steady_clock;

PgCluster& Server() {
  static PgCluster pg({"max_connections = 60"});
  return pg;
}

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class FleetLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "link" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
    proxy_ = std::make_unique<FaultProxy>(Server().SocketDir());
    ASSERT_TRUE(proxy_->Start()) << proxy_->Why();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(thawMutex_);
      over_ = true;
    }
    thawWake_.notify_all();
    if (thaw_.joinable()) thaw_.join();
    if (proxy_) proxy_->Freeze(false);
  }
  std::string Direct() const { return Server().Conninfo(db_); }
  std::string Proxied() const { return proxy_->Conninfo(db_, PgCluster::Superuser()); }
  static std::vector<std::string> Numbers(unsigned n) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < n; ++i) v.push_back("1390000" + std::to_string(10000 + i));
    return v;
  }
  // A campaign of n numbers and a station joined to it, made directly.
  void MakeCampaign(unsigned n, uint32_t maxTalking = 30) {
    FleetStore s;
    ASSERT_TRUE(s.Open(Direct())) << s.Message();
    campaign_ = s.MakeCampaign("list.txt", "hash-" + db_, Numbers(n), nullptr).value_or(0);
    ASSERT_GT(campaign_, 0) << s.Message();
    station_ = s.JoinStation(campaign_, "st", "COM3", maxTalking).value_or(0);
    ASSERT_GT(station_, 0) << s.Message();
  }
  // Freezes the proxy; whatever happens, it thaws after seconds, so that code without a
  // deadline comes back (and fails its checks) instead of hanging the test program.
  void FreezeFor(int seconds) {
    proxy_->Freeze(true);
    thaw_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(thawMutex_);
      thawWake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return over_; });
      proxy_->Freeze(false);
    });
  }
  void Silence(int64_t station, int seconds) {
    ASSERT_TRUE(Server().Psql("UPDATE callforge.stations SET heartbeat = now() - interval '" +
                                  std::to_string(seconds) +
                                  " seconds' WHERE id = " + std::to_string(station),
                              db_))
        << Server().Why();
  }
  std::string db_;
  int64_t campaign_ = 0, station_ = 0;
  std::unique_ptr<FaultProxy> proxy_;
  std::thread thaw_;
  std::mutex thawMutex_;
  std::condition_variable thawWake_;
  bool over_ = false;
  static inline int counter_ = 0;
};

// A link that stops answering in the middle of the campaign: the worker's step gives up after
// its deadline and reports the link lost, where it used to wait for as long as the link stayed
// frozen; and the stop that follows ends within a few seconds, though the worker is by then
// connecting again through the same frozen link.
TEST_F(FleetLink, AFrozenLinkIsTheLinkLostAndAStopStillEndsSoon) {
  MakeCampaign(20);
  auto worker = std::make_unique<FleetWorker>(Proxied());
  FleetRequest join;
  join.Kind = RequestKind::Join;
  join.CampaignId = campaign_;
  join.StationName = "proxied";
  join.MaxTalking = 30;
  worker->Post(join);
  worker->WaitIdle();
  std::vector<FleetAnswer> answers = worker->Collect();
  ASSERT_FALSE(answers.empty());
  ASSERT_TRUE(answers[0].Ok) << answers[0].Message;

  const int thawAfter = static_cast<int>(kStepDeadline.count() / 1000) + 25;
  FreezeFor(thawAfter);
  const Clock::time_point start = Clock::now();
  FleetRequest claim;
  claim.Kind = RequestKind::Claim;
  worker->Post(claim);
  worker->WaitIdle();
  const double took = SecondsSince(start);
  EXPECT_LT(took, kStepDeadline.count() / 1000.0 + 5) << "the claim waited for the link";
  bool down = false;
  for (const FleetAnswer& a : worker->Collect()) {
    if (a.Kind == AnswerKind::LinkDown) down = true;
    if (a.Kind == AnswerKind::Claimed) {
      EXPECT_FALSE(a.Ok);
    }
  }
  EXPECT_TRUE(down);

  // A heartbeat connects again: through the frozen link that waits for the connect's deadline,
  // and the stop must not.
  FleetRequest beat;
  beat.Kind = RequestKind::Heartbeat;
  worker->Post(beat);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point stop = Clock::now();
  worker.reset();
  EXPECT_LT(SecondsSince(stop), kStopGrace.count() / 1000.0 + 2) << "the stop waited for the link";
}

// A stop during the first connect, the server never answering: ended within the stop's grace,
// not the connect's ten seconds.
TEST_F(FleetLink, AStopDuringAConnectToAFrozenLink) {
  MakeCampaign(5);
  FreezeFor(40);
  auto worker = std::make_unique<FleetWorker>(Proxied());
  FleetRequest join;
  join.Kind = RequestKind::Join;
  join.CampaignId = campaign_;
  join.StationName = "late";
  worker->Post(join);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point stop = Clock::now();
  worker.reset();
  EXPECT_LT(SecondsSince(stop), kStopGrace.count() / 1000.0 + 2);
}

// Every round trip of a store has a deadline: a frozen link fails the statement, cuts the
// connection (Connected() false, so the caller connects again) and says so without a
// connection string.
TEST_F(FleetLink, AStatementPastItsDeadlineCutsTheLink) {
  MakeCampaign(5);
  FleetStore s;
  ASSERT_TRUE(s.Open(Proxied())) << s.Message();
  LongRoundTrips shortDeadline(std::chrono::milliseconds(1500));  // this scope's deadline
  FleetClaim c;
  ASSERT_EQ(StepOutcome::Done, s.Claim(campaign_, station_, &c)) << s.Message();
  FreezeFor(30);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(StepOutcome::Failed, s.MarkDialling(campaign_, c.Row, c.Token));
  EXPECT_LT(SecondsSince(start), 4.0);
  EXPECT_FALSE(s.Connected());
  EXPECT_NE(std::string::npos, s.Message().find("没有应答")) << s.Message();
  EXPECT_EQ(std::string::npos, s.Message().find("127.0.0.1")) << s.Message();
  // The status's pipelined snapshot too.
  proxy_->Freeze(false);
  ASSERT_TRUE(s.Reopen()) << s.Message();
  proxy_->Freeze(true);
  EXPECT_FALSE(s.Status(campaign_).has_value());
  EXPECT_FALSE(s.Connected());
}

// A statement cancelled on a live link (the proxy's cancel request, as statement_timeout or an
// administrator would) fails that statement only: the link stays up and the next one runs.
TEST_F(FleetLink, ACancelledStatementLeavesTheLinkUp) {
  MakeCampaign(5);
  FleetStore s;
  ASSERT_TRUE(s.Open(Proxied())) << s.Message();
  FleetClaim c;
  ASSERT_EQ(StepOutcome::Done, s.Claim(campaign_, station_, &c)) << s.Message();
  // The test holds the row, so the dial waits on its lock until the proxy cancels it.
  PgConn locker(PQconnectdb(Direct().c_str()));
  ASSERT_EQ(CONNECTION_OK, PQstatus(locker.get()));
  ASSERT_TRUE(Ok(ExecSimple(locker.get(), "BEGIN").get()));
  ASSERT_TRUE(Ok(Exec(locker.get(),
                      "SELECT 1 FROM callforge.numbers WHERE campaign_id = $1 AND list_row = $2 "
                      "FOR UPDATE",
                      {static_cast<long long>(campaign_), c.Row})
                     .get()));
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    proxy_->CancelRunning();
  });
  EXPECT_EQ(StepOutcome::Failed, s.MarkDialling(campaign_, c.Row, c.Token));
  canceller.join();
  EXPECT_NE(std::string::npos, s.Message().find("cancel")) << s.Message();
  EXPECT_TRUE(s.Connected());
  ExecSimple(locker.get(), "ROLLBACK");
  EXPECT_EQ(StepOutcome::Done, s.MarkDialling(campaign_, c.Row, c.Token)) << s.Message();
}

// TCP keepalives and the unacknowledged-data limit are set unless the string sets its own.
TEST_F(FleetLink, KeepalivesUnlessTheStringSetsThem) {
  struct Case {
    std::string Extra;
    int Idle, Interval, Count;
    unsigned UserTimeout;
  } cases[] = {
      {"", 15, 5, 3, 20000},
      {" keepalives_idle=7 keepalives_interval=2 keepalives_count=9 tcp_user_timeout=1234", 7, 2, 9,
       1234},
  };
  for (const Case& c : cases) {
    FleetStore s;
    ASSERT_TRUE(s.Open(Proxied() + c.Extra)) << s.Message();
    const int fd = PQsocket(s.Conn());
    int on = 0, idle = 0, interval = 0, count = 0;
    unsigned userTimeout = 0;
    socklen_t len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len);
    len = sizeof(unsigned);
    getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &len);
    EXPECT_EQ(1, on) << c.Extra;
    EXPECT_EQ(c.Idle, idle) << c.Extra;
    EXPECT_EQ(c.Interval, interval) << c.Extra;
    EXPECT_EQ(c.Count, count) << c.Extra;
    EXPECT_EQ(c.UserTimeout, userTimeout) << c.Extra;
  }
}

// --status reads only: an empty database stays empty and is a fleet with no campaign.
TEST_F(FleetLink, ReadingAnEmptyFleetCreatesNothing) {
  FleetStore s;
  EXPECT_FALSE(s.OpenToRead(Direct()));
  EXPECT_TRUE(s.NoSchema()) << s.Message();
  PgConn c(PQconnectdb(Direct().c_str()));
  PgResult r = Exec(c.get(), "SELECT count(*) FROM pg_namespace WHERE nspname = 'callforge'");
  ASSERT_TRUE(Ok(r.get()));
  EXPECT_EQ(0, Int(r.get(), 0, 0));
  // Once a station made it, the reader reads it.
  MakeCampaign(3);
  FleetStore again;
  ASSERT_TRUE(again.OpenToRead(Direct())) << again.Message();
  EXPECT_FALSE(again.NoSchema());
  ASSERT_TRUE(again.Status(campaign_).has_value()) << again.Message();
}

// A dialled number's lease is judged from the limits of the station's last heartbeat (MaxPdd +
// MaxAlert + MaxTalking), not the MaxTalking it joined with, and in 64-bit arithmetic.
TEST_F(FleetLink, TheDialLeaseFollowsTheLatestLimits) {
  MakeCampaign(4, 30);
  FleetStore s;
  ASSERT_TRUE(s.Open(Direct())) << s.Message();
  FleetClaim c;
  ASSERT_EQ(StepOutcome::Done, s.Claim(campaign_, station_, &c));
  ASSERT_EQ(StepOutcome::Done, s.MarkDialling(campaign_, c.Row, c.Token));
  bool finished = false;
  // 255 s to answer, 255 s of ringing, MaxTalking raised to 300 since the join.
  ASSERT_EQ(StepOutcome::Done, s.Heartbeat(station_, "COM3", true, 255 + 255 + 300, &finished));
  Silence(station_, 700);  // past MaxTalking + 2 minutes, inside the whole call + 2 minutes
  EXPECT_EQ(0u, s.ReapSilent(campaign_).value_or(99)) << s.Message();
  Silence(station_, 255 + 255 + 300 + kDialGraceSeconds + 5);
  EXPECT_EQ(1u, s.ReapSilent(campaign_).value_or(99)) << s.Message();

  // A MaxTalking near 2^31 in another station of the campaign: the reap still runs for all.
  const int64_t huge = s.JoinStation(campaign_, "huge", "COM4", 2147483600u).value_or(0);
  ASSERT_GT(huge, 0);
  ASSERT_EQ(StepOutcome::Done,
            s.Heartbeat(huge, "COM4", true, 255 + 255 + 4294967295ull, &finished));
  const int64_t other = s.JoinStation(campaign_, "other", "COM5", 30).value_or(0);
  FleetClaim held, dialled;
  ASSERT_EQ(StepOutcome::Done, s.Claim(campaign_, huge, &dialled));
  ASSERT_EQ(StepOutcome::Done, s.MarkDialling(campaign_, dialled.Row, dialled.Token));
  ASSERT_EQ(StepOutcome::Done, s.Claim(campaign_, other, &held));
  Silence(huge, 100000);
  Silence(other, 60);
  const std::optional<uint64_t> reaped = s.ReapSilent(campaign_);
  ASSERT_TRUE(reaped.has_value()) << s.Message();
  EXPECT_EQ(1u, *reaped);  // the silent station's claim; the long call is still on
}

// numbers.dials counts the dials written, not the claims: a number given back before its dial
// and claimed again reads 1 once dialled; one dialled, reaped and dialled again reads 2.
TEST_F(FleetLink, DialsCountDialsNotClaims) {
  MakeCampaign(1);
  FleetStore s;
  ASSERT_TRUE(s.Open(Direct())) << s.Message();
  auto dials = [&] {
    PgResult r = Exec(s.Conn(), "SELECT dials FROM callforge.numbers WHERE campaign_id = $1",
                      {static_cast<long long>(campaign_)});
    return Ok(r.get()) ? Int(r.get(), 0, 0) : -1;
  };
  FleetClaim c;
  ASSERT_EQ(StepOutcome::Done, s.Claim(campaign_, station_, &c));
  ASSERT_EQ(StepOutcome::Done, s.GiveBack(campaign_, c.Row, c.Token, false));
  ASSERT_EQ(StepOutcome::Done, s.Claim(campaign_, station_, &c));
  EXPECT_EQ(0, dials());
  ASSERT_EQ(StepOutcome::Done, s.MarkDialling(campaign_, c.Row, c.Token));
  EXPECT_EQ(1, dials());
  Silence(station_, 100000);
  ASSERT_EQ(1u, s.ReapSilent(campaign_).value_or(0));
  const int64_t next = s.JoinStation(campaign_, "next", "COM4", 30).value_or(0);
  ASSERT_EQ(StepOutcome::Done, s.Claim(campaign_, next, &c));
  ASSERT_EQ(StepOutcome::Done, s.MarkDialling(campaign_, c.Row, c.Token));
  EXPECT_EQ(2, dials());
}

// A URI whose password holds an unescaped '@' leaves part of it where the host goes: no
// message shows it, and no piece of the string is shown as a host.
TEST_F(FleetLink, APasswordNeverReachesAMessage) {
  for (const char* uri : {"postgresql://ops:p4@Zq9@db.invalid:5432/calls",
                          "postgresql://ops:p4/Zq9@db.invalid/calls"}) {
    FleetStore s;
    EXPECT_FALSE(s.Open(uri));
    EXPECT_EQ(std::string::npos, s.Message().find("Zq9")) << s.Message();
    EXPECT_EQ(std::string::npos, s.Message().find("p4")) << s.Message();
    EXPECT_EQ(std::string::npos, DescribeConninfo(uri).find("Zq9")) << DescribeConninfo(uri);
  }
  // The copy in the program's arguments: overwritten in place with what may be shown.
  struct Case {
    const char* Text;
    bool Password;
    const char* Left;
  } cases[] = {
      {"host=db.example dbname=calls user=ops password=s3cret", true,
       "host=db.example dbname=calls user=ops"},
      {"postgresql://ops:long-s3cret@db.example:5433/calls", true,
       "host=db.example port=5433 dbname=calls user=ops"},
      {"postgresql://ops:s3cret@db.example:5433/calls", true, ""},  // no room: all zeroed
      {"host=db.example dbname=calls", false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Password, ConninfoHasPassword(c.Text)) << c.Text;
    if (!c.Password) continue;
    std::vector<char> arg(c.Text, c.Text + std::strlen(c.Text) + 1);
    HideConninfoArgument(arg.data());
    EXPECT_STREQ(c.Left, arg.data());
    EXPECT_EQ(std::string::npos, std::string(arg.data(), arg.size()).find("s3cret"));
  }
}

// A schema newer than this program: the refusal names the program version it needs, as the
// schema records it.
TEST_F(FleetLink, ANewerSchemaNamesTheProgramItNeeds) {
  MakeCampaign(2);
  ASSERT_TRUE(Server().Psql("UPDATE callforge.schema_info SET version = " +
                                std::to_string(kFleetSchemaVersion + 1) + ", program = '9.1.0'",
                            db_))
      << Server().Why();
  FleetStore s;
  EXPECT_FALSE(s.Open(Direct()));
  EXPECT_NE(std::string::npos, s.Message().find("9.1.0")) << s.Message();
}

// A list longer than a campaign takes says how many numbers were left out.
TEST(CampaignListCap, NumbersPastTheCapAreCounted) {
  const std::string path = std::filesystem::temp_directory_path() / "callforge-cap-list.txt";
  {
    std::ofstream out(path, std::ios::binary);
    for (uint32_t i = 0; i < kMaxCampaignNumbers + 7; ++i) out << "+86" << 1000000 + i << "\n";
  }
  CampaignList list;
  ASSERT_TRUE(ReadCampaignList(path, list));
  EXPECT_EQ(kMaxCampaignNumbers, list.Numbers.size());
  EXPECT_EQ(7u, list.LeftOut);
  EXPECT_NE(std::string::npos, LeftOutNumbersMessage(7).find("7"));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace callforge::fleet
