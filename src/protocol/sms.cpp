#include "protocol/sms.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/serial_link.h"
#include "platform/gbk.h"
#include "records/journal.h"

namespace callforge {

namespace {

constexpr unsigned kMaxPduTextBytes = 140;
constexpr unsigned kMaxPduNumberChars = 24;
constexpr uint32_t kModeTries = 12;
constexpr uint32_t kPromptTries = 3;
constexpr uint32_t kResultTries = 18;
constexpr char kCtrlZ[] = "\x1A";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A destination that can sit between double quotes without ending the command early.
bool SafeQuotedNumber(const char* number) {
  for (const char* p = number; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '"') return false;
  }
  return true;
}

// A text-mode body must not hold the characters that end (Ctrl-Z) or cancel (Esc) the message:
// whatever followed them would reach the phone as commands.
bool SafeTextBody(const char* text) {
  return std::strchr(text, 0x1A) == nullptr && std::strchr(text, 0x1B) == nullptr;
}

void SubmitStep(Engine& engine, unsigned slot) {
  PortEntry& row = engine.Row(slot);
  const bool textMode = engine.Settings().SmsTextMode == 1;
  row.DialNumber[kNumberSize - 1] = 0;
  row.SmsText[kSmsTextSize - 1] = 0;
  if (std::strlen(row.DialNumber) < 3 || row.SmsText[0] == 0) {
    GoToStep(engine, slot, StepSmsFailed);
    return;
  }
  char command[kPduAreaSize + 32];
  if (textMode) {
    if (!SafeQuotedNumber(row.DialNumber) || !SafeTextBody(row.SmsText)) {
      GoToStep(engine, slot, StepSmsFailed);
      return;
    }
    std::snprintf(command, sizeof(command), "AT+CMGS=\"%s\"\r", row.DialNumber);
  } else {
    char pdu[kPduAreaSize];
    const int length = EncodeSmsPdu(row.SmsText, row.DialNumber, pdu);
    if (length < 0) {
      GoToStep(engine, slot, StepSmsFailed);
      return;
    }
    std::snprintf(command, sizeof(command), "AT+CMGS=%d\r", length);
  }
  WriteText(engine, slot, command);
  GoToStep(engine, slot, StepSmsPrompt);
}

void BodyStep(Engine& engine, unsigned slot) {
  PortEntry& row = engine.Row(slot);
  // Body and Ctrl-Z in one write: nothing else may reach the phone between them.
  char body[kPduAreaSize + 2];
  if (engine.Settings().SmsTextMode == 1) {
    std::snprintf(body, sizeof(body), "%s\x1A", row.SmsText);
  } else {
    char pdu[kPduAreaSize];
    if (EncodeSmsPdu(row.SmsText, row.DialNumber, pdu) < 0) {
      WriteText(engine, slot, kCtrlZ);
      GoToStep(engine, slot, StepSmsFailed);
      return;
    }
    std::snprintf(body, sizeof(body), "%s\x1A", pdu);
  }
  WriteText(engine, slot, body);
  GoToStep(engine, slot, StepSmsResult);
}

void ResultStep(Engine& engine, unsigned slot, bool sent) {
  JournalSms(engine, slot, sent);
  if (!engine.SmsPopupOpen) {
    const PortEntry& row = engine.Row(slot);
    engine.Ui->ShowSmsResult(row.DialNumber, row.SmsText, sent ? "OK" : "Failed");
    engine.SmsPopupOpen = true;
    engine.Ui->StartTimer(TimerSmsPopup, 5000);
  }
  GoToStep(engine, slot, StepReady);
}

}  // namespace

void SendCustomerSms(Engine& engine) {
  for (DeviceSlot& s : engine.Slots)
    if (IsOutConnected(s.Step) || IsInConnected(s.Step)) s.SendSmsRequest = 1;
}

int EncodeSmsPdu(const char* text, const char* number, char* out) {
  if (!text || !number || !out) return -1;
  const size_t textLength = strnlen(text, kMaxPduTextBytes + 1);
  if (textLength > kMaxPduTextBytes) return -1;
  if (strnlen(number, kMaxPduNumberChars + 1) > kMaxPduNumberChars) return -1;
  std::memset(out, 0, kPduAreaSize);

  static const char kHex[] = "0123456789ABCDEF";
  std::string pdu = "001100";

  const char* p = number;
  const char* type = "81";
  if (p[0] == '+') {
    type = "91";
    p += 1;
  } else if (p[0] == '0' && p[1] == '0') {
    type = "91";
    p += 2;
  }
  std::string digits;
  unsigned digitCount = 0;
  for (; IsDigit(p[0]); p += 2) {
    if (!IsDigit(p[1])) {
      digits += 'F';
      digits += p[0];
      ++digitCount;
      break;
    }
    digits += p[1];
    digits += p[0];
    digitCount += 2;
  }
  pdu += kHex[(digitCount >> 4) & 0xF];
  pdu += kHex[digitCount & 0xF];
  pdu += type;
  pdu += digits;
  pdu += "000800";

  const std::u16string units = GbkToUtf16(std::string_view(text, textLength));
  const size_t dataLength = units.size() * 2;
  // Beyond 255 octets the length field would not hold the count; such a PDU is too long anyway.
  if (dataLength > 0xFF) return -1;
  pdu += kHex[(dataLength >> 4) & 0xF];
  pdu += kHex[dataLength & 0xF];
  for (char16_t u : units) {
    pdu += kHex[(u >> 12) & 0xF];
    pdu += kHex[(u >> 8) & 0xF];
    pdu += kHex[(u >> 4) & 0xF];
    pdu += kHex[u & 0xF];
  }
  if (pdu.size() + 1 > kPduAreaSize) return -1;
  std::memcpy(out, pdu.data(), pdu.size());
  return static_cast<int>((pdu.size() - 2) / 2);
}

void RunSmsStep(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return;
  DeviceSlot& s = engine.Slots[slot];
  switch (s.Step) {
    case StepSmsMode: {
      const uint32_t r = ++s.Retries;
      if (r > kModeTries) {
        GoToStep(engine, slot, StepSmsFailed);
        return;
      }
      if (r % 2 == 1)
        WriteText(engine, slot, "AT+CMGF?\r");
      else
        WriteText(engine, slot, engine.Settings().SmsTextMode == 1 ? "AT+CMGF=1\r" : "AT+CMGF=0\r");
      SetSlotStep(engine, slot, StepSmsMode);
      return;
    }
    case StepSmsErrors:
      GoToStep(engine, slot, StepSmsSubmit);
      return;
    case StepSmsSubmit:
      SubmitStep(engine, slot);
      return;
    case StepSmsPrompt:
      if (++s.Retries <= kPromptTries) {
        SetSlotStep(engine, slot, StepSmsPrompt);
      } else {
        WriteText(engine, slot, kCtrlZ);
        GoToStep(engine, slot, StepSmsFailed);
      }
      return;
    case StepSmsBody:
      if (++s.Retries <= 1)
        SetSlotStep(engine, slot, StepSmsBody);
      else
        BodyStep(engine, slot);
      return;
    case StepSmsResult:
      if (++s.Retries <= kResultTries)
        SetSlotStep(engine, slot, StepSmsResult);
      else
        GoToStep(engine, slot, StepSmsFailed);
      return;
    case StepSmsSent:
      ResultStep(engine, slot, true);
      return;
    case StepSmsFailed:
      ResultStep(engine, slot, false);
      return;
    default:
      return;
  }
}

}  // namespace callforge
