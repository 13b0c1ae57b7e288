// The WAV writer: which lines of a recorded call become audio, the header, and the decoder.
#include "records/wave_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/recording_ui.h"

namespace callforge::test {
namespace {

// Encodes test input as standard Base64, independent of the decoder under test. Each full 3-byte
// group becomes a 24-bit value read out as four 6-bit indices, high to low. A one-byte tail gives
// two characters plus "==", and a two-byte tail gives three plus "=". For example, "A" (0x41)
// gives v = 0x410000, indices 16 and 16, so "QQ==".
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// n bytes of made-up PCM; seed keeps blocks apart.
std::string Pcm(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Xorshift with shifts 13, 17 and 5. The seed moves the starting state so blocks made with
  // different seeds differ, and each byte keeps the low 8 bits of the state.
  uint32_t x = 2463534242u + seed * 7919u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// One audio block as the phone streams it: the opening report, Base64 lines of 76 characters
// ending CR LF, the closing empty line.
std::string Block(const std::string& pcm) {
  std::string text = Base64(pcm);
  // The count after the report is filled in here, but other cases below open blocks with "+NRECD:
  // 1" and still get all their audio.
  std::string out = "+NRECD: " + std::to_string(pcm.size()) + "\r\n";
  // 76 characters is 19 whole groups, so every line but the last decodes on its own and only the
  // last can carry padding.
  for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out + "\r\n";
}

// Little-endian read; the top byte is widened to uint32_t first so a value of 0x80 or more is not
// shifted into an int's sign bit.
uint32_t Le32(const std::string& s, size_t at) {
  return uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8) | (uint8_t(s[at + 2]) << 16) |
         (uint32_t(uint8_t(s[at + 3])) << 24);
}

class WaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable; each test gets its own
    // fresh folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "callforge-wave-XXXXXX");
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    std::filesystem::remove_all(dir, ec);
  }
  std::string PathOf(const std::string& name) { return dir + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Writes text through WriteWaveFile and returns the file.
  std::string Write(const std::string& text, const std::string& name = "t.wav") {
    // Slot 0 and the shared ui are passed; 0 is success. EXPECT rather than ASSERT lets the helper
    // still return the file as it is.
    EXPECT_EQ(0, WriteWaveFile(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()), PathOf(name).c_str(), &ui, 0));
    return Read(PathOf(name));
  }

  std::string dir;
  RecordingUi ui;
};

TEST_F(WaveFile, HeaderIsMono16Bit8000) {
  // Empty text gives the bare 44-byte header: the RIFF size is 36 = 44 - 8, the byte rate is 16000
  // = 8000 samples × 2 bytes, and the data size is 0.
  const std::string f = Write("");
  ASSERT_EQ(44u, f.size());
  EXPECT_EQ("RIFF", f.substr(0, 4));
  EXPECT_EQ(36u, Le32(f, 4));
  EXPECT_EQ("WAVEfmt ", f.substr(8, 8));
  EXPECT_EQ(16u, Le32(f, 16));
  EXPECT_EQ(std::string("\x01\x00\x01\x00", 4), f.substr(20, 4));  // PCM, one channel
  EXPECT_EQ(8000u, Le32(f, 24));
  EXPECT_EQ(16000u, Le32(f, 28));
  EXPECT_EQ(std::string("\x02\x00\x10\x00", 4), f.substr(32, 4));  // frame 2, 16 bits
  EXPECT_EQ("data", f.substr(36, 4));
  EXPECT_EQ(0u, Le32(f, 40));
}

TEST_F(WaveFile, WhichBlocksBecomeAudio) {
  // 320 bytes leaves a two-byte tail, so its last line ends in "="; 321 and 90 are whole groups.
  // 4095 and 4096 straddle the largest block that is kept.
  const std::string a = Pcm(320, 1), b = Pcm(321, 2), c = Pcm(90, 3);
  const std::string big4095 = Pcm(4095, 4), big4096 = Pcm(4096, 5);
  // A block whose Base64 lines carry blanks, tabs and foreign characters: such lines are not
  // audio (they are left to the answer table).
  std::string noisy = "+NRECD: x\r\n";
  {
    const std::string t = Base64(c);
    // A leading blank, an inner tab, "!~" and a trailing blank make every data line fail as audio,
    // so the block adds nothing.
    noisy += " " + t.substr(0, 10) + "\t" + t.substr(10, 20) + "\r\n";
    noisy += t.substr(30, 5) + "!~" + t.substr(35) + " \r\n\r\n";
  }
  // Call state reports between the data lines of a block.
  std::string withReports = "+NRECD: 1\r\n";
  {
    const std::string t = Base64(b);
    // 60 characters is 15 whole groups, so each piece decodes alone; the +NTALK lines are skipped
    // and the block still yields all of b.
    withReports += t.substr(0, 60) + "\r\n+NTALK: 1\r\n" + t.substr(60, 60) + "\r\n+NTALK: 0\r\n";
    withReports += t.substr(120) + "\r\n\r\n";
  }
  // More than 8192 characters of block text: that block is dropped, the next one still counts.
  std::string overlong = "+NRECD: 1\r\n";
  // 120 × 76 = 9120 characters of block text, above 8192.
  for (int i = 0; i < 120; ++i) overlong += std::string(76, 'A') + "\r\n";
  overlong += "\r\n";

  struct Case {
    const char* name;
    std::string text;
    std::string audio;
  };
  // "block never closed" drops the final CR LF of c's block, and "text after the last LF" ends on
  // a bare CR; in both only a is written, so a block counts only once an empty line closes it.
  const Case cases[] = {
      {"no block", "OK\r\n+NTALK: 2\r\nsome line\r\n", ""},
      {"320 and 321 bytes", "OK\r\n" + Block(a) + "+DTMF: 5\r\n" + Block(b), a + b},
      {"4095 bytes accepted", Block(big4095), big4095},
      {"4096 bytes not accepted", Block(big4096), ""},
      {"report lines inside a block", withReports, b},
      {"blanks and foreign characters", noisy, ""},
      {"block never closed", Block(a) + Block(c).substr(0, Block(c).size() - 2), a},
      {"text after the last LF", Block(a) + "+NRECD: 2\r\n" + Base64(c) + "\r\n\r", a},
      {"lines outside a block ignored", "QUFBQUFB\r\n\r\n" + Block(c), c},
      {"over-long block text", overlong + Block(a), a},
      {"a new report restarts the block", "+NRECD: 1\r\nZZZZ\r\n" + Block(c), c},
      {"empty block closes", "+NRECD: 1\r\n\r\nQUFB\r\n\r\n" + Block(a), a},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string f = Write(tc.text);
    // File = 44-byte header + audio; the RIFF size is the file size minus 8, and the data size is
    // the audio length.
    ASSERT_EQ(44 + tc.audio.size(), f.size());
    EXPECT_EQ(f.size() - 8, Le32(f, 4));
    EXPECT_EQ(tc.audio.size(), Le32(f, 40));
    EXPECT_TRUE(f.substr(44) == tc.audio);
  }
}

TEST_F(WaveFile, SizesOfTwoOddBlocks) {
  // 320 + 321 = 641 audio bytes. The file is 685 = 44 + 641 and the RIFF size is 677 = 685 - 8, so
  // no pad byte follows the odd-length data.
  const std::string f = Write(Block(Pcm(320, 1)) + Block(Pcm(321, 2)));
  EXPECT_EQ(685u, f.size());
  EXPECT_EQ(677u, Le32(f, 4));
  EXPECT_EQ(641u, Le32(f, 40));
}

TEST_F(WaveFile, JunkLinesCloseNoBlockAndAddNoAudio) {
  const std::string pcm = Pcm(300, 9);
  const std::string t = Base64(pcm);
  // "!!!!" and "A=" are no audio lines; the empty line closes the block with nothing in it, and
  // the audio line after it lies outside any block.
  EXPECT_EQ(44u, Write("+NRECD: 1\r\n!!!!\r\n\r\n" + t + "\r\n\r\n").size());
  EXPECT_EQ(44u, Write("+NRECD: 1\r\nA=\r\n\r\n" + t + "\r\n\r\n", "g.wav").size());
  // A padded line ends the block's audio; what follows it in the block is ignored.
  const std::string h = Write("+NRECD: 1\r\nQQ==\r\nQUJD\r\n\r\n", "h.wav");
  EXPECT_EQ("A", h.substr(44));
}

TEST_F(WaveFile, LongLinesBetweenBlocksChangeNothing) {
  const std::string a = Pcm(100, 1), b = Pcm(100, 2);
  // Lines of x around 4096 characters and far beyond, ended by a bare LF between blocks, leave
  // both blocks intact.
  for (size_t n : {4095, 4096, 40000}) {
    SCOPED_TRACE(n);
    const std::string f = Write(Block(a) + std::string(n, 'x') + "\n" + Block(b));
    EXPECT_TRUE(f.substr(44) == a + b);
  }
}

TEST_F(WaveFile, ExistingFileIsReplaced) {
  {
    // The 5000-byte old file must shrink to 44 + 32, so the writer truncates rather than writing
    // over it in place.
    std::ofstream old(PathOf("same.wav"), std::ios::binary);
    old << std::string(5000, 'z');
  }
  const std::string a = Pcm(32, 1);
  const std::string f = Write(Block(a), "same.wav");
  EXPECT_EQ(44 + a.size(), f.size());
}

TEST_F(WaveFile, RefusalsAndFailures) {
  const uint8_t text[] = "x\n";
  // A null text or a null path is refused with -1, posts no message and creates no file.
  EXPECT_EQ(-1, WriteWaveFile(nullptr, 0, PathOf("n.wav").c_str(), &ui, 0));
  EXPECT_EQ(-1, WriteWaveFile(text, 2, nullptr, &ui, 0));
  EXPECT_TRUE(ui.Messages.empty());
  EXPECT_FALSE(std::filesystem::exists(PathOf("n.wav")));

  // An open failure returns -1 and posts one message tagged with the slot given as the last
  // argument (2).
  EXPECT_EQ(-1, WriteWaveFile(text, 2, PathOf("no-such-folder/x.wav").c_str(), &ui, 2));
  ASSERT_EQ(1u, ui.Messages.size());
  EXPECT_EQ("写WAVE文件失败!", ui.Messages[0].Text);
  EXPECT_EQ(2, ui.Messages[0].Slot);

  // /dev/full opens but every write fails with no space, which must also yield -1 and a second
  // message; the check is skipped where the device is absent.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(-1, WriteWaveFile(text, 2, "/dev/full", &ui, 1));
    EXPECT_EQ(2u, ui.Messages.size());
  }
}

// DecodeBase64 returns the byte count or -1. Input must be whole 4-character groups, with padding
// only at the end of the last group and only alphabet characters, so CR, blank and NUL are
// refused. "+/+/" checks indices 62 and 63, giving 0xfb 0xff 0xbf.
TEST(Base64Decode, GroupsAndPadding) {
  struct Case {
    std::string text;
    long result;
    std::string bytes;
  };
  const Case cases[] = {
      {"", 0, ""},        {"QUJD", 3, "ABC"},        {"QUI=", 2, "AB"},
      {"QQ==", 1, "A"},   {"QUJDQUJD", 6, "ABCABC"}, {"+/+/", 3, "\xfb\xff\xbf"},
      {"QUJDR", -1, ""},                         // not whole groups
      {"QUJ", -1, ""},    {"QUI=QUJD", -1, ""},  // padding before the end
      {"Q===", -1, ""},   {"====", -1, ""},          {"=QUJ", -1, ""},
      {"QU*D", -1, ""},  // outside the alphabet
      {"QUJD\r", -1, ""}, {"QU D", -1, ""},          {std::string("QU\0D", 4), -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    EXPECT_EQ(c.result,
              DecodeBase64(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), out));
    if (c.result > 0) {
      EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(c.result)));
    }
  }
  EXPECT_EQ(-1, DecodeBase64(nullptr, 4, nullptr));
}

TEST(Base64Decode, EveryByteValueAndLengthRoundTrips) {
  for (size_t n = 0; n <= 300; ++n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 97 + n) & 0xFF);
    const std::string text = Base64(bytes);
    // The buffer holds groups × 3 bytes plus one 0xEE sentinel just past the last group.
    std::vector<uint8_t> out(text.size() / 4 * 3 + 1, 0xEE);
    // Lengths 0 to 300 cover every tail size (0, 1 or 2 leftover bytes) many times over, with
    // bytes (i × 97 + n) & 0xFF.
    ASSERT_EQ(static_cast<long>(n),
              DecodeBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data()))
        << n;
    EXPECT_EQ(bytes, std::string(out.begin(), out.begin() + static_cast<long>(n)));
    EXPECT_EQ(0xEE, out[text.size() / 4 * 3]) << "nothing written past the groups";
  }
}

// IsAudioLine checks form only: four-character groups from the alphabet with valid padding and no
// CR LF. That is why "RING" counts as audio while "A===", "A=BC" and "OK\r\n" do not.
TEST(AudioLines, WhatCountsAsAudio) {
  struct Case {
    const char* line;
    bool audio;
  };
  const Case cases[] = {
      {"AOKB", true},       {"OK==", true},   {"QUI=", true},    {"+/09", true},  {"", false},
      {"OK", false},        {"AOKBC", false}, {"OK\r\n", false}, {"A===", false}, {"A=BC", false},
      {"+NTALK: 1", false}, {"ERROR", false}, {"QU D", false},   {"RING", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.audio, IsAudioLine(reinterpret_cast<const uint8_t*>(c.line), std::strlen(c.line)));
  }
}

}  // namespace
}  // namespace callforge::test
