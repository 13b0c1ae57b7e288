// Short messages (text mode and SMS-SUBMIT PDUs) and the voice prompt upload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone_helpers.h"
#include "phonesim/codec.h"
#include "phonesim/sim_phone.h"

namespace callforge::test {
namespace {

using phonesim::PhoneConfig;
using phonesim::SmsMode;
using Strings = std::vector<std::string>;

// Built by hand from TS 23.040: no service centre, SMS-SUBMIT with a relative validity period,
// reference 0, 11 digits of national type, PID 0, UCS2, validity 0, four octets: "你好".
constexpr const char* kNationalPdu = "0011000B813108108300F0000800044F60597D";

TEST(SubmitPdu, DecodesAHandBuiltVector) {
  phonesim::SubmitPdu pdu;
  std::string error;
  ASSERT_TRUE(phonesim::DecodeSubmitPdu(kNationalPdu, pdu, error)) << error;
  EXPECT_EQ(18u, pdu.TpduLength);
  EXPECT_EQ(0x11, pdu.FirstOctet);
  EXPECT_EQ(0x81, pdu.AddressType);
  EXPECT_EQ("13800138000", pdu.Number);
  EXPECT_EQ(0x08, pdu.Dcs);
  EXPECT_EQ(u"你好", pdu.Text);
  EXPECT_EQ("你好", phonesim::Utf16ToUtf8(pdu.Text));
}

TEST(SubmitPdu, AddressFormsAndServiceCentre) {
  const struct {
    const char* Hex;
    const char* Number;
    int Type;
    size_t TpduLength;
  } kCases[] = {
      // International, 13 digits: 8613800138000.
      {"0011000D91683108108300F0000800020041", "8613800138000", 0x91, 17},
      // Even number of digits, no filler; an "A" as text.
      {"0011000A8131081083000008000200410", nullptr, 0, 0},   // odd hex length
      {"0011000A81310810830000080002004100", nullptr, 0, 0},  // UDL says 2, 3 octets follow
      {"0011000A813108108300000800020041", "1380013800", 0x81, 15},
      // A service-centre address first; no validity period (VPF 00).
      {"0891683108200105F001000B813108108300F00008020041", "13800138000", 0x81, 15},
  };
  for (const auto& c : kCases) {
    phonesim::SubmitPdu pdu;
    std::string error;
    const bool ok = phonesim::DecodeSubmitPdu(c.Hex, pdu, error);
    EXPECT_EQ(c.Number != nullptr, ok) << c.Hex << " " << error;
    if (!ok || !c.Number) continue;
    EXPECT_EQ(c.Number, pdu.Number) << c.Hex;
    EXPECT_EQ(c.Type, pdu.AddressType) << c.Hex;
    EXPECT_EQ(c.TpduLength, pdu.TpduLength) << c.Hex;
    EXPECT_EQ(u"A", pdu.Text) << c.Hex;
  }
}

TEST(SubmitPdu, Refusals) {
  const char* kBad[] = {
      "",
      "00",
      "0001000B813108108300F0000800044F60597D",  // SMS-DELIVER bits, not SUBMIT
      "0011000B81310810830030000800044F60597D",  // odd address without the F filler
      "0011000B813108108300F0000000044F60597D",  // GSM 7-bit: not spoken here
      "0011000B813108108300F0000800044F60597",   // odd length
      "0011000B813108108300F0000800054F60597D",  // UDL 5, 4 octets
      "0011000B813108108300F0000800034F6059",    // UCS2 of an odd number of octets
      "0011000B8131081083",                      // cut inside the address
      "0011000B813108108300F00008zz044F60597D",  // not hexadecimal
  };
  for (const char* hex : kBad) {
    phonesim::SubmitPdu pdu;
    std::string error;
    EXPECT_FALSE(phonesim::DecodeSubmitPdu(hex, pdu, error)) << hex;
    EXPECT_FALSE(error.empty()) << hex;
  }
}

TEST(SimPhoneSms, ModeQueryAndSwitch) {
  PhoneDriver d;
  EXPECT_EQ(Strings({"+CMGF: 0", "OK"}), d.Ask("AT+CMGF?\r"));
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT+CMGF=1\r"));
  EXPECT_EQ(Strings({"+CMGF: 1", "OK"}), d.Ask("AT+CMGF?\r"));
  EXPECT_EQ(Strings({"ERROR"}), d.Ask("AT+CMGF=2\r"));
  EXPECT_EQ(1, d.phone.CurrentSmsMode());
}

TEST(SimPhoneSms, TextModeKeepsTheRawBytes) {
  PhoneDriver d;
  d.Ask("AT+CMGF=1\r");
  const std::string prompt = d.Send("AT+CMGS=\"13800138000\"\r");
  EXPECT_EQ("\r\n> ", prompt);                   // no line end after the prompt
  EXPECT_EQ(Strings(), d.Ask("Hello\r there"));  // CR is part of the body
  EXPECT_EQ(Strings({"+CMGS: 1", "OK"}), d.Ask("\x1A", 2000));
  d.Send("AT+CMGS=\"+8613800138000\"\r");
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // "你好" in GBK
  EXPECT_EQ(Strings({"+CMGS: 2", "OK"}), d.Ask(gbk + "\x1A", 2000));
  ASSERT_EQ(2u, d.phone.Messages().size());
  const phonesim::SmsTruth& a = d.phone.Messages()[0];
  EXPECT_EQ(SmsMode::Text, a.Mode);
  EXPECT_EQ("13800138000", a.Number);
  EXPECT_EQ(129, a.AddressType);
  EXPECT_EQ("Hello\r there", a.Raw);
  EXPECT_EQ("Hello\r there", a.Utf8);
  EXPECT_TRUE(a.Accepted);
  const phonesim::SmsTruth& b = d.phone.Messages()[1];
  EXPECT_EQ(145, b.AddressType);
  EXPECT_EQ(gbk, b.Raw);
  EXPECT_EQ("你好", b.Utf8);
  EXPECT_EQ(u"你好", b.Utf16);
  EXPECT_EQ(Strings({"+CMS ERROR: 304"}), d.Ask("AT+CMGS=13800138000\r"));  // no quotes
}

TEST(SimPhoneSms, PduModeDecodesAndChecksTheLength) {
  PhoneDriver d;
  EXPECT_EQ("\r\n> ", d.Send("AT+CMGS=18\r"));
  EXPECT_EQ(Strings({"+CMGS: 1", "OK"}), d.Ask(std::string(kNationalPdu) + "\x1A", 2000));
  d.Send("AT+CMGS=17\r");  // one octet short
  EXPECT_EQ(Strings({"+CMS ERROR: 304"}), d.Ask(std::string(kNationalPdu) + "\x1A", 2000));
  d.Send("AT+CMGS=18\r");
  EXPECT_EQ(Strings({"+CMS ERROR: 304"}), d.Ask("0011ZZ\x1A", 2000));
  EXPECT_EQ(Strings({"+CMS ERROR: 304"}), d.Ask("AT+CMGS=\"138\"\r"));  // text form in PDU mode
  ASSERT_EQ(3u, d.phone.Messages().size());
  const phonesim::SmsTruth& ok = d.phone.Messages()[0];
  EXPECT_EQ(SmsMode::Pdu, ok.Mode);
  EXPECT_TRUE(ok.Accepted);
  EXPECT_EQ("13800138000", ok.Number);
  EXPECT_EQ(0x81, ok.AddressType);
  EXPECT_EQ(8, ok.Dcs);
  EXPECT_EQ(18, ok.DeclaredLength);
  EXPECT_EQ(u"你好", ok.Utf16);
  EXPECT_EQ(kNationalPdu, ok.Raw);
  EXPECT_FALSE(d.phone.Messages()[1].Accepted);
  EXPECT_NE(std::string::npos, d.phone.Messages()[1].Error.find("length"));
  EXPECT_FALSE(d.phone.Messages()[2].Accepted);
}

TEST(SimPhoneSms, NetworkRefusalAndEscape) {
  PhoneConfig config;
  config.Fault.SmsError = true;
  PhoneDriver d(config);
  d.Send("AT+CMGS=18\r");
  EXPECT_EQ(Strings({"+CMS ERROR: 500"}), d.Ask(std::string(kNationalPdu) + "\x1A", 2000));
  d.Send("AT+CMGS=18\r");
  EXPECT_EQ(Strings({"OK"}), d.Ask("0011\x1B"));  // ESC abandons the message
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT\r"));      // back in command mode
  ASSERT_EQ(1u, d.phone.Messages().size());
  EXPECT_FALSE(d.phone.Messages()[0].Accepted);
  EXPECT_EQ(u"你好", d.phone.Messages()[0].Utf16);  // decoded even though refused
}

// ---------------------------------------------------------------------------------------------
// Upload

std::string Block(uint8_t seed) {
  std::string b(512, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(seed * 31 + i * 7);
  b[3] = '\r';
  b[4] = '\x1A';
  b[5] = '>';
  return b;
}

unsigned Checksum(const std::string& block) {
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  return (256 - sum % 256) % 256;
}

std::string DataCommand(unsigned n, unsigned checksum) {
  return "AT+SENDWAVDATA=" + std::to_string(n) + ",512," + std::to_string(checksum) + "\r";
}

TEST(SimPhoneUpload, BlocksWithChecksums) {
  PhoneDriver d;
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT+SENDWAVSTART=1200,512\r"));
  const std::string b1 = Block(1), b2 = Block(2), b3 = Block(3);
  EXPECT_EQ(">", d.Send(DataCommand(1, Checksum(b1))));  // no line end after the prompt
  EXPECT_EQ(Strings({"+SENDWAVDATA:OK"}), d.Ask(b1));
  // A bad checksum is refused and the same block may come again.
  d.Send(DataCommand(2, (Checksum(b2) + 1) % 256));
  EXPECT_EQ(Strings({"+SENDWAVDATA:ERROR"}), d.Ask(b2));
  d.Send(DataCommand(2, Checksum(b2)));
  EXPECT_EQ(Strings(), d.Ask(b2.substr(0, 100)));  // arrives in pieces
  d.Send(b2.substr(100, 300));
  EXPECT_EQ(Strings({"+SENDWAVDATA:OK"}), d.Ask(b2.substr(400)));
  EXPECT_EQ(Strings({"ERROR"}), d.Ask(DataCommand(4, 0)));  // out of sequence
  EXPECT_EQ(Strings({"ERROR"}), d.Ask("AT+SENDWAVDATA=3,256,0\r"));
  d.Send(DataCommand(3, Checksum(b3)));
  EXPECT_EQ(Strings({"+SENDWAVDATA:OK"}), d.Ask(b3));
  EXPECT_EQ(Strings({"ERROR"}), d.Ask(DataCommand(4, 0)));  // 1200 bytes are three blocks
  ASSERT_EQ(1u, d.phone.Uploads().size());
  const phonesim::UploadTruth& u = d.phone.Uploads()[0];
  EXPECT_EQ(1200u, u.AnnouncedLength);
  EXPECT_EQ(512u, u.BlockSize);
  EXPECT_EQ(3u, u.Blocks);
  EXPECT_EQ(1u, u.BadChecksums);
  EXPECT_EQ(3u, u.Refused);
  EXPECT_EQ(b1 + b2 + b3, std::string(u.Bytes.begin(), u.Bytes.end()));
  EXPECT_TRUE(u.Complete());
}

TEST(SimPhoneUpload, ChecksumEdgeValues) {
  // All zeros: checksum 0. Bytes summing to 1 modulo 256: checksum 255.
  std::string zeros(512, '\0');
  std::string one(512, '\0');
  one[0] = '\x01';
  for (const auto& [block, sum] : {std::pair{zeros, 0u}, std::pair{one, 255u}}) {
    PhoneDriver d;
    d.Send("AT+SENDWAVSTART=512,512\r");
    d.Send(DataCommand(1, sum));
    EXPECT_EQ(Strings({"+SENDWAVDATA:OK"}), d.Ask(block)) << sum;
  }
}

TEST(SimPhoneUpload, RefusalsAndAnAbandonedBlock) {
  PhoneDriver d;
  EXPECT_EQ(Strings({"ERROR"}), d.Ask(DataCommand(1, 0)));  // no start
  EXPECT_EQ(Strings({"ERROR"}), d.Ask("AT+SENDWAVSTART=600,256\r"));
  EXPECT_EQ(Strings({"ERROR"}), d.Ask("AT+SENDWAVSTART=0,512\r"));
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT+SENDWAVSTART=600,512\r"));
  d.Send(DataCommand(1, 0));
  // Only part of the block comes; the phone gives up on it and listens for commands again.
  EXPECT_EQ(Strings({"+SENDWAVDATA:ERROR"}), Lines(d.Send(std::string(100, '\0'), 6000)));
  EXPECT_EQ(Strings({"OK"}), d.Ask("AT\r"));
  EXPECT_TRUE(d.phone.Uploads()[0].Bytes.empty());
  EXPECT_FALSE(d.phone.Uploads()[0].Complete());
}

}  // namespace
}  // namespace callforge::test
