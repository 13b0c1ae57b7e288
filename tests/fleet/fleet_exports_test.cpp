// Exports over a whole campaign against a real PostgreSQL server of the test's own: the numbers
// each of the export dialog's choices takes (the same as the local list's export of the same
// calls), the report with the station that settled each row (read back as CSV and as a
// workbook), and a server lost before or during an export leaving no file.
#include "fleet/fleet_exports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/records.h"
#include "fleet/fleet_store.h"
#include "records/call_export.h"
#include "records/call_report.h"
#include "support/pg_cluster.h"

namespace callforge::fleet {
namespace {

using test::PgCluster;

PgCluster& Server() {
  static PgCluster pg;
  return pg;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What python3 reads back of a report: CSV rows as their fields joined by '|', or a
// workbook's cells as "sheet row column type value".
std::vector<std::string> ReadBack(const std::string& path) {
  const std::string script = path + ".py";
  std::ofstream(script) << R"(
import sys, csv
path = sys.argv[1]
if path.endswith('.csv'):
    raw = open(path, 'rb').read()
    print('bom' if raw.startswith(b'\xef\xbb\xbf') else 'nobom')
    for row in csv.reader(open(path, encoding='utf-8-sig', newline='')):
        print('|'.join(row))
else:
    import openpyxl
    book = openpyxl.load_workbook(path)
    for ws in book.worksheets:
        print('freeze %s %s' % (ws.title, ws.freeze_panes))
        for row in ws.iter_rows():
            for c in row:
                if c.value is not None:
                    print('%s %d %d %s %s' % (ws.title, c.row, c.column, c.data_type, c.value))
)";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> py(
      popen(("/usr/bin/python3 '" + script + "' '" + path + "' 2>&1").c_str(), "r"), pclose);
  std::vector<std::string> lines;
  char buf[4096];
  while (py && std::fgets(buf, sizeof buf, py.get())) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// One number of the campaign and what becomes of it.
struct Known {
  const char* Number;
  enum Fate { Ready, Claimed, Dialling, Settled } Fate;
  uint8_t Outcome;
  uint32_t Talk;
  const char* Keys;
  int Station;  // 0 or 1
  uint8_t Port;
};

// Every outcome, keys with and without talk, talk times on both sides of N = 30, and numbers
// in each unsettled state; list order differs from the order the calls settle in.
const Known kCampaign[] = {
    {"013800138000", Known::Settled, Succeeded, 65, "1#", 0, 3},
    {"13800000002", Known::Settled, Succeeded, 30, "", 1, 4},
    {"13800000003", Known::Settled, Succeeded, 29, "", 0, 3},
    {"13800000004", Known::Settled, Failed, 0, "", 1, 4},
    {"+8613800000005", Known::Settled, NoAnswer, 0, "", 0, 7},
    {"13800000006", Known::Ready, 0, 0, "", 0, 0},
    {"13800000007", Known::Claimed, 0, 0, "", 0, 0},
    {"13800000008", Known::Dialling, 0, 0, "", 1, 0},
    {"13800000009", Known::Settled, Succeeded, 0, "9", 1, 4},
    {"13800000010", Known::Settled, NoAnswer, 0, "", 1, 4},
};
constexpr const char* kStations[] = {"pc-1:/calls", "机房二:/calls"};

class FleetExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server().Available()) GTEST_SKIP() << Server().Why();
    ASSERT_TRUE(Server().Start()) << Server().Why();
    db_ = "x" + std::to_string(++counter_);
    ASSERT_TRUE(Server().Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY")) << Server().Why();
    ASSERT_TRUE(store_.Open(Conninfo())) << store_.Message();
    char pattern[] = "/tmp/callforge-exports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Conninfo() const { return Server().Conninfo(db_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The campaign of kCampaign, brought to each number's fate by the fleet's own statements.
  int64_t MakeKnownCampaign() {
    std::vector<std::string> numbers;
    for (const Known& k : kCampaign) numbers.push_back(k.Number);
    const auto campaign = store_.MakeCampaign("known.txt", "known-hash", numbers, nullptr);
    EXPECT_TRUE(campaign) << store_.Message();
    int64_t station[2];
    for (int s = 0; s < 2; ++s) station[s] = *store_.JoinStation(*campaign, kStations[s], "", 60);
    std::vector<FleetClaim> giveBack;
    for (const Known& k : kCampaign) {
      FleetClaim claim;
      EXPECT_EQ(store_.Claim(*campaign, station[k.Station], &claim), StepOutcome::Done);
      EXPECT_EQ(claim.Number, k.Number);
      if (k.Fate == Known::Ready) giveBack.push_back(claim);
      if (k.Fate == Known::Dialling || k.Fate == Known::Settled) {
        EXPECT_EQ(store_.MarkDialling(*campaign, claim.Row, claim.Token), StepOutcome::Done);
      }
      if (k.Fate == Known::Settled) {
        EXPECT_EQ(store_.Settle(*campaign, station[k.Station], claim.Row, claim.Token,
                                {k.Outcome, k.Talk, k.Keys, k.Port}, false),
                  StepOutcome::Done);
      }
    }
    for (const FleetClaim& c : giveBack)
      EXPECT_EQ(store_.GiveBack(*campaign, c.Row, c.Token, false), StepOutcome::Done);
    // Known dial times: row r at 01:00:0r UTC.
    EXPECT_TRUE(
        Server().Psql("UPDATE callforge.numbers SET dialled_at = "
                      "'2024-03-05 01:00:00+00'::timestamptz + list_row * interval '1 s' "
                      "WHERE dialled_at IS NOT NULL",
                      db_));
    return *campaign;
  }

  // The same calls in a local list, as the window would hold them.
  std::unique_ptr<CCallforgeDoc> LocalList() {
    auto doc = std::make_unique<CCallforgeDoc>();
    uint32_t i = 0;
    for (const Known& k : kCampaign) {
      CallRecord& r = doc->OutRecord(i++);
      std::snprintf(r.Number, sizeof r.Number, "%s", k.Number);
      r.Status = k.Fate == Known::Settled    ? k.Outcome
                 : k.Fate == Known::Dialling ? static_cast<uint8_t>(Dialing)
                                             : static_cast<uint8_t>(NotCalled);
      r.TalkSeconds = k.Talk;
      std::snprintf(r.Keys, sizeof r.Keys, "%s", k.Keys);
    }
    doc->OutCount = i;
    return doc;
  }

  FleetStore store_;
  std::string db_, dir_;
  static inline int counter_ = 0;
};

// Each of the dialog's choices takes the numbers it names from the whole campaign, in list
// order, in the file format of the local export; the same calls in a local list give the same
// bytes.
TEST_F(FleetExportsTest, EachChoiceTakesItsNumbersFromTheCampaign) {
  const int64_t campaign = MakeKnownCampaign();
  const std::unique_ptr<CCallforgeDoc> local = LocalList();
  ExportChoice all, connected, keys, talk30, talk0, failed, noAnswer, mixed, none, allAndMore;
  all.All = true;
  connected.Connected = true;
  keys.WithKeys = true;
  talk30.TalkAtLeast = true;
  talk30.Seconds = 30;
  talk0.TalkAtLeast = true;
  failed.Failed = true;
  noAnswer.NoAnswer = true;
  mixed.WithKeys = mixed.NoAnswer = true;
  allAndMore = mixed;
  allAndMore.All = true;
  allAndMore.Seconds = 4000000000u;  // beyond a signed 32-bit number
  allAndMore.TalkAtLeast = true;
  ExportChoice huge = talk30;
  huge.Seconds = 4000000000u;
  struct Case {
    const char* Name;
    ExportChoice Choice;
    std::vector<int> Rows;
  } cases[] = {
      {"全部", all, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"已接通", connected, {0, 1, 2, 8}},
      {"有按键", keys, {0, 8}},
      {"通话时间超过 30", talk30, {0, 1}},
      {"通话时间超过 0", talk0, {0, 1, 2, 8}},
      {"通话时间超过 4000000000", huge, {}},
      {"呼叫失败", failed, {3}},
      {"无应答", noAnswer, {4, 9}},
      {"有按键+无应答", mixed, {0, 4, 8, 9}},
      {"全部 with the rest ticked", allAndMore, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"nothing ticked", none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string expected;
    for (int r : c.Rows) expected += std::string(kCampaign[r].Number) + "\r\n";
    const std::string fleetFile = Path("fleet.txt"), localFile = Path("local.txt");
    EXPECT_EQ(ExportCampaignNumbers(store_, campaign, c.Choice, fleetFile), "");
    EXPECT_EQ(ReadFile(fleetFile), expected);
    ASSERT_EQ(ExportNumbers(*local, ExportTable::Outbound, c.Choice, localFile), nullptr);
    EXPECT_EQ(ReadFile(localFile), ReadFile(fleetFile));
    EXPECT_FALSE(std::filesystem::exists(fleetFile + ".new"));
  }
}

// Another campaign in the same database is not part of the export; a campaign that is not
// there says so and writes nothing.
TEST_F(FleetExportsTest, OnlyTheCampaignAsked) {
  const int64_t campaign = MakeKnownCampaign();
  const auto other = store_.MakeCampaign("other.txt", "other-hash", {"10086", "10010"}, nullptr);
  ASSERT_TRUE(other);
  ExportChoice all;
  all.All = true;
  EXPECT_EQ(ExportCampaignNumbers(store_, *other, all, Path("other.txt")), "");
  EXPECT_EQ(ReadFile(Path("other.txt")), "10086\r\n10010\r\n");
  EXPECT_EQ(ExportCampaignNumbers(store_, campaign + 100, all, Path("none.txt"))
                .rfind(kCampaignExportFailed, 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(Path("none.txt")));
  // A file that cannot be made says so as the local export does.
  EXPECT_EQ(ExportCampaignNumbers(store_, campaign, all, Path("no/such/dir.txt")),
            kOpenFileFailedMessage);
  EXPECT_EQ(ExportCampaignNumbers(store_, campaign, all, ""), kOpenFileFailedMessage);
}

// The report covers every number of the campaign with the station that settled it; the times
// are the server's dial times in the viewer's offset; a workbook keeps numbers, keys and times
// as text.
TEST_F(FleetExportsTest, TheReportNamesTheStationThatSettledEachRow) {
  const int64_t campaign = MakeKnownCampaign();
  const long eightHours = 8 * 3600;
  ASSERT_EQ(WriteCampaignReport(store_, campaign, Path("report.csv"), eightHours), "");
  const std::vector<std::string> csv = {
      "bom",
      "号码|状态|时间|通话时长(秒)|按键|录音文件|话机|工作站|尝试次数",
      "013800138000|呼叫成功|2024-03-05 09:00:00|65|1#||COM3|pc-1:/calls|1",
      "13800000002|呼叫成功|2024-03-05 09:00:01|30|||COM4|机房二:/calls|1",
      "13800000003|呼叫成功|2024-03-05 09:00:02|29|||COM3|pc-1:/calls|1",
      "13800000004|呼叫失败|2024-03-05 09:00:03|0|||COM4|机房二:/calls|1",
      "'+8613800000005|无应答|2024-03-05 09:00:04|0|||COM7|pc-1:/calls|1",
      "13800000006|'--|||||||",  // guarded as the local report guards it
      "13800000007|'--|||||||",
      "13800000008|正在拨号|2024-03-05 09:00:07|0|||||1",
      "13800000009|呼叫成功|2024-03-05 09:00:08|0|9||COM4|机房二:/calls|1",
      "13800000010|无应答|2024-03-05 09:00:09|0|||COM4|机房二:/calls|1",
  };
  EXPECT_EQ(ReadBack(Path("report.csv")), csv);

  ASSERT_EQ(WriteCampaignReport(store_, campaign, Path("report.xlsx"), 0), "");
  const std::vector<std::string> cells = ReadBack(Path("report.xlsx"));
  auto has = [&](const std::string& cell) {
    return std::find(cells.begin(), cells.end(), cell) != cells.end();
  };
  for (const char* cell :
       {"freeze 通话报表 A2", "通话报表 1 8 s 工作站", "通话报表 2 1 s 013800138000",
        "通话报表 2 3 s 2024-03-05 01:00:00", "通话报表 2 4 n 65", "通话报表 2 5 s 1#",
        "通话报表 2 8 s pc-1:/calls", "通话报表 6 1 s +8613800000005", "通话报表 10 5 s 9",
        "通话报表 10 8 s 机房二:/calls", "通话报表 11 8 s 机房二:/calls"})
    EXPECT_TRUE(has(cell)) << cell << "\n" << ::testing::PrintToString(cells);
  for (const char* cell : {"通话报表 7 8", "通话报表 8 8", "通话报表 9 8"})  // not settled
    for (const std::string& c : cells) EXPECT_NE(c.rfind(cell, 0), 0u) << c;
  const std::vector<std::string> outcomes(cells.end() - 12, cells.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "结果统计 1 1 s 结果", "结果统计 1 2 s 数量", "结果统计 2 1 s 呼叫成功",
                          "结果统计 2 2 n 4", "结果统计 3 1 s 无应答", "结果统计 3 2 n 2",
                          "结果统计 4 1 s 呼叫失败", "结果统计 4 2 n 1", "结果统计 5 1 s 正在拨号",
                          "结果统计 5 2 n 1", "结果统计 6 1 s 未呼叫", "结果统计 6 2 n 2"}));
}

// The history's hourly figures of the campaign, read by the window's work on a task of its own:
// every settled call counted once, the answered ones apart.
TEST_F(FleetExportsTest, TheCampaignsHoursAreReadOnATask) {
  const int64_t campaign = MakeKnownCampaign();
  HourlyAnswers hours;
  std::atomic<bool> done{false};
  std::string said = "<none>";
  {
    ExportTask task(FleetCampaignExports(Conninfo(), campaign, 8 * 3600).Hours(&hours),
                    [&](const std::string& failure, bool) {
                      said = failure;
                      done = true;
                    });
    for (int i = 0; i < 3000 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(said, "");
  uint32_t calls = 0, answered = 0;
  for (int h = 0; h < 24; ++h) {
    calls += hours.Calls[h];
    answered += hours.Answered[h];
  }
  EXPECT_EQ(calls, 7u);
  EXPECT_EQ(answered, 4u);
}

// The server stopped: one message, no file, an older file of that name untouched. Run as the
// window runs it, on a task of its own.
TEST_F(FleetExportsTest, AServerOutOfReachWritesNothing) {
  const int64_t campaign = MakeKnownCampaign();
  const CampaignExports exports = FleetCampaignExports(Conninfo(), campaign, 0);
  std::ofstream(Path("old.csv")) << "old";
  ASSERT_TRUE(Server().Stop());
  ExportChoice all;
  all.All = true;
  for (auto work : {exports.Numbers(all, Path("numbers.txt")), exports.Report(Path("old.csv")),
                    exports.Report(Path("report.xlsx"))}) {
    std::atomic<int> calls{0};
    std::string said;
    {
      ExportTask task(work, [&](const std::string& failure, bool cancelled) {
        said = failure;
        EXPECT_FALSE(cancelled);
        ++calls;
      });
      for (int i = 0; i < 3000 && calls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(said.rfind(kCampaignExportFailed, 0), 0u) << said;
    EXPECT_NE(said.find("无法连接车队数据库"), std::string::npos) << said;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("numbers.txt")));
  EXPECT_FALSE(std::filesystem::exists(Path("report.xlsx")));
  EXPECT_EQ(ReadFile(Path("old.csv")), "old");
  EXPECT_EQ(std::filesystem::directory_iterator(dir_)->path().filename(), "old.csv");
  ASSERT_TRUE(Server().Start()) << Server().Why();
}

// The link lost, or the export cancelled, after the first rows are written: the rows read so
// far go nowhere. The file being written is a pipe the test reads, so the export is held at a
// known point; then a plain file takes the pipe's name, which an export that went on to keep
// what it wrote would move to the chosen name.
TEST_F(FleetExportsTest, ALinkLostOrACancelHalfwayLeavesNoPartOfAFile) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 3 * kExportFetchRows; ++i) numbers.push_back(std::to_string(13900000000 + i));
  const auto campaign = store_.MakeCampaign("big.txt", "big-hash", numbers, nullptr);
  ASSERT_TRUE(campaign) << store_.Message();
  for (const bool report : {false, true}) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(std::string(report ? "report" : "numbers") + (cancel ? ", cancelled" : ""));
      const std::string path = Path(report ? "big.csv" : "big.txt");
      ASSERT_EQ(mkfifo((path + ".new").c_str(), 0600), 0);
      FleetStore exporter;
      ASSERT_TRUE(exporter.Open(Conninfo())) << exporter.Message();
      std::atomic<bool> cancelled{false};
      std::string said;
      std::thread work([&] {
        ExportChoice all;
        all.All = true;
        said = report ? WriteCampaignReport(exporter, *campaign, path, 0, &cancelled)
                      : ExportCampaignNumbers(exporter, *campaign, all, path, &cancelled);
      });
      std::FILE* pipe = std::fopen((path + ".new").c_str(), "rb");
      ASSERT_NE(pipe, nullptr);
      char buf[4096];
      ASSERT_EQ(std::fread(buf, 1, sizeof buf, pipe), sizeof buf);
      if (cancel) {
        cancelled = true;
      } else {
        EXPECT_TRUE(Server().Psql("SELECT pg_terminate_backend(" +
                                  std::to_string(PQbackendPID(exporter.Conn())) + ")"));
      }
      std::ofstream(Path("plain")) << "partial";
      std::filesystem::rename(Path("plain"), path + ".new");
      while (std::fread(buf, 1, sizeof buf, pipe) > 0) {
      }
      std::fclose(pipe);
      work.join();
      EXPECT_EQ(said.rfind(kCampaignExportFailed, 0), 0u) << said;
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    }
  }
}

}  // namespace
}  // namespace callforge::fleet

namespace callforge::fleet {
namespace {

// A campaign of many numbers in every state, with texts a CSV file must quote or guard, station
// names that need quoting, and dial times across years (before 1970, a leap day, far ahead):
// the report's rows, as CSV and as a workbook, are the database's rows in list order, the times
// as the server itself writes them in the viewer's offset.
TEST_F(FleetExportsTest, AManyNumberReportHoldsEveryRowOfTheDatabase) {
  constexpr int kNumbers = 3 * kExportFetchRows + 1234;
  std::vector<std::string> numbers;
  for (int i = 0; i < kNumbers; ++i) numbers.push_back(std::to_string(13900000000LL + i * 7));
  numbers[1] = "=1+2";
  numbers[2] = "a,b";
  numbers[3] = "x\"y";
  numbers[4] = "+8613800138000";
  numbers[5] = "013800138000";
  numbers[6] = "-5";
  const auto campaign = store_.MakeCampaign("many.txt", "many-hash", numbers, nullptr);
  ASSERT_TRUE(campaign) << store_.Message();
  const std::string id = std::to_string(*campaign);
  for (const char* name : {"pc,1:/calls", "机房\"2\":/calls", "plain"})
    ASSERT_TRUE(store_.JoinStation(*campaign, name, "", 60)) << store_.Message();
  ASSERT_TRUE(Server().Psql(
      "SELECT setseed(0.25);"
      "UPDATE callforge.numbers SET state = s, "
      "  station_id = CASE WHEN s > 0 THEN (SELECT min(id) FROM callforge.stations "
      "    WHERE campaign_id = " +
          id +
          ") + list_row % 3 END, "
          "  dialled_at = CASE WHEN s >= 2 THEN '2026-03-02 08:00:00+00'::timestamptz "
          "    + floor(random() * 9000000) * interval '1 s' END, "
          "  outcome = CASE WHEN s = 3 THEN 4 + list_row % 3 END, "
          "  talk_seconds = CASE WHEN s = 3 AND list_row % 3 = 0 THEN list_row % 200 "
          "    WHEN s = 3 THEN 0 END, "
          "  keys = CASE WHEN s = 3 AND list_row % 7 = 0 THEN '1#' WHEN s = 3 AND list_row % 11 = "
          "0 "
          "    THEN '*' WHEN s = 3 THEN '' END, "
          "  port = CASE WHEN s >= 2 THEN 1 + list_row % 32 END, "
          "  dials = CASE WHEN s >= 2 THEN 1 + list_row % 3 ELSE 0 END "
          "FROM (SELECT list_row AS r, CASE WHEN list_row < 4 THEN 3 ELSE "
          "  (ARRAY[0, 1, 2, 3, 3, 3, 3])[1 + floor(random() * 7)::int] END AS s "
          "  FROM callforge.numbers WHERE campaign_id = " +
          id +
          ") x "
          "WHERE campaign_id = " +
          id +
          " AND list_row = x.r;"
          "UPDATE callforge.numbers SET state = 3, outcome = 4, dialled_at = CASE list_row "
          "  WHEN 10 THEN '1969-12-31 15:59:59+00' WHEN 11 THEN '2024-02-29 23:30:00+00' "
          "  ELSE '2199-12-31 16:00:00+00' END::timestamptz "
          "WHERE campaign_id = " +
          id + " AND list_row IN (10, 11, 12);",
      db_))
      << Server().Why();
  const long offset = 8 * 3600;
  PgResult r = Exec(store_.Conn(),
                    "SELECT number, state, outcome, coalesce(to_char(dialled_at AT TIME ZONE "
                    "'UTC' + interval '8 h', 'YYYY-MM-DD HH24:MI:SS'), ''), talk_seconds, "
                    "coalesce(keys, ''), port, CASE WHEN n.state = 3 THEN s.name END, dials "
                    "FROM callforge.numbers n LEFT JOIN callforge.stations s "
                    "ON s.id = n.station_id WHERE n.campaign_id = $1 ORDER BY list_row",
                    {static_cast<long long>(*campaign)});
  ASSERT_TRUE(Ok(r.get())) << PQresultErrorMessage(r.get());
  ASSERT_EQ(kNumbers, PQntuples(r.get()));
  auto guard = [](std::string cell) {
    return !cell.empty() && std::strchr("=+-@", cell[0]) ? "'" + cell : cell;
  };
  std::vector<std::string> csv = {"bom",
                                  "号码|状态|时间|通话时长(秒)|按键|录音文件|话机|工作站|尝试次数"};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < kNumbers; ++i) {
    const long long state = Int(r.get(), i, 1);
    const uint8_t status = state == 3   ? static_cast<uint8_t>(Int(r.get(), i, 2))
                           : state == 2 ? static_cast<uint8_t>(Dialing)
                                        : static_cast<uint8_t>(NotCalled);
    const bool called = status != NotCalled;
    const long long port = PQgetisnull(r.get(), i, 6) ? 0 : Int(r.get(), i, 6);
    rows.push_back({Text(r.get(), i, 0), CallStatusText(status), called ? Text(r.get(), i, 3) : "",
                    called ? std::to_string(Int(r.get(), i, 4)) : "", Text(r.get(), i, 5), "",
                    port > 0 ? "COM" + std::to_string(port) : "", Text(r.get(), i, 7),
                    Int(r.get(), i, 8) > 0 ? std::to_string(Int(r.get(), i, 8)) : ""});
    std::string line;
    for (const std::string& cell : rows.back()) line += (line.empty() ? "" : "|") + guard(cell);
    csv.push_back(line);
  }
  EXPECT_EQ(rows[1][0], "=1+2");
  EXPECT_EQ(rows[10][2], "1969-12-31 23:59:59");
  EXPECT_EQ(rows[11][2], "2024-03-01 07:30:00");
  EXPECT_EQ(rows[12][2], "2200-01-01 00:00:00");
  ASSERT_EQ(WriteCampaignReport(store_, *campaign, Path("many.csv"), offset), "");
  const std::vector<std::string> read = ReadBack(Path("many.csv"));
  ASSERT_EQ(read.size(), csv.size());
  for (size_t i = 0; i < csv.size(); ++i) ASSERT_EQ(read[i], csv[i]) << "line " << i;

  // The workbook: every cell, the talk seconds a number and every other cell text.
  ASSERT_EQ(WriteCampaignReport(store_, *campaign, Path("many.xlsx"), offset), "");
  std::vector<std::string> cells;
  for (const std::string& c : ReadBack(Path("many.xlsx")))
    if (c.rfind(kReportSheetCalls, 0) == 0) cells.push_back(c);
  std::vector<std::string> expected;
  const std::vector<std::string> header = {"号码",
                                           "状态",
                                           "时间",
                                           "通话时长(秒)",
                                           "按键",
                                           "录音文件",
                                           "话机",
                                           kReportStationColumn,
                                           kReportAttemptColumn};
  for (size_t c = 0; c < header.size(); ++c)
    expected.push_back(std::string(kReportSheetCalls) + " 1 " + std::to_string(c + 1) + " s " +
                       header[c]);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t c = 0; c < rows[i].size(); ++c)
      if (!rows[i][c].empty())
        expected.push_back(std::string(kReportSheetCalls) + " " + std::to_string(i + 2) + " " +
                           std::to_string(c + 1) + (c == 3 ? " n " : " s ") + rows[i][c]);
  ASSERT_EQ(cells.size(), expected.size());
  for (size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(cells[i], expected[i]) << "cell " << i;
}

}  // namespace
}  // namespace callforge::fleet
