// Real callforge-station processes working one campaign on a private PostgreSQL server, each on
// three phones of its own simulated by callforge-phonesim on pseudo-terminals: one station is
// killed mid-call and the others finish its numbers; a list called again, stations that keep
// their rows, archiving; and a fleet that cannot be joined ends the station before any phone is
// touched, with one message and exit status 6.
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

// A station in a folder of its own, on three simulated phones that answer every call at once.
struct QuickMember : Member {
  QuickMember(const std::string& list) {
    Phones = std::make_unique<PhoneSim>(
        std::vector<std::string>{"--ports", "3,4,7", "--plan", "answer,setup=300,ring=1,talk=1"},
        Work / "com", Work / "truth.txt");
    EXPECT_TRUE(Phones->WaitReady({3, 4, 7}, 10000));
    WriteWholeFile(Work / "devcfg.txt", ShortSettings());
    WriteWholeFile(Work / "numbers.txt", list);
  }
  // A run of the station in this folder with the list and extra; its exit status.
  int RunList(const std::string& conninfo, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--dir",  Work.Path(),   "--fleet", conninfo,
                                  "--list", "numbers.txt", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Out = std::make_unique<ScratchDir>();
    Run = std::make_unique<StationRun>(args, Work / "com", Out->Path());
    return Run->Wait(120000);
  }
  std::unique_ptr<ScratchDir> Out;
};

// A list whose campaign finished is not called again unless --new says so: the station says
// which campaign finished when, and how to call the list again, before any phone is touched,
// and ends as a finished job does. --new makes a new campaign of the list, dialling every number
// again; the next start without --new takes the newest campaign of the list.
TEST_F(StationFleet, AFinishedListIsCalledAgainOnlyWithNew) {
  const std::vector<std::string> numbers{"13940000001", "13940000002", "13940000003",
                                         "13940000004"};
  QuickMember m(ListText(numbers));
  ASSERT_EQ(m.RunList(conninfo), ExitJobDone) << m.Run->Err();
  const int64_t first = OfEvent(m.Run->Events(), "fleet").at(0)["campaign"];
  ASSERT_EQ(1, QueryCount(conninfo,
                          "SELECT count(*) FROM callforge.campaigns WHERE finished "
                          "IS NOT NULL AND id = " +
                              std::to_string(first)));
  const size_t dialledOnce = OfKind(m.Phones->Truth(), "call").size();
  ASSERT_EQ(dialledOnce, numbers.size());

  // Without --new: the finished campaign is named, nothing is dialled.
  ASSERT_EQ(m.RunList(conninfo), ExitJobDone) << m.Run->Err();
  std::vector<json> events = m.Run->Events();
  ASSERT_EQ(OfEvent(events, "campaign_finished").size(), 1u) << m.Run->Out();
  const json told = OfEvent(events, "campaign_finished").at(0);
  EXPECT_EQ(told["campaign"], first);
  EXPECT_EQ(told["list"], "numbers.txt");
  EXPECT_EQ(told["finished"].get<std::string>().size(), 16u) << told;
  EXPECT_TRUE(OfEvent(events, "phone").empty()) << "no phone is touched";
  EXPECT_TRUE(OfEvent(events, "fleet").empty());
  const std::string err = m.Run->Err();
  EXPECT_NE(err.find("campaign " + std::to_string(first) + " of this list"), std::string::npos)
      << err;
  EXPECT_NE(err.find("--new"), std::string::npos) << err;
  EXPECT_EQ(OfKind(m.Phones->Truth(), "call").size(), dialledOnce);

  // --new: a campaign of its own, every number dialled again.
  ASSERT_EQ(m.RunList(conninfo, {"--new"}), ExitJobDone) << m.Run->Err();
  events = m.Run->Events();
  const json joined = OfEvent(events, "fleet").at(0);
  const int64_t second = joined["campaign"];
  EXPECT_NE(second, first);
  EXPECT_EQ(joined["list"], "numbers.txt");
  EXPECT_EQ(joined["started"].get<std::string>().size(), 16u) << joined;
  EXPECT_EQ(OfEvent(events, "call").size(), numbers.size());
  EXPECT_EQ(OfKind(m.Phones->Truth(), "call").size(), 2 * numbers.size());
  EXPECT_EQ(2, QueryCount(conninfo,
                          "SELECT count(*) FROM callforge.campaigns WHERE "
                          "finished IS NOT NULL"));

  // Again without --new: the newest campaign of the list is the one named.
  ASSERT_EQ(m.RunList(conninfo), ExitJobDone) << m.Run->Err();
  EXPECT_EQ(OfEvent(m.Run->Events(), "campaign_finished").at(0)["campaign"], second);
}

// --new with a campaign of the list still running makes a second campaign; a station started
// later without --new joins that newest one. A station that starts again in its folder takes
// up its row of the campaign; another folder has a row of its own.
TEST_F(StationFleet, NewWhileRunningAndAStationKeepsItsRowAcrossStarts) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 30; ++i) numbers.push_back("1395000" + std::to_string(1000 + i));
  QuickMember a(ListText(numbers)), b(ListText(numbers));
  auto start = [&](QuickMember& m, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--dir",  m.Work.Path(), "--fleet", conninfo,
                                  "--list", "numbers.txt", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    m.Out = std::make_unique<ScratchDir>();
    m.Run = std::make_unique<StationRun>(args, m.Work / "com", m.Out->Path());
    EXPECT_TRUE(m.Run->WaitForEvent([](const json& e) { return e["event"] == "fleet"; }, 30000))
        << m.Run->Err();
    return OfEvent(m.Run->Events(), "fleet").at(0);
  };
  const json firstJoin = start(a, {});
  a.Run->Signal(SIGTERM);
  ASSERT_EQ(a.Run->Wait(60000), ExitStopped) << a.Run->Err();
  // The same folder again: the same row, at work again.
  const json again = start(a, {});
  EXPECT_EQ(again["campaign"], firstJoin["campaign"]);
  EXPECT_EQ(again["station"], firstJoin["station"]);
  EXPECT_EQ(1, QueryCount(conninfo, "SELECT count(*) FROM callforge.stations"));
  EXPECT_EQ(0, QueryCount(conninfo,
                          "SELECT count(*) FROM callforge.stations WHERE left_at IS "
                          "NOT NULL"));
  // Another folder, --new while the first campaign runs: a new campaign.
  const json fresh = start(b, {"--new"});
  EXPECT_NE(fresh["campaign"], firstJoin["campaign"]);
  EXPECT_NE(fresh["station"], firstJoin["station"]);
  for (QuickMember* m : {&a, &b}) {
    m->Run->Signal(SIGTERM);
    ASSERT_EQ(m->Run->Wait(60000), ExitStopped) << m->Run->Err();
  }
  // Without --new the first folder now joins the newest campaign, with a row of its own there.
  const json later = start(a, {});
  EXPECT_EQ(later["campaign"], fresh["campaign"]);
  EXPECT_NE(later["station"], firstJoin["station"]);
  EXPECT_NE(later["station"], fresh["station"]);
  a.Run->Signal(SIGTERM);
  ASSERT_EQ(a.Run->Wait(60000), ExitStopped) << a.Run->Err();
  EXPECT_EQ(3, QueryCount(conninfo, "SELECT count(*) FROM callforge.stations"));
}

// --archive refuses a campaign a station works in, and --archive-station a station at work;
// once stopped, both are archived and leave --status; a list whose campaign is archived makes
// a new one. Unknown ids and bad command lines are said.
TEST_F(StationFleet, ArchiveCampaignsAndStations) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 30; ++i) numbers.push_back("1396000" + std::to_string(1000 + i));
  QuickMember m(ListText(numbers));
  m.Out = std::make_unique<ScratchDir>();
  m.Run = std::make_unique<StationRun>(
      std::vector<std::string>{"--dir", m.Work.Path(), "--fleet", conninfo, "--list", "numbers.txt",
                               "--json"},
      m.Work / "com", m.Out->Path());
  ASSERT_TRUE(m.Run->WaitForEvent([](const json& e) { return e["event"] == "fleet"; }, 30000))
      << m.Run->Err();
  const json joined = OfEvent(m.Run->Events(), "fleet").at(0);
  const std::string campaign = std::to_string(joined["campaign"].get<int64_t>());
  const std::string station = std::to_string(joined["station"].get<int64_t>());

  struct Case {
    std::vector<std::string> Args;
    int Exit;
    std::string Says;  // on standard output, or standard error when the exit is not 0
  };
  auto check = [&](const Case& c) {
    std::vector<std::string> args{"--dir", m.Work.Path(), "--fleet", conninfo};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    ScratchDir out;
    StationRun run(args, m.Work / "com", out.Path());
    std::string line;
    for (const std::string& a : c.Args) line += a + " ";
    ASSERT_EQ(run.Wait(30000), c.Exit) << line << ": " << run.Err();
    const std::string said = c.Exit == ExitJobDone ? run.Out() : run.Err();
    EXPECT_NE(said.find(c.Says), std::string::npos) << line << ": " << said;
  };
  const Case atWork[] = {
      {{"--archive", campaign}, ExitAtWork, "has stations at work"},
      {{"--archive-station", station}, ExitAtWork, "still works"},
      {{"--archive", "999"}, ExitNoCampaign, "no campaign 999"},
      {{"--archive-station", "999"}, ExitNoCampaign, "no station 999"},
      {{"--archive", "x"}, ExitBadInput, "--archive wants a number"},
      {{"--archive", campaign, "--list", "numbers.txt"}, ExitBadInput, "only archives"},
  };
  for (const Case& c : atWork) check(c);
  EXPECT_EQ(0, QueryCount(conninfo,
                          "SELECT count(*) FROM callforge.campaigns WHERE archived "
                          "IS NOT NULL"));
  m.Run->Signal(SIGTERM);
  ASSERT_EQ(m.Run->Wait(60000), ExitStopped) << m.Run->Err();

  check({{"--archive-station", station}, ExitJobDone, "station " + station + " archived"});
  {
    ScratchDir out;
    StationRun status({"--fleet", conninfo, "--status", "--json"}, m.Work / "com", out.Path());
    ASSERT_EQ(status.Wait(30000), ExitJobDone) << status.Err();
    const json st = status.Events().at(0);
    EXPECT_EQ(std::to_string(st["campaign"].get<int64_t>()), campaign);
    EXPECT_TRUE(st["stations"].empty()) << st;
  }
  check({{"--archive", campaign, "--json"}, ExitJobDone, "\"campaign\":" + campaign});
  check({{"--status"}, ExitNoCampaign, "holds no campaign"});
  check({{"--campaign", campaign}, ExitNoCampaign, "archived"});

  // The list again: its campaign is archived, so a new one is made and called.
  m.Out = std::make_unique<ScratchDir>();
  m.Run = std::make_unique<StationRun>(
      std::vector<std::string>{"--dir", m.Work.Path(), "--fleet", conninfo, "--list", "numbers.txt",
                               "--json"},
      m.Work / "com", m.Out->Path());
  ASSERT_TRUE(m.Run->WaitForEvent([](const json& e) { return e["event"] == "fleet"; }, 30000))
      << m.Run->Err();
  EXPECT_NE(std::to_string(OfEvent(m.Run->Events(), "fleet").at(0)["campaign"].get<int64_t>()),
            campaign);
  m.Run->Signal(SIGTERM);
  EXPECT_EQ(m.Run->Wait(60000), ExitStopped) << m.Run->Err();
}

// The fleet's limits per SIM are set from a callforge.toml-style file, shown back in that form
// and as JSON, kept whole when a file or a zone is bad, and a lock is lifted by IMSI; unknown
// SIMs and bad command lines are said with their statuses.
TEST_F(StationFleet, SimLimitsAreSetShownAndLifted) {
  ScratchDir work;
  WriteWholeFile(work / "limits.toml",
                 "[sim_limits]\ncalls_per_day = 40\nmin_gap_seconds = 30\n"
                 "[sims.\"460001234567890\"]\nname = \"移动-07\"\ncalls_per_day = 12\n"
                 "[retry]\nfailed_attempts = 3\n");
  WriteWholeFile(work / "bad.toml", "[sim_limits]\ncalls_per_day = -1\n");
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    std::string Says;  // on standard output, or standard error when the exit is not 0
  };
  auto check = [&](const Case& c) {
    std::vector<std::string> args{"--dir", work.Path(), "--fleet", conninfo};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    ScratchDir out;
    StationRun run(args, work / "com", out.Path());
    std::string line;
    for (const std::string& a : c.Args) line += a + " ";
    ASSERT_EQ(run.Wait(30000), c.Exit) << line << ": " << run.Err();
    const std::string said = c.Exit == ExitJobDone ? run.Out() : run.Err();
    EXPECT_NE(said.find(c.Says), std::string::npos) << line << ": " << said;
  };
  const Case cases[] = {
      {{"--sim-limits", "limits.toml", "--time-zone", "Asia/Shanghai"},
       ExitJobDone,
       "[sim_limits]\ncalls_per_day = 40\n"},
      {{"--show-sim-limits"}, ExitJobDone, "min_gap_seconds = 30\n"},
      {{"--show-sim-limits"},
       ExitJobDone,
       "[sims.\"460001234567890\"]\nname = \"移动-07\"\ncalls_per_day = 12\n"},
      {{"--show-sim-limits"}, ExitJobDone, "# time zone of the days: Asia/Shanghai"},
      {{"--show-sim-limits", "--json"}, ExitJobDone, "\"time_zone\":\"Asia/Shanghai\""},
      {{"--sim-limits", "bad.toml"}, ExitBadInput, "calls_per_day"},
      {{"--sim-limits", "missing.toml"}, ExitBadInput, "cannot read missing.toml"},
      {{"--time-zone", "Mars/Olympus"}, ExitBadInput, "Mars/Olympus"},
      {{"--show-sim-limits"}, ExitJobDone, "calls_per_day = 40\n"},
      {{"--lift-sim", "460009999999999"}, ExitNoCampaign, "no SIM card 460009999999999"},
      {{"--lift-sim", "4600"}, ExitBadInput, "--lift-sim wants an IMSI"},
      {{"--lift-sim", "460001234567890", "--list", "numbers.txt"},
       ExitBadInput,
       "only change or show"},
      {{"--time-zone", "server"}, ExitJobDone, "the server's own"},
  };
  for (const Case& c : cases) check(c);
  EXPECT_EQ(40, QueryCount(conninfo, "SELECT calls_per_day FROM callforge.sim_settings"));
  EXPECT_EQ(1, QueryCount(conninfo,
                          "SELECT count(*) FROM callforge.sim_settings "
                          "WHERE time_zone IS NULL"));

  // A SIM locked by its calls is lifted by hand, once.
  ASSERT_TRUE(
      Server().Psql("UPDATE callforge.sims SET rest_until = now() + interval '2 hours', "
                    "strain = 0, locks = 1 WHERE imsi = '460001234567890'",
                    db))
      << Server().Why();
  check({{"--lift-sim", "460001234567890"}, ExitJobDone, "SIM 460001234567890 may dial again"});
  EXPECT_EQ(0, QueryCount(conninfo,
                          "SELECT count(*) FROM callforge.sims "
                          "WHERE rest_until IS NOT NULL"));
  check({{"--lift-sim", "460001234567890", "--json"},
         ExitJobDone,
         "{\"event\":\"sim_lifted\",\"imsi\":\"460001234567890\"}"});
  check({{"--lift-sim", "460001234567890"}, ExitJobDone, "was not locked"});
}

// Two stations given the same SIMs by mistake (each has phones on COM3, COM4 and COM7, whose
// simulated SIMs are told apart by port only) call one campaign under the fleet's cap of 2
// calls a day per SIM: together they dial each SIM twice, then both wait and say until when;
// the station's own file's looser limit counts for nothing in a fleet. Each call records its
// SIM and phone.
TEST_F(StationFleet, StationsSharingSimsStayUnderTheFleetsCap) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 30; ++i) numbers.push_back("1397000" + std::to_string(1000 + i));
  QuickMember a(ListText(numbers)), b(ListText(numbers));
  WriteWholeFile(a.Work / "limits.toml", "[sim_limits]\ncalls_per_day = 2\n");
  for (QuickMember* m : {&a, &b})
    WriteWholeFile(m->Work / "callforge.toml", "[sim_limits]\ncalls_per_day = 100\n");
  {
    ScratchDir out;
    StationRun set({"--dir", a.Work.Path(), "--fleet", conninfo, "--sim-limits", "limits.toml"},
                   a.Work / "com", out.Path());
    ASSERT_EQ(set.Wait(30000), ExitJobDone) << set.Err();
  }
  for (QuickMember* m : {&a, &b}) {
    m->Out = std::make_unique<ScratchDir>();
    m->Run = std::make_unique<StationRun>(
        std::vector<std::string>{"--dir", m->Work.Path(), "--fleet", conninfo, "--list",
                                 "numbers.txt", "--json"},
        m->Work / "com", m->Out->Path());
  }
  for (QuickMember* m : {&a, &b})
    ASSERT_TRUE(m->Run->WaitForEvent(
        [](const json& e) {
          return e.value("event", "") == "sims_waiting" && !e["until"].is_null();
        },
        120000))
        << m->Run->Err();
  for (QuickMember* m : {&a, &b}) m->Run->Signal(SIGTERM);
  for (QuickMember* m : {&a, &b}) EXPECT_EQ(m->Run->Wait(60000), ExitStopped) << m->Run->Err();
  EXPECT_EQ(6, QueryCount(conninfo, "SELECT count(*) FROM callforge.calls"));
  EXPECT_EQ(3, QueryCount(conninfo,
                          "SELECT count(*) FROM (SELECT imsi FROM callforge.calls "
                          "GROUP BY imsi HAVING count(*) = 2 AND imsi IS NOT NULL) s"));
  EXPECT_EQ(0, QueryCount(conninfo, "SELECT count(*) FROM callforge.calls WHERE imei IS NULL"));
  EXPECT_EQ(6, QueryCount(conninfo, "SELECT sum(day_calls) FROM callforge.sims"));
  size_t dialled = 0;
  for (QuickMember* m : {&a, &b})
    for (const auto& [number, times] : m->Dialled()) dialled += static_cast<size_t>(times);
  EXPECT_EQ(6u, dialled);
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

// With --fleet the do-not-call files work on the fleet's list in the database, shared by every
// campaign, and not on the folder's journal; a file that cannot be read and a fleet that cannot
// be joined have their exit statuses.
TEST_F(StationFleet, DoNotCallFilesWorkOnTheFleetsList) {
  ScratchDir work;
  WriteWholeFile(work / "dnc.txt",
                 "+86 138 0000 0001\r\n008613800000002\r\n13800000001\r\nnone\r\n");
  const struct {
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  } cases[] = {
      {{"--fleet", conninfo, "--dnc-import", "dnc.txt"},
       ExitJobDone,
       "免打扰号码: 已导入 3 个, 新增 2 个。"},
      {{"--fleet", conninfo, "--dnc-import", "dnc.txt", "--dnc-export", "out.txt"},
       ExitJobDone,
       "免打扰号码已导出 2 个。"},
      {{"--fleet", conninfo, "--dnc-import", "missing.txt"}, ExitBadInput, "missing.txt"},
      {{"--fleet", "host=" + work.Path() + " dbname=none", "--dnc-export", "x.txt"},
       ExitNoFleet,
       "无法连接车队数据库"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--dir", work.Path()};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    ScratchDir out;
    StationRun run(args, work / "com", out.Path());
    ASSERT_EQ(run.Wait(30000), c.Exit) << c.Args[3] << ": " << run.Err();
    const std::string said = run.Out() + run.Err();
    EXPECT_NE(said.find(c.Says), std::string::npos) << c.Args[3] << ": " << said;
  }
  EXPECT_EQ(2, QueryCount(conninfo,
                          "SELECT count(*) FROM callforge.do_not_call WHERE source = "
                          "'导入 dnc.txt'"));
  EXPECT_EQ(ReadWholeFile(work / "out.txt"), "+8613800000001\r\n008613800000002\r\n");
  // The folder's own list got none of them.
  ScratchDir out;
  StationRun alone({"--dir", work.Path(), "--dnc-export", "own.txt"}, work / "com", out.Path());
  ASSERT_EQ(alone.Wait(30000), ExitJobDone) << alone.Err();
  EXPECT_EQ(ReadWholeFile(work / "own.txt"), "");
}

}  // namespace
}  // namespace callforge::test
