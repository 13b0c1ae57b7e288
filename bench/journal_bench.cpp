// What a settled outbound call costs the window thread: the dial and the settling of a row, as
// the sequencer and the record writer do them, without a journal and with one on disk. Each call
// has a fresh random number, talk time and keys. The slowest call is reported too: the journal's
// log is folded back into the database (a checkpoint) every thousand pages or so.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench_audio.h"
#include "engine/engine.h"
#include "records/call_records.h"
#include "records/journal.h"

namespace {

using namespace callforge;

void BM_SettledCall(benchmark::State& state) {
  const bool withJournal = state.range(0) != 0;
  std::string dir = std::filesystem::temp_directory_path() / "callforge-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no scratch folder");
    return;
  }
  auto doc = std::make_unique<CCallforgeDoc>();
  doc->Settings.VoiceRecord = 0;  // the WAV file is another cost, measured elsewhere
  bench::FixedClock clock;
  bench::NullUi ui;
  Engine engine;
  engine.Doc = doc.get();
  engine.Ui = &ui;
  engine.Time = &clock;
  engine.Slots[0].Port = 3;
  Journal journal;
  if (withJournal) {
    if (!journal.Open((dir + "/callforge.db").c_str(), &ui)) {
      state.SkipWithError("journal did not open");
      return;
    }
    journal.BeginJob("list.txt", "bench", kMaxOutRecords, doc->Settings, clock.LocalNow());
    engine.Log = &journal;
  }
  doc->OutCount = kMaxOutRecords;

  std::mt19937 random(12345);
  const char kKeys[] = "0123456789*#";
  const uint8_t kOutcomes[] = {Talking, Alerting, Dialing};
  uint32_t row = 0;
  double slowestUs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (row == kMaxOutRecords) row = 0;
    CallRecord& rec = doc->OutRecord(row);
    rec = CallRecord{};
    std::snprintf(rec.Number, sizeof rec.Number, "1%010u",
                  static_cast<unsigned>(random() % 4000000000u));
    const unsigned keyCount = random() % 4;
    for (unsigned k = 0; k < keyCount; ++k) rec.Keys[k] = kKeys[random() % 12];
    rec.TalkSeconds = random() % 120;
    rec.StartTime = clock.LocalNow();
    rec.Status = Dialing;
    engine.Slots[0].OutRow = row;
    const uint8_t outcome = kOutcomes[random() % 3];
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    JournalCallDialled(engine, 0);
    rec.Status = outcome;
    WriteCallOutRecord(engine, 0);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    slowestUs = std::max(slowestUs, us);
    ++row;
  }
  state.counters["slowest_us"] = slowestUs;
  if (ui.Messages != 0) state.SkipWithError("the journal failed");
  journal.Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SettledCall)->ArgName("journal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
