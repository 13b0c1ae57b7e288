// A 500,000-byte voice prompt stored in three simulated phones at once, over real
// pseudo-terminals: callforge-phonesim with zero answer latency on one side, the engine with the
// Linux port driver on the other, its timers run from the real clock and its reads woken by
// arriving bytes.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/port_scan.h"
#include "platform/posix_port_driver.h"
#include "protocol/upload.h"
#include "support/rig.h"

extern char** environ;

namespace {

using namespace callforge;
namespace fs = std::filesystem;

uint64_t RealMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

class PhoneTool {
 public:
  explicit PhoneTool(const std::string& comDir) {
    std::vector<std::string> args = {CALLFORGE_PHONESIM, "--dir", comDir, "--ports", "3,4,5",
                                     "--latency",        "0,0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, CALLFORGE_PHONESIM, nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
  }
  ~PhoneTool() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs the rig's timers from the real clock until done() holds or limitMs passed, and, as the
// window does, the read pass as soon as a port the engine has open has bytes (no sooner than
// the engine's gap after the previous pass).
bool RunRealTime(test::Rig& rig, PortDriver& driver, const std::function<bool()>& done,
                 uint64_t limitMs) {
  const uint64_t start = RealMs();
  const uint64_t base = rig.NowMs();
  auto catchUp = [&] {
    const uint64_t now = base + (RealMs() - start);
    if (now > rig.NowMs()) rig.AdvanceMs(now - rig.NowMs());
  };
  while (!done()) {
    if (RealMs() - start > limitMs) return false;
    catchUp();
    std::vector<pollfd> fds;
    for (const DeviceSlot& s : rig.Eng().Slots) {
      const int fd = s.Handle == kInvalidHandle ? -1 : driver.Descriptor(s.Handle);
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 1) <= 0) continue;
    catchUp();
    const uint64_t at = NextReadPassMs(rig.Eng(), rig.NowMs());
    if (at > rig.NowMs()) std::this_thread::sleep_for(std::chrono::milliseconds(at - rig.NowMs()));
    catchUp();
    RunReadPass(rig.Eng());
  }
  return true;
}

void BM_UploadPromptToThreePhones(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "callforge-upload-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string dir = pattern;
  const std::string comDir = dir + "/com";
  const std::string prompt = dir + "/prompt.wav";
  {
    std::mt19937 rng(7);
    std::string bytes(kMaxUploadBytes, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ofstream(prompt, std::ios::binary) << bytes;
  }
  for (auto _ : state) {
    state.PauseTiming();
    PhoneTool tool(comDir);
    for (int waited = 0; waited < 5000 && !fs::exists(comDir + "/com5"); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PosixPortDriver driver(comDir);
    test::Rig rig{driver};
    rig.Start();
    CCallforgeDoc& doc = rig.Doc();
    if (!tool.Running() || CheckPhones(rig.Eng(), 0, true) != 0 || doc.PhonesFound != 3) {
      state.SkipWithError("phones not found");
      break;
    }
    for (auto& row : doc.Ports) row.Selected = 1;
    if (!RunRealTime(
            rig, driver, [&] { return doc.Task != CheckingPhones; }, 30000)) {
      state.SkipWithError("check did not end");
      break;
    }
    state.ResumeTiming();
    const uint64_t start = RealMs();
    for (unsigned i = 0; i < kSlotCount; ++i) StartVoiceUpload(rig.Eng(), i, prompt.c_str());
    const bool ended = RunRealTime(
        rig, driver,
        [&] {
          for (const auto& row : doc.Ports)
            if (row.Status == PortUploading) return false;
          return true;
        },
        300000);
    const uint64_t took = RealMs() - start;
    state.PauseTiming();
    for (const auto& row : doc.Ports)
      if (!ended || row.Status != PortUploadOk) state.SkipWithError("upload failed");
    state.counters["upload_s"] = static_cast<double>(took) / 1000;
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_UploadPromptToThreePhones)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
