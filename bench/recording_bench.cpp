// The call audio path on fresh random audio in the phone's own format: the response handler
// taking streamed audio out of the receive ring, the recording decoder side by side with the
// system's `base64 -d` on the same Base64 text, and resident memory over three long calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_audio.h"
#include "engine/engine.h"
#include "protocol/response_handler.h"
#include "records/call_records.h"
#include "records/wave_file.h"

extern char** environ;

namespace {

using namespace callforge;
using namespace callforge::bench;
namespace fs = std::filesystem;

// A scratch folder that is the current directory while it lives (recordings land there).
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "callforge-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
    old_ = fs::current_path();
    if (!path_.empty()) fs::current_path(path_);
  }
  ~ScratchDir() {
    fs::current_path(old_);
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  bool Ok() const { return !path_.empty(); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  fs::path old_;
};

// Resident and peak memory of this process, in kB.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

struct EngineUnderTest {
  EngineUnderTest() {
    doc->Settings.VoiceRecord = 1;
    StartEngine(*engine, doc.get(), &ports, &ui, &clock);
  }
  ~EngineUnderTest() {
    for (auto& s : engine->Slots) s.Handle = kInvalidHandle;  // nothing really open
  }
  // The slot in a connected outbound call on row `slot`, its recording just started.
  void Connect(unsigned slot) {
    CallRecord& rec = doc->OutRecord(slot);
    std::snprintf(rec.Number, sizeof(rec.Number), "1380013800%u", slot);
    rec.Status = Talking;
    if (doc->OutCount <= slot) doc->OutCount = slot + 1;
    DeviceSlot& s = engine->Slots[slot];
    s.Handle = static_cast<PortHandle>(100 + slot);  // only checked for being open
    s.OutRow = slot;
    ResetRecording(*engine, slot);
    SetSlotStep(*engine, slot, StepTalk);
  }
  // What a read would put in the ring, then the handler pass.
  void Feed(unsigned slot, const char* data, size_t n) {
    DeviceSlot& s = engine->Slots[slot];
    for (size_t i = 0; i < n; ++i) {
      s.RxRing[s.RxWrite] = static_cast<uint8_t>(data[i]);
      s.RxWrite = (s.RxWrite + 1) % kRxRingSize;
    }
    HandleResponses(*engine, slot);
  }
  void Hangup(unsigned slot) {
    const char kEnd[] = "\r\n+NTALK: 0\r\n";
    Feed(slot, kEnd, sizeof(kEnd) - 1);
  }

  std::unique_ptr<CCallforgeDoc> doc = std::make_unique<CCallforgeDoc>();
  std::unique_ptr<Engine> engine = std::make_unique<Engine>();
  NullUi ui;
  NullPorts ports;
  FixedClock clock;
};

// The handler on one minute of streamed audio, fed in 4096-byte reads.
void BM_HandlerStreamsAMinuteOfAudio(benchmark::State& state) {
  ScratchDir dir;
  AudioSource source(1);
  const AudioText minute = source.Seconds(60);
  EngineUnderTest t;
  for (auto _ : state) {
    t.Connect(0);
    for (size_t off = 0; off < minute.Stream.size(); off += 4096) {
      const size_t n = std::min<size_t>(4096, minute.Stream.size() - off);
      t.Feed(0, minute.Stream.data() + off, n);
    }
    benchmark::DoNotOptimize(t.engine->Slots[0].RxRead);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * minute.Stream.size()));
}
BENCHMARK(BM_HandlerStreamsAMinuteOfAudio)->Unit(benchmark::kMillisecond);

// Ten minutes of a call turned into its WAV file.
void BM_DecodeTenMinuteRecording(benchmark::State& state) {
  ScratchDir dir;
  AudioSource source(2);
  const AudioText text = source.Seconds(600);
  const std::string file = dir.File("call.wav");
  for (auto _ : state) {
    if (WriteWaveFile(reinterpret_cast<const uint8_t*>(text.Stream.data()),
                      static_cast<uint32_t>(text.Stream.size()), file.c_str()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (fs::file_size(file) != kWaveHeaderSize + text.PcmBytes) state.SkipWithError("wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.Base64Lines.size()));
  state.counters["pcm_MB"] = static_cast<double>(text.PcmBytes) / 1e6;
}
BENCHMARK(BM_DecodeTenMinuteRecording)->Unit(benchmark::kMillisecond);

// The system's decoder on the same ten minutes (the same Base64 lines, LF ends, as it refuses
// CR): `base64 -d` in a child process, timed by the child's own CPU time.
void BM_SystemBase64TenMinutes(benchmark::State& state) {
  ScratchDir dir;
  AudioSource source(2);
  const AudioText text = source.Seconds(600);
  const std::string in = dir.File("audio.b64");
  const std::string out = dir.File("audio.pcm");
  std::ofstream(in, std::ios::binary) << text.Base64Lines;
  double wallSeconds = 0;
  for (auto _ : state) {
    const auto wallStart = std::chrono::steady_clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string a0 = "base64", a1 = "-d";
    std::string a2 = in;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "base64", &actions, nullptr, argv, environ) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      state.SkipWithError("cannot run base64");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    wallSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("base64 -d failed");
      break;
    }
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    state.SetIterationTime(cpu);
  }
  if (fs::file_size(out) != text.PcmBytes) state.SkipWithError("wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.Base64Lines.size()));
  // Spawning included: the wall time as the window would wait for it.
  state.counters["wall_ms"] = 1000 * wallSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SystemBase64TenMinutes)->UseManualTime()->Unit(benchmark::kMillisecond);

// Three calls streaming at once for `seconds` of audio each (the argument), through the handler
// in 60 ms reads, then ended; resident memory before and after, and the peak.
void BM_ThreeLongCallsMemory(benchmark::State& state) {
  const size_t seconds = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    ScratchDir dir;
    EngineUnderTest t;
    const long idleKb = StatusKb("VmRSS:");
    for (unsigned i = 0; i < 3; ++i) t.Connect(i);
    AudioSource sources[3] = {AudioSource(11), AudioSource(12), AudioSource(13)};
    std::string pending[3];
    const size_t perRead = kAudioBytesPerSecond * 4 / 3 * 60 / 1000;  // about a 60 ms read
    const size_t blocks = seconds * kAudioBytesPerSecond / kBlockPcm;
    for (size_t b = 0; b < blocks; ++b) {
      for (unsigned i = 0; i < 3; ++i) {
        sources[i].AppendBlock(pending[i]);
        size_t off = 0;
        for (; off + perRead <= pending[i].size(); off += perRead)
          t.Feed(i, pending[i].data() + off, perRead);
        pending[i].erase(0, off);
      }
    }
    for (unsigned i = 0; i < 3; ++i) {
      t.Feed(i, pending[i].data(), pending[i].size());
      t.Hangup(i);
    }
    const long afterKb = StatusKb("VmRSS:");
    uintmax_t wavBytes = 0;
    for (const auto& e : fs::directory_iterator(fs::current_path()))
      if (e.path().extension() == ".wav") wavBytes += e.file_size();
    state.counters["rss_idle_MB"] = static_cast<double>(idleKb) / 1024;
    state.counters["rss_after_MB"] = static_cast<double>(afterKb) / 1024;
    state.counters["rss_peak_MB"] = static_cast<double>(StatusKb("VmHWM:")) / 1024;
    state.counters["wav_MB"] = static_cast<double>(wavBytes) / 1e6;
    state.counters["streamed_pcm_MB"] = static_cast<double>(3 * blocks * kBlockPcm) / 1e6;
  }
}
BENCHMARK(BM_ThreeLongCallsMemory)->Arg(7200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
