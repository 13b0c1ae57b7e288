// Outbound calls end to end against simulated phones, in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/call_fixture.h"
#include "protocol/check_scripted_ports.h"
#include "protocol/sequencer.h"

namespace callforge::test {
namespace {

using phonesim::CallEnd;
using phonesim::CallPlan;
using phonesim::Outcome;

using Call = CallFixture;

uint32_t Le32(const std::string& s, size_t at) {
  return uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8) | (uint8_t(s[at + 2]) << 16) |
         (uint32_t(uint8_t(s[at + 3])) << 24);
}

TEST_F(Call, AnsweredWithKeysAndRecording) {
  CallPlan plan;
  plan.RingSeconds = 3;
  plan.TalkSeconds = 15;
  plan.Keys = {{3, '1'}, {8, '#'}};
  sim.Phone(3).Config().Plans["13800138000"] = plan;
  Dial(0, 0, "13800138000");
  ASSERT_TRUE(RunUntilIdle(0));

  const CallRecord& rec = Out(0);
  EXPECT_EQ(Succeeded, rec.Status);
  EXPECT_STREQ("1#", rec.Keys);
  EXPECT_GE(rec.TalkSeconds, 14u);
  EXPECT_LE(rec.TalkSeconds, 16u);
  EXPECT_EQ(1u, sim.rig.Doc().CompletedCount);
  EXPECT_EQ(1, sim.rig.Doc().OutRowChanged[0]);

  ASSERT_EQ(1u, sim.Phone(3).Calls().size());
  const phonesim::CallTruth& truth = sim.Phone(3).Calls()[0];
  EXPECT_EQ(CallEnd::FarHangUp, truth.End);
  EXPECT_EQ("1#", truth.Keys);
  EXPECT_TRUE(truth.PromptPlayed);
  EXPECT_NE(phonesim::kNever, truth.PromptStopMs);  // the first key stopped it
  EXPECT_NE(phonesim::kNever, truth.RecordStartMs);
  ASSERT_FALSE(truth.Audio.empty());
  // Local time 09:00:00 is virtual millisecond 0: the row started when the dial went out.
  EXPECT_EQ(2024, rec.StartTime.Year);
  EXPECT_EQ(9, rec.StartTime.Hour);
  EXPECT_EQ(truth.StartMs / 60000, rec.StartTime.Minute);
  EXPECT_EQ(truth.StartMs / 1000 % 60, rec.StartTime.Second);

  // The file holds exactly the audio the phone streamed.
  const auto files = Files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].rfind("CallOut_13800138000_2024-03-05_09-", 0)) << files[0];
  const std::string wav = Read(files[0]);
  ASSERT_EQ(44 + truth.Audio.size(), wav.size());
  EXPECT_TRUE(std::equal(truth.Audio.begin(), truth.Audio.end(),
                         reinterpret_cast<const uint8_t*>(wav.data()) + 44));

  // The pop-up named the number at talk second 2 and closed five seconds later.
  ASSERT_EQ(1u, sim.rig.Ui().CallPopups.size());
  EXPECT_EQ("13800138000", sim.rig.Ui().CallPopups[0]);
  EXPECT_FALSE(sim.rig.Ui().CallPopupOpen);
  EXPECT_FALSE(sim.rig.Eng().CallPopupOpen);
  EXPECT_TRUE(sim.rig.Ui().Messages.empty());
}

TEST_F(Call, CallLongerThanTheOldTextBufferIsRecordedWhole) {
  // 45 minutes: the 57,600,000-byte text buffer of old held 43.6 of them.
  Settings().MaxTalking = 7200;
  CallPlan plan;
  plan.RingSeconds = 2;
  plan.TalkSeconds = 45 * 60;
  sim.Phone(3).Config().Plans["13800138000"] = plan;
  Dial(0, 0, "13800138000");
  sim.rig.AdvanceSeconds(600);
  // Ten minutes in, the audio is on disk already, under the provisional name.
  EXPECT_EQ((std::vector<std::string>{"CallOut_13800138000.part1"}), Files());
  EXPECT_GT(std::filesystem::file_size("CallOut_13800138000.part1"), 9u * 1000 * 1000);
  ASSERT_TRUE(
      sim.rig.RunUntil([&] { return sim.rig.Slot(0).Step == StepReady; }, 50 * 60 * 1000, 1000));
  EXPECT_EQ(Succeeded, Out(0).Status);
  const phonesim::CallTruth& truth = sim.Phone(3).Calls()[0];
  ASSERT_GT(truth.Audio.size(), 44u * 60 * 16000);  // recorded from the tenth second on
  const auto files = Files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(files[0], Out(0).Recording);
  const std::string wav = Read(files[0]);
  ASSERT_EQ(44 + truth.Audio.size(), wav.size());
  EXPECT_TRUE(std::equal(truth.Audio.begin(), truth.Audio.end(),
                         reinterpret_cast<const uint8_t*>(wav.data()) + 44));
  EXPECT_TRUE(sim.rig.Ui().Messages.empty());
}

TEST_F(Call, RecordingOfAKilledProgramIsSettledAtTheNextStart) {
  CallPlan plan;
  plan.RingSeconds = 2;
  plan.TalkSeconds = 120;
  sim.Phone(3).Config().Plans["13800138000"] = plan;
  Dial(0, 0, "13800138000");
  sim.rig.AdvanceSeconds(40);
  ASSERT_EQ((std::vector<std::string>{"CallOut_13800138000.part1"}), Files());
  // The program dies here: nothing settles the call. What it wrote is on disk as it is now;
  // the program started again in the same folder finds it.
  const std::string left = Read("CallOut_13800138000.part1");
  ASSERT_GT(left.size(), 44u + 16000 * 20);
  EXPECT_EQ(std::string(4, '\0'), left.substr(40, 4)) << "no sizes yet";
  SimRig again;
  again.rig.Start();
  const auto files = Files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].rfind("CallOut_13800138000_", 0)) << files[0];
  EXPECT_EQ(".wav", files[0].substr(files[0].size() - 4));
  const std::string wav = Read(files[0]);
  ASSERT_EQ(left.size(), wav.size());
  EXPECT_EQ(wav.size() - 8, static_cast<size_t>(Le32(wav, 4)));
  EXPECT_EQ(wav.size() - 44, static_cast<size_t>(Le32(wav, 40)));
  // Byte for byte the audio the phone had streamed and the program had taken by then.
  const phonesim::CallTruth& truth = sim.Phone(3).Calls()[0];
  ASSERT_LE(wav.size() - 44, truth.Audio.size());
  EXPECT_TRUE(
      std::equal(wav.begin() + 44, wav.end(), reinterpret_cast<const char*>(truth.Audio.data())));
  EXPECT_GT(wav.size() - 44 + 16000, truth.Audio.size()) << "at most a second is still unread";
}

TEST_F(Call, TwoPhonesAtOnceShowOnePopUp) {
  CallPlan plan;
  plan.RingSeconds = 2;
  plan.TalkSeconds = 8;
  sim.Phone(3).Config().DefaultPlan = plan;
  sim.Phone(4).Config().DefaultPlan = plan;
  Dial(0, 0, "10001");
  sim.rig.AdvanceMs(1000);
  Dial(1, 1, "10002");
  ASSERT_TRUE(sim.rig.RunUntil(
      [&] {
        return Out(0).Status == Succeeded && Out(1).Status == Succeeded &&
               sim.rig.Slot(1).Step == StepReady;
      },
      60000));
  EXPECT_EQ(2u, sim.rig.Doc().CompletedCount);
  EXPECT_EQ(std::vector<std::string>{"10001"}, sim.rig.Ui().CallPopups);
  EXPECT_EQ(2u, Files().size());
  EXPECT_EQ("10001", sim.Phone(3).Calls()[0].Number);
  EXPECT_EQ("10002", sim.Phone(4).Calls()[0].Number);
}

TEST_F(Call, RingsWithoutAnswer) {
  Settings().MaxAlert = 10;
  CallPlan plan;
  plan.Result = Outcome::NoAnswer;
  plan.SetupMs = 3000;  // ringing reported once the slot waits for it
  sim.Phone(3).Config().DefaultPlan = plan;
  Dial(0, 4, "10086");
  const uint64_t ringing = TimeOfStep(0, StepAlerting);
  ASSERT_NE(0u, ringing);
  EXPECT_EQ(Alerting, Out(4).Status);
  const uint64_t abandoned = TimeOfStep(0, StepHangUp);
  ASSERT_NE(0u, abandoned);
  // The eleventh timeout of the ringing step gives up.
  EXPECT_GT(abandoned - ringing, 10000u);
  EXPECT_LE(abandoned - ringing, 11000u);
  EXPECT_EQ(NoAnswer, Out(4).Status);
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(1u, sim.rig.Doc().CompletedCount);  // counted once, when the hang-up was confirmed
  EXPECT_EQ(CallEnd::LocalHangUp, sim.Phone(3).Calls()[0].End);
  // One before the first dial (the phone was just checked), one for the call.
  EXPECT_EQ(2u, Count(sim.Phone(3).Received(), "ATH\r"));
  EXPECT_TRUE(Files().empty());
}

TEST_F(Call, NeverRings) {
  Settings().MaxPdd = 8;
  CallPlan plan;
  plan.Result = Outcome::Unreachable;
  sim.Phone(3).Config().DefaultPlan = plan;
  Dial(0, 0, "10086");
  const uint64_t dialled = TimeOfStep(0, StepDialSent);
  const uint64_t abandoned = TimeOfStep(0, StepHangUp);
  ASSERT_NE(0u, abandoned);
  EXPECT_EQ(9000u, abandoned - dialled);  // MaxPdd + 1 seconds after the dial command
  EXPECT_EQ(Failed, Out(0).Status);
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(1u, sim.rig.Doc().CompletedCount);
  EXPECT_EQ(Failed, Out(0).Status);
  EXPECT_TRUE(Files().empty());
}

TEST_F(Call, NoCarrier) {
  CallPlan plan;
  plan.Result = Outcome::NoCarrier;
  plan.RingSeconds = 4;
  sim.Phone(3).Config().DefaultPlan = plan;
  Dial(0, 0, "10086");
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(Failed, Out(0).Status);
  EXPECT_EQ(1u, sim.rig.Doc().CompletedCount);
  EXPECT_EQ(1u, Count(sim.Phone(3).Received(), "ATH\r")) << "only the one before the dial";
  EXPECT_TRUE(Files().empty());
}

TEST_F(Call, TalkLimit) {
  Settings().MaxTalking = 10;
  Settings().RecordDelay = 0;  // no recording started: an empty WAV
  CallPlan plan;
  plan.RingSeconds = 1;
  plan.TalkSeconds = phonesim::kForever;
  sim.Phone(3).Config().DefaultPlan = plan;
  Dial(0, 0, "10086");
  const uint64_t talking = TimeOfStep(0, StepTalk);
  const uint64_t limit = TimeOfStep(0, StepHangUp);
  ASSERT_NE(0u, limit);
  EXPECT_GT(limit - talking, 10000u);
  EXPECT_LE(limit - talking, 11000u);
  EXPECT_EQ(Succeeded, Out(0).Status);
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(1u, sim.rig.Doc().CompletedCount);
  EXPECT_EQ(CallEnd::LocalHangUp, sim.Phone(3).Calls()[0].End);
  ASSERT_EQ(1u, Files().size());
  EXPECT_EQ(44u, Read(Files()[0]).size());
}

TEST_F(Call, RecordDelayStopsThePrompt) {
  Settings().RecordDelay = 4;
  CallPlan plan;
  plan.RingSeconds = 1;
  plan.TalkSeconds = 9;
  sim.Phone(3).Config().DefaultPlan = plan;
  Dial(0, 0, "10086");
  ASSERT_TRUE(RunUntilIdle(0));
  const phonesim::CallTruth& truth = sim.Phone(3).Calls()[0];
  ASSERT_NE(phonesim::kNever, truth.PromptStopMs);
  EXPECT_GT(truth.PromptStopMs - truth.ConnectMs, 3000u);
  EXPECT_LE(truth.PromptStopMs - truth.ConnectMs, 4200u);
  ASSERT_NE(phonesim::kNever, truth.RecordStartMs);
  EXPECT_GT(truth.RecordStartMs, truth.PromptStopMs);
  EXPECT_LE(truth.RecordStartMs - truth.PromptStopMs, 1200u);
  const std::string wav = Read(Files().at(0));
  EXPECT_EQ(44 + truth.Audio.size(), wav.size());
}

TEST_F(Call, StopVoiceButton) {
  Settings().RecordDelay = 0;
  CallPlan plan;
  plan.RingSeconds = 1;
  plan.TalkSeconds = 12;
  sim.Phone(3).Config().DefaultPlan = plan;
  Dial(0, 0, "10086");
  ASSERT_NE(0u, TimeOfStep(0, StepTalk));
  sim.rig.AdvanceSeconds(5);
  EXPECT_EQ(phonesim::kNever, sim.Phone(3).Calls()[0].PromptStopMs);
  const uint64_t pressed = sim.rig.NowMs();
  StopVoice(sim.rig.Eng());
  ASSERT_TRUE(RunUntilIdle(0));
  const phonesim::CallTruth& truth = sim.Phone(3).Calls()[0];
  ASSERT_NE(phonesim::kNever, truth.PromptStopMs);
  EXPECT_LE(truth.PromptStopMs - pressed, 1100u);
  EXPECT_NE(phonesim::kNever, truth.RecordStartMs);
  EXPECT_EQ(0, sim.rig.Slot(0).StopVoiceRequest);
  EXPECT_EQ(1u, Count(sim.Phone(3).Received(), "AT+PLAYWAV=0\r"));
}

TEST_F(Call, DialPrefix) {
  struct Case {
    const char* prefix;
    const char* dialled;
  };
  const Case cases[] = {{"", "10086"}, {"9,0", "910086"}, {"abc9", "10086"}, {"*31#", "*31#10086"}};
  CallPlan plan;
  plan.Result = Outcome::NoCarrier;
  plan.RingSeconds = 3;
  sim.Phone(3).Config().DefaultPlan = plan;
  uint32_t row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::memset(Settings().AddPrefix, 0, kNumberSize);
    std::strcpy(Settings().AddPrefix, c.prefix);
    Dial(0, row, "10086");
    ASSERT_TRUE(RunUntilIdle(0));
    ASSERT_EQ(row + 1, sim.Phone(3).Calls().size());
    EXPECT_EQ(c.dialled, sim.Phone(3).Calls()[row].Number);
    ++row;
  }
}

TEST_F(Call, NoisyPhoneStillCompletesTheCall) {
  sim.Phone(3).Config().Fault.GarbageEveryMs = 100;
  sim.Phone(3).Config().NtalkEveryBlocks = 2;
  sim.Phone(3).Config().NtalkInsideBlock = true;
  CallPlan plan;
  plan.RingSeconds = 2;
  plan.TalkSeconds = 14;
  plan.Keys = {{2, '5'}};
  sim.Phone(3).Config().DefaultPlan = plan;
  Dial(0, 0, "10086");
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(Succeeded, Out(0).Status);
  const phonesim::CallTruth& truth = sim.Phone(3).Calls()[0];
  ASSERT_FALSE(truth.Audio.empty());
  const std::string wav = Read(Files().at(0));
  ASSERT_EQ(44 + truth.Audio.size(), wav.size());
  EXPECT_TRUE(std::equal(truth.Audio.begin(), truth.Audio.end(),
                         reinterpret_cast<const uint8_t*>(wav.data()) + 44));
}

// A quick network: ringing, an answer or the end reported within the two seconds after the
// dial command count as they do later.
TEST_F(Call, ReportsWithinTheDialStepCount) {
  Settings().MaxAlert = 6;
  CallPlan ringing;
  ringing.Result = Outcome::NoAnswer;
  ringing.SetupMs = 1000;
  sim.Phone(3).Config().Plans["10001"] = ringing;
  CallPlan quick;
  quick.SetupMs = 300;
  quick.RingSeconds = 1;
  quick.TalkSeconds = 12;
  sim.Phone(3).Config().Plans["10002"] = quick;
  CallPlan busy;
  busy.Result = Outcome::NoCarrier;
  busy.SetupMs = 500;
  busy.RingSeconds = 0;
  sim.Phone(3).Config().Plans["10003"] = busy;

  Dial(0, 0, "10001");
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(NoAnswer, Out(0).Status);

  Dial(0, 1, "10002");
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(Succeeded, Out(1).Status);
  EXPECT_GE(Out(1).TalkSeconds, 11u);
  const phonesim::CallTruth& truth = sim.Phone(3).Calls()[1];
  EXPECT_EQ(CallEnd::FarHangUp, truth.End);
  ASSERT_FALSE(truth.Audio.empty());
  ASSERT_EQ(1u, Files().size());
  EXPECT_EQ(44 + truth.Audio.size(), Read(Files()[0]).size());

  Dial(0, 2, "10003");
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(Failed, Out(2).Status);
  EXPECT_EQ(3u, sim.rig.Doc().CompletedCount);
}

// A call rings in just as the phone is given a number: the call is answered and listed, and the
// number waits, uncalled and uncounted, for the next free phone.
TEST_F(Call, IncomingCallDuringTheHandOut) {
  CallPlan caller;
  caller.RingSeconds = 20;
  caller.TalkSeconds = 5;
  Dial(0, 0, "10086");
  ASSERT_TRUE(sim.Phone(3).Ring("13900139000", sim.rig.NowMs(), caller));
  ASSERT_TRUE(RunUntilIdle(0));
  EXPECT_EQ(std::string::npos, sim.Phone(3).Received().find("ATD"));
  ASSERT_EQ(1u, sim.rig.Doc().InCount);
  EXPECT_EQ(InAnswered, In(0).Status);
  EXPECT_STREQ("13900139000", In(0).Number);
  EXPECT_EQ(NotCalled, Out(0).Status);
  EXPECT_EQ(0u, sim.rig.Doc().CompletedCount);
  ASSERT_EQ(1u, sim.rig.Doc().ReturnedCount);
  EXPECT_EQ(0u, sim.rig.Doc().ReturnedRows[0]);
}

// A dial the phone refuses (its radio went off) places no call: the number goes back to the list
// uncounted, and the phone, asked whether it is fit, is given up.
TEST_F(Call, RefusedDialReturnsTheNumber) {
  sim.Phone(3).Feed("AT+CFUN=0\r", sim.rig.NowMs());
  Dial(0, 0, "10086");
  ASSERT_TRUE(sim.rig.RunUntil([&] { return sim.rig.Slot(0).Step == StepGiveUp; }, 60000));
  EXPECT_TRUE(sim.Phone(3).Calls().empty());
  EXPECT_EQ(NotCalled, Out(0).Status);
  EXPECT_EQ(0u, sim.rig.Doc().CompletedCount);
  ASSERT_EQ(1u, sim.rig.Doc().ReturnedCount);
  EXPECT_EQ(0u, sim.rig.Doc().ReturnedRows[0]);
  EXPECT_EQ(1u, Count(sim.Phone(3).Received(), "ATD"));
}

// A phone unplugged in the middle of a call: the call ends at once with the talk time up to the
// loss and the audio recorded so far, the slot is closed and the row shows the phone as gone.
// The other phone's call goes on.
TEST_F(Call, PhoneLostInTheMiddleOfACall) {
  Settings().MaxTalking = 40;
  Settings().RecordDelay = 1;
  CallPlan plan;
  plan.RingSeconds = 1;
  plan.TalkSeconds = phonesim::kForever;
  sim.Phone(3).Config().DefaultPlan = plan;
  CallPlan other;
  other.RingSeconds = 1;
  other.TalkSeconds = 8;
  sim.Phone(4).Config().DefaultPlan = other;
  Dial(0, 0, "10001");
  Dial(1, 1, "10002");
  ASSERT_NE(0u, TimeOfStep(0, StepTalk));
  sim.rig.AdvanceMs(3300);
  sim.Phone(3).Vanish(sim.rig.NowMs());
  const uint64_t lost = sim.rig.NowMs();
  ASSERT_TRUE(sim.rig.RunUntil([&] { return sim.rig.Slot(0).Step == StepClosed; }, 5000));
  EXPECT_LE(sim.rig.NowMs() - lost, 1100u);
  EXPECT_EQ(Succeeded, Out(0).Status);
  EXPECT_GE(Out(0).TalkSeconds, 3u);
  EXPECT_LE(Out(0).TalkSeconds, 5u);
  EXPECT_EQ(1, sim.rig.Doc().OutRowChanged[0]);
  EXPECT_EQ(PortRemoved, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ(kInvalidHandle, sim.rig.Slot(0).Handle);
  const phonesim::CallTruth& truth = sim.Phone(3).Calls()[0];
  ASSERT_FALSE(truth.Audio.empty());
  std::string wav;
  for (const auto& f : Files())
    if (f.find("10001") != std::string::npos) wav = Read(f);
  // What reached the program before the loss; the phone's last block went down with it.
  ASSERT_GT(wav.size(), 44u);
  ASSERT_LE(wav.size() - 44, truth.Audio.size());
  EXPECT_TRUE(std::equal(wav.begin() + 44, wav.end(), truth.Audio.begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));

  ASSERT_TRUE(RunUntilIdle(1));
  EXPECT_EQ(Succeeded, Out(1).Status);
  EXPECT_EQ(2u, sim.rig.Doc().CompletedCount);
  sim.rig.AdvanceSeconds(5);
  EXPECT_EQ(Succeeded, Out(0).Status);
  EXPECT_EQ(2u, sim.rig.Doc().CompletedCount);
}

// A phone that passes the check but then never answers anything but "AT+CFUN?": the abandoned
// call's hang-up runs its full course.
TEST(CallHangUp, EightCommandsThenAfterCall) {
  ScriptedPorts ports;
  ports.AddPort(1);
  Rig rig{ports};
  ports.Now = &rig.Time().NowMs;
  ports.Answers[1] = ScriptedPorts::GoodPhone();
  DeviceSettings& cfg = rig.Doc().Settings;
  cfg.MaxPdd = 3;
  rig.Start();
  CheckPhones(rig.Eng(), 0, true);
  rig.Doc().Ports[0].Selected = 1;
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Doc().Task != CheckingPhones; }, 60000));
  ASSERT_EQ(StepReady, rig.Slot(0).Step);
  rig.Slot(0).LineUnknown = 0;  // known to be idle: no hang-up before the dial

  std::strcpy(rig.Doc().OutRecord(0).Number, "10086");
  rig.Doc().OutCount = 1;
  rig.Slot(0).OutRow = 0;
  rig.Slot(0).Retries = 0;
  SetSlotStep(rig.Eng(), 0, StepDialKeyMode);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Slot(0).Step == StepAfterCall; }, 60000));
  EXPECT_EQ(Failed, rig.Doc().OutRecord(0).Status);
  EXPECT_EQ(1u, rig.Doc().CompletedCount);

  std::vector<std::string> hangUp;
  std::vector<uint64_t> times;
  for (const auto& c : ports.Commands)
    if (c.Text == "ATH" || c.Text == "AT+CPAS") {
      hangUp.push_back(c.Text);
      times.push_back(c.Ms);
    }
  EXPECT_EQ((std::vector<std::string>{"ATH", "AT+CPAS", "ATH", "AT+CPAS", "ATH", "AT+CPAS", "ATH",
                                      "AT+CPAS"}),
            hangUp);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(1000u, times[i] - times[i - 1]);
  EXPECT_EQ(1000u, rig.NowMs() - times.back());

  // The phone is asked whether it is still alive, and it is.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Slot(0).Step == StepReady; }, 5000));
  EXPECT_EQ(1u, ports.TimesOf("AT+CFUN?").size() - 1);  // one after the check's own
}

TEST(CallHangUp, DeadPhoneAfterCallIsGivenUp) {
  ScriptedPorts ports;
  ports.AddPort(1);
  Rig rig{ports};
  ports.Now = &rig.Time().NowMs;
  ports.Answers[1] = ScriptedPorts::GoodPhone();
  rig.Doc().Settings.MaxPdd = 3;
  rig.Start();
  CheckPhones(rig.Eng(), 0, true);
  rig.Doc().Ports[0].Selected = 1;
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Doc().Task != CheckingPhones; }, 60000));
  ports.Answers[1].clear();  // the phone dies
  rig.Slot(0).LineUnknown = 0;  // known to be idle: no hang-up before the dial
  rig.Doc().OutCount = 1;
  rig.Slot(0).OutRow = 0;
  rig.Slot(0).Retries = 0;
  SetSlotStep(rig.Eng(), 0, StepDialKeyMode);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Slot(0).Step == StepGiveUp; }, 60000));
  EXPECT_EQ(8u, ports.TimesOf("AT+CFUN?").size() - 1);
  EXPECT_EQ(PortReady, rig.Doc().Ports[0].Status);  // given up without a new status
  EXPECT_TRUE(ports.At(1).IsOpen);                  // the phone is selected
}

}  // namespace
}  // namespace callforge::test
