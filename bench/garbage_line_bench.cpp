// A phone line that carries nothing but garbage at the full line rate (460800 bit/s, 46 bytes a
// millisecond), read every 60 ms and handed to the response handler, as the read timer does.
// Each iteration is five minutes of line time; the counters give the cost of the first and the
// fifth minute (flat: garbage must not cost more the longer it goes on) and what the process
// grew by. Arg 0: the phone is idle (StepReady); 1: it is dialling, where lines go through the
// call's recording decoder (the sequencer does not run here, so the dial never times out).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "bench_audio.h"
#include "engine/engine.h"
#include "engine/serial_link.h"
#include "protocol/response_handler.h"
#include "records/call_records.h"

namespace {

using namespace callforge;

constexpr size_t kBytesPerMs = 46;
constexpr unsigned kTickMs = 60;
constexpr unsigned kMinutes = 5;

// Fresh random bytes for every read, with a line end now and then; never the same block twice
// within the five minutes.
class GarbageDriver : public PortDriver {
 public:
  GarbageDriver() : bytes_(kMinutes * 60000 * kBytesPerMs) {
    std::mt19937 rng(11);
    for (auto& b : bytes_) {
      const uint32_t r = rng();
      b = (r & 0x3F) == 0 ? '\n' : static_cast<uint8_t>(r >> 8);
    }
  }
  void Rewind() { at_ = 0; }
  bool Probe(unsigned) override { return true; }
  OpenResult Open(unsigned, PortHandle& handle) override {
    handle = 1;
    return OpenResult::Opened;
  }
  void Close(PortHandle) override {}
  long Write(PortHandle, const uint8_t*, size_t n) override { return static_cast<long>(n); }
  long Read(PortHandle, uint8_t* buffer, size_t max) override {
    const size_t n = std::min({max, kTickMs * kBytesPerMs, bytes_.size() - at_});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

long RssKb() {
  long kb = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f))
      if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(f);
  }
  return kb;
}

void BM_GarbageLineFiveMinutes(benchmark::State& state) {
  const bool dialling = state.range(0) != 0;
  auto doc = std::make_unique<CCallforgeDoc>();
  bench::FixedClock clock;
  bench::NullUi ui;
  GarbageDriver driver;
  Engine engine;
  if (!StartEngine(engine, doc.get(), &driver, &ui, &clock)) {
    state.SkipWithError("engine did not start");
    return;
  }
  DeviceSlot& s = engine.Slots[0];
  s.Port = 3;
  s.Handle = 1;
  doc->Ports[0].Port = 3;
  doc->OutCount = 1;
  std::strcpy(doc->OutRecord(0).Number, "13800138000");

  double firstMs = 0, lastMs = 0;
  const long rssBefore = RssKb();
  for (auto _ : state) {
    driver.Rewind();
    ResetRecording(engine, 0);
    SetSlotStep(engine, 0, dialling ? StepWaitAnswer : StepReady);
    for (unsigned minute = 0; minute < kMinutes; ++minute) {
      const auto start = std::chrono::steady_clock::now();
      for (unsigned t = 0; t < 60000 / kTickMs; ++t) {
        ReadPort(engine, 0);
        HandleResponses(engine, 0);
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (minute == 0) firstMs += ms;
      if (minute == kMinutes - 1) lastMs += ms;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_minute_ms"] = firstMs / n;
  state.counters["fifth_minute_ms"] = lastMs / n;
  state.counters["rss_growth_kb"] = static_cast<double>(RssKb() - rssBefore);
  // What the call's recording holds on disk: garbage is never audio.
  std::error_code ec;
  const auto onDisk =
      s.RecordingTemp[0] != '\0' ? std::filesystem::file_size(s.RecordingTemp, ec) : 0;
  state.counters["recording_kb"] = ec ? 0.0 : static_cast<double>(onDisk) / 1024.0;
  state.counters["messages"] = ui.Messages;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMinutes * 60000 *
                          kBytesPerMs);
}
BENCHMARK(BM_GarbageLineFiveMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
