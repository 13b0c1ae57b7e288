#include "platform/gbk.h"

#include <iconv.h>

#include <cerrno>

namespace callforge {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// One iconv descriptor per direction, opened on first use and kept for the program's life.
// glibc knows code page 936 as "CP936" and as "GBK"; other C libraries may know only one.
class Converter {
 public:
  explicit Converter(bool toGbk) {
    const char* const names[] = {"CP936", "GBK"};
    for (const char* gbk : names) {
      cd_ = toGbk ? iconv_open(gbk, "UTF-8") : iconv_open("UTF-8", gbk);
      if (cd_ != kNoConverter) break;
    }
  }
  ~Converter() {
    if (cd_ != kNoConverter) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  iconv_t Get() const { return cd_; }

 private:
  iconv_t cd_ = kNoConverter;
};

// Bytes an unconvertible input sequence occupies.
using SkipFn = size_t (*)(const unsigned char* in, size_t left);

// GBK input is stepped over one byte at a time, so a bad lead byte cannot swallow the good
// character after it.
size_t SkipOneByte(const unsigned char*, size_t) {
  return 1;
}

// A well-formed UTF-8 sequence is one character that GBK lacks and becomes one '?'; anything
// else is stepped over byte by byte.
size_t SkipUtf8Char(const unsigned char* in, size_t left) {
  size_t len = 1;
  if (in[0] >= 0xC2 && in[0] <= 0xDF) {
    len = 2;
  } else if (in[0] >= 0xE0 && in[0] <= 0xEF) {
    len = 3;
  } else if (in[0] >= 0xF0 && in[0] <= 0xF4) {
    len = 4;
  }
  if (len > left) return 1;
  for (size_t i = 1; i < len; ++i) {
    if ((in[i] & 0xC0) != 0x80) return 1;
  }
  return len;
}

// Runs the whole input through cd; whatever cannot be converted becomes replacement. Without a
// converter ASCII still passes and every other byte is replaced.
std::string Convert(iconv_t cd, std::string_view in, std::string_view replacement, SkipFn skip) {
  std::string out;
  if (cd == kNoConverter) {
    for (char c : in) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
      } else {
        out += replacement;
      }
    }
    return out;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char chunk[1024];
  while (inLeft > 0) {
    char* outPtr = chunk;
    size_t outLeft = sizeof(chunk);
    const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    const int err = errno;
    out.append(chunk, static_cast<size_t>(outPtr - chunk));
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    out += replacement;
    if (err != EILSEQ) break;  // EINVAL: the input ends inside a character
    const size_t n = skip(reinterpret_cast<const unsigned char*>(inPtr), inLeft);
    inPtr += n;
    inLeft -= n;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  static Converter converter(false);
  return Convert(converter.Get(), gbk, "\xEF\xBF\xBD", SkipOneByte);
}

std::u16string GbkToUtf16(std::string_view gbk) {
  // The UTF-8 from GbkToUtf8 is well formed, so decoding it needs no checks; this keeps byte
  // order and the missing-converter case in one place.
  const std::string utf8 = GbkToUtf8(gbk);
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = len == 1   ? lead
                  : len == 2 ? (lead & 0x1F)
                  : len == 3 ? (lead & 0x0F)
                             : (lead & 0x07);
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += len;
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

std::string Utf8ToGbk(std::string_view utf8) {
  static Converter converter(true);
  return Convert(converter.Get(), utf8, "?", SkipUtf8Char);
}

}  // namespace callforge
