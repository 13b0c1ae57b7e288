// The recorded call audio: "+NRECD:" blocks of Base64 lines that decode back to exactly the PCM
// bytes the phone says it streamed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone_helpers.h"
#include "phonesim/sim_phone.h"

namespace callforge::test {
namespace {

using phonesim::PhoneConfig;

struct Recorded {
  std::string Stream;
  std::vector<AudioBlock> Blocks;
  bool Ok = false;
  std::vector<uint8_t> Decoded;
  phonesim::CallTruth Call;  // what the phone says it streamed
};

// Dials, starts the recorder one second after connection and lets the far end hang up.
Recorded RecordCall(PhoneConfig config, uint32_t talkSeconds) {
  config.DefaultPlan.SetupMs = 0;
  config.DefaultPlan.RingSeconds = 1;
  config.DefaultPlan.TalkSeconds = talkSeconds;
  PhoneDriver d(config);
  d.Send("ATD10086;\r", 2000);  // connected at 1 s
  Recorded r;
  r.Stream = d.Send("AT+NREC=1\r", 100);
  r.Stream += d.Wait(uint64_t{talkSeconds} * 1000 + 1000);
  r.Blocks = ParseAudioBlocks(r.Stream, r.Ok);
  for (const AudioBlock& b : r.Blocks)
    r.Decoded.insert(r.Decoded.end(), b.Bytes.begin(), b.Bytes.end());
  if (!d.phone.Calls().empty()) r.Call = d.phone.Calls()[0];
  return r;
}

TEST(SimPhoneAudio, BlocksDecodeToTheStreamedPcm) {
  PhoneConfig config;
  config.AudioBytesPerSecond = 16000;
  config.AudioBlockMs = 200;
  const Recorded r = RecordCall(config, 5);
  ASSERT_TRUE(r.Ok);
  // Recording from 2.0 s to the hang-up at 6.0 s: 4 s of 16000 bytes.
  EXPECT_EQ(20u, r.Blocks.size());
  EXPECT_EQ(64000u, r.Decoded.size());
  for (const AudioBlock& b : r.Blocks) {
    EXPECT_EQ("+NRECD: 3200", b.Header);
    for (size_t i = 0; i + 1 < b.Lines.size(); ++i) EXPECT_EQ(76u, b.Lines[i].size());
  }
  // The ground truth of the call is the same bytes.
  EXPECT_EQ(r.Decoded, r.Call.Audio);
  EXPECT_EQ(2000u, r.Call.RecordStartMs);
  EXPECT_EQ(20u, r.Call.AudioBlocks);
}

TEST(SimPhoneAudio, BlockSizesRatesAndKinds) {
  const struct {
    const char* Name;
    uint32_t Rate, BlockMs, LineChars, Talk;
    phonesim::AudioKind Kind;
    size_t TotalBytes;  // streamed between 2.0 s and the hang-up
    size_t LargestBlock;
  } kCases[] = {
      // A block holds at most 4095 bytes, however much audio a block period has.
      {"capped", 32000, 1000, 76, 4, phonesim::AudioKind::Noise, 96000, 4095},
      {"odd rate, tone", 8001, 250, 64, 3, phonesim::AudioKind::Tone, 16002, 2000},
      {"one long line per block", 16000, 100, 4000, 2, phonesim::AudioKind::Noise, 16000, 1600},
  };
  for (const auto& c : kCases) {
    PhoneConfig config;
    config.AudioBytesPerSecond = c.Rate;
    config.AudioBlockMs = c.BlockMs;
    config.AudioLineChars = c.LineChars;
    config.Audio = c.Kind;
    const Recorded r = RecordCall(config, c.Talk);
    ASSERT_TRUE(r.Ok) << c.Name;
    EXPECT_EQ(c.TotalBytes, r.Decoded.size()) << c.Name;
    size_t largest = 0;
    for (const AudioBlock& b : r.Blocks) {
      largest = std::max(largest, b.Bytes.size());
      EXPECT_EQ("+NRECD: " + std::to_string(b.Bytes.size()), b.Header) << c.Name;
      for (const std::string& line : b.Lines) EXPECT_LE(line.size(), c.LineChars) << c.Name;
    }
    EXPECT_EQ(c.LargestBlock, largest) << c.Name;
  }
}

TEST(SimPhoneAudio, SeedsMakeCallsDifferAndRepeatable) {
  PhoneConfig config;
  const Recorded a = RecordCall(config, 2);
  const Recorded b = RecordCall(config, 2);
  EXPECT_EQ(a.Decoded, b.Decoded);
  config.Seed = 2;
  const Recorded c = RecordCall(config, 2);
  EXPECT_NE(a.Decoded, c.Decoded);
  ASSERT_FALSE(a.Decoded.empty());
}

TEST(SimPhoneAudio, NtalkLinesBetweenAndInsideBlocks) {
  for (bool inside : {false, true}) {
    PhoneConfig config;
    config.NtalkEveryBlocks = 2;
    config.NtalkInsideBlock = inside;
    const Recorded r = RecordCall(config, 2);
    ASSERT_TRUE(r.Ok) << inside;
    EXPECT_EQ(16000u, r.Decoded.size()) << inside;
    size_t reports = 0;
    for (size_t pos = 0; (pos = r.Stream.find("+NTALK: 1\r\n", pos)) != std::string::npos; ++pos)
      ++reports;
    EXPECT_EQ(r.Blocks.size() / 2, reports) << inside;
    // Inside a block the report sits between Base64 lines, not after an empty line.
    EXPECT_EQ(inside, r.Stream.find("\r\n\r\n+NTALK: 1") == std::string::npos) << inside;
  }
}

TEST(SimPhoneAudio, NothingWithoutTheRecorderOrOutsideACall) {
  PhoneDriver d;
  EXPECT_EQ(std::vector<std::string>({"OK"}), d.Ask("AT+NREC=1\r"));
  d.phone.Config().DefaultPlan.RingSeconds = 1;
  d.phone.Config().DefaultPlan.TalkSeconds = 3;
  d.Send("ATD10086;\r", 10000);
  EXPECT_TRUE(d.phone.Calls()[0].Audio.empty());
  EXPECT_EQ(std::string::npos, d.phone.Received().find("+NRECD"));
}

TEST(SimPhoneAudio, RecorderStopsWithHangUpAndNrec0) {
  PhoneConfig config;
  config.DefaultPlan.SetupMs = 0;
  config.DefaultPlan.RingSeconds = 1;
  config.DefaultPlan.TalkSeconds = phonesim::kForever;
  PhoneDriver d(config);
  d.Send("ATD10086;\r", 2000);
  std::string stream = d.Send("AT+NREC=1\r", 1000);  // recording from 2.0 s
  const std::string answer = d.Send("AT+NREC?\r", 100);
  EXPECT_NE(std::string::npos, answer.find("\r\n+NREC: 1\r\n"));
  stream += answer;
  stream += d.Send("AT+NREC=0\r", 3000);  // stopped at 3.1 s
  stream += d.Send("ATH\r", 100);
  bool ok = false;
  const std::vector<AudioBlock> blocks = ParseAudioBlocks(stream, ok);
  ASSERT_TRUE(ok);
  size_t total = 0;
  for (const AudioBlock& b : blocks) total += b.Bytes.size();
  const phonesim::CallTruth& call = d.phone.Calls()[0];
  EXPECT_EQ(call.Audio.size(), total);
  EXPECT_EQ(16000u * 1100 / 1000, call.Audio.size());
  EXPECT_EQ(phonesim::CallEnd::LocalHangUp, call.End);
}

}  // namespace
}  // namespace callforge::test
