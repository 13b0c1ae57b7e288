// Loading a full number list: 10000 lines into the outbound table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "records/number_import.h"

namespace {

// A 10000-line list in a scratch folder, removed when the program ends.
class ListFile {
 public:
  ListFile() {
    std::string pattern = std::filesystem::temp_directory_path() / "callforge-bench-XXXXXX";
    if (mkdtemp(pattern.data())) dir_ = pattern;
    path_ = dir_ + "/list.txt";
    if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
      for (long long i = 0; i < 10000; ++i) std::fprintf(f, "%lld\r\n", 13800000000LL + i);
      std::fclose(f);
    }
  }
  ~ListFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

void BM_ImportTenThousandNumbers(benchmark::State& state) {
  static ListFile list;
  auto doc = std::make_unique<callforge::CCallforgeDoc>();
  uint32_t rows = 0;
  for (auto _ : state) {
    doc->Task = callforge::NoTask;
    doc->NumbersLoaded = 0;
    const char* failure = callforge::ImportNumbers(
        *doc, list.Path(), [&rows](uint32_t, const callforge::CallRecord&) { ++rows; });
    if (failure || doc->OutCount != 10000) {
      state.SkipWithError("import failed");
      break;
    }
    benchmark::DoNotOptimize(doc->OutRecord(9999).Number[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
  benchmark::DoNotOptimize(rows);
}
BENCHMARK(BM_ImportTenThousandNumbers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
