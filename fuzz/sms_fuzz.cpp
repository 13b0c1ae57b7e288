// The short message encoders on any number and text, through the steps that send them: text
// mode must put the number between quotes and end the body with the one Ctrl-Z; a PDU must be
// a well-formed SMS-SUBMIT whose address holds the number's digits and whose UCS2 text decodes
// back to the message text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "engine/engine.h"
#include "fuzz_support.h"
#include "platform/gbk.h"
#include "protocol/sms.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

using namespace callforge;

namespace {

constexpr unsigned kPort = 5;

struct World {
  test::FakePortDriver ports;
  test::Rig rig{ports};

  World() {
    ports.AddPort(kPort);
    rig.Start();
    fuzz::AttachPhone(rig, ports, kPort);
  }
  std::string Sent() {
    std::string s = ports.At(kPort).Written;
    ports.At(kPort).Written.clear();
    return s;
  }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reader of the SMS-SUBMIT the encoder writes, written from the message format itself.
struct Submit {
  std::string Digits;
  std::u16string Units;
  size_t TpduOctets = 0;
};

bool DecodeSubmit(const std::string& hex, Submit& out) {
  if (hex.size() % 2 != 0) return false;
  std::string octets;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    octets += static_cast<char>(hi * 16 + lo);
  }
  size_t at = 0;
  auto next = [&](uint8_t& v) {
    if (at >= octets.size()) return false;
    v = static_cast<uint8_t>(octets[at++]);
    return true;
  };
  uint8_t v = 0;
  if (!next(v) || v != 0) return false;  // no service centre: the phone's own
  out.TpduOctets = octets.size() - 1;
  if (!next(v) || (v & 0x03) != 0x01) return false;  // SMS-SUBMIT
  const bool hasRelativeValidity = (v & 0x18) == 0x10;
  if (!next(v)) return false;  // message reference
  uint8_t digits = 0, type = 0;
  if (!next(digits) || !next(type) || (type != 0x81 && type != 0x91)) return false;
  for (unsigned i = 0; i < (digits + 1u) / 2; ++i) {
    if (!next(v)) return false;
    const int lo = v & 0xF, hi = v >> 4;
    if (lo > 9) return false;
    out.Digits += static_cast<char>('0' + lo);
    if (out.Digits.size() < digits) {
      if (hi > 9) return false;
      out.Digits += static_cast<char>('0' + hi);
    } else if (digits % 2 == 1 && hi != 0xF) {
      return false;  // an odd count is filled with F
    }
  }
  uint8_t pid = 0, dcs = 0, udl = 0;
  if (!next(pid) || !next(dcs) || dcs != 0x08) return false;  // UCS2
  if (hasRelativeValidity && !next(v)) return false;
  if (!next(udl) || udl % 2 != 0 || at + udl != octets.size()) return false;
  for (unsigned i = 0; i < udl; i += 2)
    out.Units += static_cast<char16_t>((static_cast<uint8_t>(octets[at + i]) << 8) |
                                       static_cast<uint8_t>(octets[at + i + 1]));
  return true;
}

// UTF-16 to UTF-8, by hand so the check does not lean on the converter under test.
std::string Utf8Of(const std::u16string& units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The digits the address must hold: after a leading "+" or "00", the run of digits.
std::string ExpectedDigits(const char* number) {
  const char* p = number;
  if (p[0] == '+')
    p += 1;
  else if (p[0] == '0' && p[1] == '0')
    p += 2;
  std::string digits;
  while (*p >= '0' && *p <= '9') digits += *p++;
  return digits;
}

void CheckPdu(const char* text, const char* number) {
  char pdu[kPduAreaSize];
  const int octets = EncodeSmsPdu(text, number, pdu);
  if (octets < 0) return;
  FUZZ_CHECK(strnlen(pdu, kPduAreaSize) < kPduAreaSize);
  Submit submit;
  if (!DecodeSubmit(pdu, submit)) {
    std::fprintf(stderr, "PDU: %s\n", pdu);
    FUZZ_CHECK(!"the PDU is no well-formed SMS-SUBMIT");
  }
  FUZZ_CHECK(static_cast<size_t>(octets) == submit.TpduOctets);
  FUZZ_CHECK(submit.Digits == ExpectedDigits(number));
  FUZZ_CHECK(Utf8Of(submit.Units) == GbkToUtf8(text));
}

// One message through the submit and body steps; what the phone was sent.
std::string SendThroughSteps(World& world, bool textMode, const char* text, const char* number) {
  Engine& engine = world.rig.Eng();
  PortEntry& row = world.rig.Doc().Ports[0];
  world.rig.Doc().Settings.SmsTextMode = textMode ? 1 : 0;
  std::memset(row.DialNumber, 0, sizeof(row.DialNumber));
  std::memset(row.SmsText, 0, sizeof(row.SmsText));
  std::strncpy(row.DialNumber, number, sizeof(row.DialNumber) - 1);
  std::strncpy(row.SmsText, text, sizeof(row.SmsText) - 1);
  world.Sent();
  GoToStep(engine, 0, StepSmsSubmit);
  RunSmsStep(engine, 0);
  std::string sent = world.Sent();
  if (world.rig.Slot(0).Step != StepSmsPrompt) {
    FUZZ_CHECK(world.rig.Slot(0).Step == StepSmsFailed && sent.empty());
    return "";
  }
  GoToStep(engine, 0, StepSmsBody);
  world.rig.Slot(0).Retries = 1;  // the prompt's pause is over
  RunSmsStep(engine, 0);
  return sent + world.Sent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  const std::string number = in.ConsumeRandomLengthString(40);
  const std::string text = in.ConsumeRemainingBytesAsString();
  const char* n = number.c_str();  // both stop at a NUL, as the fixed fields do
  const char* t = text.c_str();

  CheckPdu(t, n);

  // Text mode: the command, then the body and exactly one Ctrl-Z, which ends it.
  const std::string rowNumber = std::string(n).substr(0, kNumberSize - 1);
  const std::string rowText = std::string(t).substr(0, kSmsTextSize - 1);
  std::string sent = SendThroughSteps(world, true, t, n);
  if (!sent.empty()) {
    const std::string command = "AT+CMGS=\"" + rowNumber + "\"\r";
    FUZZ_CHECK(sent == command + rowText + "\x1A");
    for (unsigned char c : rowNumber) FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != '"');
    FUZZ_CHECK(rowText.find_first_of("\x1A\x1B") == std::string::npos);
  }

  // PDU mode: the length in the command is the PDU's, and the body is the PDU itself.
  sent = SendThroughSteps(world, false, t, n);
  if (!sent.empty()) {
    char pdu[kPduAreaSize];
    const int octets = EncodeSmsPdu(rowText.c_str(), rowNumber.c_str(), pdu);
    FUZZ_CHECK(octets >= 0);
    FUZZ_CHECK(sent == "AT+CMGS=" + std::to_string(octets) + "\r" + pdu + "\x1A");
  }
  return 0;
}
