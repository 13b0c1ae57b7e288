// When a station's phone takes its number from the campaign and when the dial is written, in
// virtual time against a real server: the claim comes once the previous call and its pause are
// over, as the phone arms the prompt; the dial is written just before the dial command; and the
// call report's time is that dial time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet_exports.h"
#include "fleet/fleet_station.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using phonesim::CallPlan;
using phonesim::CallTruth;
using phonesim::Outcome;
using test::PgCluster;

constexpr unsigned kPorts[] = {3, 4, 7};
constexpr unsigned kPauseSeconds = 5;

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

// A number's first sight in each state, in the station's virtual time.
struct Seen {
  uint64_t ClaimedMs = 0, DiallingMs = 0;
};

class FleetDialTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "dialtime" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
    for (unsigned k = 0; k < std::size(kPorts); ++k) {
      phonesim::PhoneConfig config;
      config.KeepLog = false;
      CallPlan& p = config.DefaultPlan;
      p.SetupMs = 400;
      p.RingSeconds = 1 + k;
      p.TalkSeconds = 2 + k;
      if (k == 1) p.Keys = {{1, '5'}};
      config.Seed = k + 1;
      station_.Sim.AddPhone(kPorts[k], config);
    }
    DeviceSettings& cfg = station_.Sim.rig.Doc().Settings;
    cfg.MaxPdd = 5;
    cfg.MaxAlert = 5;
    cfg.MaxTalking = 30;
    cfg.VoiceRecord = 0;
    cfg.ReceiveDtmf = 1;
    cfg.CallPauseMin = kPauseSeconds;
    cfg.CallPauseMax = kPauseSeconds;
    cfg.NoticeSmsSendFlag = 0;
    ASSERT_TRUE(station_.Connect(Server().Conninfo(db_)));
    ASSERT_TRUE(store_.Open(Server().Conninfo(db_))) << store_.Message();
  }
  void TearDown() override {
    std::error_code ec;
    if (!report_.empty()) std::filesystem::remove(report_, ec);
  }

  void Step(uint64_t ms) { station_.Step(ms); }

  // Joins a campaign of count numbers and runs it to its end, noting when each number was
  // first seen claimed and written as dialling (every 100 ms of virtual time).
  std::map<std::string, Seen> RunCampaign(unsigned count) {
    std::vector<std::string> numbers;
    for (unsigned i = 0; i < count; ++i) numbers.push_back("1390000" + std::to_string(1000 + i));
    station_.Fleet->JoinList("dial.txt", "sha-dial", numbers, "pc-dial:/calls", "COM3,COM4,COM7",
                             30);
    EXPECT_TRUE(station_.AwaitJoin());
    EXPECT_TRUE(station_.Start());
    CCallforgeDoc& doc = station_.Sim.rig.Doc();
    std::map<std::string, Seen> seen;
    for (uint64_t t = 0; t < 300000 && doc.Task != TaskDone; t += 100) {
      Step(100);
      PgResult r = Exec(store_.Conn(),
                        "SELECT number, state FROM callforge.numbers WHERE campaign_id = $1 AND "
                        "state > 0",
                        {static_cast<long long>(station_.Fleet->Campaign())});
      EXPECT_TRUE(Ok(r.get()));
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        Seen& s = seen[Text(r.get(), i, 0)];
        const long long state = Int(r.get(), i, 1);
        if (s.ClaimedMs == 0) s.ClaimedMs = station_.Sim.rig.NowMs();
        if (state >= 2 && s.DiallingMs == 0) s.DiallingMs = station_.Sim.rig.NowMs();
      }
    }
    EXPECT_EQ(TaskDone, doc.Task);
    return seen;
  }

  FleetStation station_;
  FleetStore store_;
  std::string db_, report_;
  static inline int counter_ = 0;
};

// Each phone claims its next number only after its previous call and the pause after it, as it
// arms the prompt, and the dial is written in the second before the dial command: neither is
// held through the steps that lead up to the dial.
TEST_F(FleetDialTime, TheClaimComesAtThePromptAndTheDialIsWrittenJustBeforeIt) {
  const std::map<std::string, Seen> seen = RunCampaign(9);
  ASSERT_EQ(9u, seen.size());
  unsigned calls = 0;
  for (unsigned port : kPorts) {
    uint64_t previousEndMs = 0;
    for (const CallTruth& c : station_.Sim.Phone(port).Calls()) {
      if (c.Dir != phonesim::Direction::Out) continue;
      ++calls;
      SCOPED_TRACE("COM" + std::to_string(port) + " " + c.Number);
      const auto it = seen.find(c.Number);
      ASSERT_NE(it, seen.end());
      const Seen& s = it->second;
      ASSERT_NE(0u, s.ClaimedMs);
      ASSERT_NE(0u, s.DiallingMs);
      // Seen at 100 ms steps: a state seen at t was reached after t - 100.
      EXPECT_LE(s.ClaimedMs, c.StartMs + 100) << "claimed after its dial";
      EXPECT_LE(c.StartMs, s.ClaimedMs + 2100) << "claimed long before the dial";
      EXPECT_LE(s.DiallingMs, c.StartMs + 100) << "written as dialling after the dial";
      EXPECT_LE(c.StartMs, s.DiallingMs + 1100) << "written as dialling long before the dial";
      if (previousEndMs != 0) {
        EXPECT_GE(s.ClaimedMs, previousEndMs + (kPauseSeconds - 1) * 1000)
            << "claimed before the pause after the phone's previous call was over";
      }
      previousEndMs = c.EndMs;
    }
  }
  EXPECT_EQ(9u, calls) << "every number dialled once";
}

// The report's time of each number is the time it was written as dialling, in the viewer's
// offset; a number never dialled has none, as in the local report.
TEST_F(FleetDialTime, TheReportShowsTheDialTime) {
  RunCampaign(4);
  // One number more, claimed by hand and never dialled.
  PgResult add =
      Exec(store_.Conn(),
           "INSERT INTO callforge.numbers (campaign_id, list_row, number, state, station_id, "
           "token, claimed_at) SELECT $1, 4, '13900009999', 1, id, 77, now() - interval '1 h' "
           "FROM callforge.stations WHERE campaign_id = $1",
           {static_cast<long long>(station_.Fleet->Campaign())});
  ASSERT_TRUE(Ok(add.get())) << PQresultErrorMessage(add.get());
  const long offset = 8 * 3600;
  report_ = "/tmp/callforge-dial-time-" + std::to_string(getpid()) + ".csv";
  ASSERT_EQ(WriteCampaignReport(store_, station_.Fleet->Campaign(), report_, offset), "");
  PgResult r =
      Exec(store_.Conn(),
           "SELECT number, coalesce(to_char(dialled_at AT TIME ZONE 'UTC' + "
           "make_interval(secs => $2::float8), 'YYYY-MM-DD HH24:MI:SS'), '') "
           "FROM callforge.numbers WHERE campaign_id = $1 ORDER BY list_row",
           {static_cast<long long>(station_.Fleet->Campaign()), static_cast<long long>(offset)});
  ASSERT_TRUE(Ok(r.get())) << PQresultErrorMessage(r.get());
  std::ifstream in(report_, std::ios::binary);
  std::string line;
  std::getline(in, line);  // the header
  std::vector<std::string> times, expected;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream cellStream(line.substr(0, line.find('\r')));
    for (std::string cell; std::getline(cellStream, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 3u) << line;
    times.push_back(cells[0] + " " + cells[2]);
  }
  for (int i = 0; i < PQntuples(r.get()); ++i)
    expected.push_back(Text(r.get(), i, 0) + " " + Text(r.get(), i, 1));
  EXPECT_EQ(expected, times);
  ASSERT_EQ(5u, expected.size());
  EXPECT_EQ("13900009999 ", expected.back());
}

}  // namespace
}  // namespace callforge::fleet
