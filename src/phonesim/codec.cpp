/*
 * Implements the codecs declared in codec.h: Base64 and hexadecimal encoding, hexadecimal
 * decoding, UTF-16 to and from UTF-8 by hand, GBK to UTF-8 through iconv, and the parsing of an
 * SMS-SUBMIT PDU. DecodeSubmitPdu turns its text into bytes with HexDecode and walks them with one
 * cursor, checking before each read that enough bytes remain, and stops at the first malformed
 * field with a message in error. The functions keep no state between calls and share only the two
 * anonymous helpers for hex digits and UTF-8 sequences.
 */
#include "phonesim/codec.h"

#include <iconv.h>

#include <cerrno>

namespace phonesim {

// Each full group of three bytes becomes four characters of six bits each, high bits first; e.g.
// bytes 4D 61 6E give v = 0x4D616E and the indices 19, 22, 5, 46, which spell "TWFu".
std::string Base64Encode(const uint8_t* data, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // (n + 2) / 3 * 4 is the padded length, so the string never reallocates; e.g. 4 bytes give 8
  // characters.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "="; the missing low bits are zero because v was built with zeros there.
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// Value of one hexadecimal digit in either case, or -1 so that HexDecode can reject the pair.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes cp as one to four UTF-8 bytes, choosing the length by the bounds 0x80, 0x800 and 0x10000;
// e.g. U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The odd-length check comes before any decoding; a bad digit returns false with out holding the
// pairs decoded before it.
bool HexDecode(std::string_view hex, std::vector<uint8_t>& out) {
  out.clear();
  if (hex.size() % 2) return false;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Upper-case digits, high nibble first, two characters per byte.
std::string HexEncode(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one combines into one code point; e.g. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i skips the low half.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Each lead byte's bit pattern gives the sequence length, and the low six bits of each following
// byte are taken; a lead byte matching no pattern, or a sequence cut off by the end, yields U+FFFD
// and moves on by one byte.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = (b & 0x1F) << 6 | (text[i + 1] & 0x3F);
      len = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < text.size()) {
      cp = (b & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
      len = 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < text.size()) {
      cp = (b & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 |
           (text[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    // Code points above 0xFFFF are split into a surrogate pair, the reverse of Utf16ToUtf8; e.g.
    // 0x1F600 becomes D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

bool GbkToUtf8(std::string_view gbk, std::string& out) {
  out.clear();
  // A converter is opened and closed on every call, so calls share nothing.
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in(gbk);
  // The input is copied because iconv takes non-const pointers; four output bytes per input byte
  // is more than any GBK character's UTF-8 form needs, so one iconv call has room for all of it.
  std::string buffer(in.size() * 4 + 4, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // A failed call or unconverted input both count as invalid GBK, and out is left empty.
  if (r == static_cast<size_t>(-1) || inLeft != 0) return false;
  out.assign(buffer.data(), buffer.size() - outLeft);
  return true;
}

bool DecodeSubmitPdu(std::string_view hex, SubmitPdu& out, std::string& error) {
  out = SubmitPdu{};
  std::vector<uint8_t> b;
  if (!HexDecode(hex, b)) {
    error = "not hexadecimal";
    return false;
  }
  size_t p = 0;
  // need(n) checks that n more bytes exist at p, so a truncated PDU fails naming the field it
  // ended in.
  auto need = [&](size_t n, const char* what) {
    if (p + n > b.size()) {
      error = std::string("PDU ends inside ") + what;
      return false;
    }
    return true;
  };
  if (!need(1, "the service-centre length")) return false;
  // The first octet gives the length of the service-centre field, which is skipped; TpduLength
  // counts everything after it, the figure a caller can compare with a declared length.
  size_t sca = b[p++];
  if (!need(sca, "the service-centre address")) return false;
  p += sca;
  out.TpduLength = b.size() - p;
  // need(2) covers the first octet and the message reference read right after it.
  if (!need(2, "the first octet")) return false;
  out.FirstOctet = b[p++];
  // Low two bits 01 mark an SMS-SUBMIT.
  if ((out.FirstOctet & 0x03) != 0x01) {
    error = "not an SMS-SUBMIT";
    return false;
  }
  out.Reference = b[p++];
  if (!need(2, "the destination address")) return false;
  // The address length counts digits, not octets; the type octet must have its top bit set.
  size_t digits = b[p++];
  out.AddressType = b[p++];
  if (!(out.AddressType & 0x80)) {
    error = "bad address type";
    return false;
  }
  // Digits are packed two per octet, low nibble first; e.g. 5 digits take 3 octets, whose last
  // high nibble must be the F filler checked below.
  size_t addrOctets = (digits + 1) / 2;
  if (!need(addrOctets, "the destination digits")) return false;
  static const char kSemiOctet[] = "0123456789*#abc?";
  for (size_t i = 0; i < digits; ++i) {
    uint8_t octet = b[p + i / 2];
    uint8_t nibble = (i % 2 == 0) ? (octet & 0x0F) : (octet >> 4);
    if (nibble == 0x0F) {
      error = "filler inside the destination digits";
      return false;
    }
    out.Number += kSemiOctet[nibble];
  }
  if (digits % 2 == 1 && (b[p + addrOctets - 1] >> 4) != 0x0F) {
    error = "odd destination without the F filler";
    return false;
  }
  p += addrOctets;
  if (!need(2, "PID and DCS")) return false;
  out.Pid = b[p++];
  out.Dcs = b[p++];
  size_t vpLength = 0;
  // Bits 3 and 4 of the first octet give the validity-period format; its octets are only skipped.
  switch ((out.FirstOctet >> 3) & 0x03) {
    case 0:
      vpLength = 0;
      break;
    case 2:
      vpLength = 1;
      break;  // relative
    default:
      vpLength = 7;
      break;  // enhanced or absolute
  }
  if (!need(vpLength, "the validity period")) return false;
  p += vpLength;
  if (!need(1, "the user-data length")) return false;
  size_t udl = b[p++];
  // Only DCS 08 (UCS2) is accepted; UDL then counts octets, so it must equal exactly the bytes
  // left.
  if (out.Dcs != 0x08) {
    error = "unsupported data coding scheme";
    return false;
  }
  if (b.size() - p != udl) {
    error = "user-data length does not match the user data";
    return false;
  }
  if (udl > 140) {
    error = "user data longer than 140 octets";
    return false;
  }
  size_t start = p;
  // A header's first octet is its own length; that octet and the header are dropped, leaving only
  // the text.
  if (out.FirstOctet & 0x40) {  // a user-data header comes first
    size_t udhl = b[p];
    if (1 + udhl > udl) {
      error = "user-data header longer than the user data";
      return false;
    }
    start = p + 1 + udhl;
  }
  out.UserData.assign(b.begin() + static_cast<long>(start), b.end());
  if (out.UserData.size() % 2) {
    error = "UCS2 text of an odd number of octets";
    return false;
  }
  // Each two octets form one UTF-16 unit, high octet first.
  for (size_t i = 0; i < out.UserData.size(); i += 2)
    out.Text += static_cast<char16_t>(out.UserData[i] << 8 | out.UserData[i + 1]);
  return true;
}

}  // namespace phonesim
