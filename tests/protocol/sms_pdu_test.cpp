#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/sms.h"

namespace callforge::test {
namespace {

// "中文" and "你好" in GBK.
constexpr char kGbkZhongWen[] = "\xD6\xD0\xCE\xC4";
constexpr char kGbkNiHao[] = "\xC4\xE3\xBA\xC3";

// Header, address of 10086 (odd count: "F" and the last digit) and the fixed fields.
const std::string k10086 =
    "001100"
    "05"
    "81"
    "0180F6"
    "000800";

struct Encoded {
  int Length;
  std::string Pdu;
};

Encoded Encode(const std::string& text, const std::string& number) {
  char out[kPduAreaSize];
  std::memset(out, 'x', sizeof(out));
  int n = EncodeSmsPdu(text.c_str(), number.c_str(), out);
  return {n, n < 0 ? std::string() : std::string(out)};
}

TEST(SmsPdu, KnownVectors) {
  struct Case {
    const char* Name;
    std::string Text, Number, Pdu;
  };
  const Case cases[] = {
      {"eleven digits, national", "A", "13800138000", "0011000B813108108300F0000800020041"},
      {"plus and country code", "A", "+8613800138000", "0011000D91683108108300F0000800020041"},
      {"00 and country code", "A", "008613800138000", "0011000D91683108108300F0000800020041"},
      {"even digit count", "A", "1234",
       "001100048121430008000200"
       "41"},
      {"cut at a hyphen", "A", "138-0013-8000",
       "001100038131F80008000200"
       "41"},
      {"no digits at all", "A", "abc",
       "001100008100080002"
       "0041"},
      {"Chinese text", kGbkZhongWen, "10086",
       k10086 + "04"
                "4E2D6587"},
      {"mixed text", std::string("Hi") + kGbkNiHao, "10086",
       k10086 + "08"
                "00480069"
                "4F60597D"},
      {"empty text", "", "10086", k10086 + "00"},
  };
  for (const auto& c : cases) {
    Encoded e = Encode(c.Text, c.Number);
    EXPECT_EQ(c.Pdu, e.Pdu) << c.Name;
    // The length counts the octets after the service-centre field.
    EXPECT_EQ(static_cast<int>(c.Pdu.size() - 2) / 2, e.Length) << c.Name;
  }
}

TEST(SmsPdu, Refusals) {
  char out[kPduAreaSize];
  EXPECT_EQ(-1, EncodeSmsPdu(nullptr, "10086", out));
  EXPECT_EQ(-1, EncodeSmsPdu("A", nullptr, out));
  EXPECT_EQ(-1, EncodeSmsPdu("A", "10086", nullptr));
  EXPECT_EQ(-1, Encode(std::string(141, 'a'), "10086").Length) << "141 bytes";
  EXPECT_EQ(-1, Encode("A", std::string(25, '1')).Length) << "25-character number";
  EXPECT_LT(0, Encode("A", std::string(24, '1')).Length) << "24-character number";
  // 120 ASCII characters and one Chinese one: 121 code units, 484 hex digits of text alone.
  EXPECT_EQ(-1, Encode(std::string(120, 'a') + "\xD6\xD0", "13800138000").Length);
  // 140 ASCII bytes are within the byte limit but their UCS2 form does not fit.
  EXPECT_EQ(-1, Encode(std::string(140, 'a'), "10086").Length);
}

TEST(SmsPdu, OutputAreaBoundary) {
  // 120 code units to an empty number make 498 characters: they fit with the terminator.
  // One digit more adds two characters and no longer fits.
  char area[kPduAreaSize + 100];
  std::memset(area, '#', sizeof(area));
  const std::string text(120, 'a');
  ASSERT_EQ(248, EncodeSmsPdu(text.c_str(), "", area));
  EXPECT_EQ(498u, std::strlen(area));
  EXPECT_EQ('\0', area[kPduAreaSize - 1]);

  std::memset(area, '#', sizeof(area));
  EXPECT_EQ(-1, EncodeSmsPdu(text.c_str(), "1", area));
  for (size_t i = kPduAreaSize; i < sizeof(area); ++i) ASSERT_EQ('#', area[i]) << i;
}

TEST(SmsPdu, BadGbkBytesStillGiveAMessage) {
  // A lone lead byte at the end becomes the replacement character.
  Encoded e = Encode("A\x81", "10086");
  EXPECT_EQ(k10086 +
                "04"
                "0041"
                "FFFD",
            e.Pdu);
  e = Encode(std::string("\xFF") + "B", "10086");
  ASSERT_GT(e.Length, 0);
  EXPECT_NE(std::string::npos, e.Pdu.find("0042")) << e.Pdu;
}

std::string Utf8Hex(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// An independent reader must get back the number and the text of every PDU we build.
TEST(SmsPdu, IndependentDecoderReadsBackNumberAndText) {
  if (std::system("/usr/bin/python3 -c 'import gammu' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-gammu is not installed (scripts/setup-deps installs it)";
  struct Case {
    std::string Text, Number;          // as given to the encoder (GBK)
    std::string WantNumber, WantText;  // as the decoder must read them (UTF-8)
  };
  const std::vector<Case> cases = {
      {"Hello", "13800138000", "13800138000", "Hello"},
      {kGbkZhongWen, "+8613800138000", "+8613800138000", "中文"},
      {kGbkZhongWen, "008613800138000", "+8613800138000", "中文"},
      {std::string("Hi ") + kGbkNiHao, "12345", "12345", "Hi 你好"},
      {"odd", "1380013800", "1380013800", "odd"},
      {"cut", "138-0013-8000", "138", "cut"},
      {"\xC4\xFA\xBA\xC3\xA3\xAC\xB8\xD0\xD0\xBB", "10086", "10086", "您好，感谢"},
  };
  char path[] = "/tmp/callforge-sms-pduXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    std::ofstream f(path);
    for (const auto& c : cases) {
      Encoded e = Encode(c.Text, c.Number);
      ASSERT_GT(e.Length, 0) << c.Number;
      f << e.Pdu << "\n";
    }
  }
  std::string command =
      std::string("/usr/bin/python3 ") + CALLFORGE_TEST_DATA + "/sms_decode_pdu.py " + path;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string output;
  char buffer[1024];
  while (size_t n = fread(buffer, 1, sizeof(buffer), p)) output.append(buffer, n);
  EXPECT_EQ(0, pclose(p));
  close(fd);
  unlink(path);

  std::istringstream lines(output);
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << "no answer for " << c.Number;
    std::string want =
        "Submit\tUnicode_No_Compression\t" + c.WantNumber + "\t" + Utf8Hex(c.WantText);
    EXPECT_EQ(want, line) << c.Number;
  }
}

}  // namespace
}  // namespace callforge::test
