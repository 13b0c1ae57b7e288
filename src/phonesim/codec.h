// Small text codecs the simulated phone needs: Base64 for the audio stream, hexadecimal, the
// SMS-SUBMIT PDU it receives, and UTF-16 / GBK to UTF-8 for the messages it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim {

// Standard Base64 (RFC 4648) with "=" padding.
std::string Base64Encode(const uint8_t* data, size_t n);

// Upper- or lower-case hexadecimal pairs to bytes; false on an odd length or a non-hex digit.
bool HexDecode(std::string_view hex, std::vector<uint8_t>& out);
std::string HexEncode(const uint8_t* data, size_t n);

std::string Utf16ToUtf8(const std::u16string& text);
// GBK (code page 936) bytes to UTF-8; false when the bytes are not valid GBK.
bool GbkToUtf8(std::string_view gbk, std::string& out);
std::u16string Utf8ToUtf16(std::string_view text);

// An SMS-SUBMIT TPDU (3GPP TS 23.040) as the phone receives it after AT+CMGS in PDU mode.
struct SubmitPdu {
  size_t TpduLength = 0;  // octets after the service-centre field
  uint8_t FirstOctet = 0;
  uint8_t Reference = 0;
  uint8_t AddressType = 0;
  std::string Number;  // destination digits
  uint8_t Pid = 0;
  uint8_t Dcs = 0;
  std::vector<uint8_t> UserData;  // without a user-data header
  std::u16string Text;            // UCS2 (DCS 08) text
};

// Decodes the hexadecimal PDU (service-centre field first); false with error set when it is
// not a well-formed SMS-SUBMIT.
bool DecodeSubmitPdu(std::string_view hex, SubmitPdu& out, std::string& error);

}  // namespace phonesim
