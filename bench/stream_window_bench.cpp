// What three phones streaming call audio cost the real window: the Qt event loop with its
// timers and port watches, the Linux port driver, and callforge-phonesim on pseudo-terminals.
// The figure is the process's CPU time over a stretch of wall time while all three calls
// stream and are recorded.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix_port_driver.h"
#include "platform/system_clock.h"
#include "ui/callforge_app.h"
#include "ui/form_ctrl.h"
#include "ui/main_frame.h"

extern char** environ;

namespace {

using namespace callforge;
namespace fs = std::filesystem;

// Adds user and system CPU time of this process, whole seconds plus microseconds over 1e6; e.g. 2
// s + 500000 us user and 1 s + 250000 us system give 3.75.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a nested Qt event loop for ms milliseconds so timers and port watches fire meanwhile; the
// single-shot timer is tied to the loop and quits it.
void RunEvents(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void BM_ThreeStreamingCallsInTheWindow(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  // mkdtemp fills in the XXXXXX in place, so after it succeeds pattern holds the new folder's
  // path.
  std::string pattern = (fs::temp_directory_path() / "callforge-stream-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string dir = pattern;
  // Kept so the working folder can be restored before the scratch folder is removed at the end.
  const fs::path old = fs::current_path();
  fs::current_path(dir);  // the recordings land here
  const std::string comDir = dir + "/com";
  std::vector<std::string> args = {
      CALLFORGE_PHONESIM,       "--dir", comDir, "--ports", "3,4,5", "--latency", "0,0", "--plan",
      "answer,ring=1,talk=3600"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Starts at -1 so the cleanup below sends a signal only when posix_spawn stored a process id.
  pid_t tool = -1;
  posix_spawn(&tool, CALLFORGE_PHONESIM, nullptr, nullptr, argv.data(), environ);
  // Waits at most 500 × 10 ms = 5 s for com5, the last of the three ports, to appear, running
  // events while waiting.
  for (int i = 0; i < 500 && !fs::exists(comDir + "/com5"); ++i) RunEvents(10);

  for (auto _ : state) {
    PosixPortDriver ports(comDir);
    SystemClock clock;
    CCallforgeApp app(ports, clock);
    app.InitInstance(dir + "/devcfg.txt");
    CCallforgeDoc& doc = app.Doc();
    doc.Settings.VoiceRecord = 1;
    doc.Settings.MaxTalking = 7200;
    doc.Settings.RecordDelay = 3;  // the phones stream from the third second of talk on
    CFormCtrl& ctrl = *app.MainFrame()->CtrlForm;
    ctrl.OnCommand(CFormCtrl::IdConnect);  // waits in its dialog until the check is done
    Engine& engine = ctrl.Eng();
    // Fewer than three phones would not be the three-call load being measured, so the iteration
    // stops.
    if (doc.PhonesFound != 3) {
      state.SkipWithError("phones not ready");
      break;
    }
    // Gives each slot its own row and number ending in the slot index (slot 2 dials 13800138002),
    // clears retries and starts it dialing.
    for (unsigned i = 0; i < kSlotCount; ++i) {
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "1380013800%u", i);
      engine.Slots[i].OutRow = i;
      engine.Slots[i].Retries = 0;
      SetSlotStep(engine, i, StepDialKeyMode);
    }
    doc.OutCount = 3;
    // Checks every 100 ms, for at most 30 s, whether every slot has its recording open.
    for (int waited = 0; waited < 30000; waited += 100) {
      bool recording = true;
      for (const auto& s : engine.Slots) recording = recording && s.RecordingState == RecordingOpen;
      if (recording) break;
      RunEvents(100);
    }
    // One more second lets the streams settle, so the start-up work falls outside the measured
    // stretch.
    RunEvents(1000);
    const uint64_t passesBefore = ctrl.ReadPassesOnBytes();
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    RunEvents(seconds * 1000);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = CpuSeconds() - cpuBefore;
    bool talking = true;
    // If any slot is no longer connected, the figure did not cover three streaming calls.
    for (const auto& s : engine.Slots) talking = talking && IsOutConnected(s.Step);
    if (!talking) state.SkipWithError("a call ended early");
    uintmax_t recorded = 0;
    // Sums the sizes of files whose extension starts with ".part"; rfind at position 0 is a prefix
    // test.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension().string().rfind(".part", 0) == 0) recorded += e.file_size();
    // E.g. 3 s of CPU over 30 s of wall time gives 10 percent of one core.
    state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
    state.counters["passes_on_bytes_per_s"] =
        static_cast<double>(ctrl.ReadPassesOnBytes() - passesBefore) / wall;
    state.counters["recorded_MB"] = static_cast<double>(recorded) / 1e6;
  }
  // Stops the simulator and reaps it so no child process outlives the benchmark.
  if (tool > 0) {
    kill(tool, SIGTERM);
    waitpid(tool, nullptr, 0);
  }
  fs::current_path(old);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// One 30-second iteration, timed by wall clock and reported in seconds.
BENCHMARK(BM_ThreeStreamingCallsInTheWindow)
    ->Arg(30)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Overwrite flag 0 keeps a platform the caller already set; offscreen runs the window without a
  // display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
