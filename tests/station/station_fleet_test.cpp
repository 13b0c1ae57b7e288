// Real callforge-station processes working one campaign on a private PostgreSQL server, each on
// three phones of its own simulated by callforge-phonesim on pseudo-terminals: one station is
// killed mid-call and the others finish its numbers; and a fleet that cannot be joined ends the
// station before any phone is touched, with one message and exit status 6.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet/pg.h"
#include "station/station_options.h"
#include "station_process.h"
#include "support/pg_cluster.h"

namespace callforge::test {
namespace {

using nlohmann::json;
using phonesim::TruthRecord;

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

// One number of a query against the test's database ("-1" when it fails).
long long QueryCount(const std::string& conninfo, const std::string& sql) {
  fleet::PgConn c(PQconnectdb(conninfo.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) return -1;
  fleet::PgResult r(PQexec(c.get(), sql.c_str()));
  return fleet::Ok(r.get()) && PQntuples(r.get()) == 1 ? fleet::Int(r.get(), 0, 0) : -1;
}

std::vector<json> OfEvent(const std::vector<json>& events, const std::string& kind) {
  std::vector<json> out;
  for (const json& e : events)
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

// What a station writes of its working folder, its phones and its output.
struct Member {
  ScratchDir Work;
  ScratchDir Out;
  std::unique_ptr<PhoneSim> Phones;
  std::unique_ptr<StationRun> Run;

  std::map<std::string, int> Dialled() {
    std::map<std::string, int> counts;
    for (const TruthRecord& call : OfKind(Phones->Truth(), "call"))
      if (call.Text("dir") == "out") ++counts[call.Text("number")];
    return counts;
  }
  bool OnACall() {
    for (const TruthRecord& call : OfKind(Phones->Truth(), "call"))
      if (call.Text("dir") == "out" && call.Text("end") == "active") return true;
    return false;
  }
};

class StationFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db = "stations" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db + " STRATEGY FILE_COPY")) << Server().Why();
    conninfo = Server().Conninfo(db);
  }

  static std::string ListText(const std::vector<std::string>& numbers) {
    std::string text;
    for (const auto& n : numbers) text += n + "\n";
    return text;
  }

  std::string db, conninfo;
  static inline int counter_ = 0;
};

// Three stations call one list. The first is killed with SIGKILL during a call once it has
// settled a few; its heartbeat is then made old, as the server sees a dead station, so the
// others take back what it held. Every number ends settled in the database; only the calls
// the dead station had under way are dialled a second time.
TEST_F(StationFleet, ThreeStationsOneKilledMidCallTheOthersFinishItsNumbers) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 45; ++i) numbers.push_back("1391000" + std::to_string(1000 + i));
  const std::string list = ListText(numbers);
  Member members[3];
  for (Member& m : members) {
    // Calls last a few seconds; every fifth number is not answered.
    std::vector<std::string> args{"--ports", "3,4,7", "--plan", "answer,setup=1500,ring=1,talk=3"};
    for (size_t i = 0; i < numbers.size(); i += 5)
      args.insert(args.end(), {"--number", numbers[i] + "=no-answer,setup=1500"});
    m.Phones = std::make_unique<PhoneSim>(args, m.Work / "com", m.Work / "truth.txt");
    ASSERT_TRUE(m.Phones->WaitReady({3, 4, 7}, 10000));
    WriteWholeFile(m.Work / "devcfg.txt", ShortSettings());
    WriteWholeFile(m.Work / "numbers.txt", list);
  }
  for (Member& m : members)
    m.Run = std::make_unique<StationRun>(
        std::vector<std::string>{"--dir", m.Work.Path(), "--fleet", conninfo, "--list",
                                 "numbers.txt", "--json"},
        m.Work / "com", m.Out.Path());

  // All three join one campaign.
  int64_t campaign = 0, killedStation = 0;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        members[i].Run->WaitForEvent([](const json& e) { return e["event"] == "fleet"; }, 30000))
        << members[i].Run->Err();
    const json joined = OfEvent(members[i].Run->Events(), "fleet").at(0);
    EXPECT_EQ(joined["numbers"], numbers.size());
    EXPECT_EQ(joined["fleet"].get<std::string>().find("password"), std::string::npos);
    if (i == 0) {
      campaign = joined["campaign"];
      killedStation = joined["station"];
    }
    EXPECT_EQ(joined["campaign"], campaign) << "the same list joins the same campaign";
  }

  Member& victim = members[0];
  ASSERT_TRUE(victim.Run->WaitForEvent(
      [&](const json&) { return OfEvent(victim.Run->Events(), "call").size() >= 3; }, 90000))
      << victim.Run->Err();
  bool midCall = false;
  for (int waited = 0; !midCall && waited < 20000; waited += 100) {
    midCall = victim.OnACall();
    if (!midCall) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(midCall) << "the station had no call under way";
  victim.Run->Signal(SIGKILL);
  ASSERT_EQ(victim.Run->Wait(10000), -1);
  ASSERT_EQ(victim.Run->TermSignal(), SIGKILL);
  // A station silent for longer than its calls can last: what it held goes to the others.
  ASSERT_TRUE(
      Server().Psql("UPDATE callforge.stations SET heartbeat = heartbeat - interval "
                    "'1 hour' WHERE id = " +
                        std::to_string(killedStation),
                    db))
      << Server().Why();

  for (size_t i = 1; i < 3; ++i) {
    ASSERT_EQ(members[i].Run->Wait(180000), ExitJobDone) << members[i].Run->Err();
    const std::vector<json> events = members[i].Run->Events();
    EXPECT_EQ(OfEvent(events, "summary").at(0)["result"], "done");
  }

  // What the phones did, against the database.
  std::map<std::string, int> onVictim = victim.Dialled(), elsewhere;
  for (size_t i = 1; i < 3; ++i)
    for (const auto& [number, n] : members[i].Dialled()) elsewhere[number] += n;
  ScratchDir statusOut, textOut;
  StationRun status(
      {"--fleet", conninfo, "--status", "--campaign", std::to_string(campaign), "--json"},
      victim.Work / "com", statusOut.Path());
  ASSERT_EQ(status.Wait(30000), ExitJobDone) << status.Err();
  const json st = status.Events().at(0);
  EXPECT_EQ(st["settled"], numbers.size());
  EXPECT_EQ(st["finished"], true);
  EXPECT_EQ(st["stations"].size(), 3u);

  std::set<std::string> settledByVictim;
  for (const json& e : OfEvent(victim.Run->Events(), "call"))
    if (e["direction"] == "out") settledByVictim.insert(e["number"].get<std::string>());
  size_t again = 0;
  for (const std::string& number : numbers) {
    SCOPED_TRACE(number);
    const int here = onVictim.count(number) ? onVictim[number] : 0;
    const int there = elsewhere.count(number) ? elsewhere[number] : 0;
    ASSERT_GE(here + there, 1) << "never dialled";
    EXPECT_LE(here, 1);
    EXPECT_LE(there, 1);
    // A number the dead station settled was dialled nowhere else.
    if (settledByVictim.count(number)) {
      EXPECT_EQ(there, 0);
    }
    if (here + there == 2) ++again;
  }
  // The phone may still show a call the station had just ended and settled when the kill
  // came, so the dead station's calls under way are counted, not required.
  EXPECT_LE(again, 3u) << "only the calls under way (three phones) are dialled twice";
  EXPECT_GE(st["interrupted"].get<size_t>(), again);
  EXPECT_LE(st["interrupted"].get<size_t>(), 3u);

  // The text form names each station, the dead one silent.
  StationRun text({"--fleet", conninfo, "--status"}, victim.Work / "com", textOut.Path());
  ASSERT_EQ(text.Wait(30000), ExitJobDone) << text.Err();
  const std::string out = text.Out();
  EXPECT_NE(out.find("settled " + std::to_string(numbers.size())), std::string::npos) << out;
  EXPECT_NE(out.find("silent"), std::string::npos) << out;
  EXPECT_NE(out.find("left"), std::string::npos) << "the stations that finished left: " << out;
}

// The fleet's server goes away while a station's three calls are under way; the calls end, their
// results wait in the station's journal, and the station is killed before the server is back.
// The next run in that folder works another list, and first delivers the old results to the
// campaign they were dialled for: nothing of the first campaign is left dialling or dialled again.
TEST_F(StationFleet, KilledStationsWaitingResultsGoOutAtItsNextStart) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 9; ++i) numbers.push_back("1392000" + std::to_string(1000 + i));
  Member m;
  m.Phones = std::make_unique<PhoneSim>(
      std::vector<std::string>{"--ports", "3,4,7", "--plan", "answer,setup=500,ring=1,talk=4"},
      m.Work / "com", m.Work / "truth.txt");
  ASSERT_TRUE(m.Phones->WaitReady({3, 4, 7}, 10000));
  WriteWholeFile(m.Work / "devcfg.txt", ShortSettings());
  WriteWholeFile(m.Work / "numbers.txt", ListText(numbers));
  WriteWholeFile(m.Work / "other.txt", "13930001111\n");
  m.Run = std::make_unique<StationRun>(
      std::vector<std::string>{"--dir", m.Work.Path(), "--fleet", conninfo, "--list", "numbers.txt",
                               "--json"},
      m.Work / "com", m.Out.Path());
  ASSERT_TRUE(m.Run->WaitForEvent([](const json& e) { return e["event"] == "fleet"; }, 30000))
      << m.Run->Err();
  const int64_t campaign = OfEvent(m.Run->Events(), "fleet").at(0)["campaign"];
  const std::string in = " FROM callforge.numbers WHERE campaign_id = " + std::to_string(campaign);
  bool threeUp = false;
  for (int waited = 0; !threeUp && waited < 30000; waited += 50) {
    threeUp = QueryCount(conninfo, "SELECT count(*)" + in + " AND state = 2") == 3;
    if (!threeUp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(threeUp);
  const size_t before = OfEvent(m.Run->Events(), "call").size();
  ASSERT_TRUE(Server().Stop()) << Server().Why();
  // The calls under way end and are settled here; no other is started without the fleet.
  const bool ended = m.Run->WaitForEvent(
      [&](const json&) { return OfEvent(m.Run->Events(), "call").size() >= before + 3; }, 60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m.Run->Signal(SIGKILL);
  m.Run->Wait(10000);
  ASSERT_TRUE(Server().Start()) << Server().Why();
  ASSERT_TRUE(ended) << m.Run->Err();
  std::set<std::string> settledHere;
  for (const json& e : OfEvent(m.Run->Events(), "call"))
    if (e["direction"] == "out") settledHere.insert(e["number"].get<std::string>());
  const long long settledBefore = QueryCount(conninfo, "SELECT count(*)" + in + " AND state = 3");
  ASSERT_LT(settledBefore, static_cast<long long>(settledHere.size()));

  ScratchDir out2;
  StationRun again({"--dir", m.Work.Path(), "--fleet", conninfo, "--list", "other.txt", "--json"},
                   m.Work / "com", out2.Path());
  ASSERT_EQ(again.Wait(60000), ExitJobDone) << again.Err();
  EXPECT_EQ(static_cast<long long>(settledHere.size()),
            QueryCount(conninfo, "SELECT count(*)" + in + " AND state = 3"))
      << "every call the killed run settled is in its campaign";
  EXPECT_EQ(0, QueryCount(conninfo, "SELECT count(*)" + in + " AND state IN (1, 2)"));
  EXPECT_EQ(static_cast<long long>(settledHere.size()),
            QueryCount(conninfo, "SELECT count(*) FROM callforge.calls WHERE campaign_id = " +
                                     std::to_string(campaign)));
  EXPECT_EQ(again.Err().find("could not be delivered"), std::string::npos) << again.Err();
}

// SIGTERM comes while the campaign's last three calls are up: the stop ends them, their results
// finish the campaign here, and the station sends the manager's notice before it exits, once,
// recorded in the database.
TEST_F(StationFleet, NoticeGoesOutWhenAStopSettlesTheLastCalls) {
  const std::vector<std::string> numbers{"13930000001", "13930000002", "13930000003"};
  Member m;
  m.Phones = std::make_unique<PhoneSim>(
      std::vector<std::string>{"--ports", "3,4,7", "--plan", "answer,setup=500,ring=1,talk=60"},
      m.Work / "com", m.Work / "truth.txt");
  ASSERT_TRUE(m.Phones->WaitReady({3, 4, 7}, 10000));
  WriteWholeFile(m.Work / "devcfg.txt", ShortSettings(120) +
                                            "NoticeSmsSendFlag=1\nManagerNumber=13912345678\n"
                                            "NoticeSmsContent=campaign done\nSmsTextMode=1\n");
  WriteWholeFile(m.Work / "numbers.txt", ListText(numbers));
  m.Run = std::make_unique<StationRun>(
      std::vector<std::string>{"--dir", m.Work.Path(), "--fleet", conninfo, "--list", "numbers.txt",
                               "--json"},
      m.Work / "com", m.Out.Path());
  ASSERT_TRUE(m.Run->WaitForEvent([](const json& e) { return e["event"] == "fleet"; }, 30000))
      << m.Run->Err();
  const int64_t campaign = OfEvent(m.Run->Events(), "fleet").at(0)["campaign"];
  bool talking = false;
  for (int waited = 0; !talking && waited < 30000; waited += 100) {
    int connected = 0;
    for (const TruthRecord& call : OfKind(m.Phones->Truth(), "call"))
      connected += call.Text("end") == "active" && call.Text("connect_ms") != "-1";
    talking = connected == 3;
    if (!talking) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(talking) << "the three calls are up";
  m.Run->Signal(SIGTERM);
  ASSERT_EQ(m.Run->Wait(60000), ExitJobDone) << m.Run->Err();
  int notices = 0;
  for (const TruthRecord& sms : OfKind(m.Phones->Truth(), "sms"))
    notices += sms.Text("number") == "13912345678";
  EXPECT_EQ(1, notices);
  EXPECT_EQ(1, QueryCount(conninfo,
                          "SELECT count(*) FROM callforge.campaigns WHERE notice_sent IS NOT NULL "
                          "AND id = " +
                              std::to_string(campaign)));
}

// A fleet that cannot be joined: one line on standard error naming why (never a password), exit
// status 6, and no phone touched (there are none here); a campaign the fleet does not hold has
// a status of its own.
TEST_F(StationFleet, AFleetThatCannotBeJoinedEndsTheStationWithOneMessage) {
  ScratchDir work;
  WriteWholeFile(work / "numbers.txt", "13800000001\n");
  const struct {
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  } cases[] = {
      {{"--fleet", "host=" + work.Path() + " dbname=none", "--list", "numbers.txt"},
       ExitNoFleet,
       "无法连接车队数据库"},
      {{"--fleet", "postgresql://cf:s3cretpw@/x?host=" + work.Path(), "--list", "numbers.txt"},
       ExitNoFleet,
       "无法连接车队数据库"},
      {{"--fleet", "dbname='unclosed", "--list", "numbers.txt"}, ExitNoFleet, "车队连接串无法解析"},
      {{"--fleet", conninfo, "--campaign", "999"}, ExitNoCampaign, "no campaign 999"},
      {{"--fleet", conninfo, "--status", "--campaign", "999", "--json"},
       ExitNoCampaign,
       "no campaign 999"},
      {{"--fleet", "host=" + work.Path() + " dbname=none", "--status", "--json"},
       ExitNoFleet,
       "无法连接车队数据库"},
      {{"--fleet", "host=" + work.Path() + " password=s3cretpw", "--status"},
       ExitNoFleet,
       "无法连接车队数据库"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--dir", work.Path()};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    ScratchDir out;
    StationRun run(args, work / "com", out.Path());
    const std::string line = c.Args[1];
    ASSERT_EQ(run.Wait(30000), c.Exit) << line << ": " << run.Err();
    const std::string err = run.Err();
    EXPECT_NE(err.find(c.Says), std::string::npos) << line << ": " << err;
    EXPECT_EQ(err.find("s3cretpw"), std::string::npos) << err;
    // A password in --fleet adds the one line that says where to give it instead.
    const bool password = line.find("s3cretpw") != std::string::npos;
    const size_t advice = err.find("give it in ~/.pgpass, PGPASSWORD or a service file");
    EXPECT_EQ(password, advice != std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), password ? 2 : 1) << err;
    EXPECT_EQ(run.Out().find("phone"), std::string::npos) << run.Out();
    if (c.Args.back() == "--json") {
      // One JSON document, whatever happened.
      const json doc = json::parse(run.Out(), nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << run.Out();
      EXPECT_EQ(doc["event"], "error");
      EXPECT_EQ(doc["exit"], c.Exit);
    }
  }
}

}  // namespace
}  // namespace callforge::test
