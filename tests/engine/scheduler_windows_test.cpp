// The daily time windows of a job.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "engine/engine.h"
#include "engine/scheduler.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

struct Window {
  uint8_t Enable, StartHour, StartMinute, EndHour, EndMinute;
};

class TimeWindows : public ::testing::Test {
 protected:
  void SetUp() override { rig.Start(); }
  void SetWindows(const std::vector<Window>& windows) {
    DeviceSettings& cfg = rig.Doc().Settings;
    for (unsigned w = 0; w < 4; ++w) {
      Window v = w < windows.size() ? windows[w] : Window{0, 0, 0, 0, 0};
      cfg.ScheduleEnable[w] = v.Enable;
      cfg.ScheduleStartHour[w] = v.StartHour;
      cfg.ScheduleStartMinute[w] = v.StartMinute;
      cfg.ScheduleEndHour[w] = v.EndHour;
      cfg.ScheduleEndMinute[w] = v.EndMinute;
    }
  }
  void At(uint8_t hour, uint8_t minute, uint8_t second = 0) {
    rig.Time().SetLocalStart(2025, 12, 16, hour, minute, second);
  }

  FakePortDriver ports;
  Rig rig{ports};
};

TEST_F(TimeWindows, Table) {
  struct Probe {
    uint8_t Hour, Minute, Second;
    int Want;
  };
  struct Case {
    const char* Name;
    std::vector<Window> Windows;
    std::vector<Probe> Probes;
  };
  const Case cases[] = {
      {"morning and afternoon",
       {{1, 9, 0, 12, 0}, {1, 14, 0, 18, 0}},
       {{8, 59, 59, 2},
        {9, 0, 0, 1},
        {11, 59, 59, 1},
        {12, 0, 0, 2},
        {13, 59, 0, 2},
        {14, 0, 0, 1},
        {17, 59, 0, 1},
        {18, 0, 0, 2}}},
      {"within one hour",
       {{1, 9, 30, 9, 45}},
       {{9, 29, 0, 2}, {9, 30, 0, 1}, {9, 44, 59, 1}, {9, 45, 0, 2}, {10, 30, 0, 2}}},
      // The comparison goes hour by hour and never wraps past midnight.
      {"end before start",
       {{1, 22, 0, 6, 0}},
       {{21, 59, 0, 2},
        {22, 0, 0, 1},
        {22, 30, 0, 1},
        {22, 59, 59, 1},
        {23, 0, 0, 2},
        {0, 0, 0, 2},
        {5, 0, 0, 2},
        {6, 0, 0, 2},
        {12, 0, 0, 2}}},
      {"end before start, minutes",
       {{1, 23, 30, 0, 15}},
       {{23, 29, 0, 2}, {23, 30, 0, 1}, {23, 59, 0, 1}, {0, 14, 0, 1}, {0, 15, 0, 2},
        {12, 0, 0, 2}}},
      {"same hour, end minute before start minute", {{1, 9, 50, 9, 10}},
       {{9, 5, 0, 2}, {9, 55, 0, 2}}},
      {"none enabled", {{0, 9, 0, 12, 0}, {2, 9, 0, 12, 0}}, {{10, 0, 0, 0}, {20, 0, 0, 0}}},
      {"empty window", {{1, 10, 0, 10, 0}}, {{10, 0, 0, 2}, {9, 59, 0, 2}}},
      {"only the fourth window",
       {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 8, 0, 9, 0}},
       {{8, 30, 0, 1}, {9, 30, 0, 2}}},
      {"whole day", {{1, 0, 0, 24, 0}}, {{0, 0, 0, 1}, {23, 59, 59, 1}}},
  };
  for (const auto& c : cases) {
    SetWindows(c.Windows);
    for (const auto& p : c.Probes) {
      At(p.Hour, p.Minute, p.Second);
      char when[16];
      std::snprintf(when, sizeof(when), "%02d:%02d:%02d", p.Hour, p.Minute, p.Second);
      EXPECT_EQ(p.Want, CheckTimeWindows(rig.Eng())) << c.Name << " at " << when;
    }
  }
}

TEST_F(TimeWindows, JobWaitsBetweenWindowsWithoutCuttingACall) {
  ports.AddPort(3);
  PortHandle h = kInvalidHandle;
  ports.Open(3, h);
  rig.Slot(0).Handle = h;
  CCallforgeDoc& doc = rig.Doc();
  doc.PhonesFound = 1;
  doc.Ports[0].Selected = 1;
  doc.NumbersLoaded = 1;
  doc.OutCount = 3;
  doc.Task = TaskStopped;
  SetSlotStep(rig.Eng(), 0, StepReady);
  rig.Slot(0).Pause = 0;
  SetWindows({{1, 9, 0, 12, 0}, {1, 14, 0, 18, 0}});

  At(11, 59, 30);
  StartJob(rig.Eng());
  SchedulerTick(rig.Eng());
  ASSERT_EQ(StepDialKeyMode, rig.Slot(0).Step);
  SetSlotStep(rig.Eng(), 0, StepTalk);  // the call begun at 11:59 connects

  At(12, 0);
  SchedulerTick(rig.Eng());
  EXPECT_EQ(TaskWaiting, doc.Task);
  EXPECT_EQ(StepTalk, rig.Slot(0).Step) << "a call in progress goes on";

  // The call ends while waiting: nothing is handed out, and the job does not end.
  ++doc.CompletedCount;
  SetSlotStep(rig.Eng(), 0, StepReady);
  rig.Slot(0).Pause = 0;
  At(13, 59);
  SchedulerTick(rig.Eng());
  EXPECT_EQ(TaskWaiting, doc.Task);
  EXPECT_EQ(StepReady, rig.Slot(0).Step);
  EXPECT_EQ(1u, doc.NextNumber);

  At(14, 0);
  SchedulerTick(rig.Eng());
  EXPECT_EQ(TaskRunning, doc.Task);
  SchedulerTick(rig.Eng());
  EXPECT_EQ(StepDialKeyMode, rig.Slot(0).Step);
  EXPECT_EQ(1u, rig.Slot(0).OutRow);

  // Switching every window off while waiting lets the job run again.
  At(19, 0);
  SchedulerTick(rig.Eng());
  EXPECT_EQ(TaskWaiting, doc.Task);
  SetWindows({});
  SchedulerTick(rig.Eng());
  EXPECT_EQ(TaskRunning, doc.Task);

  // A stop while waiting ends the call in progress as well.
  At(19, 0);
  SetWindows({{1, 9, 0, 12, 0}});
  SchedulerTick(rig.Eng());
  ASSERT_EQ(TaskWaiting, doc.Task);
  SetSlotStep(rig.Eng(), 0, StepAlerting);  // the call placed at 14:00 rings
  StopJob(rig.Eng());
  EXPECT_EQ(TaskStopping, doc.Task);
  EXPECT_EQ(StepHangUp, rig.Slot(0).Step);
}

}  // namespace
}  // namespace callforge::test
