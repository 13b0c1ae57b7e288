// A campaign's call report against a private PostgreSQL server this program starts (a scratch
// folder, a Unix socket, no TCP port), beside what it cannot beat: its rows read alone and its
// cells written alone.
//
// The campaign: CALLFORGE_REPORT_ROWS numbers (1,000,000 unless set), made once by SQL from a
// seeded random source: mobile numbers, some with a trunk 0 or "+86"; most settled with every
// outcome, talk times and keys, the rest ready, claimed or being dialled; dial times over a week;
// 60 stations, some with Chinese names; phones COM1 to COM32.
//
// BM_ReportXlsx, BM_ReportCsv: WriteCampaignReport to a workbook and to CSV, as the window's
// task runs it (a connection of its own).
// BM_ReadFloor: the report's rows, by the report's query, read from the server as fast as libpq
// brings them (COPY ... TO STDOUT, binary) and dropped.
// BM_WriteFloor: the report's cells, made beforehand and held in memory, written by
// libxlsxwriter in constant-memory mode, formats as the report's.
// BM_Summary: the report over the floors (xlsx / (read + write), csv / read), from the figures
// of this run, in real time and in CPU time (this program's and the server's: the machine may
// be shared, and CPU does not depend on what else runs).
// Every benchmark gives peak_rss_MB, the process's peak resident size when it ended; the floor
// that holds every cell in memory runs last.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/records.h"
#include "fleet/fleet_exports.h"
#include "fleet/fleet_store.h"
#include "platform/gbk.h"
#include "records/call_report.h"
#include "support/pg_cluster.h"

namespace {

using namespace callforge;
using namespace callforge::fleet;
using test::PgCluster;
using Clock = std::chrono::steady_clock;

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

long long Rows() {
  const char* v = std::getenv("CALLFORGE_REPORT_ROWS");
  const long long n = v ? std::atoll(v) : 0;
  return n > 0 ? n : 1000000;
}

// CPU seconds this process has used so far.
double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the server process of a connection (its backend) has used so far; 0 when /proc
// cannot tell. The machine is shared: CPU is the figure that does not depend on what else runs
// beside the benchmark.
double BackendCpuSeconds(PGconn* conn) {
  const int pid = conn ? PQbackendPID(conn) : 0;
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // pid (comm) state ppid ... utime stime: fields 14 and 15, counted after the name.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU of a benchmark's run: this program's, and the server's for the connection it opened.
struct CpuSpent {
  double Own = OwnCpuSeconds();
  void Count(benchmark::State& state, PGconn* conn, double* total) const {
    const double own = OwnCpuSeconds() - Own, server = BackendCpuSeconds(conn);
    state.counters["cpu_own_s"] = own;
    state.counters["cpu_server_s"] = server;
    *total = own + server;
  }
};

double PeakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The report's own query (what the report reads of each number, as it reads it).
constexpr char kReportQuery[] = R"SQL(
SELECT number, state::bigint, outcome::bigint, floor(extract(epoch FROM dialled_at))::bigint,
       talk_seconds::bigint, keys, port::bigint, (CASE WHEN state = 3 THEN station_id END)::bigint
FROM callforge.numbers
WHERE campaign_id = %lld
ORDER BY list_row)SQL";

// The campaign of Rows() numbers, made once; its conninfo and id.
struct Campaign {
  std::string Conninfo;
  int64_t Id = 0;
  std::string Why;  // non-empty: not made
};

const Campaign& TheCampaign() {
  static const Campaign made = [] {
    Campaign c;
    if (!Server().Available()) {
      c.Why = "no PostgreSQL server: " + Server().Why();
      return c;
    }
    if (!Server().Start() || !Server().Psql("CREATE DATABASE reportbench")) {
      c.Why = "the PostgreSQL server did not start: " + Server().Why();
      return c;
    }
    c.Conninfo = Server().Conninfo("reportbench");
    FleetStore store;
    if (!store.Open(c.Conninfo)) {
      c.Why = store.Message();
      return c;
    }
    const auto id = store.MakeCampaign("big.txt", "big-hash", {"10086"}, nullptr);
    if (!id) {
      c.Why = store.Message();
      return c;
    }
    c.Id = *id;
    const std::string campaign = std::to_string(c.Id);
    const long long rows = Rows();
    const std::string sql =
        "SELECT setseed(0.4242);"
        "DELETE FROM callforge.numbers WHERE campaign_id = " +
        campaign +
        ";"
        "INSERT INTO callforge.stations (campaign_id, name, max_talking) "
        "SELECT " +
        campaign +
        ", CASE WHEN i % 3 = 0 THEN '机房' || i || ':/calls' "
        "ELSE 'pc-' || i || ':/srv/callforge/' || md5(i::text) END, 60 "
        "FROM generate_series(1, 60) i;"
        "INSERT INTO callforge.numbers (campaign_id, list_row, number, state, station_id, token, "
        "  claimed_at, dialled_at, settled_at, outcome, talk_seconds, keys, port, dials) "
        "SELECT " +
        campaign +
        ", i, "
        "  CASE WHEN r1 < 0.05 THEN '0' ELSE '' END || CASE WHEN r1 > 0.97 THEN '+86' ELSE '' END "
        "    || (13000000000 + floor(r2 * 6999999999))::bigint::text, "
        "  s, CASE WHEN s > 0 THEN (SELECT min(id) FROM callforge.stations WHERE campaign_id = " +
        campaign +
        ") + floor(r3 * 60)::int END, "
        "  CASE WHEN s > 0 THEN i END, "
        "  CASE WHEN s > 0 THEN t END, CASE WHEN s >= 2 THEN t + interval '2 s' END, "
        "  CASE WHEN s = 3 THEN t + interval '40 s' END, "
        "  CASE WHEN s = 3 THEN o END, "
        "  CASE WHEN s = 3 AND o = 4 THEN floor(r4 * r4 * 300)::int WHEN s = 3 THEN 0 END, "
        "  CASE WHEN s = 3 AND o = 4 AND r5 < 0.3 THEN "
        "    substr('1234567890*#', 1 + floor(r5 * 30)::int, 1 + floor(r4 * 3)::int) "
        "       WHEN s = 3 THEN '' END, "
        "  CASE WHEN s = 3 THEN 1 + floor(r3 * 997)::int % 32 END, "
        "  CASE WHEN s >= 2 THEN 1 ELSE 0 END "
        "FROM (SELECT i, r1, r2, r3, r4, r5, "
        "        CASE WHEN r6 < 0.85 THEN 3 WHEN r6 < 0.95 THEN 0 WHEN r6 < 0.98 THEN 1 ELSE 2 END "
        "          AS s, "
        "        CASE WHEN r7 < 0.45 THEN 4 WHEN r7 < 0.8 THEN 5 ELSE 6 END AS o, "
        "        '2026-03-02 08:00:00+08'::timestamptz + floor(r8 * 604800) * interval '1 s' AS t "
        "      FROM (SELECT i, random() r1, random() r2, random() r3, random() r4, random() r5, "
        "                   random() r6, random() r7, random() r8 "
        "            FROM generate_series(0, " +
        std::to_string(rows - 1) +
        ") i) g) x;"
        "UPDATE callforge.campaigns SET numbers = " +
        std::to_string(rows) + " WHERE id = " + campaign + ";";
    PGresult* r = PQexec(store.Conn(), sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      c.Why = PQresultErrorMessage(r);
    PQclear(r);
    if (c.Why.empty()) {
      r = PQexec(store.Conn(), "VACUUM ANALYZE callforge.numbers");
      if (PQresultStatus(r) != PGRES_COMMAND_OK) c.Why = PQresultErrorMessage(r);
      PQclear(r);
    }
    return c;
  }();
  return made;
}

// Seconds each benchmark's last run took, for the summary.
double g_xlsx = 0, g_csv = 0, g_read = 0, g_write = 0;
// The same in CPU seconds (this program's and the server's).
double g_xlsxCpu = 0, g_csvCpu = 0, g_readCpu = 0, g_writeCpu = 0;

std::string Scratch(const char* name) {
  return "/tmp/callforge-report-bench-" + std::to_string(getpid()) + "-" + name;
}

void Report(benchmark::State& state, const char* file, double* seconds, double* cpu) {
  const Campaign& c = TheCampaign();
  if (!c.Why.empty()) {
    state.SkipWithError(c.Why.c_str());
    return;
  }
  const std::string path = Scratch(file);
  for (auto _ : state) {
    const auto start = Clock::now();
    const CpuSpent spent;
    FleetStore store;
    if (!store.Open(c.Conninfo)) {
      state.SkipWithError(store.Message().c_str());
      return;
    }
    const std::string failure = WriteCampaignReport(store, c.Id, path, 8 * 3600);
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    spent.Count(state, store.Conn(), cpu);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  std::error_code ec;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
  state.counters["rows"] = static_cast<double>(Rows());
  state.counters["peak_rss_MB"] = PeakRssMb();
  std::filesystem::remove(path, ec);
}

void BM_ReportXlsx(benchmark::State& state) {
  Report(state, "report.xlsx", &g_xlsx, &g_xlsxCpu);
}
void BM_ReportCsv(benchmark::State& state) {
  Report(state, "report.csv", &g_csv, &g_csvCpu);
}

// Runs the report's query as COPY ... TO STDOUT, in binary or as text, and hands each row's
// bytes to row.
template <typename RowFn>
bool CopyRows(PGconn* conn, int64_t campaign, bool binary, RowFn&& row) {
  char query[sizeof kReportQuery + 64];
  std::snprintf(query, sizeof query, kReportQuery, static_cast<long long>(campaign));
  const std::string copy =
      std::string("COPY (") + query + ") TO STDOUT" + (binary ? " (FORMAT binary)" : "");
  PGresult* r = PQexec(conn, copy.c_str());
  const bool started = PQresultStatus(r) == PGRES_COPY_OUT;
  PQclear(r);
  if (!started) return false;
  char* line = nullptr;
  int n;
  while ((n = PQgetCopyData(conn, &line, 0)) > 0) {
    row(line, static_cast<size_t>(n));
    PQfreemem(line);
  }
  r = PQgetResult(conn);
  const bool ok = n == -1 && PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  while ((r = PQgetResult(conn))) PQclear(r);
  return ok;
}

void BM_ReadFloor(benchmark::State& state) {
  const Campaign& c = TheCampaign();
  if (!c.Why.empty()) {
    state.SkipWithError(c.Why.c_str());
    return;
  }
  size_t bytes = 0, rows = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const CpuSpent spent;
    FleetStore store;
    if (!store.Open(c.Conninfo)) {
      state.SkipWithError(store.Message().c_str());
      return;
    }
    PQsetClientEncoding(store.Conn(), "UTF8");
    bytes = rows = 0;
    const bool ok = CopyRows(store.Conn(), c.Id, true, [&](const char*, size_t n) {
      bytes += n;
      ++rows;
    });
    g_read = std::chrono::duration<double>(Clock::now() - start).count();
    spent.Count(state, store.Conn(), &g_readCpu);
    if (!ok) {
      state.SkipWithError(PQerrorMessage(store.Conn()));
      return;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["read_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = PeakRssMb();
}

// The report's cells, NUL-terminated one after another; a row is 8 offsets into Text, an empty
// cell an offset of ~0.
struct Cells {
  std::string Text;
  std::vector<uint32_t> At;
  static constexpr uint32_t kNone = ~0u;
  void Add(const std::string& s) {
    if (s.empty()) {
      At.push_back(kNone);
      return;
    }
    At.push_back(static_cast<uint32_t>(Text.size()));
    Text.append(s);
    Text.push_back('\0');
  }
};

// The cells the report writes of each row, made as the report makes them.
bool MakeCells(const Campaign& c, Cells& cells) {
  FleetStore store;
  if (!store.Open(c.Conninfo)) return false;
  PQsetClientEncoding(store.Conn(), "UTF8");
  PGresult* st = PQexec(store.Conn(), ("SELECT id, name FROM callforge.stations WHERE campaign_id "
                                       "= " +
                                       std::to_string(c.Id))
                                          .c_str());
  std::vector<std::pair<long long, std::string>> names;
  for (int i = 0; i < PQntuples(st); ++i)
    names.emplace_back(std::atoll(PQgetvalue(st, i, 0)), PQgetvalue(st, i, 1));
  PQclear(st);
  cells.Text.reserve(static_cast<size_t>(Rows()) * 80);
  cells.At.reserve(static_cast<size_t>(Rows()) * 8);
  return CopyRows(store.Conn(), c.Id, false, [&](const char* line, size_t n) {
    std::vector<std::string> f;
    std::string field;
    for (size_t i = 0; i < n; ++i) {
      if (line[i] == '\t' || line[i] == '\n') {
        f.push_back(field == "\\N" ? "" : field);
        field.clear();
      } else {
        field += line[i];
      }
    }
    if (f.size() < 8) f.resize(8);
    const long long state = std::atoll(f[1].c_str());
    const uint8_t status = state == 3   ? static_cast<uint8_t>(std::atoi(f[2].c_str()))
                           : state == 2 ? static_cast<uint8_t>(Dialing)
                                        : static_cast<uint8_t>(NotCalled);
    const bool called = status != NotCalled;
    std::string time;
    if (called && !f[3].empty()) {
      const std::time_t t = std::atoll(f[3].c_str()) + 8 * 3600;
      std::tm tm{};
      gmtime_r(&t, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
      time = text;
    }
    std::string station;
    for (const auto& [id, name] : names)
      if (!f[7].empty() && id == std::atoll(f[7].c_str())) station = name;
    cells.Add(f[0]);
    cells.Add(CallStatusText(status));
    cells.Add(time);
    cells.Add(called ? (f[4].empty() ? "0" : f[4]) : "");
    cells.Add(f[5]);
    cells.Add("");
    cells.Add(!f[6].empty() && f[6] != "0" ? "COM" + f[6] : "");
    cells.Add(station);
  });
}

void BM_WriteFloor(benchmark::State& state) {
  const Campaign& c = TheCampaign();
  if (!c.Why.empty()) {
    state.SkipWithError(c.Why.c_str());
    return;
  }
  Cells cells;
  if (!MakeCells(c, cells)) {
    state.SkipWithError("the cells could not be read");
    return;
  }
  const std::string path = Scratch("floor.xlsx");
  const std::vector<std::string> header = [] {
    std::vector<std::string> h = CallReportHeader();
    h.push_back(kReportStationColumn);
    return h;
  }();
  for (auto _ : state) {
    const auto start = Clock::now();
    const CpuSpent spent;
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    lxw_format* text = workbook_add_format(book);
    format_set_num_format(text, "@");
    lxw_format* head = workbook_add_format(book);
    format_set_num_format(head, "@");
    format_set_bold(head);
    lxw_worksheet* sheet = workbook_add_worksheet(book, kReportSheetCalls);
    for (size_t k = 0; k < header.size(); ++k)
      worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(k), header[k].c_str(), head);
    const size_t rows = cells.At.size() / 8;
    for (size_t i = 0; i < rows; ++i) {
      const lxw_row_t at = static_cast<lxw_row_t>(i + 1);
      for (size_t k = 0; k < 8; ++k) {
        const uint32_t off = cells.At[i * 8 + k];
        if (off == Cells::kNone) continue;
        const char* s = cells.Text.data() + off;
        if (k == 3)
          worksheet_write_number(sheet, at, 3, std::strtod(s, nullptr), nullptr);
        else
          worksheet_write_string(sheet, at, static_cast<lxw_col_t>(k), s, text);
      }
    }
    workbook_close(book);
    g_write = std::chrono::duration<double>(Clock::now() - start).count();
    spent.Count(state, nullptr, &g_writeCpu);
  }
  std::error_code ec;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
  state.counters["rows"] = static_cast<double>(cells.At.size() / 8);
  state.counters["peak_rss_MB"] = PeakRssMb();
  std::filesystem::remove(path, ec);
}

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_xlsx);
  if (g_read > 0 && g_write > 0) {
    state.counters["xlsx_s"] = g_xlsx;
    state.counters["csv_s"] = g_csv;
    state.counters["read_s"] = g_read;
    state.counters["write_s"] = g_write;
    state.counters["xlsx_over_read_plus_write"] = g_xlsx / (g_read + g_write);
    state.counters["csv_over_read"] = g_csv / g_read;
    state.counters["cpu_xlsx_over_read_plus_write"] = g_xlsxCpu / (g_readCpu + g_writeCpu);
    state.counters["cpu_csv_over_read"] = g_csvCpu / g_readCpu;
  }
}

}  // namespace

BENCHMARK(BM_ReportXlsx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReportCsv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReadFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WriteFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Summary)->Iterations(1);

BENCHMARK_MAIN();
