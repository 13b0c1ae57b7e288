// The job scheduler on its own: StartJob, StopJob and SchedulerTick called directly, with the
// phones' progress stood in for by moving the slots by hand.
#include "engine/scheduler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    for (unsigned p : {3, 4, 5}) ports.AddPort(p);
    rig.Time().SetLocalStart(2025, 12, 16, 10, 0, 0);
    rig.Start();
    CCallforgeDoc& doc = rig.Doc();
    doc.PhonesFound = 3;
    for (unsigned i = 0; i < 3; ++i) {
      PortHandle h = kInvalidHandle;
      ports.Open(3 + i, h);
      rig.Slot(i).Handle = h;
      doc.Ports[i].Port = static_cast<uint8_t>(3 + i);
      doc.Ports[i].Status = PortReady;
      Ready(i);
    }
  }

  void Load(uint32_t count) {
    CCallforgeDoc& doc = rig.Doc();
    doc.OutCount = count;
    doc.NextNumber = 0;
    doc.CompletedCount = 0;
    doc.NumbersLoaded = 1;
    for (uint32_t i = 0; i < count; ++i)
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "1380000%04u", i);
    doc.Task = TaskStopped;
  }
  void Select(std::initializer_list<unsigned> slots) {
    for (unsigned i = 0; i < 3; ++i) rig.Doc().Ports[i].Selected = 0;
    for (unsigned i : slots) rig.Doc().Ports[i].Selected = 1;
  }
  // A phone back in StepReady with its pause run down.
  void Ready(unsigned i) {
    SetSlotStep(rig.Eng(), i, StepReady);
    rig.Slot(i).Pause = 0;
  }
  // A call of slot i ends the way the handler ends it: counted, slot ready, pause started.
  void EndCall(unsigned i) {
    ++rig.Doc().CompletedCount;
    rig.Slot(i).Retries = 0;
    SetSlotStep(rig.Eng(), i, StepReady);
  }
  void Tick() { SchedulerTick(rig.Eng()); }
  uint8_t Task() { return rig.Doc().Task; }

  FakePortDriver ports;
  Rig rig{ports};
};

TEST_F(Scheduler, TenNumbersOverTwoSelectedPhones) {
  Load(10);
  Select({0, 1});  // slot 2 is found and ready but not ticked
  StartJob(rig.Eng());
  ASSERT_EQ(TaskRunning, Task());
  EXPECT_TRUE(rig.Ui().Messages.empty());

  Tick();
  EXPECT_EQ(StepDialKeyMode, rig.Slot(0).Step);
  EXPECT_EQ(0u, rig.Slot(0).OutRow);
  EXPECT_EQ(StepReady, rig.Slot(1).Step) << "one number per tick";
  Tick();
  EXPECT_EQ(StepDialKeyMode, rig.Slot(1).Step);
  EXPECT_EQ(1u, rig.Slot(1).OutRow);
  EXPECT_EQ(2u, rig.Doc().NextNumber);
  Tick();
  EXPECT_EQ(StepReady, rig.Slot(2).Step);
  EXPECT_EQ(2u, rig.Doc().NextNumber);

  EndCall(0);
  ASSERT_GT(rig.Slot(0).Pause, 0u);
  for (uint32_t left = rig.Slot(0).Pause; left > 0; --left) {
    Tick();
    EXPECT_EQ(StepReady, rig.Slot(0).Step) << "still pausing";
    --rig.Slot(0).Pause;
  }
  Tick();
  EXPECT_EQ(StepDialKeyMode, rig.Slot(0).Step);
  EXPECT_EQ(2u, rig.Slot(0).OutRow);

  // Run the rest: every call handed out ends at once, after its pause.
  std::vector<uint32_t> handedOut = {0, 1, 2};
  for (int guard = 0; guard < 200 && Task() == TaskRunning; ++guard) {
    for (unsigned i = 0; i < 2; ++i) {
      if (rig.Slot(i).Step == StepDialKeyMode) EndCall(i);
      if (rig.Slot(i).Pause) --rig.Slot(i).Pause;
    }
    Tick();
    for (unsigned i = 0; i < 2; ++i)
      if (rig.Slot(i).Step == StepDialKeyMode) handedOut.push_back(rig.Slot(i).OutRow);
    EXPECT_EQ(StepReady, rig.Slot(2).Step);
  }
  EXPECT_EQ(TaskDone, Task());
  EXPECT_EQ(10u, rig.Doc().CompletedCount);
  EXPECT_EQ(10u, rig.Doc().NextNumber);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), handedOut);
}

TEST_F(Scheduler, JobEndsOnlyWhenEveryRowIsCompleted) {
  Load(2);
  Select({0, 1});
  StartJob(rig.Eng());
  Tick();
  Tick();
  EXPECT_EQ(2u, rig.Doc().NextNumber);
  EndCall(0);
  Tick();
  EXPECT_EQ(TaskRunning, Task()) << "row 1 is handed out but not completed";
  EndCall(1);
  Tick();
  EXPECT_EQ(TaskDone, Task());
}

TEST_F(Scheduler, EmptyListEndsAtOnce) {
  Load(0);
  Select({0});
  StartJob(rig.Eng());
  EXPECT_EQ(TaskRunning, Task());
  Tick();
  EXPECT_EQ(TaskDone, Task());
  EXPECT_EQ(StepReady, rig.Slot(0).Step);
}

TEST_F(Scheduler, NoticeGoesToTheFirstSelectedFreePhone) {
  DeviceSettings& cfg = rig.Doc().Settings;
  cfg.NoticeSmsSendFlag = 1;
  std::strcpy(cfg.NoticeSmsContent, "job done");
  std::strcpy(cfg.ManagerNumber, "13900139000");
  std::strcpy(rig.Doc().Ports[1].SmsText, "an earlier, longer message text");
  Load(0);
  Select({1, 2});
  rig.Slot(1).Pause = 2;  // slot 1 still pausing: slot 2 takes the notice
  StartJob(rig.Eng());
  Tick();
  EXPECT_EQ(SendingNotice, Task());
  EXPECT_EQ(StepReady, rig.Slot(1).Step);
  EXPECT_EQ(StepSmsMode, rig.Slot(2).Step);
  EXPECT_EQ(0u, rig.Slot(2).Retries);
  EXPECT_STREQ("job done", rig.Doc().Ports[2].SmsText);
  EXPECT_STREQ("13900139000", rig.Doc().Ports[2].DialNumber);
  Tick();
  EXPECT_EQ(SendingNotice, Task());
  Ready(2);
  Tick();
  EXPECT_EQ(TaskDone, Task());
}

TEST_F(Scheduler, NoticeWaitsForBusyPhonesAndForAFreeOne) {
  DeviceSettings& cfg = rig.Doc().Settings;
  cfg.NoticeSmsSendFlag = 1;
  std::memset(cfg.NoticeSmsContent, 'n', sizeof(cfg.NoticeSmsContent));  // unterminated
  std::memset(cfg.ManagerNumber, '7', sizeof(cfg.ManagerNumber));
  Load(1);
  Select({0});
  StartJob(rig.Eng());
  Tick();
  ASSERT_EQ(StepDialKeyMode, rig.Slot(0).Step);
  rig.Doc().CompletedCount = 1;   // counted, while an unticked phone still talks
  rig.Slot(0).Step = StepHangUp;  // and the ticked one is still hanging up
  SetSlotStep(rig.Eng(), 2, StepInTalk);
  Tick();
  EXPECT_EQ(TaskRunning, Task());
  Ready(0);
  Tick();
  EXPECT_EQ(TaskRunning, Task()) << "slot 2 is a job phone and not idle";
  SetSlotStep(rig.Eng(), 2, StepGiveUp);
  SetSlotStep(rig.Eng(), 0, StepGiveUp);  // the only ticked phone has given up
  Tick();
  EXPECT_EQ(TaskStopping, Task()) << "no phone is left to send it";
  EXPECT_TRUE(rig.Ui().HasMessage("没有可用的话机, 任务已停止!"));
  Tick();
  EXPECT_EQ(TaskStopped, Task());
  Ready(0);  // checked again by the operator
  StartJob(rig.Eng());
  Tick();
  EXPECT_EQ(SendingNotice, Task());
  EXPECT_EQ(399u, strnlen(rig.Doc().Ports[0].SmsText, kSmsTextSize));
  EXPECT_EQ(23u, strnlen(rig.Doc().Ports[0].DialNumber, kNumberSize));
}

// A job none of whose ticked phones can take work any more (given up, or closed) stops with one
// message and gives the device view back, so the operator can check the phones; a job with a
// phone still busy, or with nothing left that needs a phone, goes on as before.
TEST_F(Scheduler, AJobWithNoPhoneLeftStops) {
  struct Case {
    const char* name;
    uint8_t steps[3];
    std::initializer_list<unsigned> selected;
    uint32_t phonesFound;
    uint32_t completed;  // of 2 numbers
    uint8_t notice;
    uint8_t then;
  };
  const Case cases[] = {
      {"ticked phone given up", {StepGiveUp, StepReady, StepReady}, {0}, 3, 0, 0, TaskStopping},
      {"all given up or closed", {StepGiveUp, StepClosed, StepReady}, {0, 1}, 3, 1, 0,
       TaskStopping},
      {"a ticked phone beyond the scan", {StepGiveUp, StepReady, StepReady}, {0, 1}, 1, 0, 0,
       TaskStopping},
      {"notice due, no phone for it", {StepGiveUp, StepReady, StepReady}, {0}, 3, 2, 1,
       TaskStopping},
      {"one phone still busy", {StepGiveUp, StepAfterCall, StepReady}, {0, 1}, 3, 0, 0,
       TaskRunning},
      {"all done, no notice", {StepGiveUp, StepGiveUp, StepReady}, {0, 1}, 3, 2, 0, TaskDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Ui().Messages.clear();
    rig.Ui().DeviceViewEnabled.clear();
    rig.Doc().Settings.NoticeSmsSendFlag = c.notice;
    rig.Doc().PhonesFound = c.phonesFound;
    Load(2);
    rig.Doc().NextNumber = 2;
    rig.Doc().CompletedCount = c.completed;
    Select(c.selected);
    for (unsigned i = 0; i < 3; ++i) SetSlotStep(rig.Eng(), i, c.steps[i]);
    StartJob(rig.Eng());
    Tick();
    EXPECT_EQ(c.then, Task());
    const bool stopped = c.then == TaskStopping;
    EXPECT_EQ(stopped ? 1u : 0u, rig.Ui().Messages.size());
    if (stopped) {
      EXPECT_EQ("没有可用的话机, 任务已停止!", rig.Ui().Messages[0].Text);
      EXPECT_TRUE(rig.Ui().DeviceViewEnabled.back());
      Tick();
      EXPECT_EQ(TaskStopped, Task());
      EXPECT_EQ(1u, rig.Ui().Messages.size());
    }
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(c.steps[i], rig.Slot(i).Step) << i;
  }
}

TEST_F(Scheduler, OnlyPhonesFoundByTheScanTakePart) {
  Load(3);
  Select({0, 2});
  rig.Doc().PhonesFound = 1;
  StartJob(rig.Eng());
  Tick();
  Tick();
  EXPECT_EQ(StepDialKeyMode, rig.Slot(0).Step);
  EXPECT_EQ(StepReady, rig.Slot(2).Step);
  EXPECT_EQ(1u, rig.Doc().NextNumber);
}

TEST_F(Scheduler, StartRefusals) {
  struct Case {
    const char* Name;
    uint8_t Loaded;
    bool Selected;
    uint8_t Task;
    std::string Message;  // "" for none
    uint8_t TaskAfter;
    bool ViewDisabled;
  };
  const Case cases[] = {
      {"no list", 0, true, NoTask, "请先上传号码!", NoTask, false},
      {"no phone ticked", 1, false, TaskStopped, "请选择话机!", TaskStopped, false},
      {"list loaded, before the tick", 1, true, NoTask, "请先上传号码!", NoTask, true},
      {"stopped", 1, true, TaskStopped, "", TaskRunning, true},
      {"done", 1, true, TaskDone, "任务已经完成!", TaskDone, true},
      {"checking", 1, true, CheckingPhones, "请稍候再试!", CheckingPhones, true},
      {"running", 1, true, TaskRunning, "请稍候再试!", TaskRunning, true},
      {"waiting", 1, true, TaskWaiting, "请稍候再试!", TaskWaiting, true},
      {"sending notice", 1, true, SendingNotice, "请稍候再试!", SendingNotice, true},
      {"stopping", 1, true, TaskStopping, "请稍候再试!", TaskStopping, true},
      {"uploading", 1, true, UploadingVoice, "", UploadingVoice, true},
  };
  for (const auto& c : cases) {
    rig.Ui().Messages.clear();
    rig.Ui().DeviceViewEnabled.clear();
    rig.Doc().NumbersLoaded = c.Loaded;
    Select({});
    if (c.Selected) Select({1});
    rig.Doc().Task = c.Task;
    StartJob(rig.Eng());
    EXPECT_EQ(c.TaskAfter, Task()) << c.Name;
    if (c.Message.empty()) {
      EXPECT_TRUE(rig.Ui().Messages.empty()) << c.Name;
    } else {
      ASSERT_EQ(1u, rig.Ui().Messages.size()) << c.Name;
      EXPECT_EQ(c.Message, rig.Ui().Messages[0].Text) << c.Name;
    }
    if (c.ViewDisabled)
      EXPECT_EQ(std::vector<bool>{false}, rig.Ui().DeviceViewEnabled) << c.Name;
    else
      EXPECT_TRUE(rig.Ui().DeviceViewEnabled.empty()) << c.Name;
  }
}

TEST_F(Scheduler, StopHangsUpCallsAndWaitsForThePhones) {
  Load(5);
  Select({0, 1, 2});
  StartJob(rig.Eng());
  // Slot 0 talks on row 3, slot 1 sets up row 4, slot 2 has an incoming call.
  rig.Slot(0).OutRow = 3;
  SetSlotStep(rig.Eng(), 0, StepTalkRecord);
  rig.Slot(0).Retries = 17;
  rig.Slot(1).OutRow = 4;
  SetSlotStep(rig.Eng(), 1, StepDialArmPrompt);
  rig.Slot(2).InRow = 6;
  SetSlotStep(rig.Eng(), 2, StepInTalk);
  rig.Ui().DeviceViewEnabled.clear();

  StopJob(rig.Eng());
  EXPECT_EQ(TaskStopping, Task());
  EXPECT_EQ(std::vector<bool>{true}, rig.Ui().DeviceViewEnabled);
  EXPECT_EQ(StepHangUp, rig.Slot(0).Step);
  EXPECT_EQ(0u, rig.Slot(0).Retries);
  EXPECT_EQ(1u, rig.Slot(0).Countdown);
  EXPECT_EQ(1, rig.Doc().OutRowChanged[3]);
  // Row 4 was never dialled: the phone has nothing to hang up, and the row waits uncalled.
  EXPECT_EQ(StepReady, rig.Slot(1).Step);
  EXPECT_EQ(1, rig.Doc().OutRowChanged[4]);
  EXPECT_EQ(NotCalled, rig.Doc().OutRecord(4).Status);
  EXPECT_EQ(StepInHangUp, rig.Slot(2).Step);
  EXPECT_EQ(1, rig.Doc().InRowChanged[6]);

  StartJob(rig.Eng());
  EXPECT_TRUE(rig.Ui().HasMessage("请稍候再试!"));
  EXPECT_EQ(TaskStopping, Task());

  Tick();
  EXPECT_EQ(TaskStopping, Task());
  Ready(0);
  Ready(1);
  Tick();
  EXPECT_EQ(TaskStopping, Task());
  SetSlotStep(rig.Eng(), 2, StepGiveUp);
  Tick();
  EXPECT_EQ(TaskStopped, Task());
}

TEST_F(Scheduler, StopLeavesOtherStepsAlone) {
  Load(5);
  Select({0, 1, 2});
  StartJob(rig.Eng());
  const uint8_t steps[3] = {StepSmsResult, StepAfterCall, StepHangUp};
  for (unsigned i = 0; i < 3; ++i) {
    SetSlotStep(rig.Eng(), i, steps[i]);
    rig.Slot(i).Retries = 5;
  }
  StopJob(rig.Eng());
  EXPECT_EQ(TaskStopping, Task());
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[i], rig.Slot(i).Step);
    EXPECT_EQ(5u, rig.Slot(i).Retries);
  }
}

TEST_F(Scheduler, StopOutsideARunningJobOnlyEnablesTheView) {
  for (uint8_t task : {NoTask, TaskStopped, TaskDone, CheckingPhones, UploadingVoice, SendingNotice,
                       TaskStopping}) {
    rig.Doc().Task = task;
    SetSlotStep(rig.Eng(), 0, StepTalk);
    rig.Ui().DeviceViewEnabled.clear();
    StopJob(rig.Eng());
    EXPECT_EQ(task, Task());
    EXPECT_EQ(StepTalk, rig.Slot(0).Step) << int(task);
    EXPECT_EQ(std::vector<bool>{true}, rig.Ui().DeviceViewEnabled);
  }
}

TEST_F(Scheduler, RestartContinuesFromTheNextNumber) {
  Load(4);
  Select({0});
  StartJob(rig.Eng());
  Tick();
  ASSERT_EQ(StepDialKeyMode, rig.Slot(0).Step);
  rig.Slot(0).Retries = 0;
  SetSlotStep(rig.Eng(), 0, StepDialSent);  // the dial went out: the call counts
  StopJob(rig.Eng());
  EndCall(0);  // the hang-up counts the row
  Tick();
  ASSERT_EQ(TaskStopped, Task());
  rig.Slot(0).Pause = 0;
  StartJob(rig.Eng());
  Tick();
  EXPECT_EQ(1u, rig.Slot(0).OutRow);
  EXPECT_EQ(2u, rig.Doc().NextNumber);
}

// A stop while phones are still being given their numbers (steps 20 to 22, no dial sent yet):
// those rows stay uncalled and uncounted, and the next start dials them before new ones.
TEST_F(Scheduler, NumbersNotYetDialledAreDialledAfterTheRestart) {
  Load(6);
  Select({0, 1, 2});
  StartJob(rig.Eng());
  for (int i = 0; i < 3; ++i) Tick();
  const uint8_t steps[3] = {StepDialKeyMode, StepDialArmPrompt, StepDial};
  for (unsigned i = 0; i < 3; ++i) {
    ASSERT_EQ(i, rig.Slot(i).OutRow);
    SetSlotStep(rig.Eng(), i, steps[i]);
  }
  StopJob(rig.Eng());
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(StepReady, rig.Slot(i).Step) << i;
    EXPECT_EQ(NotCalled, rig.Doc().OutRecord(i).Status);
    EXPECT_EQ(1, rig.Doc().OutRowChanged[i]);
  }
  Tick();
  EXPECT_EQ(TaskStopped, Task());
  rig.AdvanceSeconds(10);  // pauses run down; no hang-up ever counts these rows
  EXPECT_EQ(0u, rig.Doc().CompletedCount);

  StartJob(rig.Eng());
  for (int i = 0; i < 3; ++i) Tick();
  for (unsigned j = 0; j < 3; ++j) {
    EXPECT_EQ(StepDialKeyMode, rig.Slot(j).Step);
    EXPECT_EQ(j, rig.Slot(j).OutRow);
  }
  EXPECT_EQ(3u, rig.Doc().NextNumber);
  // The job ends only once all six rows are done.
  for (unsigned j = 0; j < 3; ++j) {
    EndCall(j);
    Ready(j);
  }
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(6u, rig.Doc().NextNumber);
  for (unsigned j = 0; j < 3; ++j) EndCall(j);
  Tick();
  EXPECT_EQ(TaskDone, Task());
}

TEST_F(Scheduler, IdleStateTransitions) {
  struct Case {
    const char* Name;
    uint8_t Task;
    uint8_t Loaded;
    uint32_t Out, Completed;
    uint8_t BusySlot2Step;  // StepReady for "all idle"
    uint8_t TaskAfter;
  };
  const Case cases[] = {
      {"list loaded", NoTask, 1, 3, 0, StepReady, TaskStopped},
      {"no list", NoTask, 0, 0, 0, StepReady, NoTask},
      {"stopped, list deleted", TaskStopped, 0, 0, 0, StepReady, NoTask},
      {"done, list deleted", TaskDone, 0, 0, 0, StepReady, NoTask},
      {"stopped, list kept", TaskStopped, 1, 3, 0, StepReady, TaskStopped},
      {"check over, no list", CheckingPhones, 0, 0, 0, StepReady, NoTask},
      {"check over, job complete", CheckingPhones, 1, 3, 3, StepClosed, TaskDone},
      {"check over, job open", CheckingPhones, 1, 3, 1, StepGiveUp, TaskStopped},
      {"check still running", CheckingPhones, 1, 3, 1, StepCheckImei, CheckingPhones},
      {"upload over", UploadingVoice, 1, 3, 0, StepReady, TaskStopped},
      {"upload over, empty list", UploadingVoice, 1, 0, 0, StepReady, TaskDone},
      {"upload still running", UploadingVoice, 0, 0, 0, StepUploadAck, UploadingVoice},
  };
  for (const auto& c : cases) {
    rig.Doc().Task = c.Task;
    rig.Doc().NumbersLoaded = c.Loaded;
    rig.Doc().OutCount = c.Out;
    rig.Doc().CompletedCount = c.Completed;
    // Slot 2 lies beyond the phones found: these states wait for all three slots all the same.
    rig.Doc().PhonesFound = 2;
    SetSlotStep(rig.Eng(), 2, c.BusySlot2Step);
    Tick();
    EXPECT_EQ(c.TaskAfter, Task()) << c.Name;
  }
}

}  // namespace
}  // namespace callforge::test
