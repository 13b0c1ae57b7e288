// What the audio benchmarks share: fresh random PCM in the phone's own block format, and seams
// that do nothing.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "phonesim/codec.h"
#include "platform/seams.h"

namespace callforge::bench {

constexpr size_t kAudioBytesPerSecond = 16000;
constexpr size_t kBlockPcm = 3200;  // 200 ms, as the phone streams it
constexpr size_t kLineChars = 76;

// A stream of "+NRECD:" blocks as the phone sends them (CRLF lines, an empty line closing each
// block), and the same Base64 lines alone with LF ends, which is what `base64 -d` accepts.
struct AudioText {
  std::string Stream;
  std::string Base64Lines;
  size_t PcmBytes = 0;
};

// Fresh random PCM for every block: no block repeats, so no predictor learns the data.
class AudioSource {
 public:
  explicit AudioSource(uint64_t seed) : rng_(seed) {}

  // One block of the phone's stream, appended to out (and its lines to lines, when given).
  void AppendBlock(std::string& out, std::string* lines = nullptr) {
    uint8_t pcm[kBlockPcm];
    for (size_t i = 0; i < kBlockPcm; i += 8) {
      const uint64_t v = rng_();
      for (size_t k = 0; k < 8; ++k) pcm[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    const std::string b64 = phonesim::Base64Encode(pcm, kBlockPcm);
    out += "+NRECD: " + std::to_string(kBlockPcm) + "\r\n";
    for (size_t i = 0; i < b64.size(); i += kLineChars) {
      out.append(b64, i, kLineChars);
      out += "\r\n";
      if (lines) {
        lines->append(b64, i, kLineChars);
        *lines += "\n";
      }
    }
    out += "\r\n";
  }

  AudioText Seconds(size_t seconds) {
    AudioText t;
    const size_t blocks = seconds * kAudioBytesPerSecond / kBlockPcm;
    for (size_t b = 0; b < blocks; ++b) AppendBlock(t.Stream, &t.Base64Lines);
    t.PcmBytes = blocks * kBlockPcm;
    return t;
  }

 private:
  std::mt19937_64 rng_;
};

class NullUi : public EngineUi {
 public:
  void MessageBox(const char*, int) override { ++Messages; }
  void ShowCallPopup(const char*) override {}
  void CloseCallPopup() override {}
  void ShowSmsResult(const char*, const char*, const char*) override {}
  void CloseSmsResult() override {}
  void SetStatusPane(int, const char*) override {}
  void SetDeviceViewEnabled(bool) override {}
  void StartTimer(int, unsigned) override {}
  void StopTimer(int) override {}
  void ShowFirstView() override {}
  void Quit(int) override {}
  int Messages = 0;
};

class NullPorts : public PortDriver {
 public:
  bool Probe(unsigned) override { return false; }
  OpenResult Open(unsigned, PortHandle& h) override {
    h = kInvalidHandle;
    return OpenResult::Failed;
  }
  void Close(PortHandle) override {}
  long Write(PortHandle, const uint8_t*, size_t n) override { return static_cast<long>(n); }
  long Read(PortHandle, uint8_t*, size_t) override { return 0; }
};

class FixedClock : public Clock {
 public:
  CallTime LocalNow() override { return CallTime{2026, 1, 1, 10, 0, 0}; }
  uint64_t MonotonicMs() override { return 0; }
};

}  // namespace callforge::bench
