// Whole jobs against simulated phones in virtual time: the scheduler, the sequencer, the
// response handler and the record writers together.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/port_scan.h"
#include "engine/scheduler.h"
#include "engine/serial_link.h"
#include "protocol/phone_setup.h"
#include "protocol/sms.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

using phonesim::CallEnd;

constexpr char kRefusingPhone[] = "COM3 话机连续拒绝拨号, 已停止使用!";
constexpr char kNoPhoneLeft[] = "没有可用的话机, 任务已停止!";
constexpr char kNoNetworkPhone[] = "COM3 话机没有网络, 已停止使用!";
constexpr char kNoSimPhone[] = "COM3 话机没有可用的 SIM 卡, 已停止使用!";

class JobSim : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceSettings& cfg = sim.rig.Doc().Settings;
    cfg.MaxPdd = 30;
    cfg.MaxAlert = 30;
    cfg.MaxTalking = 600;
    cfg.VoiceRecord = 0;  // no WAV files from these tests
    phonesim::CallPlan plan;
    plan.RingSeconds = 2;
    plan.TalkSeconds = 4;
    for (unsigned port : {3, 4, 5}) sim.Phone(port).Config().DefaultPlan = plan;
    sim.rig.Start();
  }
  void Attach(unsigned slot, unsigned port, bool selected) {
    PortHandle h = kInvalidHandle;
    ASSERT_EQ(2, OpenPort(sim.rig.Eng(), port, h));
    DeviceSlot& s = sim.rig.Slot(slot);
    s.Handle = h;
    s.Port = static_cast<uint8_t>(port);
    PortEntry& row = sim.rig.Doc().Ports[slot];
    row.Port = static_cast<uint8_t>(port);
    row.Status = PortReady;
    row.Selected = selected ? 1 : 0;
    s.Retries = 0;
    SetSlotStep(sim.rig.Eng(), slot, StepReady);
    s.Pause = 0;
    if (sim.rig.Doc().PhonesFound < slot + 1) sim.rig.Doc().PhonesFound = slot + 1;
  }
  void Load(uint32_t count) {
    CCallforgeDoc& doc = sim.rig.Doc();
    for (uint32_t i = 0; i < count; ++i) {
      doc.OutRecord(i) = CallRecord{};
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "1380013%04u", i);
    }
    doc.OutCount = count;
    doc.NextNumber = 0;
    doc.CompletedCount = 0;
    doc.NumbersLoaded = 1;
  }
  // Advances until pred holds, noting every job state seen on the way.
  bool RunUntil(const std::function<bool()>& pred, uint64_t limitMs) {
    return sim.rig.RunUntil(
        [&] {
          if (tasks.empty() || tasks.back() != sim.rig.Doc().Task)
            tasks.push_back(sim.rig.Doc().Task);
          return pred();
        },
        limitMs);
  }
  uint8_t Task() { return sim.rig.Doc().Task; }

  SimRig sim{{3, 4, 5}};
  std::vector<uint8_t> tasks;
};

TEST_F(JobSim, TenNumbersOverTwoSelectedPhones) {
  // Equal pauses: the phone that started first is free first.
  sim.rig.Doc().Settings.CallPauseMin = 3;
  sim.rig.Doc().Settings.CallPauseMax = 3;
  Attach(0, 3, true);
  Attach(1, 4, true);
  Attach(2, 5, false);
  Load(10);
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskStopped; }, 2000)) << "the tick sees the list";
  StartJob(sim.rig.Eng());
  ASSERT_EQ(TaskRunning, Task());

  // Ticks come from timer 3 and timer 1, which may fall due in the same millisecond.
  ASSERT_TRUE(RunUntil([&] { return sim.rig.Doc().NextNumber >= 1; }, 2000));
  const uint64_t first = sim.rig.NowMs();
  EXPECT_TRUE(IsOutCallStep(sim.rig.Slot(0).Step));
  EXPECT_EQ(0u, sim.rig.Slot(0).OutRow);
  ASSERT_TRUE(RunUntil([&] { return sim.rig.Doc().NextNumber >= 2; }, 2000));
  EXPECT_LE(sim.rig.NowMs() - first, 500u) << "the next tick";
  EXPECT_EQ(2u, sim.rig.Doc().NextNumber);
  EXPECT_TRUE(IsOutCallStep(sim.rig.Slot(1).Step));
  EXPECT_EQ(1u, sim.rig.Slot(1).OutRow);

  ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 600000));
  const CCallforgeDoc& doc = sim.rig.Doc();
  EXPECT_EQ(10u, doc.CompletedCount);
  EXPECT_EQ(doc.OutCount, doc.CompletedCount);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(Succeeded, doc.CallRecords[i].Status) << i;

  // Every number called exactly once, over the two ticked phones only.
  const auto& a = sim.Phone(3).Calls();
  const auto& b = sim.Phone(4).Calls();
  EXPECT_TRUE(sim.Phone(5).Calls().empty()) << "an unticked phone never gets a number";
  std::multiset<std::string> called;
  for (const auto* calls : {&a, &b})
    for (const auto& c : *calls) called.insert(c.Number);
  ASSERT_EQ(10u, called.size());
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(1u, called.count(doc.CallRecords[i].Number));
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ("13800130000", a[0].Number);
  EXPECT_EQ("13800130001", b.at(0).Number);
  EXPECT_EQ("13800130002", a[1].Number) << "row 2 goes to the phone that finished first";
  // A phone's next call comes only after its call is over and its pause has run down.
  const uint32_t minPause = doc.Settings.CallPauseMin;
  for (const auto* calls : {&a, &b})
    for (size_t i = 1; i < calls->size(); ++i) {
      ASSERT_NE(phonesim::kNever, (*calls)[i - 1].EndMs);
      EXPECT_GE((*calls)[i].StartMs, (*calls)[i - 1].EndMs + minPause * 1000) << i;
    }
}

TEST_F(JobSim, EmptyListEndsAtOnceAndNoticeIsSent) {
  Attach(0, 3, true);
  DeviceSettings& cfg = sim.rig.Doc().Settings;
  cfg.NoticeSmsSendFlag = 1;
  cfg.SmsTextMode = 1;
  std::strcpy(cfg.NoticeSmsContent, "Job finished");
  std::strcpy(cfg.ManagerNumber, "13900139000");
  Load(0);
  sim.rig.Doc().Task = TaskStopped;
  StartJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 60000));
  EXPECT_EQ((std::vector<uint8_t>{TaskRunning, SendingNotice, TaskDone}), tasks);
  ASSERT_EQ(1u, sim.Phone(3).Messages().size());
  EXPECT_EQ("13900139000", sim.Phone(3).Messages()[0].Number);
  EXPECT_EQ("Job finished", sim.Phone(3).Messages()[0].Raw);
  EXPECT_TRUE(sim.Phone(3).Calls().empty());
}

TEST_F(JobSim, NoticeAfterTheLastCallInPduMode) {
  Attach(0, 3, true);
  Attach(1, 4, true);
  DeviceSettings& cfg = sim.rig.Doc().Settings;
  cfg.NoticeSmsSendFlag = 1;
  cfg.SmsTextMode = 0;
  std::strcpy(cfg.NoticeSmsContent, "\xC8\xCE\xCE\xF1\xCD\xEA\xB3\xC9");  // "任务完成" in GBK
  std::strcpy(cfg.ManagerNumber, "13900139000");
  Load(3);
  sim.rig.Doc().Task = TaskStopped;
  StartJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 300000));
  EXPECT_EQ((std::vector<uint8_t>{TaskRunning, SendingNotice, TaskDone}), tasks);
  EXPECT_EQ(3u, sim.rig.Doc().CompletedCount);
  // One phone sends it: whichever ticked phone was first free once all were idle.
  ASSERT_EQ(1u, sim.Phone(3).Messages().size() + sim.Phone(4).Messages().size());
  const auto& m =
      sim.Phone(3).Messages().empty() ? sim.Phone(4).Messages()[0] : sim.Phone(3).Messages()[0];
  EXPECT_TRUE(m.Accepted) << m.Error;
  EXPECT_EQ("13900139000", m.Number);
  EXPECT_EQ("任务完成", m.Utf8);
  // Sent after every call had ended.
  for (unsigned port : {3, 4})
    for (const auto& c : sim.Phone(port).Calls()) EXPECT_LT(c.EndMs, m.Ms);
}

TEST_F(JobSim, StopDuringConnectedOutboundAndIncomingCalls) {
  Attach(0, 3, true);
  Attach(1, 4, true);
  phonesim::CallPlan endless;
  endless.RingSeconds = 10;
  endless.TalkSeconds = phonesim::kForever;
  sim.Phone(3).Config().DefaultPlan = endless;
  Load(5);
  sim.rig.Doc().Task = TaskStopped;
  // Slot 1 is busy with an incoming call when the job starts, so row 0 goes to slot 0.
  ASSERT_TRUE(sim.Phone(4).Ring("13912345678", sim.rig.NowMs(), endless));
  ASSERT_TRUE(RunUntil([&] { return sim.rig.Slot(1).Step == StepInRing; }, 2000));
  StartJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil(
      [&] { return sim.rig.Slot(0).Step == StepTalk && IsInConnected(sim.rig.Slot(1).Step); },
      60000));
  EXPECT_EQ(1u, sim.rig.Doc().NextNumber);
  sim.rig.AdvanceSeconds(3);

  StopJob(sim.rig.Eng());
  EXPECT_EQ(TaskStopping, Task());
  EXPECT_EQ(StepHangUp, sim.rig.Slot(0).Step);
  EXPECT_EQ(StepInHangUp, sim.rig.Slot(1).Step);
  EXPECT_EQ(Succeeded, sim.rig.Doc().CallRecords[0].Status) << "the call's record is settled";
  EXPECT_EQ(InAnswered, sim.rig.Doc().InRecord(0).Status);
  StartJob(sim.rig.Eng());
  EXPECT_TRUE(sim.rig.Ui().HasMessage("请稍候再试!"));

  ASSERT_TRUE(RunUntil([&] { return Task() == TaskStopped; }, 30000));
  EXPECT_EQ(StepReady, sim.rig.Slot(0).Step);
  EXPECT_EQ(StepReady, sim.rig.Slot(1).Step);
  ASSERT_EQ(1u, sim.Phone(3).Calls().size());
  EXPECT_EQ(CallEnd::LocalHangUp, sim.Phone(3).Calls()[0].End);
  ASSERT_EQ(1u, sim.Phone(4).Calls().size());
  EXPECT_EQ(CallEnd::LocalHangUp, sim.Phone(4).Calls()[0].End);
  EXPECT_EQ(1u, sim.rig.Doc().CompletedCount);
  EXPECT_EQ(1u, sim.rig.Doc().NextNumber) << "nothing more handed out";

  // A new start continues with row 1: the row handed out before the stop is not called again.
  sim.Phone(3).Config().DefaultPlan = sim.Phone(4).Config().DefaultPlan;
  StartJob(sim.rig.Eng());
  ASSERT_EQ(TaskRunning, Task());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 300000));
  std::multiset<std::string> called;
  for (unsigned port : {3, 4})
    for (const auto& c : sim.Phone(port).Calls())
      if (c.Dir == phonesim::Direction::Out) called.insert(c.Number);
  EXPECT_EQ(5u, called.size());
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(1u, called.count(sim.rig.Doc().CallRecords[i].Number)) << i;
  EXPECT_EQ(5u, sim.rig.Doc().CompletedCount);
}

// A phone that cannot dial is taken out after its first refusal, with one message naming it and
// why, once the program has asked it (or the phone gave the reason with the refusal). The number
// it refused is not counted against the number: it goes to the other phones, and every number
// is called once.
TEST_F(JobSim, APhoneWithoutNetworkOrSimIsTakenOutAndTheOthersGoOn) {
  phonesim::CallPlan simGone;  // the phone says why with the refusal: no network service
  simGone.Result = phonesim::Outcome::Refused;
  simGone.RefuseCode = 30;
  const struct {
    const char* Name;
    std::function<void(phonesim::PhoneConfig&)> Fault;
    const char* Message;
    bool Asked;  // the program asked the phone about its SIM and network
  } kCases[] = {
      {"searching", [](phonesim::PhoneConfig& c) { c.Fault.NoNetwork = true; }, kNoNetworkPhone,
       true},
      {"registration denied",
       [](phonesim::PhoneConfig& c) {
         c.Fault.NoNetwork = true;
         c.Fault.LostRegistration = 3;
       },
       kNoNetworkPhone, true},
      {"not searching",
       [](phonesim::PhoneConfig& c) {
         c.Fault.NoNetwork = true;
         c.Fault.LostRegistration = 0;
       },
       kNoNetworkPhone, true},
      {"no SIM", [](phonesim::PhoneConfig& c) { c.Fault.NoSim = true; }, kNoSimPhone, true},
      {"the reason given", [&](phonesim::PhoneConfig& c) { c.DefaultPlan = simGone; },
       kNoNetworkPhone, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    SimRig rig{{3, 4, 5}};
    phonesim::CallPlan plan;
    plan.RingSeconds = 2;
    plan.TalkSeconds = 4;
    for (unsigned port : {3, 4, 5}) rig.Phone(port).Config().DefaultPlan = plan;
    c.Fault(rig.Phone(3).Config());
    rig.rig.Doc().Settings = sim.rig.Doc().Settings;
    rig.rig.Start();
    for (unsigned i = 0; i < 3; ++i) {
      PortHandle h = kInvalidHandle;
      ASSERT_EQ(2, OpenPort(rig.rig.Eng(), 3 + i, h));
      DeviceSlot& s = rig.rig.Slot(i);
      s.Handle = h;
      s.Port = static_cast<uint8_t>(3 + i);
      PortEntry& row = rig.rig.Doc().Ports[i];
      row.Port = s.Port;
      row.Status = PortReady;
      row.Selected = 1;
      SetSlotStep(rig.rig.Eng(), i, StepReady);
      s.Pause = 0;
    }
    CCallforgeDoc& doc = rig.rig.Doc();
    doc.PhonesFound = 3;
    for (uint32_t i = 0; i < 12; ++i)
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "1380013%04u", i);
    doc.OutCount = 12;
    doc.NumbersLoaded = 1;
    doc.Task = TaskStopped;
    StartJob(rig.rig.Eng());
    ASSERT_TRUE(rig.rig.RunUntil([&] { return doc.Task == TaskDone; }, 600000));
    EXPECT_EQ(12u, doc.CompletedCount);
    for (uint32_t i = 0; i < 12; ++i) {
      EXPECT_EQ(Succeeded, doc.CallRecords[i].Status) << i;
      EXPECT_EQ(0u, doc.CallRecords[i].DialRefusals) << i;
    }
    EXPECT_EQ(1u, rig.Phone(3).RefusedDials());
    EXPECT_TRUE(rig.Phone(3).Calls().empty());
    EXPECT_EQ(12u, rig.Phone(4).Calls().size() + rig.Phone(5).Calls().size());
    EXPECT_EQ(StepGiveUp, rig.rig.Slot(0).Step);
    EXPECT_EQ(PortUnavailable, doc.Ports[0].Status);
    ASSERT_EQ(1u, rig.rig.Ui().Messages.size());
    EXPECT_EQ(c.Message, rig.rig.Ui().Messages[0].Text);
    EXPECT_EQ(c.Asked, rig.Phone(3).Received().find("AT+CPIN?\r") != std::string::npos);
    for (unsigned port : {4, 5})
      EXPECT_EQ(std::string::npos, rig.Phone(port).Received().find("AT+CPIN?"))
          << "a phone that placed its calls is asked nothing";
  }
}

// Four numbers the network bars at the head of the list: each is refused by healthy phones, ends
// "呼叫失败" after three refusals, and takes no phone out; the good numbers behind them are all
// called and the job ends.
TEST_F(JobSim, BarredNumbersAtTheHeadOfTheListTakeNoPhoneOut) {
  phonesim::CallPlan barred;
  barred.Result = phonesim::Outcome::Refused;
  phonesim::CallPlan barredWithCode = barred;
  barredWithCode.RefuseCode = 257;  // a reason that is not the phone's
  for (unsigned i = 0; i < 3; ++i) Attach(i, 3 + i, true);
  Load(10);
  for (unsigned port : {3, 4, 5})
    for (uint32_t r = 0; r < 4; ++r)
      sim.Phone(port).Config().Plans[sim.rig.Doc().OutRecord(r).Number] =
          r % 2 ? barredWithCode : barred;
  sim.rig.Doc().Task = TaskStopped;
  StartJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 600000));
  const CCallforgeDoc& doc = sim.rig.Doc();
  EXPECT_EQ(10u, doc.CompletedCount);
  for (uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(i < 4 ? Failed : Succeeded, doc.CallRecords[i].Status) << i;
  uint32_t refused = 0;
  for (unsigned port : {3, 4, 5}) refused += sim.Phone(port).RefusedDials();
  EXPECT_EQ(12u, refused) << "three refusals of each barred number";
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(StepReady, sim.rig.Slot(i).Step) << i;
    EXPECT_EQ(PortReady, doc.Ports[i].Status) << i;
  }
  EXPECT_TRUE(sim.rig.Ui().Messages.empty());
  EXPECT_EQ((std::vector<uint8_t>{TaskRunning, TaskDone}), tasks);
}

// A phone on the network with its SIM that refuses every number (no credit, say), while the
// other phones place the numbers it refused: after three such numbers it is taken out, with one
// message naming it.
TEST_F(JobSim, APhoneThatRefusesWhatTheOthersDialIsTakenOut) {
  phonesim::CallPlan refused;
  refused.Result = phonesim::Outcome::Refused;
  sim.Phone(3).Config().DefaultPlan = refused;
  for (unsigned i = 0; i < 3; ++i) Attach(i, 3 + i, true);
  Load(12);
  sim.rig.Doc().Task = TaskStopped;
  StartJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 600000));
  const CCallforgeDoc& doc = sim.rig.Doc();
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(Succeeded, doc.CallRecords[i].Status) << i;
  EXPECT_GE(sim.Phone(3).RefusedDials(), 3u);
  EXPECT_LE(sim.Phone(3).RefusedDials(), 4u) << "out once the third was placed elsewhere";
  EXPECT_EQ(StepGiveUp, sim.rig.Slot(0).Step);
  EXPECT_EQ(PortUnavailable, doc.Ports[0].Status);
  ASSERT_EQ(1u, sim.rig.Ui().Messages.size());
  EXPECT_EQ(kRefusingPhone, sim.rig.Ui().Messages[0].Text);
}

// A call a dead run left up on a phone is ended before the phone's first dial, and the phone
// then dials as usual. A healthy idle phone is sent one command more: the hang-up.
TEST_F(JobSim, ACallLeftUpOnAPhoneIsEndedBeforeItsFirstDial) {
  sim.Phone(3).Config().DefaultPlan.TalkSeconds = phonesim::kForever;
  sim.Phone(3).Feed("ATD10000;\r", 0);
  sim.rig.AdvanceSeconds(10);
  sim.Phone(3).Config().DefaultPlan.TalkSeconds = 4;
  ASSERT_TRUE(sim.Phone(3).InCall());
  ASSERT_EQ(nullptr, BeginConnect(sim.rig.Eng()));
  ASSERT_TRUE(RunUntil([&] { return IsIdleTask(Task()); }, 60000));
  ASSERT_EQ(3u, FinishConnect(sim.rig.Eng()).Ready);
  std::string afterCheck[3];
  for (unsigned port : {3, 4, 5}) afterCheck[port - 3] = sim.Phone(port).Received();
  Load(6);
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskStopped; }, 2000));
  StartJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 600000));
  const CCallforgeDoc& doc = sim.rig.Doc();
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Succeeded, doc.CallRecords[i].Status) << i;
  EXPECT_EQ(0u, sim.Phone(3).RefusedDials());
  ASSERT_FALSE(sim.Phone(3).Calls().empty());
  EXPECT_EQ(CallEnd::LocalHangUp, sim.Phone(3).Calls()[0].End);
  EXPECT_TRUE(sim.rig.Ui().Messages.empty());
  for (unsigned port : {3, 4, 5}) {
    SCOPED_TRACE(port);
    const std::string job = sim.Phone(port).Received().substr(afterCheck[port - 3].size());
    const size_t firstDial = job.find("ATD");
    ASSERT_NE(std::string::npos, firstDial);
    EXPECT_EQ(0u, job.find("ATH\r")) << "the hang-up comes first";
    EXPECT_EQ(std::string::npos, job.find("ATH\r", 1)) << "and once";
    EXPECT_EQ(std::string::npos, afterCheck[port - 3].find("ATH"));
    EXPECT_EQ(std::string("ATH\r") + KeyModeCommand(sim.rig.Eng()) + "AT+PLAYWAV=2\r",
              job.substr(0, firstDial));
  }
}

// A number the network bars is refused by every phone: after three refusals it is "呼叫失败"
// and counts as completed. The phones are not to blame and go on; the job ends.
TEST_F(JobSim, ABarredNumberFailsAfterThreeRefusals) {
  phonesim::CallPlan barred;
  barred.Result = phonesim::Outcome::Refused;
  for (const unsigned phones : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(phones) + " phones");
    for (unsigned i = 0; i < phones; ++i)
      if (sim.rig.Slot(i).Handle == kInvalidHandle) Attach(i, 3 + i, true);
    Load(5);
    for (unsigned port : {3, 4, 5}) sim.Phone(port).Config().Plans["13800130002"] = barred;
    uint32_t refusedBefore = 0;
    for (unsigned port : {3, 4, 5}) refusedBefore += sim.Phone(port).RefusedDials();
    sim.rig.Doc().Task = TaskStopped;
    StartJob(sim.rig.Eng());
    ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 600000));
    const CCallforgeDoc& doc = sim.rig.Doc();
    EXPECT_EQ(5u, doc.CompletedCount);
    for (uint32_t i = 0; i < 5; ++i)
      EXPECT_EQ(i == 2 ? Failed : Succeeded, doc.CallRecords[i].Status) << i;
    EXPECT_STREQ("呼叫失败", CallStatusText(doc.CallRecords[2].Status));
    uint32_t refused = 0;
    for (unsigned port : {3, 4, 5}) refused += sim.Phone(port).RefusedDials();
    EXPECT_EQ(3u, refused - refusedBefore);
    for (unsigned i = 0; i < phones; ++i) {
      EXPECT_EQ(StepReady, sim.rig.Slot(i).Step) << i;
      EXPECT_EQ(PortReady, doc.Ports[i].Status) << i;
    }
    EXPECT_TRUE(sim.rig.Ui().Messages.empty());
    // The list is done; the next round loads it again.
    sim.rig.Doc().NumbersLoaded = 0;
    ASSERT_TRUE(RunUntil([&] { return Task() == NoTask; }, 2000));
  }
}

// The only phone has no network: it refuses a number and is taken out, and the job, with no
// phone left, stops and says so rather than wait for nothing. No number is failed for the
// phone's fault: once the phone works again and is checked, a new start calls every number.
TEST_F(JobSim, AJobWithoutAPhoneLeftStops) {
  sim.Phone(3).Config().Fault.NoNetwork = true;
  Attach(0, 3, true);
  Load(5);
  sim.rig.Doc().Task = TaskStopped;
  StartJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskStopped; }, 120000));
  EXPECT_EQ((std::vector<uint8_t>{TaskRunning, TaskStopping, TaskStopped}), tasks);
  EXPECT_EQ(1u, sim.Phone(3).RefusedDials());
  const CCallforgeDoc& doc = sim.rig.Doc();
  EXPECT_EQ(0u, doc.CompletedCount);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(NotCalled, doc.CallRecords[i].Status) << i;
  ASSERT_EQ(2u, sim.rig.Ui().Messages.size());
  EXPECT_EQ(kNoNetworkPhone, sim.rig.Ui().Messages[0].Text);
  EXPECT_EQ(kNoPhoneLeft, sim.rig.Ui().Messages[1].Text);
  ASSERT_FALSE(sim.rig.Ui().DeviceViewEnabled.empty());
  EXPECT_TRUE(sim.rig.Ui().DeviceViewEnabled.back()) << "the operator can check the phones";
  sim.rig.AdvanceSeconds(30);
  EXPECT_EQ(1u, sim.Phone(3).RefusedDials()) << "nothing more is dialled";
  EXPECT_EQ(2u, sim.rig.Ui().Messages.size());

  sim.Phone(3).Config().Fault.NoNetwork = false;
  ASSERT_EQ(0, CheckPhones(sim.rig.Eng(), 0, false));
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskStopped; }, 60000));
  ASSERT_EQ(StepReady, sim.rig.Slot(0).Step);
  StartJob(sim.rig.Eng());
  ASSERT_TRUE(RunUntil([&] { return Task() == TaskDone; }, 300000));
  EXPECT_EQ(5u, doc.CompletedCount);
  std::multiset<std::string> called;
  for (const auto& c : sim.Phone(3).Calls()) called.insert(c.Number);
  ASSERT_EQ(5u, called.size());
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Succeeded, doc.CallRecords[i].Status) << i;
    EXPECT_EQ(1u, called.count(doc.CallRecords[i].Number)) << i;
  }
  EXPECT_EQ(2u, sim.rig.Ui().Messages.size());
}

}  // namespace
}  // namespace callforge::test
