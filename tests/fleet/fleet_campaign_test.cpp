// Many stations, each an engine with three simulated phones in virtual time, working one
// campaign on a private PostgreSQL server: every number settled, none dialled twice, the
// database's outcomes what the phones did; and a server stopped for a minute mid-campaign.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/port_scan.h"
#include "engine/scheduler.h"
#include "fleet/fleet_numbers.h"
#include "fleet/fleet_station.h"
#include "support/fault_proxy.h"
#include "support/pg_cluster.h"
#include "support/sim_port_driver.h"

namespace callforge::fleet {
namespace {

using phonesim::CallPlan;
using phonesim::CallTruth;
using phonesim::Outcome;
using test::PgCluster;

constexpr unsigned kPorts[] = {3, 4, 7};
constexpr char kManager[] = "13912345678";
// The sanitizer build runs a fifth of the fleet.
#ifdef CALLFORGE_FLEET_STATIONS
constexpr unsigned kStations = CALLFORGE_FLEET_STATIONS;
constexpr unsigned kCampaignNumbers = CALLFORGE_FLEET_NUMBERS;
#else
constexpr unsigned kStations = 100;
constexpr unsigned kCampaignNumbers = 10000;
#endif

test::PgCluster& Server() {
  static PgCluster pg({"max_connections = 160"});
  return pg;
}

// What the far end does for each phone: a mix across the fleet.
CallPlan PlanFor(unsigned phone) {
  CallPlan p;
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
      p.Result = Outcome::NoAnswer;
      break;
    case 3:
      p.Result = Outcome::NoCarrier;
      p.RingSeconds = 1;
      break;
    default:
      p.Result = Outcome::Unreachable;
      break;
  }
  return p;
}

// The status the phone's account of a call calls for.
uint8_t StatusOf(const CallTruth& c) {
  if (c.ConnectMs != phonesim::kNever) return Succeeded;
  if (c.RingMs != phonesim::kNever) return NoAnswer;
  return Failed;
}

class FleetCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "campaign" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
  }
  void TearDown() override {
    stations_.clear();  // workers first: they hold connections
  }

  // barred: a number every phone of the fleet refuses to dial ("ERROR"), if any; conninfo:
  // the fleet's connection string (the server's own by default).
  void MakeStations(unsigned count, const std::string& barred = "",
                    const std::string& conninfo = "") {
    for (unsigned i = 0; i < count; ++i) {
      FleetStation& st = stations_.emplace_back();
      for (unsigned k = 0; k < 3; ++k) {
        phonesim::PhoneConfig config;
        config.KeepLog = false;
        config.DefaultPlan = defaultPlan_ ? *defaultPlan_ : PlanFor(i * 3 + k);
        if (!barred.empty()) config.Plans[barred].Result = Outcome::Refused;
        for (const auto& [number, plan] : plans_) config.Plans[number] = plan;
        config.Seed = i * 3 + k + 1;
        st.Sim.AddPhone(kPorts[k], config);
      }
      DeviceSettings& cfg = st.Sim.rig.Doc().Settings;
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
    }
    // Each station checks its phones and opens the ready ones, as "联机" does.
    for (FleetStation& st : stations_)
      ASSERT_TRUE(st.Connect(conninfo.empty() ? Server().Conninfo(db_) : conninfo));
  }

  // Every station loads the same list: the first makes the campaign, the rest join it.
  void JoinAndStart(const std::vector<std::string>& numbers) {
    for (size_t i = 0; i < stations_.size(); ++i)
      stations_[i].Fleet->JoinList("fleet.txt", "sha-of-fleet-list", numbers,
                                   "station" + std::to_string(i), "COM3,COM4,COM7", 30);
    for (int i = 0; i < 10; ++i) Step(100);
    for (FleetStation& st : stations_) {
      ASSERT_TRUE(st.Fleet->Joined()) << st.Fleet->Message();
      EXPECT_EQ(stations_[0].Fleet->Campaign(), st.Fleet->Campaign());
      CCallforgeDoc& doc = st.Sim.rig.Doc();
      doc.NumbersLoaded = 1;
      st.Sim.rig.AdvanceMs(500);  // the scheduler takes the loaded list: stopped
      StartJob(st.Sim.rig.Eng());
      ASSERT_EQ(TaskRunning, doc.Task);
    }
  }

  // Every station moves ms on; then every worker finishes what it was asked, so the answers
  // are there for the next tick whatever the machine's speed.
  void Step(uint64_t ms) {
    for (FleetStation& st : stations_) st.Sim.rig.AdvanceMs(ms);
    for (FleetStation& st : stations_) st.Fleet->Worker().WaitIdle();
  }
  bool AllDone() {
    for (FleetStation& st : stations_)
      if (st.Sim.rig.Doc().Task != TaskDone) return false;
    return true;
  }
  uint64_t LocalSettled() {
    uint64_t n = 0;
    for (FleetStation& st : stations_) n += st.Sim.rig.Doc().CompletedCount;
    return n;
  }

  static std::vector<std::string> Numbers(unsigned n) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < n; ++i) v.push_back("137" + std::to_string(10000000 + i));
    return v;
  }

  // The end: every number settled once, as the phones say it went; one notice.
  void CheckOutcome(const std::vector<std::string>& numbers) {
    std::map<std::string, std::vector<const CallTruth*>> dialled;
    uint64_t notices = 0;
    for (FleetStation& st : stations_) {
      for (unsigned port : kPorts) {
        for (const CallTruth& c : st.Sim.Phone(port).Calls())
          if (c.Dir == phonesim::Direction::Out) dialled[c.Number].push_back(&c);
        for (const auto& m : st.Sim.Phone(port).Messages())
          if (m.Number == kManager) ++notices;
      }
    }
    EXPECT_EQ(1u, notices) << "the manager's notice goes out once for the campaign";
    FleetStore store;
    ASSERT_TRUE(store.Open(Server().Conninfo(db_))) << store.Message();
    PgResult r = Exec(store.Conn(),
                      "SELECT number, state, outcome FROM callforge.numbers WHERE campaign_id = $1",
                      {static_cast<long long>(stations_[0].Fleet->Campaign())});
    ASSERT_TRUE(Ok(r.get()));
    ASSERT_EQ(numbers.size(), static_cast<size_t>(PQntuples(r.get())));
    std::map<int, uint64_t> byOutcomeDb, byOutcomePhones;
    uint64_t twice = 0, never = 0, unsettled = 0;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      const std::string number = Text(r.get(), i, 0);
      if (Int(r.get(), i, 1) != Settled) ++unsettled;
      ++byOutcomeDb[static_cast<int>(Int(r.get(), i, 2))];
      auto it = dialled.find(number);
      if (it == dialled.end()) {
        ++never;
        continue;
      }
      if (it->second.size() > 1) ++twice;
      ++byOutcomePhones[StatusOf(*it->second.back())];
    }
    EXPECT_EQ(0u, unsettled);
    EXPECT_EQ(0u, never);
    EXPECT_EQ(0u, twice) << "numbers dialled twice";
    EXPECT_EQ(byOutcomePhones, byOutcomeDb);
    const auto status = store.Status(stations_[0].Fleet->Campaign());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Campaign.Finished);
    uint64_t calls = 0;
    for (const StationStatus& s : status->Stations) calls += s.Calls;
    EXPECT_EQ(numbers.size(), calls);
    EXPECT_EQ(numbers.size(), LocalSettled());
  }

  // One value of a query on the campaign's database ("" when it fails).
  std::string Query(const std::string& sql) {
    FleetStore store;
    if (!store.Open(Server().Conninfo(db_))) return "";
    PgResult r = Exec(store.Conn(), sql.c_str());
    EXPECT_TRUE(Ok(r.get())) << sql << ": " << PQresultErrorMessage(r.get());
    return Ok(r.get()) && PQntuples(r.get()) > 0 ? Text(r.get(), 0, 0) : "";
  }
  // How many times the fleet's phones dialled each number.
  std::map<std::string, unsigned> Dialled() {
    std::map<std::string, unsigned> dialled;
    for (FleetStation& st : stations_)
      for (unsigned port : kPorts)
        for (const CallTruth& c : st.Sim.Phone(port).Calls())
          if (c.Dir == phonesim::Direction::Out) ++dialled[c.Number];
    return dialled;
  }

  std::deque<FleetStation> stations_;  // built in place: a station does not move
  // What every phone's far end does, unless a number has a plan of its own (MakeStations).
  std::optional<CallPlan> defaultPlan_;
  std::map<std::string, CallPlan> plans_;
  std::string db_;
  static inline int counter_ = 0;
};

TEST_F(FleetCampaign, HundredStationsSettleEveryNumberOnce) {
  const auto numbers = Numbers(kCampaignNumbers);
  ASSERT_NO_FATAL_FAILURE(MakeStations(kStations));
  ASSERT_NO_FATAL_FAILURE(JoinAndStart(numbers));
  uint64_t virtualMs = 0;
  while (!AllDone() && virtualMs < 3600 * 1000) {
    Step(100);
    virtualMs += 100;
  }
  ASSERT_TRUE(AllDone()) << "settled here: " << LocalSettled();
  CheckOutcome(numbers);
}

// A station's status line in a fleet (the station's and the window's) shows the campaign's
// figures, this station's beside them: while the campaign runs and at its end.
TEST_F(FleetCampaign, TheStatusLineShowsTheCampaignWithTheStationBesideIt) {
  const auto numbers = Numbers(60);
  ASSERT_NO_FATAL_FAILURE(MakeStations(3));
  ASSERT_NO_FATAL_FAILURE(JoinAndStart(numbers));
  auto line = [](const char* what, uint64_t campaign, uint32_t own) {
    return std::string(what) + ": " + std::to_string(campaign) + " (本站 " + std::to_string(own) +
           ")";
  };
  bool seenMidway = false;
  uint64_t virtualMs = 0;
  std::string total, done;
  while (!AllDone() && virtualMs < 3600 * 1000) {
    Step(100);
    virtualMs += 100;
    // Midway, once a heartbeat has brought the campaign's count: the campaign's total, and at
    // least this station's settled calls.
    CCallforgeDoc& doc = stations_[0].Sim.rig.Doc();
    if (!seenMidway && LocalSettled() > 20 &&
        FleetStatusPanes(stations_[0].Sim.rig.Eng(), total, done)) {
      seenMidway = true;
      EXPECT_EQ(total, line("总数", 60, doc.OutCount));
      const unsigned long campaignDone = std::stoul(done.substr(done.find(": ") + 2));
      EXPECT_GE(campaignDone, doc.CompletedCount) << done;
      EXPECT_LE(campaignDone, 60u) << done;
    }
  }
  ASSERT_TRUE(AllDone()) << "settled here: " << LocalSettled();
  EXPECT_TRUE(seenMidway);
  for (int i = 0; i < 12; ++i) Step(1000);  // a heartbeat after the last settle
  for (FleetStation& st : stations_) {
    CCallforgeDoc& doc = st.Sim.rig.Doc();
    ASSERT_LT(doc.OutCount, 60u);  // a share of the campaign
    ASSERT_TRUE(FleetStatusPanes(st.Sim.rig.Eng(), total, done));
    EXPECT_EQ(total, line("总数", 60, doc.OutCount));
    EXPECT_EQ(done, line("已完成", 60, doc.CompletedCount));
  }

  // A list of the station's own: the engine's own texts stand.
  Engine alone;
  EXPECT_FALSE(FleetStatusPanes(alone, total, done));
}

// The server goes away for a minute of the stations' time in the middle of the campaign and
// comes back: each station says so once each way, results wait and are delivered once, and
// the campaign ends with nothing dialled twice.
TEST_F(FleetCampaign, ServerAwayForAMinute) {
  const auto numbers = Numbers(1500);
  ASSERT_NO_FATAL_FAILURE(MakeStations(15));
  ASSERT_NO_FATAL_FAILURE(JoinAndStart(numbers));
  uint64_t virtualMs = 0;
  while (LocalSettled() < numbers.size() / 3) {
    Step(100);
    virtualMs += 100;
    ASSERT_LT(virtualMs, 3600u * 1000);
  }
  ASSERT_TRUE(Server().Stop()) << Server().Why();
  size_t waiting = 0;
  for (int i = 0; i < 600; ++i) Step(100);
  for (FleetStation& st : stations_) waiting += st.Fleet->Worker().Undelivered();
  EXPECT_GT(waiting, 0u) << "calls in progress at the stop finished and wait to be delivered";
  for (FleetStation& st : stations_) EXPECT_FALSE(st.Fleet->Online());
  ASSERT_TRUE(Server().Start()) << Server().Why();
  while (!AllDone() && virtualMs < 3600 * 1000) {
    Step(100);
    virtualMs += 100;
  }
  ASSERT_TRUE(AllDone()) << "settled here: " << LocalSettled();
  for (FleetStation& st : stations_) {
    int lost = 0, back = 0;
    for (const auto& m : st.Sim.rig.Ui().Messages) {
      lost += m.Text == kFleetLostMessage;
      back += m.Text == kFleetBackMessage;
    }
    EXPECT_EQ(1, lost);
    EXPECT_EQ(1, back);
    EXPECT_EQ(0u, st.Fleet->Worker().Undelivered());
  }
  CheckOutcome(numbers);
}

// Ten stations work a campaign of 1,000 numbers through a link that misbehaves in every way
// the fault proxy knows: the answer to every 53rd write is lost after the server committed it
// (the connection dropped), the link stops answering for a while (each worker's round trip
// runs out of time and the link counts as lost), and settles waiting on a lock are cancelled
// on a live link. Every number is settled once and dialled once: a result whose answer was
// lost is delivered again and written once, a claim whose answer was lost goes back, a
// cancelled settle is tried again.
TEST_F(FleetCampaign, ThroughAFaultyLinkEveryNumberSettlesOnce) {
  test::FaultProxy proxy(Server().SocketDir());
  ASSERT_TRUE(proxy.Start()) << proxy.Why();
  const auto numbers = Numbers(1000);
  ASSERT_NO_FATAL_FAILURE(MakeStations(10, "", proxy.Conninfo(db_, PgCluster::Superuser())));
  ASSERT_NO_FATAL_FAILURE(JoinAndStart(numbers));
  proxy.DropAfterCommit(53);
  uint64_t virtualMs = 0;
  auto run = [&](uint64_t ms) {
    for (uint64_t t = 0; t < ms && !AllDone(); t += 100) {
      Step(100);
      virtualMs += 100;
    }
  };
  unsigned episode = 0, freezes = 0, cancels = 0;
  while (!AllDone() && virtualMs < 3600 * 1000) {
    run(15000);
    if (AllDone()) break;
    // A freeze costs each worker a step's deadline of real time: three of them, and a cancel
    // between any two episodes.
    if (episode++ % 4 == 0 && freezes < 3) {
      // No answer at all for as long as a step's deadline and a little more, then back.
      proxy.Freeze(true);
      run(300);
      proxy.Freeze(false);
      ++freezes;
    } else if (episode % 2 == 0) {
      // Settles wait on a lock the test holds, and are cancelled while they wait.
      PgConn locker(PQconnectdb(Server().Conninfo(db_).c_str()));
      ASSERT_EQ(CONNECTION_OK, PQstatus(locker.get()));
      ExecSimple(locker.get(), "BEGIN");
      ASSERT_TRUE(Ok(ExecSimple(locker.get(), "LOCK TABLE callforge.calls IN SHARE MODE").get()));
      std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancels += proxy.CancelRunning();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ExecSimple(locker.get(), "ROLLBACK");
      });
      run(2000);
      canceller.join();
    }
  }
  ASSERT_TRUE(AllDone()) << "settled here: " << LocalSettled();
  EXPECT_GT(proxy.DroppedAfterCommit(), 0u);
  EXPECT_GT(freezes, 0u);
  EXPECT_GT(cancels, 0u);
  proxy.DropAfterCommit(0);
  CheckOutcome(numbers);
}

// A number the network bars is refused by every phone. It goes back to the campaign after each
// refusal, as a local list's number goes to another phone, and a station's third refusal of it
// settles it as failed, so the campaign still ends. Each station counts its own refusals: at
// most two stations times two refusals, plus the last one.
// The window's way in: a list loaded makes its campaign without a station row; the station joins
// when its job starts and calls the list to the end. Loaded again, the list finds that campaign
// (the window asks), and loaded again fresh it makes a new one, still without joining it.
TEST_F(FleetCampaign, AWindowJoinsOnlyWhenItStartsCalling) {
  const auto numbers = Numbers(12);
  ASSERT_NO_FATAL_FAILURE(MakeStations(1));
  FleetStation& st = stations_[0];
  st.Fleet->SetPlace("machine:/folder");
  st.Fleet->LoadList("fleet.txt", "sha-window", numbers, false);
  for (int i = 0; i < 10 && st.Fleet->Joining(); ++i) Step(100);
  ASSERT_TRUE(st.Fleet->Loaded()) << st.Fleet->Message();
  EXPECT_FALSE(st.Fleet->Joined());
  EXPECT_FALSE(st.Fleet->LoadedExisting());
  const int64_t first = st.Fleet->Campaign();
  FleetStore store;
  ASSERT_TRUE(store.Open(Server().Conninfo(db_))) << store.Message();
  ASSERT_TRUE(store.Status(first));
  EXPECT_TRUE(store.Status(first)->Stations.empty()) << "loading joins no station";

  CCallforgeDoc& doc = st.Sim.rig.Doc();
  doc.NumbersLoaded = 1;
  st.Sim.rig.AdvanceMs(500);
  StartJob(st.Sim.rig.Eng());
  ASSERT_EQ(TaskRunning, doc.Task);
  for (int i = 0; i < 10 && !st.Fleet->Joined(); ++i) Step(100);
  ASSERT_TRUE(st.Fleet->Joined()) << st.Fleet->Message();
  EXPECT_EQ(first, st.Fleet->Campaign());
  ASSERT_EQ(1u, store.Status(first)->Stations.size());
  uint64_t virtualMs = 0;
  while (!AllDone() && virtualMs < 1800 * 1000) {
    Step(100);
    virtualMs += 100;
  }
  ASSERT_TRUE(AllDone()) << "settled here: " << LocalSettled();
  EXPECT_TRUE(store.FindCampaign(first)->Finished);

  st.Fleet->LoadList("fleet.txt", "sha-window", numbers, false);
  for (int i = 0; i < 10 && st.Fleet->Joining(); ++i) Step(100);
  EXPECT_TRUE(st.Fleet->LoadedExisting());
  EXPECT_EQ(first, st.Fleet->Campaign());
  EXPECT_TRUE(st.Fleet->CampaignDetails().Finished);
  st.Fleet->LoadAgainFresh();
  for (int i = 0; i < 10 && st.Fleet->Joining(); ++i) Step(100);
  ASSERT_TRUE(st.Fleet->Loaded()) << st.Fleet->Message();
  EXPECT_FALSE(st.Fleet->LoadedExisting());
  EXPECT_FALSE(st.Fleet->Joined());
  EXPECT_NE(first, st.Fleet->Campaign());
  EXPECT_EQ(numbers.size(), store.Status(st.Fleet->Campaign())->ByState[Ready]);
  EXPECT_TRUE(store.Status(st.Fleet->Campaign())->Stations.empty());
}

TEST_F(FleetCampaign, NumberEveryPhoneRefusesSettlesAsFailed) {
  const auto numbers = Numbers(40);
  const std::string barred = numbers[5];
  ASSERT_NO_FATAL_FAILURE(MakeStations(2, barred));
  ASSERT_NO_FATAL_FAILURE(JoinAndStart(numbers));
  uint64_t virtualMs = 0;
  while (!AllDone() && virtualMs < 1800 * 1000) {
    Step(100);
    virtualMs += 100;
  }
  ASSERT_TRUE(AllDone()) << "settled here: " << LocalSettled();
  uint32_t refusals = 0;
  for (FleetStation& st : stations_)
    for (unsigned port : kPorts) refusals += st.Sim.Phone(port).RefusedDials();
  EXPECT_GE(refusals, 3u);
  EXPECT_LE(refusals, 5u);
  FleetStore store;
  ASSERT_TRUE(store.Open(Server().Conninfo(db_))) << store.Message();
  PgResult r = Exec(store.Conn(),
                    "SELECT state, outcome FROM callforge.numbers "
                    "WHERE campaign_id = $1 AND number = $2",
                    {static_cast<long long>(stations_[0].Fleet->Campaign()), barred});
  ASSERT_TRUE(Ok(r.get()));
  ASSERT_EQ(1, PQntuples(r.get()));
  EXPECT_EQ(Settled, Int(r.get(), 0, 0));
  EXPECT_EQ(Failed, Int(r.get(), 0, 1));
}

// Numbers put on the do-not-call list while ten stations work the campaign: after the list's
// commit no station begins a dial of any of them (the claim settles them as do_not_call, the
// dial step refuses one already claimed), and the campaign still ends with each number settled
// once.
TEST_F(FleetCampaign, ANumberListedMidCampaignIsDialledByNoStationAfterTheCommit) {
  const auto numbers = Numbers(400);
  ASSERT_NO_FATAL_FAILURE(MakeStations(10));
  ASSERT_NO_FATAL_FAILURE(JoinAndStart(numbers));
  uint64_t virtualMs = 0;
  while (LocalSettled() < 60 && virtualMs < 600 * 1000) {
    Step(100);
    virtualMs += 100;
  }
  ASSERT_GE(LocalSettled(), 60u);
  // Every third number, written in its international form.
  std::vector<std::string> listed;
  for (size_t i = 0; i < numbers.size(); i += 3) listed.push_back("+86" + numbers[i]);
  std::string committed;
  {
    FleetStore admin;
    ASSERT_TRUE(admin.Open(Server().Conninfo(db_))) << admin.Message();
    ASSERT_EQ(listed.size(), *admin.AddDoNotCall(listed, "86", "导入 mid.txt"));
    PgResult now = Exec(admin.Conn(), "SELECT now()::text");
    committed = Text(now.get(), 0, 0);
  }
  while (!AllDone() && virtualMs < 3600 * 1000) {
    Step(100);
    virtualMs += 100;
  }
  ASSERT_TRUE(AllDone()) << "settled here: " << LocalSettled();
  // A listed number's dials all began before the commit (a dial written before it may go out
  // a moment after), and the phones made exactly the dials the database holds.
  const std::string campaign = std::to_string(stations_[0].Fleet->Campaign());
  EXPECT_EQ("0", Query("SELECT count(*) FROM callforge.numbers n JOIN callforge.do_not_call d "
                       "ON d.key = n.number_key WHERE n.campaign_id = " +
                       campaign + " AND n.dialled_at >= '" + committed + "'"));
  std::string phones;
  const std::map<std::string, unsigned> after = Dialled();
  for (size_t i = 0; i < numbers.size(); i += 3)
    if (const auto it = after.find(numbers[i]); it != after.end())
      phones += (phones.empty() ? "" : " ") + numbers[i] + ":" + std::to_string(it->second);
  EXPECT_EQ(phones, Query("SELECT coalesce(string_agg(n.number || ':' || n.dials, ' ' ORDER BY "
                          "n.list_row), '') FROM callforge.numbers n JOIN callforge.do_not_call "
                          "d ON d.key = n.number_key WHERE n.dials > 0 AND n.campaign_id = " +
                          campaign));
  const std::string barred =
      Query("SELECT count(*) FROM callforge.numbers WHERE campaign_id = " + campaign +
            " AND outcome = 12 AND dials = 0 AND state = 3");
  EXPECT_GT(std::stoul(barred), 60u) << "most listed numbers were still to be called";
  EXPECT_EQ("400", Query("SELECT count(*) FROM callforge.numbers WHERE campaign_id = " + campaign +
                         " AND state = 3"));
  EXPECT_EQ("t",
            Query("SELECT finished IS NOT NULL FROM callforge.campaigns WHERE id = " + campaign));
  unsigned twice = 0;
  for (const auto& [number, times] : after) twice += times > 1;
  EXPECT_EQ(0u, twice);
}

// The campaign's rules: numbers not answered are dialled again up to three attempts, numbers
// the network refuses up to two under their own rule, each only once due (the server's clock);
// meanwhile the stations wait, saying how many and when, and end once the last is settled.
// Attempts are the dials: each has its row in calls, the last one final.
TEST_F(FleetCampaign, RetriedNumbersAreWaitedForThenTheCampaignEnds) {
  const auto numbers = Numbers(24);
  CallPlan answer;
  answer.SetupMs = 300;
  answer.RingSeconds = 1;
  answer.TalkSeconds = 2;
  defaultPlan_ = answer;
  CallPlan noAnswer;
  noAnswer.Result = Outcome::NoAnswer;
  CallPlan refused;
  refused.Result = Outcome::NoCarrier;
  refused.RingSeconds = 0;
  for (int i = 0; i < 4; ++i) plans_[numbers[i]] = noAnswer;
  for (int i = 4; i < 6; ++i) plans_[numbers[i]] = refused;
  ASSERT_NO_FATAL_FAILURE(MakeStations(3));
  CampaignRules rules;
  rules.Retry.NoAnswer = {1, 3};
  rules.Retry.Failed = {2, 2};
  for (FleetStation& st : stations_) st.Fleet->SetRules(rules, 0);
  ASSERT_NO_FATAL_FAILURE(JoinAndStart(numbers));
  const std::string campaign = std::to_string(stations_[0].Fleet->Campaign());
  // Numbers waiting for a retry / settled.
  const std::string waitingSql =
      "SELECT count(*) FILTER (WHERE state = 0 AND due_at IS NOT NULL) || '/' || "
      "count(*) FILTER (WHERE state = 3) FROM callforge.numbers WHERE campaign_id = " +
      campaign;
  uint64_t virtualMs = 0;
  while (Query(waitingSql) != "6/18" && virtualMs < 600 * 1000) {
    for (int i = 0; i < 10; ++i) Step(100);
    virtualMs += 1000;
  }
  ASSERT_EQ("6/18", Query(waitingSql));
  // Not due yet: a minute of the stations' time passes without a dial of them, and nobody ends.
  const std::map<std::string, unsigned> first = Dialled();
  for (int i = 0; i < 600; ++i) Step(100);
  EXPECT_EQ(first, Dialled());
  for (FleetStation& st : stations_) {
    EXPECT_NE(TaskDone, st.Sim.rig.Doc().Task);
    EXPECT_EQ(6u, st.Fleet->Waiting().Numbers);
    EXPECT_NE(0, st.Fleet->Waiting().Next);
  }
  EXPECT_EQ("f",
            Query("SELECT finished IS NOT NULL FROM callforge.campaigns WHERE id = " + campaign));
  // Their time comes (moved on in the database): dialled again, up to each rule's attempts.
  while (!AllDone() && virtualMs < 3600 * 1000) {
    Query(
        "UPDATE callforge.numbers SET due_at = now() - interval '1 second' "
        "WHERE state = 0 AND due_at > now() RETURNING 1");
    for (int i = 0; i < 50; ++i) Step(100);
    virtualMs += 5000;
  }
  ASSERT_TRUE(AllDone());
  const std::map<std::string, unsigned> dialled = Dialled();
  for (size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(i < 4 ? 3u : i < 6 ? 2u : 1u, dialled.at(numbers[i])) << numbers[i];
  EXPECT_EQ("1:6 2:6 3:6*", Query("SELECT string_agg(attempt || ':' || outcome || CASE WHEN "
                                  "final THEN '*' ELSE '' END, ' ' ORDER BY attempt) FROM "
                                  "callforge.calls WHERE list_row = 0 AND campaign_id = " +
                                  campaign));
  EXPECT_EQ("1:5 2:5*", Query("SELECT string_agg(attempt || ':' || outcome || CASE WHEN "
                              "final THEN '*' ELSE '' END, ' ' ORDER BY attempt) FROM "
                              "callforge.calls WHERE list_row = 4 AND campaign_id = " +
                              campaign));
  FleetStore reader;
  ASSERT_TRUE(reader.Open(Server().Conninfo(db_)));
  const auto st = reader.Status(stations_[0].Fleet->Campaign());
  ASSERT_TRUE(st);
  EXPECT_EQ(24u, st->ByState[Settled]);
  EXPECT_EQ(4u, st->NoAnswer);
  EXPECT_EQ(2u, st->Failed);
  EXPECT_EQ(18u, st->Succeeded);
}

}  // namespace
}  // namespace callforge::fleet
