// What the journal costs the window thread. BM_SettledCall: the dial and the settling of a row, as
// the sequencer and the record writer do them, without a journal and with one on disk, for
// 10,000 calls, each with a fresh random number, outcome, talk time and keys. Reported besides
// the mean: the slowest call (the longest stall), the largest size of the log
// ("callforge.db-wal") seen after a call, and how long closing the journal takes at the end (it
// folds back what is left in the log). BM_History: the query of "任务历史..." over 50 jobs of
// 10,000 calls each (500,000 calls).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
  uintmax_t largestLog = 0;
  const std::string logPath = dir + "/callforge.db-wal";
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
    state.PauseTiming();
    std::error_code ec;
    const uintmax_t log = std::filesystem::file_size(logPath, ec);
    if (!ec) largestLog = std::max(largestLog, log);
    state.ResumeTiming();
  }
  state.counters["slowest_us"] = slowestUs;
  state.counters["log_max_kb"] = static_cast<double>(largestLog) / 1024;
  if (ui.Messages != 0) state.SkipWithError("the journal failed");
  const auto closing = std::chrono::steady_clock::now();
  journal.Close();
  state.counters["close_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SettledCall)
    ->ArgName("journal")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10000)
    ->Unit(benchmark::kMicrosecond);

// 50 jobs of 10,000 calls, written through the journal as a job writes them (in one transaction
// here, to build the file quickly), some rows dialled twice; then the history dialog's query.
void BM_History(benchmark::State& state) {
  std::string dir = std::filesystem::temp_directory_path() / "callforge-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no scratch folder");
    return;
  }
  bench::NullUi ui;
  Journal journal;
  if (!journal.Open((dir + "/callforge.db").c_str(), &ui)) {
    state.SkipWithError("journal did not open");
    return;
  }
  std::mt19937 random(4321);
  const char kKeys[] = "0123456789*#";
  const uint8_t kOutcomes[] = {Succeeded, NoAnswer, Failed};
  DeviceSettings settings{};
  CallTime at{2024, 3, 5, 9, 0, 0};
  sqlite3_exec(journal.Db(), "BEGIN", nullptr, nullptr, nullptr);
  for (int job = 0; job < 50; ++job) {
    journal.BeginJob("list.txt", "hash-" + std::to_string(job), kMaxOutRecords, settings, at);
    for (uint32_t row = 0; row < kMaxOutRecords; ++row) {
      CallRecord rec{};
      std::snprintf(rec.Number, sizeof rec.Number, "1%010u",
                    static_cast<unsigned>(random() % 4000000000u));
      const bool twice = random() % 50 == 0;  // cut short once, dialled again
      for (int call = twice ? 0 : 1; call < 2; ++call) {
        rec.Status = Dialing;
        journal.CallDialled(0, 3, row, rec);
        rec.Status = kOutcomes[random() % 3];
        std::memset(rec.Keys, 0, sizeof rec.Keys);
        if (rec.Status == Succeeded)
          for (unsigned k = random() % 3; k > 0; --k) rec.Keys[k - 1] = kKeys[random() % 12];
        journal.CallSettled(true, 0, 3, row, rec, at);
      }
    }
    journal.NoteTask(TaskRunning, at);
    if (job % 2 == 0) journal.NoteTask(TaskDone, at);
  }
  sqlite3_exec(journal.Db(), "COMMIT", nullptr, nullptr, nullptr);
  size_t jobs = 0;
  for (auto _ : state) {
    jobs = journal.History(200).size();
    benchmark::DoNotOptimize(jobs);
  }
  if (jobs != 50 || ui.Messages != 0) state.SkipWithError("the journal failed");
  journal.Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_History)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
