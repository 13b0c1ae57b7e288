/*
 * Tests the simulated phone in virtual time through PhoneDriver: the check sequence, outbound
 * calls under each CallPlan outcome and refusal, keys and the prompt, and incoming calls. Each
 * test builds its own driver from a PhoneConfig, sends with Ask or Feed and reads with TakeAll,
 * Wait or Watch. The phone's Calls list is then checked as ground truth against what went over the
 * line. Watch reads in 100 ms steps, so event times here are multiples of 100.
 */
#include "phonesim/sim_phone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone_helpers.h"

namespace callforge::test {
namespace {

using phonesim::CallEnd;
using phonesim::CallPlan;
using phonesim::Outcome;
using phonesim::PhoneConfig;
using Strings = std::vector<std::string>;

TEST(SimPhoneCheck, AnswersTheCheckSequenceInOrder) {
  PhoneDriver d;
  const struct {
    const char* Command;
    Strings Expected;
  } kSteps[] = {
      {"ATI\r", {"K274Q_WMB_PC_IVR", "OK"}},
      {"AT+CFUN?\r", {"+CFUN: 1", "OK"}},
      {"AT+CPIN?\r", {"+CPIN: READY", "OK"}},
      {"AT+CGSN\r", {"861234567890123", "OK"}},
      {"AT+CIMI\r", {"460001234567890", "OK"}},
      {"AT+CSQ\r", {"+CSQ: 23,99", "OK"}},
      {"AT+NREC?\r", {"+NREC: 0", "OK"}},
      {"AT+PLAYWAV=2\r", {"OK"}},
      {"AT+ENDTMF=1\r", {"OK"}},
      {"AT&W\r", {"OK"}},
      {"AT+CMEE=1\r", {"OK"}},
      {"AT+ENDTMF=0\r", {"OK"}},
      {"AT+NOSUCH\r", {"ERROR"}},
  };
  for (const auto& step : kSteps) EXPECT_EQ(step.Expected, d.Ask(step.Command)) << step.Command;
  // The last matching command wins: PLAYWAV=2 left the prompt armed, and the later ENDTMF=0 left
  // key detection off.
  EXPECT_TRUE(d.phone.PromptArmed());
  EXPECT_FALSE(d.phone.DtmfEnabled());
}

TEST(SimPhoneCheck, ImeiAndImsiAreLinesOfExactlyFifteenCharacters) {
  PhoneDriver d;
  // The program takes a line of 15 characters plus one terminator as the IMEI.
  const std::string raw = d.Send("AT+CGSN\r");
  EXPECT_NE(std::string::npos, raw.find("\r\n861234567890123\r\n"));
  EXPECT_EQ(Strings({"460001234567890", "OK"}), d.Ask("AT+CIMI\r"));
}

TEST(SimPhoneCheck, AnswersArriveAfterTheLatencyAndInOrder) {
  PhoneConfig config;
  config.LatencyMinMs = 30;
  config.LatencyMaxMs = 40;
  PhoneDriver d(config);
  d.phone.Feed("ATI\r", 0);
  // No answer can come before the 30 ms minimum latency.
  EXPECT_EQ("", d.phone.TakeAll(0));
  EXPECT_EQ("", d.phone.TakeAll(29));
  // Fed at 29 ms, before the first answer is out. At 40 ms only the first answer is taken; by 69
  // ms, 29 plus the 40 ms maximum, the second one is due too.
  d.phone.Feed("AT+CSQ\r", 29);
  EXPECT_EQ(Strings({"K274Q_WMB_PC_IVR", "OK"}), Lines(d.phone.TakeAll(40)));
  EXPECT_EQ(Strings({"+CSQ: 23,99", "OK"}), Lines(d.phone.TakeAll(69)));
  // Take hands out at most what fits.
  d.phone.Feed("AT\r", 100);
  uint8_t two[2];
  // The two bytes Take copies leave the queue, so TakeAll returns only the rest.
  EXPECT_EQ(2u, d.phone.Take(two, 2, 200));
  EXPECT_EQ(Strings({"OK"}), Lines(std::string("\r\n") + d.phone.TakeAll(200)));
}

TEST(SimPhoneCheck, CommandsSplitAcrossWritesAndLowerCase) {
  PhoneDriver d;
  // A command split over two Feeds gets no answer until its CR arrives.
  d.phone.Feed("AT+C", 0);
  d.phone.Feed("SQ", 5);
  d.now = 100;
  EXPECT_EQ("", d.phone.TakeAll(d.now));
  EXPECT_EQ(Strings({"+CSQ: 23,99", "OK"}), d.Ask("\r"));
  EXPECT_EQ(Strings({"K274Q_WMB_PC_IVR", "OK"}), d.Ask("ati\r"));
  // Text not starting with "at" gets no answer at all, unlike an unknown AT command, which gets
  // "ERROR".
  EXPECT_EQ(Strings(), d.Ask("hello\r"));  // not a command: ignored
}

TEST(SimPhoneCheck, RadioOffUntilRestart) {
  PhoneConfig config;
  config.Fault.RadioOff = true;
  config.RestartMs = 3000;
  PhoneDriver d(config);
  EXPECT_EQ(Strings({"+CFUN: 0", "OK"}), d.Ask("AT+CFUN?\r"));
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT+CFUN=1,1\r"));
  // During RestartMs the phone drops commands. "+BEGIN" appears once the restart has run, within
  // the 2500 ms wait that brings the clock to 3700 ms.
  EXPECT_EQ(Strings(), d.Ask("AT+CFUN?\r", 1000));  // restarting: deaf
  EXPECT_EQ(Strings({"+BEGIN"}), Lines(d.Wait(2500)));
  EXPECT_EQ(Strings({"+CFUN: 1", "OK"}), d.Ask("AT+CFUN?\r"));
  EXPECT_EQ(1u, d.phone.Restarts());
}

TEST(SimPhoneCheck, RadioThatNeverComesOn) {
  PhoneConfig config;
  config.Fault.RadioNeverOn = true;
  PhoneDriver d(config);
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT+CFUN=1,1\r"));
  // The restart completes but the radio stays off, so a dial gets "NO CARRIER" and no call is
  // recorded.
  EXPECT_EQ(Strings({"+BEGIN"}), Lines(d.Wait(5000)));
  EXPECT_EQ(Strings({"+CFUN: 0", "OK"}), d.Ask("AT+CFUN?\r"));
  EXPECT_EQ(Strings({"NO CARRIER"}), d.Ask("ATD10086;\r"));
  EXPECT_TRUE(d.phone.Calls().empty());
}

// ---------------------------------------------------------------------------------------------
// Outbound calls

struct Event {
  // The driver's clock at the end of the 100 ms step in which the line arrived.
  uint64_t Ms;
  std::string Line;
};

// Runs the phone in 100 ms steps for ms and records each line with the step it arrived in.
std::vector<Event> Watch(PhoneDriver& d, uint64_t ms) {
  std::vector<Event> events;
  // Runs ms/100 steps, rounded up; for example 4500 ms gives 45 steps.
  for (uint64_t t = 0; t < ms; t += 100)
    for (const std::string& line : Lines(d.Wait(100))) events.push_back({d.now, line});
  return events;
}

Strings LinesOf(const std::vector<Event>& events) {
  Strings out;
  for (const Event& e : events) out.push_back(e.Line);
  return out;
}

TEST(SimPhoneCall, EachOutcome) {
  CallPlan answer;
  answer.Result = Outcome::Answer;
  answer.RingSeconds = 2;
  answer.TalkSeconds = 3;
  CallPlan noAnswer = answer;
  noAnswer.Result = Outcome::NoAnswer;
  CallPlan noCarrier = answer;
  noCarrier.Result = Outcome::NoCarrier;
  noCarrier.RingSeconds = 4;
  CallPlan unreachable = answer;
  unreachable.Result = Outcome::Unreachable;
  const struct {
    const char* Name;
    CallPlan Plan;
    Strings Lines;         // within 20 s of the dial
    CallEnd EndBeforeAth;  // Active: still going, hung up by ATH
  } kCases[] = {
      {"answer", answer, {"+NTALK: 1", "+NTALK: 2", "+NTALK: 0"}, CallEnd::FarHangUp},
      {"no answer", noAnswer, {"+NTALK: 1"}, CallEnd::Active},
      {"no carrier", noCarrier, {"NO CARRIER"}, CallEnd::NoCarrier},
      {"unreachable", unreachable, {}, CallEnd::Active},
  };
  for (const auto& c : kCases) {
    PhoneConfig config;
    // The plan applies to exactly this dialled number; other numbers keep DefaultPlan.
    config.Plans["13800138000"] = c.Plan;
    PhoneDriver d(config);
    EXPECT_EQ(Strings({"OK"}), d.Ask("ATD13800138000;\r")) << c.Name;
    EXPECT_EQ(c.Lines, LinesOf(Watch(d, 20000))) << c.Name;
    ASSERT_EQ(1u, d.phone.Calls().size());
    EXPECT_EQ(c.EndBeforeAth, d.phone.Calls()[0].End) << c.Name;
    EXPECT_EQ("13800138000", d.phone.Calls()[0].Number);
    // A call still up after 20 s reports "+CPAS: 4". ATH then sends "+NTALK: 0" before "OK" and
    // records LocalHangUp.
    if (c.EndBeforeAth == CallEnd::Active) {
      EXPECT_EQ(Strings({"+CPAS: 4", "OK"}), d.Ask("AT+CPAS\r")) << c.Name;
      EXPECT_EQ(Strings({"+NTALK: 0", "OK"}), d.Ask("ATH\r")) << c.Name;
      EXPECT_EQ(CallEnd::LocalHangUp, d.phone.Calls()[0].End) << c.Name;
    }
    // With no call, CPAS reports 0 and ATH still answers "OK".
    EXPECT_EQ(Strings({"+CPAS: 0", "OK"}), d.Ask("AT+CPAS\r")) << c.Name;
    EXPECT_EQ(Strings({"OK"}), d.Ask("ATH\r")) << c.Name;  // nothing to hang up
  }
}

TEST(SimPhoneCall, TimingOfAnAnsweredCall) {
  PhoneConfig config;
  config.DefaultPlan.SetupMs = 1000;
  config.DefaultPlan.RingSeconds = 5;
  config.DefaultPlan.TalkSeconds = 10;
  PhoneDriver d(config);
  // The Ask feeds the dial at 0 ms and runs the clock to 100. Each later event falls on a 100 ms
  // step end, so Watch sees its exact time.
  d.Ask("ATD10086;\r", 100);
  const std::vector<Event> events = Watch(d, 20000);
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(1000u, events[0].Ms);   // dial at 0, setup 1 s
  EXPECT_EQ(6000u, events[1].Ms);   // 5 s of ringing
  EXPECT_EQ(16000u, events[2].Ms);  // 10 s of talk
  const phonesim::CallTruth& call = d.phone.Calls()[0];
  // The recorded times match the lines seen on the wire.
  EXPECT_EQ(1000u, call.RingMs);
  EXPECT_EQ(6000u, call.ConnectMs);
  EXPECT_EQ(16000u, call.EndMs);
}

TEST(SimPhoneCall, RefusesASecondDialAndDataCalls) {
  PhoneDriver d;
  EXPECT_EQ(Strings({"ERROR"}), d.Ask("ATD10086\r"));  // no ";": not a voice call
  EXPECT_EQ(Strings({"ERROR"}), d.Ask("ATD;\r"));
  EXPECT_EQ(Strings({"OK"}), d.Ask("ATD10086;\r"));
  // A call is up: a second dial is refused as a real phone refuses it, and counted.
  EXPECT_EQ(Strings({"ERROR"}), d.Ask("ATD10010;\r"));
  EXPECT_EQ(1u, d.phone.Calls().size());
  EXPECT_EQ(1u, d.phone.RefusedDials());
  EXPECT_TRUE(d.phone.InCall());
}

// A number the network refuses, and a phone without a network: the dial is answered "ERROR"
// and no call is placed; the next dial is taken as usual.
TEST(SimPhoneCall, RefusedDials) {
  CallPlan refused;
  refused.Result = Outcome::Refused;
  PhoneConfig barred;
  barred.Plans["10010"] = refused;
  PhoneConfig noNetwork;
  noNetwork.Fault.NoNetwork = true;
  const struct {
    const char* Name;
    PhoneConfig Config;
    Strings Other;  // the answer to a dial of another number
  } kCases[] = {{"barred number", barred, {"OK"}}, {"no network", noNetwork, {"ERROR"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    PhoneDriver d(c.Config);
    // Barred: two refusals, then 10086 connects, giving 1 call and 2 refusals. No network: all
    // three dials are refused, giving 0 calls and 3 refusals.
    EXPECT_EQ(Strings({"ERROR"}), d.Ask("ATD10010;\r"));
    // A refused dial sends nothing later.
    EXPECT_EQ(Strings({}), LinesOf(Watch(d, 5000)));
    EXPECT_FALSE(d.phone.InCall());
    EXPECT_EQ(Strings({"ERROR"}), d.Ask("ATD10010;\r"));
    EXPECT_EQ(c.Other, d.Ask("ATD10086;\r"));
    EXPECT_EQ(c.Other.front() == "OK" ? 1u : 0u, d.phone.Calls().size());
    EXPECT_EQ(c.Other.front() == "OK" ? 2u : 3u, d.phone.RefusedDials());
  }
}

// What the phone says of its network and SIM, and how it answers a dial then. A barred number
// may be refused with a reason code; a phone without network or SIM refuses every dial with a
// bare "ERROR", and says why only when asked.
TEST(SimPhoneCall, NetworkAndSimAnswers) {
  CallPlan barredWithCode;
  barredWithCode.Result = Outcome::Refused;
  barredWithCode.RefuseCode = 257;
  PhoneConfig healthy;
  healthy.Plans["10010"] = barredWithCode;
  PhoneConfig searching;
  searching.Fault.NoNetwork = true;
  PhoneConfig denied;
  denied.Fault.NoNetwork = true;
  denied.Fault.LostRegistration = 3;
  PhoneConfig noSim;
  noSim.Fault.NoSim = true;
  const struct {
    const char* Name;
    PhoneConfig Config;
    Strings Creg, Cpin, Dial, Barred;
  } kCases[] = {
      {"healthy",
       healthy,
       {"+CREG: 0,1", "OK"},
       {"+CPIN: READY", "OK"},
       {"OK"},
       {"+CME ERROR: 257"}},
      {"searching", searching, {"+CREG: 0,2", "OK"}, {"+CPIN: READY", "OK"}, {"ERROR"}, {"ERROR"}},
      {"registration denied",
       denied,
       {"+CREG: 0,3", "OK"},
       {"+CPIN: READY", "OK"},
       {"ERROR"},
       {"ERROR"}},
      {"no SIM", noSim, {"+CREG: 0,0", "OK"}, {"+CME ERROR: 10"}, {"ERROR"}, {"ERROR"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    PhoneDriver d(c.Config);
    EXPECT_EQ(c.Creg, d.Ask("AT+CREG?\r"));
    EXPECT_EQ(Strings({"OK"}), d.Ask("AT+CREG=0\r"));
    EXPECT_EQ(c.Cpin, d.Ask("AT+CPIN?\r"));
    // In the healthy case the barred number is refused with its RefuseCode. Under the faults the
    // same number gets a bare "ERROR", like every dial.
    EXPECT_EQ(c.Barred, d.Ask("ATD10010;\r"));
    EXPECT_EQ(c.Dial, d.Ask("ATD10086;\r"));
  }
  // The network comes back: the phone registers and dials again.
  PhoneDriver d(searching);
  // Config() changes the running phone, and clearing the fault registers it at once.
  d.phone.Config().Fault.NoNetwork = false;
  EXPECT_EQ(Strings({"+CREG: 0,1", "OK"}), d.Ask("AT+CREG?\r"));
  EXPECT_EQ(Strings({"OK"}), d.Ask("ATD10086;\r"));
}

TEST(SimPhoneCall, KeysAndPrompt) {
  PhoneConfig config;
  config.DefaultPlan.RingSeconds = 1;
  config.DefaultPlan.TalkSeconds = 10;
  // Keys are listed out of order, but the phone reports them in time order: connected at 2.1 s,
  // "1" comes at 4.1 s, "*" at 5.1 s and "#" at 7.1 s.
  config.DefaultPlan.Keys = {{5, '#'}, {2, '1'}, {3, '*'}, {12, '9'}};  // the 9 comes too late
  PhoneDriver d(config);
  d.Ask("AT+PLAYWAV=2\r");
  d.Ask("ATD10086;\r");
  Strings lines = LinesOf(Watch(d, 4500));  // dialled at 0.1 s, connected at 2.1 s
  EXPECT_EQ(Strings({"+NTALK: 1", "+NTALK: 2", "+DTMF: 1"}), lines);
  // Fed at 4700 ms, after 200 ms of Ask calls and 4500 ms of watching; this becomes PromptStopMs.
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT+PLAYWAV=0\r"));
  lines = LinesOf(Watch(d, 15000));
  // The "9" is due 12 s after connection, after the 10 s talk has ended, so it never comes.
  EXPECT_EQ(Strings({"+DTMF: *", "+DTMF: #", "+NTALK: 0"}), lines);
  const phonesim::CallTruth& call = d.phone.Calls()[0];
  EXPECT_EQ("1*#", call.Keys);
  EXPECT_TRUE(call.PromptPlayed);
  // The prompt starts at the connection.
  EXPECT_EQ(2100u, call.PromptStartMs);
  EXPECT_EQ(4700u, call.PromptStopMs);
}

TEST(SimPhoneCall, NoKeyReportsWithDetectionOffAndNoPromptUnarmed) {
  PhoneConfig config;
  config.DefaultPlan.RingSeconds = 1;
  config.DefaultPlan.TalkSeconds = 5;
  config.DefaultPlan.Keys = {{2, '5'}};
  PhoneDriver d(config);
  // Detection off means no "+DTMF:" lines and no keys recorded. Without PLAYWAV=2 the prompt never
  // plays.
  d.Ask("AT+ENDTMF=0\r");
  d.Ask("ATD10086;\r");
  EXPECT_EQ(Strings({"+NTALK: 1", "+NTALK: 2", "+NTALK: 0"}), LinesOf(Watch(d, 10000)));
  EXPECT_EQ("", d.phone.Calls()[0].Keys);
  EXPECT_FALSE(d.phone.Calls()[0].PromptPlayed);
}

// ---------------------------------------------------------------------------------------------
// Incoming calls

TEST(SimPhoneIncoming, RingsUntilAnsweredThenTalks) {
  PhoneConfig config;
  // A ring line every 3000 ms; an ATA connects after 300 ms.
  config.RingRepeatMs = 3000;
  config.AnswerMs = 300;
  PhoneDriver d(config);
  CallPlan plan;
  plan.RingSeconds = 30;
  plan.TalkSeconds = 4;
  plan.Keys = {{1, '7'}};
  ASSERT_TRUE(d.phone.Ring("13912345678", 0, plan));
  // While one call is ringing, a second Ring is refused as busy.
  EXPECT_FALSE(d.phone.Ring("13900000000", 0, plan));  // busy
  const Strings ring = LinesOf(Watch(d, 7000));
  EXPECT_EQ(Strings(3, "+EAIC: 1,\"13912345678\",129,,"), ring);  // at 0, 3 and 6 s
  // While ringing, CPAS reports 3.
  EXPECT_EQ(Strings({"+CPAS: 3", "OK"}), d.Ask("AT+CPAS\r"));
  // "OK" answers ATA, and "+NTALK: 2" follows once AnswerMs has passed within the 1000 ms wait.
  EXPECT_EQ(Strings({"OK", "+NTALK: 2"}), d.Ask("ATA\r", 1000));
  // The key comes 1 s into the talk, and the far end hangs up after TalkSeconds.
  EXPECT_EQ(Strings({"+DTMF: 7", "+NTALK: 0"}), LinesOf(Watch(d, 6000)));
  const phonesim::CallTruth& call = d.phone.Calls()[0];
  EXPECT_EQ(phonesim::Direction::In, call.Dir);
  EXPECT_EQ(CallEnd::FarHangUp, call.End);
  EXPECT_EQ("7", call.Keys);
  // An answered call is not counted as missed.
  EXPECT_EQ(0u, d.phone.MissedCalls());
}

TEST(SimPhoneIncoming, UnansweredCallIsMissed) {
  PhoneDriver d;
  CallPlan plan;
  plan.RingSeconds = 5;
  ASSERT_TRUE(d.phone.Ring("+8613912345678", 0, plan));
  const Strings lines = LinesOf(Watch(d, 8000));
  ASSERT_FALSE(lines.empty());
  // With the leading "+" the third field is 145; without it, above, it is 129.
  EXPECT_EQ("+EAIC: 1,\"+8613912345678\",145,,", lines.front());
  // After 5 s of ringing the call ends with "+NTALK: 0".
  EXPECT_EQ("+NTALK: 0", lines.back());
  EXPECT_EQ(1u, d.phone.MissedCalls());
  // The call has already ended, so ATA gets "NO CARRIER".
  EXPECT_EQ(Strings({"NO CARRIER"}), d.Ask("ATA\r"));  // too late
}

TEST(SimPhoneIncoming, HungUpWhileRinging) {
  PhoneDriver d;
  // Ring without a plan uses the default. ATH while ringing sends "+NTALK: 0" before "OK".
  ASSERT_TRUE(d.phone.Ring("10086", 0));
  Watch(d, 1000);
  EXPECT_EQ(Strings({"+NTALK: 0", "OK"}), d.Ask("ATH\r"));
  EXPECT_EQ(CallEnd::LocalHangUp, d.phone.Calls()[0].End);
}

}  // namespace
}  // namespace callforge::test
