// The call audio path: the response handler taking a minute of streamed audio lines out of the
// receive ring, and the WAV writer decoding a ten-minute recording.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "protocol/response_handler.h"
#include "records/wave_file.h"

namespace {

using namespace callforge;

// Base64 text of n bytes of 16-bit noise, in lines of 76 characters.
std::string AudioLines(size_t bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  uint32_t seed = 12345;
  size_t column = 0;
  for (size_t i = 0; i < bytes / 3 * 4; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += kAlphabet[(seed >> 16) & 63];
    if (++column == 76) {
      text += "\r\n";
      column = 0;
    }
  }
  return text + "\r\n";
}

// "+NRECD:" blocks of 4000 bytes each, closed by an empty line.
std::string Recording(size_t seconds) {
  const std::string block = "+NRECD: 4000\r\n" + AudioLines(4000) + "\r\n";
  std::string text;
  for (size_t i = 0; i < seconds * 4; ++i) text += block;  // 16000 bytes a second
  return text;
}

class NullUi : public EngineUi {
 public:
  void MessageBox(const char*, int) override {}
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

void BM_HandlerCapturesAMinuteOfAudio(benchmark::State& state) {
  const std::string minute = Recording(60);
  auto doc = std::make_unique<CCallforgeDoc>();
  auto engine = std::make_unique<Engine>();
  NullUi ui;
  NullPorts ports;
  FixedClock clock;
  StartEngine(*engine, doc.get(), &ports, &ui, &clock);
  DeviceSlot& s = engine->Slots[0];
  s.Handle = 1;  // never touched by the handler except to check it is open
  for (auto _ : state) {
    ClearRecording(s);
    SetSlotStep(*engine, 0, StepTalk);
    // Feed the ring a chunk at a time, as the 60 ms read would.
    for (size_t off = 0; off < minute.size(); off += 4096) {
      const size_t n = std::min<size_t>(4096, minute.size() - off);
      for (size_t i = 0; i < n; ++i) {
        s.RxRing[s.RxWrite] = static_cast<uint8_t>(minute[off + i]);
        s.RxWrite = (s.RxWrite + 1) % kRxRingSize;
      }
      HandleResponses(*engine, 0);
    }
    benchmark::DoNotOptimize(s.RecordingLength);
  }
  s.Handle = kInvalidHandle;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * minute.size()));
}
BENCHMARK(BM_HandlerCapturesAMinuteOfAudio)->Unit(benchmark::kMillisecond);

void BM_WriteTenMinuteWave(benchmark::State& state) {
  const std::string text = Recording(600);
  std::string dir = std::filesystem::temp_directory_path() / "callforge-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string file = dir + "/call.wav";
  for (auto _ : state) {
    if (WriteWaveFile(reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<uint32_t>(text.size()), file.c_str()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteTenMinuteWave)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
