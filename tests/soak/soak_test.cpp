// A long job in virtual time: 10,000 numbers on three simulated phones with a seeded mix of what
// the network does, incoming calls in between, customer messages asked for during calls, and
// one phone unplugged and plugged back. Every number must end settled, dialled once, and every
// answered call's recording must hold exactly the audio its phone streamed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/port_scan.h"
#include "engine/scheduler.h"
#include "protocol/sms.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

namespace fs = std::filesystem;
using phonesim::CallPlan;
using phonesim::CallTruth;
using phonesim::Direction;
using phonesim::Outcome;

// The sanitizer build runs a fifth of the job: a memory fault shows within the first hundred
// calls, and ten thousand would take minutes there.
#ifdef CALLFORGE_SOAK_NUMBERS
constexpr uint32_t kNumbers = CALLFORGE_SOAK_NUMBERS;
#else
constexpr uint32_t kNumbers = 10000;
#endif
constexpr unsigned kPorts[] = {3, 4, 7};
constexpr unsigned kUnplugPort = 7;

// The network's answer to one number, drawn from a seeded mix.
CallPlan DrawPlan(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<uint32_t> setup(300, 1500);
  CallPlan plan;
  plan.SetupMs = setup(rng);
  plan.RingSeconds = 1 + rng() % 3;
  plan.TalkSeconds = 3 + rng() % 3;
  const int p = pick(rng);
  if (p < 30) {  // answered, keys pressed
    plan.Keys = {{1, static_cast<char>('0' + rng() % 10)}, {2, '#'}};
  } else if (p < 45) {  // answered, no key
  } else if (p < 55) {  // answered within 2 s of the dial
    plan.SetupMs = 200 + rng() % 400;
    plan.RingSeconds = rng() % 2;
  } else if (p < 70) {
    plan.Result = Outcome::NoAnswer;
  } else if (p < 85) {
    plan.Result = Outcome::NoCarrier;
    plan.RingSeconds = 1 + rng() % 2;
  } else {
    plan.Result = Outcome::Unreachable;
  }
  return plan;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recordings are written into the working folder: a scratch one.
    char pattern[] = "/tmp/callforge-soak-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    old_ = fs::current_path();
    fs::current_path(dir_);

    DeviceSettings& cfg = sim.rig.Doc().Settings;
    cfg.MaxPdd = 5;
    cfg.MaxAlert = 5;
    cfg.MaxTalking = 30;
    cfg.RecordDelay = 1;
    cfg.VoiceRecord = 1;
    cfg.ReceiveDtmf = 1;
    cfg.CallPauseMin = 1;
    cfg.CallPauseMax = 2;
    std::strcpy(cfg.CustomerSmsContent, "Thank you for your call.");
    cfg.SmsTextMode = 1;

    std::mt19937 rng(20261216);
    for (uint32_t i = 0; i < kNumbers; ++i) {
      char number[kNumberSize];
      std::snprintf(number, sizeof(number), "139%08u", i);
      numbers_.push_back(number);
      plans_[number] = DrawPlan(rng);
    }
    for (unsigned port : kPorts) Plug(port);
    sim.rig.Start();
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  phonesim::PhoneConfig Config(unsigned port) {
    phonesim::PhoneConfig config;
    config.KeepLog = false;
    config.Plans = plans_;
    config.DefaultPlan.TalkSeconds = 3;  // incoming calls
    config.DefaultPlan.RingSeconds = 20;
    config.Seed = port;
    return config;
  }
  void Plug(unsigned port) { sim.AddPhone(port, Config(port)); }

  // What the operator does with "联机": close the ticked phones, scan, open the ready ones.
  void Connect() {
    Engine& engine = sim.rig.Eng();
    CCallforgeDoc& doc = sim.rig.Doc();
    for (unsigned i = 0; i < std::min<unsigned>(doc.PhonesFound, kSlotCount); ++i) {
      if (doc.Ports[i].Selected != 1) continue;
      SetSlotOpen(engine, i, false);
      doc.Ports[i].Selected = 0;
    }
    ASSERT_EQ(0, CheckPhones(engine, 0, true));
    ASSERT_TRUE(sim.rig.RunUntil([&] { return IsIdleTask(doc.Task); }, 120000));
    for (unsigned j = 0; j < std::min<unsigned>(doc.PhonesFound, kSlotCount); ++j) {
      if (doc.Ports[j].Status != PortReady) continue;
      SetSlotOpen(engine, j, true);
      doc.Ports[j].Selected = 1;
    }
  }
  void Load() {
    CCallforgeDoc& doc = sim.rig.Doc();
    for (uint32_t i = 0; i < kNumbers; ++i) {
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "%s", numbers_[i].c_str());
      doc.OutRecord(i).Status = NotCalled;
    }
    doc.OutCount = kNumbers;
    doc.NextNumber = 0;
    doc.CompletedCount = 0;
    doc.NumbersLoaded = 1;
  }

  // Every call any phone made or took, the unplugged phone's first life included.
  std::vector<CallTruth> AllCalls() {
    std::vector<CallTruth> calls = lostCalls_;
    for (unsigned port : kPorts)
      for (const CallTruth& c : sim.Phone(port).Calls()) calls.push_back(c);
    return calls;
  }
  std::vector<phonesim::SmsTruth> AllMessages() {
    std::vector<phonesim::SmsTruth> messages = lostMessages_;
    for (unsigned port : kPorts)
      for (const auto& m : sim.Phone(port).Messages()) messages.push_back(m);
    return messages;
  }

  // Compares the recordings written so far with the audio of their calls, then removes them, so
  // the scratch folder never holds more than a few minutes of calls.
  // A call still going has its file under a provisional name; at the end (last) none may be
  // left.
  void CheckRecordings(bool last = false) {
    std::map<std::string, const CallTruth*> byNumber;
    const std::vector<CallTruth> calls = AllCalls();
    for (const CallTruth& c : calls)
      if (c.ConnectMs != phonesim::kNever) byNumber[c.Number] = &c;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0) {
        EXPECT_FALSE(last) << "a recording never finished: " << name;
        continue;
      }
      const size_t a = name.find('_'), b = name.find('_', a + 1);
      ASSERT_NE(std::string::npos, b) << name;
      const std::string number = name.substr(a + 1, b - a - 1);
      auto it = byNumber.find(number);
      ASSERT_NE(byNumber.end(), it) << "a recording of no answered call: " << name;
      const std::string file = ReadAll(entry.path());
      ASSERT_GE(file.size(), 44u) << name;
      const std::string pcm = file.substr(44);
      const std::string streamed(it->second->Audio.begin(), it->second->Audio.end());
      const CallTruth& call = *it->second;
      const bool cutShort = call.End == phonesim::CallEnd::Vanished ||
                            (stopAt_ != 0 && call.StartMs <= stopAt_ && call.EndMs >= stopAt_);
      if (cutShort) {
        // A call cut short here (the cable pulled, or hung up by the stop) loses what was still
        // on its way: the recording is the audio that had arrived, from its start.
        EXPECT_LE(pcm.size(), streamed.size()) << name;
        EXPECT_TRUE(streamed.compare(0, pcm.size(), pcm) == 0)
            << name << ": the recording of a call cut short is not the audio that arrived";
      } else {
        EXPECT_EQ(streamed.size(), pcm.size()) << name;
        EXPECT_TRUE(streamed == pcm)
            << name << ": the recording differs from the streamed audio (call ended "
            << static_cast<int>(it->second->End) << " at " << it->second->EndMs << " ms, "
            << it->second->AudioBlocks << " blocks, stop at " << stopAt_ << " ms)";
      }
      EXPECT_TRUE(recorded_.insert(number).second) << "two recordings of " << number;
      fs::remove(entry.path());
    }
  }

  SimRig sim;
  fs::path dir_, old_;
  std::vector<std::string> numbers_;
  std::map<std::string, CallPlan> plans_;
  std::vector<CallTruth> lostCalls_;
  std::vector<phonesim::SmsTruth> lostMessages_;
  std::set<std::string> recorded_;
  uint64_t stopAt_ = 0;
};

TEST_F(Soak, TenThousandNumbersOnThreePhones) {
  Engine& engine = sim.rig.Eng();
  CCallforgeDoc& doc = sim.rig.Doc();
  Connect();
  ASSERT_EQ(3u, doc.PhonesFound);
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(PortReady, doc.Ports[i].Status) << i;
  Load();
  ASSERT_TRUE(sim.rig.RunUntil([&] { return doc.Task == TaskStopped; }, 2000));
  StartJob(engine);
  ASSERT_EQ(TaskRunning, doc.Task);

  std::mt19937 rng(7);
  uint32_t callers = 0;
  std::map<std::string, int> smsAsked;  // destination number: messages asked for
  bool unplugged = false, pluggedBack = false;
  uint64_t unplugAt = 0;
  uint32_t nextAtUnplug = 0, nextAtStop = 0;  // rows handed out while the phone was gone
  uint64_t lastCheck = sim.rig.NowMs();
  const uint64_t limit = sim.rig.NowMs() + 48ull * 3600 * 1000;

  while (doc.Task != TaskDone && sim.rig.NowMs() < limit) {
    sim.rig.AdvanceMs(500);
    const uint64_t now = sim.rig.NowMs();
    // An incoming call now and then, on a phone picked at random (a busy phone refuses it).
    if (rng() % 120 == 0) {
      char caller[16];
      std::snprintf(caller, sizeof(caller), "1590%07u", callers);
      if (sim.Phone(kPorts[rng() % 3]).Ring(caller, now)) ++callers;
    }
    // The customer message, asked for during some calls.
    if (rng() % 150 == 0) {
      for (unsigned i = 0; i < kSlotCount; ++i) {
        const DeviceSlot& s = sim.rig.Slot(i);
        if ((IsOutConnected(s.Step) || IsInConnected(s.Step)) && s.SendSmsRequest == 0)
          ++smsAsked[doc.Ports[i].DialNumber];
      }
      SendCustomerSms(engine);
    }
    // A third of the way in, one phone is unplugged in the middle of a call; a minute later the
    // operator stops the job, plugs it back, connects again and starts the job again.
    if (!unplugged && doc.CompletedCount >= kNumbers / 3 && IsOutConnected(sim.rig.Slot(2).Step)) {
      sim.Phone(kUnplugPort).Vanish(now);
      unplugged = true;
      unplugAt = now;
      nextAtUnplug = doc.NextNumber;
    }
    if (unplugged && !pluggedBack && now >= unplugAt + 60000) {
      nextAtStop = doc.NextNumber;
      stopAt_ = now;
      StopJob(engine);
      ASSERT_TRUE(sim.rig.RunUntil([&] { return IsIdleTask(doc.Task); }, 600000))
          << "the job did not stop with a phone unplugged";
      lostCalls_ = sim.Phone(kUnplugPort).Calls();
      lostMessages_ = sim.Phone(kUnplugPort).Messages();
      EXPECT_TRUE(!lostCalls_.empty() && lostCalls_.back().End == phonesim::CallEnd::Vanished &&
                  lostCalls_.back().ConnectMs != phonesim::kNever)
          << "the phone went in the middle of a call";
      Plug(kUnplugPort);
      Connect();
      for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(PortReady, doc.Ports[i].Status) << i;
      StartJob(engine);
      ASSERT_EQ(TaskRunning, doc.Task);
      pluggedBack = true;
    }
    if (now - lastCheck >= 600000) {
      CheckRecordings();
      lastCheck = now;
    }
  }
  ASSERT_EQ(TaskDone, doc.Task) << "after " << doc.CompletedCount << " completed";
  sim.rig.AdvanceSeconds(30);  // the last messages and recordings
  CheckRecordings(true);
  EXPECT_TRUE(pluggedBack);

  // Every row settled, every number dialled exactly once.
  EXPECT_EQ(kNumbers, doc.CompletedCount);
  std::map<uint8_t, uint32_t> byStatus;
  for (uint32_t i = 0; i < kNumbers; ++i) {
    const uint8_t st = doc.OutRecord(i).Status;
    ++byStatus[st];
    EXPECT_TRUE(st == Succeeded || st == Failed || st == NoAnswer)
        << "row " << i << " ends with status " << int(st);
  }
  std::map<std::string, int> dialled;
  uint32_t answeredOut = 0, answeredIn = 0;
  // Answered calls without their recording, by whether the call rang or was answered within
  // 2 s of the dial; a few examples of each.
  uint32_t unrecordedQuick = 0, unrecordedOther = 0;
  std::string examples;
  for (const CallTruth& c : AllCalls()) {
    if (c.Dir == Direction::Out) ++dialled[c.Number];
    if (c.ConnectMs == phonesim::kNever) continue;
    (c.Dir == Direction::Out ? answeredOut : answeredIn) += 1;
    if (recorded_.count(c.Number)) continue;
    const uint64_t firstReport = std::min(c.RingMs, c.ConnectMs);
    const bool quick = c.Dir == Direction::Out && firstReport - c.StartMs < 2000;
    (quick ? unrecordedQuick : unrecordedOther) += 1;
    if (unrecordedQuick + unrecordedOther <= 6)
      examples += " " + c.Number + (quick ? "(quick)" : "");
  }
  EXPECT_EQ(0u, unrecordedQuick + unrecordedOther)
      << "answered calls without a recording: " << unrecordedQuick
      << " that rang or were answered within 2 s of the dial, " << unrecordedOther
      << " others; e.g." << examples;
  uint32_t twice = 0;
  for (const auto& [number, n] : dialled) twice += n > 1;
  EXPECT_EQ(0u, twice) << "numbers dialled more than once";
  if (dialled.size() != kNumbers) {
    uint32_t whileGone = 0, other = 0;
    for (uint32_t i = 0; i < kNumbers; ++i)
      if (!dialled.count(numbers_[i])) (i >= nextAtUnplug && i < nextAtStop ? whileGone : other)++;
    ADD_FAILURE() << kNumbers - dialled.size() << " numbers never dialled: " << whileGone
                  << " handed out while a phone was unplugged, " << other << " elsewhere";
  }

  // Every incoming call the phones took has its row, settled.
  uint32_t inAnswered = 0, inMissed = 0;
  for (uint32_t j = 0; j < doc.InCount; ++j) {
    const uint8_t st = doc.InRecord(j).Status;
    inAnswered += st == InAnswered;
    inMissed += st == InMissed;
  }
  EXPECT_EQ(callers, doc.InCount) << "incoming calls without a row";
  EXPECT_EQ(doc.InCount, inAnswered + inMissed) << "incoming rows not settled";

  // Each row shows what the network did, apart from the calls that the unplug or the stop
  // cut short.
  std::map<std::string, uint32_t> wrong;
  const char* const kOutcomeNames[] = {"answered", "no answer", "no carrier", "unreachable"};
  for (uint32_t i = 0; i < kNumbers; ++i) {
    if (i + 3 >= nextAtUnplug && i < nextAtStop) continue;
    const CallPlan& plan = plans_[numbers_[i]];
    const uint8_t expected = plan.Result == Outcome::Answer     ? Succeeded
                             : plan.Result == Outcome::NoAnswer ? NoAnswer
                                                                : Failed;
    const uint8_t st = doc.OutRecord(i).Status;
    if (st == expected) continue;
    // The network's deciding report (answer; ringing of an unanswered call) within 2 s.
    const bool quick = plan.Result == Outcome::Answer
                           ? plan.SetupMs + plan.RingSeconds * 1000 < 2000
                           : plan.Result == Outcome::NoAnswer && plan.SetupMs < 2000;
    ++wrong[std::string(kOutcomeNames[static_cast<int>(plan.Result)]) +
            (quick ? " within 2 s of the dial" : "") + " -> " + CallStatusText(st)];
  }
  std::string wrongText;
  for (const auto& [what, n] : wrong) wrongText += "\n  " + std::to_string(n) + " " + what;
  EXPECT_TRUE(wrong.empty()) << "rows whose outcome is not what the network did:" << wrongText;

  // Every message asked for went out or was reported failed.
  std::map<std::string, int> sent;
  for (const auto& m : AllMessages()) ++sent[m.Number];
  for (const auto& [number, n] : smsAsked) EXPECT_EQ(n, sent[number]) << "messages to " << number;

  std::printf(
      "[ soak ] %u answered out, %u answered in of %u rings, %zu messages asked, "
      "%u succeeded, %u failed, %u no answer, virtual %.1f h\n",
      answeredOut, answeredIn, callers, smsAsked.size(), byStatus[Succeeded], byStatus[Failed],
      byStatus[NoAnswer], sim.rig.NowMs() / 3.6e6);
}

}  // namespace
}  // namespace callforge::test
