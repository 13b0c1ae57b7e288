// Incoming calls end to end against simulated phones, in virtual time.
#include <gtest/gtest.h>

#include <string>

#include "protocol/call_fixture.h"

namespace callforge::test {
namespace {

using phonesim::CallEnd;
using phonesim::CallPlan;

using Incoming = CallFixture;

TEST_F(Incoming, AnsweredOnTheFourthSecondAndRecorded) {
  sim.Phone(3).Config().RingRepeatMs = 1000;  // the caller id is repeated while it rings
  CallPlan plan;
  plan.RingSeconds = 10;
  plan.TalkSeconds = 12;
  plan.Keys = {{3, '7'}};
  sim.rig.Doc().InCount = 2;
  ASSERT_TRUE(sim.Phone(3).Ring("13912345678", sim.rig.NowMs(), plan));
  const uint64_t ringing = TimeOfStep(0, StepInRing);
  ASSERT_NE(0u, ringing);
  EXPECT_EQ(InRinging, In(2).Status);
  EXPECT_STREQ("13912345678", In(2).Number);
  EXPECT_STREQ("13912345678", sim.rig.Doc().Ports[0].DialNumber);
  EXPECT_EQ(3u, sim.rig.Doc().InCount);

  const uint64_t answered = TimeOfStep(0, StepInAnswer);
  EXPECT_GT(answered - ringing, 3000u);
  EXPECT_LE(answered - ringing, 4000u);
  EXPECT_EQ(InAnswering, In(2).Status);
  ASSERT_NE(0u, TimeOfStep(0, StepInTalk));
  EXPECT_EQ(InTalking, In(2).Status);
  ASSERT_TRUE(RunUntilIdle(0));

  EXPECT_EQ(InAnswered, In(2).Status);
  EXPECT_STREQ("7", In(2).Keys);
  EXPECT_GE(In(2).TalkSeconds, 11u);
  EXPECT_LE(In(2).TalkSeconds, 13u);
  EXPECT_EQ(3u, sim.rig.Doc().InCount);  // the repeated caller id made no second row
  EXPECT_EQ(0u, sim.rig.Doc().CompletedCount);
  const std::string sent = sim.Phone(3).Received();
  EXPECT_EQ(1u, Count(sent, "ATA\r"));

  const phonesim::CallTruth& truth = sim.Phone(3).Calls().back();
  EXPECT_EQ(CallEnd::FarHangUp, truth.End);
  ASSERT_FALSE(truth.Audio.empty());
  const auto files = Files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].rfind("CallIn_13912345678_2024-03-05_09-", 0)) << files[0];
  const std::string wav = Read(files[0]);
  ASSERT_EQ(44 + truth.Audio.size(), wav.size());
  EXPECT_TRUE(std::equal(truth.Audio.begin(), truth.Audio.end(),
                         reinterpret_cast<const uint8_t*>(wav.data()) + 44));
}

TEST_F(Incoming, UnansweredIsMissed) {
  CallPlan plan;
  plan.RingSeconds = 2;  // the caller gives up before the answer
  ASSERT_TRUE(sim.Phone(4).Ring("10010", sim.rig.NowMs(), plan));
  ASSERT_NE(0u, TimeOfStep(1, StepInRing));
  ASSERT_TRUE(RunUntilIdle(1));
  EXPECT_EQ(InMissed, In(0).Status);
  EXPECT_EQ(1, sim.rig.Doc().InRowChanged[0]);
  EXPECT_EQ(0u, Count(sim.Phone(4).Received(), "ATA\r"));
  EXPECT_EQ(CallEnd::Missed, sim.Phone(4).Calls().back().End);
  EXPECT_TRUE(Files().empty());
}

TEST_F(Incoming, TableFullLeavesTheCallRinging) {
  sim.rig.Doc().InCount = kMaxInRecords;
  CallPlan plan;
  plan.RingSeconds = 8;
  ASSERT_TRUE(sim.Phone(3).Ring("10010", sim.rig.NowMs(), plan));
  sim.rig.AdvanceSeconds(10);
  EXPECT_TRUE(sim.rig.Ui().HasMessage("呼入记录列表溢出!"));
  EXPECT_EQ(kMaxInRecords, sim.rig.Doc().InCount);
  EXPECT_EQ(StepReady, sim.rig.Slot(0).Step);
  EXPECT_EQ(0u, Count(sim.Phone(3).Received(), "ATA\r"));
  EXPECT_EQ(CallEnd::Missed, sim.Phone(3).Calls().back().End);
}

TEST_F(Incoming, CallerNumberDoesNotPickTheFolder) {
  CallPlan plan;
  plan.RingSeconds = 10;
  plan.TalkSeconds = 6;
  ASSERT_TRUE(sim.Phone(3).Ring("../../evil", sim.rig.NowMs(), plan));
  ASSERT_NE(0u, TimeOfStep(0, StepInTalk));
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_STREQ("../../evil", In(0).Number);
  const auto files = Files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].rfind("CallIn_______evil_2024-03-05_", 0)) << files[0];
}

TEST_F(Incoming, AnsweredButNeverConnected) {
  sim.Phone(3).Config().AnswerMs = 30000;  // the connection never comes in time
  CallPlan plan;
  plan.RingSeconds = 60;
  ASSERT_TRUE(sim.Phone(3).Ring("10010", sim.rig.NowMs(), plan));
  const uint64_t answered = TimeOfStep(0, StepInAnswer);
  const uint64_t hangUp = TimeOfStep(0, StepInHangUp);
  ASSERT_NE(0u, hangUp);
  EXPECT_EQ(6000u, hangUp - answered);
  // Settled when the hang-up begins, so the row does not stay "in conversation".
  EXPECT_EQ(InAnswered, In(0).Status);
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(1u, Count(sim.Phone(3).Received(), "ATH\r"));
  EXPECT_EQ(CallEnd::LocalHangUp, sim.Phone(3).Calls().back().End);
}

TEST_F(Incoming, CallsOnBothPhonesGetTheirOwnRows) {
  CallPlan plan;
  plan.RingSeconds = 10;
  plan.TalkSeconds = 5;
  ASSERT_TRUE(sim.Phone(3).Ring("111", sim.rig.NowMs(), plan));
  sim.rig.AdvanceMs(500);
  ASSERT_TRUE(sim.Phone(4).Ring("222", sim.rig.NowMs(), plan));
  ASSERT_TRUE(sim.rig.RunUntil(
      [&] { return In(0).Status == InAnswered && In(1).Status == InAnswered; }, 60000));
  EXPECT_STREQ("111", In(0).Number);
  EXPECT_STREQ("222", In(1).Number);
  EXPECT_EQ(0u, sim.rig.Slot(0).InRow);
  EXPECT_EQ(1u, sim.rig.Slot(1).InRow);
  EXPECT_EQ(2u, Files().size());
}

}  // namespace
}  // namespace callforge::test
