// Retries as the real callforge-station runs them, on phones simulated by callforge-phonesim: the
// rules come from callforge.toml, each attempt is told as a call, the wait as an event, and
// --status counts the numbers still waiting.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "station/station_options.h"
#include "station_process.h"

namespace callforge::test {
namespace {

using nlohmann::json;
using phonesim::TruthRecord;

std::vector<json> OfEvent(const std::vector<json>& events, const std::string& kind) {
  std::vector<json> out;
  for (const json& e : events)
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

constexpr char kNobody[] = "13800000002";

class StationRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    comDir = work / "com";
    WriteWholeFile(work / "devcfg.txt", ShortSettings());
    WriteWholeFile(work / "numbers.txt", "13800000001\n" + std::string(kNobody) + "\n");
    phones = std::make_unique<PhoneSim>(
        std::vector<std::string>{"--ports", "3,7", "--number", "13800000001=answer,ring=1,talk=2",
                                 "--number", std::string(kNobody) + "=no-answer"},
        comDir, work / "truth.txt");
    ASSERT_TRUE(phones->WaitReady({3, 7}, 10000));
  }
  std::unique_ptr<StationRun> Start(std::vector<std::string> args, bool json = true) {
    args.insert(args.begin(), {"--dir", work.Path(), "--ports", "3,7"});
    if (json) args.push_back("--json");
    return std::make_unique<StationRun>(args, comDir, out.Path());
  }
  std::map<std::string, int> DialCounts() {
    std::map<std::string, int> counts;
    for (const TruthRecord& call : OfKind(phones->Truth(), "call"))
      if (call.Text("dir") == "out") ++counts[call.Text("number")];
    return counts;
  }
  ScratchDir work;
  ScratchDir out;
  std::string comDir;
  std::unique_ptr<PhoneSim> phones;
};

// A rule without a delay: the number nobody answers is dialled again at once, each attempt told
// with its number; the job then ends and --status has nothing waiting.
TEST_F(StationRetry, EachAttemptIsACallOfItsOwn) {
  WriteWholeFile(work / "callforge.toml",
                 "[retry]\nno_answer_delay_minutes = 0\nno_answer_attempts = 2\n");
  auto run = Start({"--list", "numbers.txt"});
  ASSERT_EQ(run->Wait(180000), ExitJobDone) << run->Err();
  EXPECT_EQ(DialCounts(), (std::map<std::string, int>{{"13800000001", 1}, {kNobody, 2}}));
  std::vector<int> attempts;
  for (const json& c : OfEvent(run->Events(), "call"))
    if (c.value("number", "") == kNobody) attempts.push_back(c.value("attempt", 0));
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  const std::vector<json> summary = OfEvent(run->Events(), "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["calls_made"], 3);

  auto status = Start({"--status"});
  ASSERT_EQ(status->Wait(20000), ExitJobDone) << status->Err();
  const std::vector<json> st = status->Events();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["retries_pending"], 0);
  EXPECT_TRUE(st[0]["retry_next"].is_null());
  EXPECT_EQ(st[0]["finished"], true);
  EXPECT_EQ(st[0]["no_answer"], 1);
}

// A retry an hour away: the job waits and says so (the event, the status line), a stop keeps the
// number waiting, and --status counts it, as a document and as lines.
TEST_F(StationRetry, AJobWaitingForARetrySaysSoAndStatusCountsIt) {
  WriteWholeFile(work / "callforge.toml",
                 "[retry]\nno_answer_delay_minutes = 60\nno_answer_attempts = 3\n");
  auto run = Start({"--list", "numbers.txt"});
  ASSERT_TRUE(run->WaitForEvent(
      [](const json& e) { return e["event"] == "retries_waiting" && e["pending"] == 1; }, 120000))
      << run->Err();
  const json wait = OfEvent(run->Events(), "retries_waiting").back();
  ASSERT_TRUE(wait["next"].is_string()) << wait;
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait(30000), ExitStopped) << run->Err();
  EXPECT_EQ(DialCounts(), (std::map<std::string, int>{{"13800000001", 1}, {kNobody, 1}}));

  auto status = Start({"--status"});
  ASSERT_EQ(status->Wait(20000), ExitJobDone) << status->Err();
  const std::vector<json> st = status->Events();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["retries_pending"], 1);
  EXPECT_EQ(st[0]["retry_next"], wait["next"]);
  EXPECT_EQ(st[0]["finished"], false);

  auto text = Start({"--status"}, false);
  ASSERT_EQ(text->Wait(20000), ExitJobDone) << text->Err();
  EXPECT_NE(text->Out().find("retries: waiting 1, next "), std::string::npos) << text->Out();

  auto none = std::make_unique<StationRun>(
      std::vector<std::string>{"--dir", (work / "com"), "--status"}, comDir, out.Path());
  EXPECT_EQ(none->Wait(20000), ExitBadInput);
  EXPECT_NE(none->Err().find("no journal"), std::string::npos) << none->Err();
}

// A station killed during a call leaves it in progress in the journal. Its job taken up again,
// the call is an attempt cut by the lost station: under a rule for cut calls the number waits
// for the rule's delay (the wait is told, --status counts it); without one it is dialled again
// at once and the job ends.
TEST_F(StationRetry, ACallCutByAKilledStationFollowsTheCutRule) {
  struct Case {
    const char* Name;
    const char* Toml;
    bool Waits;
  };
  const Case cases[] = {
      {"no cut rule", "[retry]\n", false},
      {"cut rule", "[retry]\ncut_delay_minutes = 60\ncut_attempts = 3\n", true},
  };
  WriteWholeFile(work / "cut.txt", std::string(kNobody) + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* f : {"callforge.db", "callforge.db-wal", "callforge.db-shm"})
      std::remove((work / f).c_str());
    WriteWholeFile(work / "callforge.toml", c.Toml);
    const int before = DialCounts()[kNobody];
    auto killed = Start({"--list", "cut.txt"});
    ASSERT_TRUE(killed->WaitForEvent(
        [](const json& e) { return e["event"] == "dial" && e["number"] == kNobody; }, 60000))
        << killed->Err();
    killed->Signal(SIGKILL);
    killed->Wait(10000);
    ASSERT_EQ(killed->TermSignal(), SIGKILL);

    auto again = Start({"--list", "cut.txt"});
    if (!c.Waits) {
      ASSERT_EQ(again->Wait(120000), ExitJobDone) << again->Err();
      EXPECT_EQ(DialCounts()[kNobody] - before, 2);
      continue;
    }
    ASSERT_TRUE(again->WaitForEvent(
        [](const json& e) { return e["event"] == "retries_waiting" && e["pending"] == 1; }, 60000))
        << again->Err();
    again->Signal(SIGINT);
    EXPECT_EQ(again->Wait(30000), ExitStopped) << again->Err();
    EXPECT_EQ(DialCounts()[kNobody] - before, 1);
    const std::vector<json> resumed = OfEvent(again->Events(), "job");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0]["resumed"], true);
    auto status = Start({"--status"});
    ASSERT_EQ(status->Wait(20000), ExitJobDone) << status->Err();
    ASSERT_EQ(status->Events().size(), 1u);
    EXPECT_EQ(status->Events()[0]["retries_pending"], 1);
  }
}

}  // namespace
}  // namespace callforge::test
