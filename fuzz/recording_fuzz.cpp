// The recording path on any text a phone may stream: the Base64 decoder must take exactly the
// audio lines and give what a plain decoder gives, the block decoder must stay inside its block,
// and the WAV writer must write a file whose header sizes match what it holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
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

// A plain decoder: four alphabet characters give three bytes, a final "xx==" one and "xxx=" two;
// false for anything else.
bool ReferenceDecode(const std::string& text, std::string& out) {
  out.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  uint32_t group = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool padding = i >= text.size() - pad;
    const int v = padding ? 0 : Sextet(static_cast<uint8_t>(text[i]));
    if (v < 0) return false;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
    }
  }
  out.resize(out.size() - pad);
  return true;
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

void CheckDecoder(FuzzedDataProvider& in, const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const long got = DecodeBase64(bytes, text.size(), reinterpret_cast<uint8_t*>(out.data()));
  std::string expected;
  const bool valid = ReferenceDecode(text, expected);
  FUZZ_CHECK(valid == IsAudioLine(bytes, text.size()));
  if (valid) {
    FUZZ_CHECK(got == static_cast<long>(expected.size()));
    FUZZ_CHECK(out.compare(0, expected.size(), expected) == 0);
  } else {
    FUZZ_CHECK(got == -1 || text.empty());
  }

  // The same text as lines of a block, cut anywhere, with empty lines closing blocks here and
  // there: a block never outgrows its buffer, and one is only kept below kWaveDecodeMax bytes.
  AudioBlockDecoder blocks;
  ResetAudioBlocks(blocks);
  const auto* header = reinterpret_cast<const uint8_t*>("+NRECD: 1");
  FeedAudioLine(blocks, header, 9);
  size_t at = 0;
  while (at < text.size()) {
    const size_t n = std::min(text.size() - at, in.ConsumeIntegralInRange<size_t>(1, 200));
    FeedAudioLine(blocks, bytes + at, n);
    FUZZ_CHECK(blocks.Length <= kWaveDecodeMax);
    at += n;
    if (in.ConsumeBool()) {
      if (FeedAudioLine(blocks, bytes, 0) == AudioLine::BlockDone)
        FUZZ_CHECK(blocks.Length > 0 && blocks.Length < kWaveDecodeMax);
      FeedAudioLine(blocks, header, 9);
    }
  }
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
