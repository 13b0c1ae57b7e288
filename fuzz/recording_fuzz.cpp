// The recording path on any text a phone may stream: the Base64 block decoder fed in chunks of
// any size must give what one pass gives, and the WAV writer must write a file whose header
// sizes match what it holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "records/wave_file.h"

using namespace callforge;

namespace {

int Sextet(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Every whole group of four alphabet characters gives three bytes; everything else is skipped.
std::string ReferenceDecode(const std::string& text) {
  std::string out;
  uint32_t group = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int v = Sextet(c);
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
      count = 0;
    }
  }
  return out;
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

void CheckDecoder(FuzzedDataProvider& in, const std::string& text) {
  Base64State state;
  ResetBase64(state);
  std::string decoded;
  uint8_t out[kWaveDecodeMax];
  size_t at = 0;
  bool stopped = false;  // a "=" ends the block
  while (at < text.size() && !stopped) {
    int length = static_cast<int>(
        std::min<size_t>(text.size() - at, in.ConsumeIntegralInRange<size_t>(1, 9000)));
    const int asked = length;
    const int got = Base64DecodeBlock(&state, text.data() + at, &length, out);
    FUZZ_CHECK(got >= 0 && got <= static_cast<int>(kWaveDecodeMax));
    FUZZ_CHECK(length >= 0 && length <= asked);
    FUZZ_CHECK(state.Count >= 0 && state.Count < 4);
    decoded.append(reinterpret_cast<const char*>(out), static_cast<size_t>(got));
    if (std::memchr(text.data() + at, '=', static_cast<size_t>(length))) stopped = true;
    if (length == 0 && got == 0) break;  // no progress: the output is full
    at += static_cast<size_t>(length);
  }
  // Without padding, cutting the text anywhere changes nothing.
  if (text.find('=') == std::string::npos && at == text.size())
    FUZZ_CHECK(decoded == ReferenceDecode(text));
}

void CheckWriter(const std::string& text) {
  const std::string name = fuzz::ScratchDir() + "/rec.wav";
  const int rc = WriteWaveFile(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()), name.c_str());
  FUZZ_CHECK(rc == 0);
  const std::string file = fuzz::ReadFile(name);
  FUZZ_CHECK(file.size() >= kWaveHeaderSize);
  FUZZ_CHECK(file.compare(0, 4, "RIFF") == 0 && file.compare(8, 8, "WAVEfmt ") == 0 &&
             file.compare(36, 4, "data") == 0);
  FUZZ_CHECK(Le32(file, 4) == file.size() - 8);
  FUZZ_CHECK(Le32(file, 40) == file.size() - kWaveHeaderSize);
  // The audio is never more than the text it was decoded from.
  FUZZ_CHECK(file.size() - kWaveHeaderSize <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, size));
  CheckDecoder(in, text);
  CheckWriter(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
