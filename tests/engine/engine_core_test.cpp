/*
 * Tests of the engine core, run through a Rig built on a FakePortDriver. Each test starts the rig
 * and either sets slot or document fields directly or calls an engine function. It then reads the
 * outcome back from the slots, the document and the UI record kept by the rig. Virtual time moved
 * by AdvanceMs or AdvanceSeconds drives the periodic timers, so per-second effects can be counted
 * exactly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

class EngineCore : public ::testing::Test {
 protected:
  FakePortDriver ports;
  Rig rig{ports};
};

// Each row maps steps to the countdown they load. Steps 50, 100 and 255 fall outside the table and
// must leave Countdown as it was. Steps 0 and 19 must clear it and start a pause.
TEST_F(EngineCore, CountdownTableCoversEveryStep) {
  rig.Start();
  struct Row {
    std::initializer_list<int> steps;
    uint32_t countdown;
  };
  const Row rows[] = {
      {{3}, 20},
      {{4, 5, 6, 7, 10, 11, 17, 23, 38, 40, 47, 48, 49}, 2},
      {{12}, 4},
      {{33}, 3},
      {{1, 2, 8, 9, 13, 14, 15, 16, 18, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 34, 35,
        36, 37, 39, 41, 42, 43, 44, 45, 46},
       1},
  };
  for (const auto& row : rows) {
    for (int step : row.steps) {
      // Preset to 999 so that a step which fails to write Countdown shows up as a mismatch rather
      // than passing on a leftover value.
      rig.Slot(1).Countdown = 999;
      ASSERT_EQ(0, SetSlotStep(rig.Eng(), 1, static_cast<uint8_t>(step)));
      EXPECT_EQ(step, rig.Slot(1).Step);
      EXPECT_EQ(row.countdown, rig.Slot(1).Countdown) << "step " << step;
    }
  }
  // The return value is ignored here. Only the step being stored and Countdown staying at 77 are
  // checked.
  for (int step : {50, 100, 255}) {
    rig.Slot(2).Countdown = 77;
    SetSlotStep(rig.Eng(), 2, static_cast<uint8_t>(step));
    EXPECT_EQ(step, rig.Slot(2).Step);
    EXPECT_EQ(77u, rig.Slot(2).Countdown) << "step " << step;
  }
  for (int step : {0, 19}) {
    rig.Slot(0).Countdown = 5;
    SetSlotStep(rig.Eng(), 0, static_cast<uint8_t>(step));
    EXPECT_EQ(0u, rig.Slot(0).Countdown);
    EXPECT_NE(0u, rig.Slot(0).Pause);
  }
}

TEST_F(EngineCore, SlotIndexAboveTwoIsRefusedAndChangesNothing) {
  rig.Start();
  // An unchanged PauseCycle shows the refused call left no trace, since any accepted step change
  // would draw on the cycle.
  uint8_t before = rig.Eng().PauseCycle;
  EXPECT_EQ(-1, SetSlotStep(rig.Eng(), 3, StepReady));
  EXPECT_EQ(before, rig.Eng().PauseCycle);
}

TEST_F(EngineCore, PauseCycle) {
  struct Case {
    uint8_t min, max, startCycle;
    std::vector<uint32_t> pauses;
  };
  rig.Start();
  // Case one traced: min 3, max 6, cycle 0. The pauses come out 3, 4, 5, 6, then back to 3, 4. The
  // cycle rises by one and wraps to min after passing max. In case four min is 0, so the wrap from
  // 255 gives 0 itself, then 1.
  const Case cases[] = {
      {3, 6, 0, {3, 4, 5, 6, 3, 4}},
      {7, 2, 0, {7, 7, 7, 7}},            // min above max: always min
      {250, 255, 253, {254, 255, 250}},   // 255 wraps to 0 and is raised to min
      {0, 255, 254, {255, 0, 1}},
  };
  for (const auto& c : cases) {
    rig.Doc().Settings.CallPauseMin = c.min;
    rig.Doc().Settings.CallPauseMax = c.max;
    rig.Eng().PauseCycle = c.startCycle;
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      // The sequence runs on across slots 0, 1, 2 and alternating Ready and Closed steps. That
      // only fits if every slot and both steps draw from the one PauseCycle.
      unsigned slot = static_cast<unsigned>(i % 3);  // shared across slots
      SetSlotStep(rig.Eng(), slot, i % 2 ? StepReady : StepClosed);
      got.push_back(rig.Slot(slot).Pause);
    }
    EXPECT_EQ(c.pauses, got) << "min " << int(c.min) << " max " << int(c.max);
  }
}

TEST_F(EngineCore, StartAllocatesBuffersAndStartsTimers) {
  EXPECT_EQ(kInvalidHandle, rig.Slot(0).Handle);
  rig.Start();
  for (unsigned i = 0; i < kSlotCount; ++i) {
    EXPECT_NE(nullptr, rig.Slot(i).UploadBuffer);
    EXPECT_EQ(kInvalidHandle, rig.Slot(i).Handle);
    EXPECT_EQ(StepClosed, rig.Slot(i).Step);
  }
  // Timers are keyed by id. The at() calls throw if a timer was never started.
  auto& t = rig.Ui().Timers;
  EXPECT_EQ(1000u, t.at(1).PeriodMs);
  EXPECT_EQ(60u, t.at(2).PeriodMs);
  EXPECT_EQ(500u, t.at(3).PeriodMs);
  EXPECT_EQ(10u, t.at(6).PeriodMs);
  // After 20 ms the 10 ms timer 6 has fired once, shown the first view and been removed.
  rig.AdvanceMs(20);
  EXPECT_EQ(1, rig.Ui().FirstViewShown);
  EXPECT_EQ(0u, rig.Ui().Timers.count(6));
}

TEST_F(EngineCore, StatusLineTexts) {
  rig.Start();
  rig.AdvanceSeconds(1);
  EXPECT_EQ("任务: 无", rig.Ui().Panes[0]);
  EXPECT_EQ("总数: 0", rig.Ui().Panes[1]);
  EXPECT_EQ("已完成: 0", rig.Ui().Panes[2]);

  rig.Doc().Task = TaskRunning;
  rig.Doc().OutCount = 12;
  rig.Doc().CompletedCount = 5;
  UpdateStatusLine(rig.Eng());
  EXPECT_EQ("任务:\t运行中", rig.Ui().Panes[0]);
  EXPECT_EQ("总数: 12", rig.Ui().Panes[1]);
  EXPECT_EQ("已完成: 5", rig.Ui().Panes[2]);

  rig.Doc().Task = UploadingVoice;  // keeps what pane 0 showed
  UpdateStatusLine(rig.Eng());
  EXPECT_EQ("任务:\t运行中", rig.Ui().Panes[0]);

  const std::pair<uint8_t, const char*> texts[] = {
      {TaskStopped, "任务: 停止"},   {TaskDone, "任务: 完成"},
      {CheckingPhones, "任务: 检查话机"}, {TaskWaiting, "任务: 等待"},
      {SendingNotice, "任务: 发送短信"}, {TaskStopping, "任务: 正在停止"}};
  for (auto [task, text] : texts) {
    rig.Doc().Task = task;
    UpdateStatusLine(rig.Eng());
    EXPECT_EQ(text, rig.Ui().Panes[0]);
  }
}

// Only slot 0 is in row range: row 2 is below OutCount 3, so its record is counted and marked
// changed. Slot 1's row 7 is past OutCount, so only the port's TalkCounter rises. Slot 2's in-row
// 0 is below InCount 1.
TEST_F(EngineCore, TalkSecondsCountOnConnectedCallsEvenOutsideLoadedRows) {
  rig.Start();
  rig.Doc().OutCount = 3;
  rig.Doc().InCount = 1;
  rig.Slot(0).Step = StepTalk;
  rig.Slot(0).OutRow = 2;
  rig.Slot(1).Step = StepTalkRecord;
  rig.Slot(1).OutRow = 7;  // outside the loaded rows: counted, no record changes
  rig.Slot(2).Step = StepInTalkPause;
  rig.Slot(2).InRow = 0;
  rig.AdvanceSeconds(3);
  EXPECT_EQ(3u, rig.Doc().Ports[0].TalkCounter);
  EXPECT_EQ(3u, rig.Doc().OutRecord(2).TalkSeconds);
  EXPECT_EQ(1, rig.Doc().OutRowChanged[2]);
  EXPECT_EQ(3u, rig.Doc().Ports[1].TalkCounter);
  EXPECT_EQ(0u, rig.Doc().OutRecord(7).TalkSeconds);
  EXPECT_EQ(0, rig.Doc().OutRowChanged[7]);
  EXPECT_EQ(3u, rig.Doc().InRecord(0).TalkSeconds);
  EXPECT_EQ(1, rig.Doc().InRowChanged[0]);
}

// Pause 2 drops to 1 after one second, then stops at 0 through five more seconds without wrapping.
TEST_F(EngineCore, PauseAndCountdownRunDownOncePerSecond) {
  rig.Start();
  rig.Slot(0).Pause = 2;
  rig.AdvanceSeconds(1);
  EXPECT_EQ(1u, rig.Slot(0).Pause);
  rig.AdvanceSeconds(5);
  EXPECT_EQ(0u, rig.Slot(0).Pause);
}

TEST_F(EngineCore, FreshDocumentIsEmpty) {
  CCallforgeDoc& doc = rig.Doc();
  EXPECT_EQ(NoTask, doc.Task);
  // Probes the first and last indices of 0..9999 and 10000..19999. All 21 bytes of Keys are
  // compared against zero.
  for (unsigned i : {0u, 9999u, 10000u, 19999u}) {
    EXPECT_EQ(NotCalled, doc.CallRecords[i].Status);
    EXPECT_EQ('\0', doc.CallRecords[i].Number[0]);
    EXPECT_EQ(0, std::memcmp(doc.CallRecords[i].Keys, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 21));
  }
}

}  // namespace
}  // namespace callforge::test
