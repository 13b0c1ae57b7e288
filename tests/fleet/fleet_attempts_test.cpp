// A station's calls in a campaign's attempts, in virtual time against a real server: a call cut
// by the loss of its phone reaches the campaign as cut, and the station's outbound rows count a
// number's attempts across the fleet, not only this station's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fleet/fleet_station.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using phonesim::CallPlan;
using phonesim::Outcome;
using test::PgCluster;

constexpr unsigned kPorts[] = {3, 4};
constexpr char kNumber[] = "13900001000";

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

class FleetAttempts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "attempts" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
    ASSERT_TRUE(store_.Open(Server().Conninfo(db_))) << store_.Message();
  }
  // The station's phones, each calling with plan; their SIMs give no IMSI.
  void StartStation(const CallPlan& plan) {
    station_ = std::make_unique<FleetStation>();
    for (unsigned k = 0; k < std::size(kPorts); ++k) {
      phonesim::PhoneConfig config;
      config.KeepLog = false;
      config.DefaultPlan = plan;
      config.Seed = k + 1;
      station_->Sim.AddPhone(kPorts[k], config);
    }
    DeviceSettings& cfg = station_->Sim.rig.Doc().Settings;
    cfg.MaxPdd = 5;
    cfg.MaxAlert = 5;
    cfg.MaxTalking = 120;
    cfg.VoiceRecord = 0;
    cfg.CallPauseMin = 1;
    cfg.CallPauseMax = 1;
    cfg.NoticeSmsSendFlag = 0;
    ASSERT_TRUE(station_->Connect(Server().Conninfo(db_), false));
    CCallforgeDoc& doc = station_->Sim.rig.Doc();
    for (unsigned j = 0; j < kSlotCount; ++j)
      std::memset(doc.Ports[j].Imsi, 0, sizeof(doc.Ports[j].Imsi));
  }
  // Joins the campaign and starts the job.
  void Run(int64_t campaign) {
    station_->Fleet->JoinCampaign(campaign, "pc-attempts:/calls", "COM3,COM4", 120);
    ASSERT_TRUE(station_->AwaitJoin());
    ASSERT_TRUE(station_->Start());
  }
  template <typename Pred>
  bool StepUntil(Pred pred, uint64_t limitMs) {
    return station_->StepUntil(pred, limitMs);
  }
  // One value of a query on this test's database.
  std::string Query(const std::string& sql) {
    PgResult r = Exec(store_.Conn(), sql.c_str());
    EXPECT_TRUE(Ok(r.get())) << sql << ": " << PQresultErrorMessage(r.get());
    if (!Ok(r.get()) || PQntuples(r.get()) < 1) return "";
    return Text(r.get(), 0, 0);
  }
  int64_t MakeCampaign(const records::RetryRules& retry) {
    CampaignRules rules;
    rules.Retry = retry;
    store_.SetCampaignRules(rules);
    const auto campaign = store_.MakeCampaign("l.txt", "h-" + db_, {kNumber}, nullptr);
    EXPECT_TRUE(campaign) << store_.Message();
    return campaign.value_or(0);
  }
  // The slot that holds the number, -1 while none does.
  int SlotOfNumber() {
    CCallforgeDoc& doc = station_->Sim.rig.Doc();
    for (unsigned i = 0; i < std::size(kPorts); ++i) {
      const uint32_t row = station_->Sim.rig.Slot(i).OutRow;
      if (row < doc.OutCount && std::strcmp(doc.OutRecord(row).Number, kNumber) == 0)
        return static_cast<int>(i);
    }
    return -1;
  }

  std::unique_ptr<FleetStation> station_;
  FleetStore store_;
  std::string db_;
  static inline int counter_ = 0;
};

// A phone lost while its call is being talked: the call reaches the campaign as cut, so the
// number is due again after the rule's delay for cut calls instead of being settled as answered.
TEST_F(FleetAttempts, ACallCutByALostPhoneIsDueAgainUnderTheCutRule) {
  records::RetryRules retry;
  retry.Cut = {10, 2};
  const int64_t campaign = MakeCampaign(retry);
  ASSERT_GT(campaign, 0);
  CallPlan plan;
  plan.SetupMs = 500;
  plan.RingSeconds = 1;
  plan.TalkSeconds = 60;
  ASSERT_NO_FATAL_FAILURE(StartStation(plan));
  ASSERT_NO_FATAL_FAILURE(Run(campaign));
  int slot = -1;
  ASSERT_TRUE(StepUntil(
      [&] {
        slot = SlotOfNumber();
        return slot >= 0 &&
               IsOutConnected(station_->Sim.rig.Slot(static_cast<unsigned>(slot)).Step);
      },
      60000));
  station_->Sim.Phone(kPorts[slot]).Config().Fault.VanishAtMs = station_->Sim.rig.NowMs() + 1000;
  const std::string id = std::to_string(campaign);
  ASSERT_TRUE(StepUntil(
      [&] {
        return Query("SELECT count(*) FROM callforge.calls WHERE campaign_id = " + id) == "1";
      },
      60000));
  // state|minutes until due|outcome as the loss left it
  EXPECT_EQ("0|10|4", Query("SELECT state || '|' || coalesce(round(extract(epoch FROM due_at - "
                            "now()) / 60)::text, '-') || '|' || outcome FROM callforge.numbers "
                            "WHERE campaign_id = " +
                            id));
}

// A number another station dialled once comes to this one as its second attempt: its row shows
// attempt 2 during the call and after it, with the most its outcome's rule allows; its last
// attempt here shows 3 of 3.
TEST_F(FleetAttempts, ARowCountsTheNumbersAttemptsAcrossTheFleet) {
  records::RetryRules retry;
  retry.NoAnswer = {0, 3};
  const int64_t campaign = MakeCampaign(retry);
  ASSERT_GT(campaign, 0);
  // Another station's attempt, not answered.
  const auto other = store_.JoinStation(campaign, "other", "", 60);
  ASSERT_TRUE(other);
  FleetClaim c;
  ASSERT_EQ(StepOutcome::Done, store_.Claim(campaign, *other, &c)) << store_.Message();
  EXPECT_EQ(0u, c.Dials);
  ASSERT_EQ(StepOutcome::Done, store_.MarkDialling(campaign, c.Row, c.Token));
  FleetResult r;
  r.Status = NoAnswer;
  ASSERT_EQ(StepOutcome::Done, store_.Settle(campaign, *other, c.Row, c.Token, r, false));

  CallPlan plan;
  plan.SetupMs = 500;
  plan.RingSeconds = 30;  // longer than MaxAlert: not answered
  ASSERT_NO_FATAL_FAILURE(StartStation(plan));
  ASSERT_NO_FATAL_FAILURE(Run(campaign));
  // Attempts as the number's rows show them, looked at every 100 ms: the attempt in progress
  // counts from its dial, a settled one is the latest.
  CCallforgeDoc& doc = station_->Sim.rig.Doc();
  std::set<std::string> seen;
  auto note = [&] {
    for (uint32_t i = 0; i < doc.OutCount; ++i) {
      const CallRecord& rec = doc.OutRecord(i);
      if (std::strcmp(rec.Number, kNumber) != 0) continue;
      const bool inCall = rec.Status == Dialing || rec.Status == Alerting;
      if (!inCall && rec.Status != NoAnswer) continue;
      seen.insert(std::string(inCall ? "calling " : "settled ") +
                  std::to_string(rec.Attempts + (inCall ? 1 : 0)) + "/" +
                  std::to_string(rec.AttemptsAllowed));
    }
  };
  ASSERT_TRUE(StepUntil(
      [&] {
        note();
        return doc.Task == TaskDone;
      },
      300000));
  EXPECT_EQ((std::set<std::string>{"calling 2/3", "settled 2/3", "calling 3/3", "settled 3/3"}),
            seen)
      << "counted from the other station's dial";
  EXPECT_EQ("3", Query("SELECT dials FROM callforge.numbers WHERE campaign_id = " +
                       std::to_string(campaign)));
}

}  // namespace
}  // namespace callforge::fleet
