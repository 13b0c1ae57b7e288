// The tool's option table, call plans and the truth file format.
#include "phonesim/tool_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "phone_helpers.h"
#include "phonesim/truth_file.h"

namespace callforge::test {
namespace {

using phonesim::CallPlan;
using phonesim::Outcome;

// Puts a program name in front as argv[0], so ParseToolOptions sees the list the way main would;
// args is taken by value, so the caller's vector is left alone.
bool Parse(std::vector<const char*> args, phonesim::ToolOptions& o, std::string& error) {
  args.insert(args.begin(), "callforge-phonesim");
  return phonesim::ParseToolOptions(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(ToolPlan, ParsesEveryItem) {
  CallPlan plan;
  std::string error;
  // One plan string sets every item: the outcome word, ring and talk in seconds ("forever" becomes
  // kForever), setup in milliseconds, keys as key@second pairs joined by '+', and seed, which
  // lands in AudioSeed.
  ASSERT_TRUE(phonesim::ParsePlan("no-answer,ring=7,talk=forever,setup=250,keys=1@3+#@5,seed=9",
                                  plan, error))
      << error;
  EXPECT_EQ(Outcome::NoAnswer, plan.Result);
  EXPECT_EQ(7u, plan.RingSeconds);
  EXPECT_EQ(phonesim::kForever, plan.TalkSeconds);
  EXPECT_EQ(250u, plan.SetupMs);
  // "1@3+#@5" gives two keys; the second is '#' at second 5.
  ASSERT_EQ(2u, plan.Keys.size());
  EXPECT_EQ('#', plan.Keys[1].Key);
  EXPECT_EQ(5u, plan.Keys[1].Second);
  EXPECT_EQ(9u, plan.AudioSeed);
  // Items left out keep what the plan had.
  ASSERT_TRUE(phonesim::ParsePlan("talk=4", plan, error));
  // "talk=4" names no outcome, so the NoAnswer from the first parse stays.
  EXPECT_EQ(Outcome::NoAnswer, plan.Result);
  EXPECT_EQ(4u, plan.TalkSeconds);
}

// Each text is refused, and RingSeconds must still be 42 afterwards; "ring=3,answer" shows that a
// good item before a bad one is not applied either.
TEST(ToolPlan, RefusesBadItemsAndKeepsThePlan) {
  const char* kBad[] = {"answr",    "ring=",   "ring=-1",       "talk=1x",    "keys=1",
                        "keys=E@2", "keys=1@", "ring=3,answer", "colour=red", "ring=99999999999"};
  for (const char* text : kBad) {
    CallPlan plan;
    plan.RingSeconds = 42;
    std::string error;
    EXPECT_FALSE(phonesim::ParsePlan(text, plan, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(42u, plan.RingSeconds) << text;
  }
}

TEST(ToolOptions, FullCommandLine) {
  phonesim::ToolOptions o;
  std::string error;
  // One command line that uses every option, including the "--held=5" form where the value is
  // joined to the option, and several --fault and --number entries that add up.
  ASSERT_TRUE(Parse({"--dir",
                     "/tmp/x",
                     "--ports",
                     "3,7,9,3",
                     "--held=5",
                     "--plan",
                     "no-carrier",
                     "--number",
                     "10086=answer,talk=5",
                     "--number",
                     "10010=refused",
                     "--number",
                     "10000=refused,cme=257",
                     "--incoming",
                     "7:30:+8613912345678:talk=9",
                     "--fault",
                     "3:slow=900",
                     "--fault",
                     "9:vanish=12",
                     "--fault",
                     "9:garbage",
                     "--fault",
                     "9:no-network",
                     "--fault",
                     "7:no-network=3",
                     "--fault",
                     "3:no-sim",
                     "--fault",
                     "7:blocked-after=40",
                     "--latency",
                     "5,10",
                     "--audio-rate",
                     "8000",
                     "--sms-mode",
                     "1",
                     "--truth",
                     "t.txt",
                     "--log",
                     "l.txt",
                     "--ntalk-every",
                     "3",
                     "--ntalk-inside"},
                    o, error))
      << error;
  // "3,7,9,3" loses the repeated 3 and keeps the first-seen order.
  EXPECT_EQ(std::vector<unsigned>({3, 7, 9}), o.Ports);
  EXPECT_EQ(std::vector<unsigned>({5}), o.HeldPorts);
  EXPECT_EQ(Outcome::NoCarrier, o.Base.DefaultPlan.Result);
  EXPECT_EQ(5u, o.Base.Plans.at("10086").TalkSeconds);
  EXPECT_EQ(Outcome::Refused, o.Base.Plans.at("10010").Result);
  // A refused number without cme gets RefuseCode -1; "cme=257" sets it.
  EXPECT_EQ(-1, o.Base.Plans.at("10010").RefuseCode);
  EXPECT_EQ(257, o.Base.Plans.at("10000").RefuseCode);
  ASSERT_EQ(1u, o.Incoming.size());
  EXPECT_EQ(7u, o.Incoming[0].Port);
  // The incoming entry is port:seconds:caller:plan, so 30 seconds becomes AtMs 30000.
  EXPECT_EQ(30000u, o.Incoming[0].AtMs);
  EXPECT_EQ("+8613912345678", o.Incoming[0].Caller);
  EXPECT_EQ(9u, o.Incoming[0].Plan.TalkSeconds);
  EXPECT_EQ("t.txt", o.TruthFile);
  EXPECT_EQ("l.txt", o.LogFile);

  // ConfigForPort merges the shared settings with the faults given for that one port.
  const phonesim::PhoneConfig c3 = phonesim::ConfigForPort(o, 3);
  // "slow=900" sets both latency bounds to 900 on port 3, and this replaces "--latency 5,10"
  // there; port 9 keeps 5 and 10.
  EXPECT_EQ(900u, c3.LatencyMinMs);
  EXPECT_EQ(900u, c3.LatencyMaxMs);
  // The IMEI ends in the port number padded to four digits, here 0003.
  EXPECT_EQ("861234567890003", c3.Imei);
  EXPECT_EQ(phonesim::kNever, c3.Fault.VanishAtMs);
  EXPECT_FALSE(c3.Fault.NoNetwork);
  EXPECT_TRUE(c3.Fault.NoSim);
  const phonesim::PhoneConfig c7 = phonesim::ConfigForPort(o, 7);
  EXPECT_TRUE(c7.Fault.NoNetwork);
  EXPECT_EQ(40u, c7.Fault.BlockedAfterCalls);
  // blocked-after is set only on port 7; port 3, which has no such fault, keeps 0.
  EXPECT_EQ(0u, c3.Fault.BlockedAfterCalls);
  EXPECT_EQ(3, c7.Fault.LostRegistration);
  EXPECT_FALSE(c7.Fault.NoSim);
  const phonesim::PhoneConfig c9 = phonesim::ConfigForPort(o, 9);
  // vanish is given in seconds: 12 becomes 12000 ms.
  EXPECT_EQ(12000u, c9.Fault.VanishAtMs);
  // A bare "garbage" gets an interval of 700 ms.
  EXPECT_EQ(700u, c9.Fault.GarbageEveryMs);
  EXPECT_TRUE(c9.Fault.NoNetwork);
  // A bare "no-network" gives LostRegistration 2 on port 9, while "no-network=3" gives 3 on port
  // 7.
  EXPECT_EQ(2, c9.Fault.LostRegistration);
  EXPECT_EQ(5u, c9.LatencyMinMs);
  EXPECT_EQ(10u, c9.LatencyMaxMs);
  EXPECT_EQ(8000u, c9.AudioBytesPerSecond);
  EXPECT_EQ(1, c9.SmsMode);
  EXPECT_TRUE(c9.NtalkInsideBlock);
  // Each port gets its own seed.
  EXPECT_NE(c3.Seed, c9.Seed);
}

TEST(ToolOptions, Refusals) {
  const std::vector<std::vector<const char*>> kBad = {
      {"--ports", "3"},  // no --dir
      {"--dir", "d", "--ports", "3,x"},
      {"--dir", "d", "--ports"},           // value missing
      {"--dir", "d", "--ntalk-inside=1"},  // a switch with a value
      {"--dir", "d", "--fault", "1:silent=2"},
      {"--dir", "d", "--fault", "1:no-network=1"},  // 1 is registered
      {"--dir", "d", "--fault", "1:no-network=4"},
      {"--dir", "d", "--fault", "1:no-sim=1"},
      {"--dir", "d", "--number", "10010=refused,cme=x"},
      {"--dir", "d", "--fault", "1:slow"},
      {"--dir", "d", "--fault", "1:vanish=soon"},
      {"--dir", "d", "--fault", "1:blocked-after=0"},
      {"--dir", "d", "--fault", "1:blocked-after"},
      {"--dir", "d", "--fault", "2:silent"},  // no phone on COM2
      {"--dir", "d", "--latency", "50,20"},
      {"--dir", "d", "--number", "=answer"},
      {"--dir", "d", "--incoming", "1:5"},
      {"--dir", "d", "--sms-mode", "2"},
      {"--dir", "d", "--audio-kind", "jazz"},
  };
  for (const auto& args : kBad) {
    phonesim::ToolOptions o;
    std::string error;
    // args.back() labels the failing case, since the last argument is the one that is wrong.
    EXPECT_FALSE(Parse(args, o, error)) << args.back();
    EXPECT_FALSE(error.empty()) << args.back();
  }
  phonesim::ToolOptions o;
  std::string error;
  // "--help" on its own parses even without --dir and sets Help.
  ASSERT_TRUE(Parse({"--help"}, o, error));
  EXPECT_TRUE(o.Help);
  const std::string help = phonesim::HelpText();
  for (const char* word : {"--dir", "--incoming", "--fault", "vanish", "no-carrier", "refused",
                           "no-network", "--truth"})
    EXPECT_NE(std::string::npos, help.find(word)) << word;
}

// Drives a phone through a call, a recording, a text-mode message and a one-block upload, writes
// its truth for port 12 and reads it back.
TEST(TruthFile, RoundTrip) {
  phonesim::PhoneConfig config;
  config.DefaultPlan.RingSeconds = 1;
  config.DefaultPlan.TalkSeconds = 2;
  config.DefaultPlan.Keys = {{1, '#'}};
  PhoneDriver d(config);
  // The dialled number keeps its space and plus, and the round trip must keep them too.
  d.Send("ATD+86 10086;\r", 2000);
  d.Send("AT+NREC=1\r", 3000);
  d.Send("AT+CMGF=1\r");
  d.Send("AT+CMGS=\"a b%\"\r");
  d.Send("\xC4\xE3\xBA\xC3 x=y\x1A", 2000);
  d.Send("AT+SENDWAVSTART=3,512\r");
  // A block of 512 zero bytes sums to 0, so its checksum is (256 - 0) % 256 = 0; only 3 bytes are
  // announced, yet the one block is accepted.
  d.Send("AT+SENDWAVDATA=1,512,0\r");
  d.Send(std::string(512, '\0'));
  std::ostringstream out;
  phonesim::WriteTruth(out, 12, d.phone);
  const std::vector<phonesim::TruthRecord> records = phonesim::ReadTruthText(out.str());
  // There is one phone record, then one record each for the call, the message and the upload, in
  // that order.
  ASSERT_EQ(4u, records.size()) << out.str();
  EXPECT_EQ("phone", records[0].Kind);
  EXPECT_EQ(1, records[0].Number("calls"));
  const phonesim::TruthRecord& call = records[1];
  EXPECT_EQ(12, call.Number("port"));
  EXPECT_EQ("+86 10086", call.Text("number"));
  EXPECT_EQ("#", call.Text("keys"));
  // No prompt was stopped during the call, so the file holds -1.
  EXPECT_EQ(-1, call.Number("prompt_stop_ms"));
  EXPECT_EQ(d.phone.Calls()[0].Audio, call.Bytes("audio"));
  EXPECT_FALSE(call.Bytes("audio").empty());
  const phonesim::TruthRecord& sms = records[2];
  EXPECT_EQ("text", sms.Text("mode"));
  // A space, '%' and '=' in the number and text must survive the record format unchanged.
  EXPECT_EQ("a b%", sms.Text("number"));
  EXPECT_EQ("你好 x=y", sms.Text("text"));
  const std::vector<uint8_t> raw = sms.Bytes("raw");
  // raw keeps the GBK bytes exactly as sent, while text holds their UTF-8 form.
  EXPECT_EQ("\xC4\xE3\xBA\xC3 x=y", std::string(raw.begin(), raw.end()));
  const phonesim::TruthRecord& upload = records[3];
  EXPECT_EQ(3, upload.Number("announced"));
  EXPECT_EQ(1, upload.Number("complete"));
  EXPECT_EQ(std::vector<uint8_t>(512, 0), upload.Bytes("bytes"));
}

TEST(TruthFile, LogLinesEscapeControlBytes) {
  // Received bytes are shown with "<-" and sent bytes with "->"; CR, LF and 0x1A are written as
  // escapes, and a backslash is doubled so the escapes stay unambiguous.
  const phonesim::LogEntry in{1500, true, std::string("AT\r\n\x1A\\", 6)};
  EXPECT_EQ("1500 COM3 <- AT\\r\\n\\x1A\\\\\n", phonesim::FormatLogEntry(3, in));
  const phonesim::LogEntry out{7, false, "OK"};
  EXPECT_EQ("7 COM3 -> OK\n", phonesim::FormatLogEntry(3, out));
}

}  // namespace
}  // namespace callforge::test
