// Misbehaving phones: silent, junk on the line, slow, wrong identity, gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone_helpers.h"
#include "phonesim/sim_phone.h"

namespace callforge::test {
namespace {

using phonesim::PhoneConfig;
using Strings = std::vector<std::string>;

TEST(SimPhoneFaults, AnswersOfAFaultyPhone) {
  PhoneConfig silent;
  silent.Fault.Silent = true;
  PhoneConfig slow;
  // Equal bounds make the latency exactly 1500 ms. The 1499 and 1500 cases pin the edge where the
  // answer becomes due.
  slow.LatencyMinMs = slow.LatencyMaxMs = 1500;
  PhoneConfig wrongIdent;
  wrongIdent.Ident = "K274Q_WMB_PC_IVX";
  const struct {
    const char* Name;
    PhoneConfig Config;
    const char* Command;
    uint64_t WaitMs;
    Strings Expected;
  } kCases[] = {
      {"silent", silent, "ATI\r", 5000, {}},
      {"slow, not yet", slow, "ATI\r", 1499, {}},
      {"slow", slow, "ATI\r", 1500, {"K274Q_WMB_PC_IVR", "OK"}},
      {"wrong identity", wrongIdent, "ATI\r", 100, {"K274Q_WMB_PC_IVX", "OK"}},
  };
  for (const auto& c : kCases) {
    // A fresh driver per case, so neither config nor clock carries over.
    PhoneDriver d(c.Config);
    EXPECT_EQ(c.Expected, d.Ask(c.Command, c.WaitMs)) << c.Name;
  }
}

TEST(SimPhoneFaults, SilentPhoneStillKeepsTheTruth) {
  PhoneConfig config;
  config.Fault.Silent = true;
  PhoneDriver d(config);
  // Nothing is sent, yet the call still runs its plan and is recorded, ending in FarHangUp within
  // 30 s.
  EXPECT_EQ("", d.Send("ATD10086;\r", 30000));
  ASSERT_EQ(1u, d.phone.Calls().size());
  EXPECT_EQ(phonesim::CallEnd::FarHangUp, d.phone.Calls()[0].End);
}

bool IsGarbage(const std::string& line) {
  // A 15-character line could be an IMEI or IMSI answer, and the characters below appear in real
  // answers. A line is counted as junk only if it has none of them.
  if (line.size() == 15) return false;
  for (char c : line)
    if ((c >= 'A' && c <= 'Z') || c == ':' || c == '=' || c == '"' || c == '>') return false;
  return true;
}

TEST(SimPhoneFaults, GarbageLinesNeverLookLikeAnswers) {
  PhoneConfig config;
  config.Fault.GarbageEveryMs = 150;
  PhoneDriver d(config);
  const struct {
    const char* Command;
    Strings Answer;
  } kSteps[] = {
      {"ATI\r", {"K274Q_WMB_PC_IVR", "OK"}},
      {"AT+CFUN?\r", {"+CFUN: 1", "OK"}},
      {"AT+CGSN\r", {"861234567890123", "OK"}},
      {"AT+CSQ\r", {"+CSQ: 23,99", "OK"}},
  };
  size_t junk = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto& step : kSteps) {
      Strings answer;
      // With the junk removed, exactly the expected answer must remain, so junk never splits or
      // changes an answer line.
      for (const std::string& line : d.Ask(step.Command, 400)) {
        if (IsGarbage(line)) {
          ++junk;
        } else {
          answer.push_back(line);
        }
      }
      EXPECT_EQ(step.Answer, answer) << step.Command;
    }
  }
  // The 80 commands at 400 ms each span 32 s of virtual time, so junk must keep coming throughout.
  EXPECT_GT(junk, 100u);
}

TEST(SimPhoneFaults, GarbageCanBeSwitchedOnAndOff) {
  PhoneDriver d;
  // Unprompted, the default phone sends nothing.
  EXPECT_EQ("", d.Wait(1000));
  d.phone.Config().Fault.GarbageEveryMs = 100;
  const Strings junk = Lines(d.Wait(1000));
  // The change takes effect on a running phone. One second at a 100 ms period allows at least 9
  // lines.
  EXPECT_GE(junk.size(), 9u);
  for (const std::string& line : junk) EXPECT_TRUE(IsGarbage(line)) << line;
  d.phone.Config().Fault.GarbageEveryMs = 0;
  EXPECT_EQ("", d.Wait(1000));
}

TEST(SimPhoneFaults, VanishEndsEverything) {
  PhoneConfig config;
  config.DefaultPlan.RingSeconds = 1;
  config.DefaultPlan.TalkSeconds = phonesim::kForever;
  config.Fault.VanishAtMs = 5000;
  PhoneDriver d(config);
  d.Send("ATD10086;\r", 3000);
  EXPECT_FALSE(d.phone.Gone(d.now));
  // The answer falls due after 5000 ms, past the vanish time.
  d.phone.Feed("ATI\r", 4990);
  EXPECT_EQ("", d.phone.TakeAll(5000));  // the answer was due after the phone went
  EXPECT_TRUE(d.phone.Gone(5000));
  EXPECT_EQ(phonesim::CallEnd::Vanished, d.phone.Calls()[0].End);
  EXPECT_EQ(5000u, d.phone.Calls()[0].EndMs);
  d.phone.Feed("ATI\r", 6000);
  EXPECT_EQ("", d.phone.TakeAll(9000));
  // Once the phone is gone, Ring refuses, as it does when the phone is busy.
  EXPECT_FALSE(d.phone.Ring("10010", 9000));
}

TEST(SimPhoneFaults, VanishNow) {
  PhoneDriver d;
  d.phone.Feed("ATI\r", 0);
  // Vanishing at 10 ms drops the ATI answer that was still queued.
  d.phone.Vanish(10);
  EXPECT_TRUE(d.phone.Gone(10));
  EXPECT_EQ("", d.phone.TakeAll(1000));
}

TEST(SimPhoneFaults, RestartDropsTheCall) {
  PhoneConfig config;
  config.DefaultPlan.RingSeconds = 1;
  PhoneDriver d(config);
  d.Send("ATD10086;\r", 3000);
  // The restart command still answers "OK", and it ends the running call as Restart.
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT+CFUN=1,1\r"));
  EXPECT_EQ(phonesim::CallEnd::Restart, d.phone.Calls()[0].End);
  EXPECT_FALSE(d.phone.InCall());
}

TEST(SimPhoneLog, KeepsBothDirectionsWithTimes) {
  PhoneDriver d;
  // Setting now moves the clock directly, so the next Ask feeds at 1000 ms.
  d.now = 1000;
  d.Ask("ATI\r");
  ASSERT_GE(d.phone.Log().size(), 2u);
  EXPECT_TRUE(d.phone.Log()[0].FromProgram);
  EXPECT_EQ(1000u, d.phone.Log()[0].Ms);
  EXPECT_EQ("ATI\r", d.phone.Log()[0].Bytes);
  std::string sent;
  for (size_t i = 1; i < d.phone.Log().size(); ++i) {
    const phonesim::LogEntry& e = d.phone.Log()[i];
    EXPECT_FALSE(e.FromProgram);
    // The test allows the answer to be logged 20 to 50 ms after the command.
    EXPECT_GE(e.Ms, 1020u);
    EXPECT_LE(e.Ms, 1050u);
    sent += e.Bytes;
  }
  // Joining the logged chunks gives the exact bytes, with each answer line framed by CRLF before
  // and after.
  EXPECT_EQ("\r\nK274Q_WMB_PC_IVR\r\n\r\nOK\r\n", sent);
}

}  // namespace
}  // namespace callforge::test
