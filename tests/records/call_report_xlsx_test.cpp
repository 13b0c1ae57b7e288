// The call report as a workbook, read back with openpyxl (what a spreadsheet program sees): each
// cell's type and value, the frozen header, the column widths, the counts by outcome and their
// chart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/records.h"
#include "engine/sim_guard.h"
#include "files_temp_dir.h"
#include "records/call_report.h"
#include "records/journal.h"

namespace callforge::test {
namespace {

using files::TempDir;

// One line per fact, tab-separated: "sheets", "freeze", "cell" (sheet, row, column, openpyxl's
// data type, value), "width" (sheet, column letter, width), "chart" (sheet, kind, direction,
// categories, values).
constexpr char kReadBack[] = R"(
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
print('sheets\t' + '\t'.join(book.sheetnames))
for ws in book.worksheets:
    print('freeze\t%s\t%s' % (ws.title, ws.freeze_panes))
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                print('cell\t%s\t%d\t%d\t%s\t%s' % (ws.title, c.row, c.column, c.data_type, c.value))
    for letter, dim in sorted(ws.column_dimensions.items()):
        if dim.width:
            print('width\t%s\t%s\t%g' % (ws.title, letter, dim.width))
    for chart in ws._charts:
        s = chart.series[0]
        cat = s.cat.strRef or s.cat.numRef
        print('chart\t%s\t%s\t%s\t%s\t%s' % (ws.title, chart.tagname, chart.barDir, cat.f,
                                          s.val.numRef.f))
)";

std::vector<std::string> ReadBack(const std::string& path) {
  const std::string script = path + ".py";
  std::FILE* f = std::fopen(script.c_str(), "w");
  std::fputs(kReadBack, f);
  std::fclose(f);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> py(
      popen(("/usr/bin/python3 '" + script + "' '" + path + "' 2>&1").c_str(), "r"), pclose);
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, py.get())) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Select(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(kind + "\t", 0) == 0) out.push_back(l.substr(kind.size() + 1));
  return out;
}

void Fill(CallRecord& rec, const char* number, uint8_t status, uint32_t talk, const char* keys,
          const char* recording, uint8_t port) {
  std::snprintf(rec.Number, sizeof rec.Number, "%s", number);
  rec.Status = status;
  rec.StartTime = {2024, 3, 5, 9, 7, 2};
  rec.TalkSeconds = talk;
  std::snprintf(rec.Keys, sizeof rec.Keys, "%s", keys);
  std::snprintf(rec.Recording, sizeof rec.Recording, "%s", recording);
  rec.Port = port;
}

class XlsxReport : public ::testing::Test {
 protected:
  std::unique_ptr<CCallforgeDoc> doc = std::make_unique<CCallforgeDoc>();
  TempDir dir;
};

// Leading zeros, a "+", twenty digits, keys that look like a number, a time: all text, as the
// list shows them; the talk seconds a number; a row not called yet has blank cells.
TEST_F(XlsxReport, CellsAreTheListsTextsAndTheTalkSecondsANumber) {
  Fill(doc->OutRecord(0), "013800138000", Succeeded, 65, "007#",
       "CallOut_013800138000_20240305_090702.wav", 3);
  Fill(doc->OutRecord(1), "+8613800138000", NoAnswer, 0, "", "", 4);
  doc->OutRecord(1).Attempts = 2;  // called twice
  Fill(doc->OutRecord(2), "13800138000123456789", Failed, 0, "", "", 7);
  std::snprintf(doc->OutRecord(3).Number, kNumberSize, "13800000004");
  doc->OutCount = 4;
  const std::string path = dir.Path("报表.xlsx");
  ASSERT_EQ(WriteCallReport(*doc, true, path), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  const std::vector<std::string> lines = ReadBack(path);
  EXPECT_EQ(Select(lines, "sheets"), std::vector<std::string>{"通话报表\t结果统计"})
      << ::testing::PrintToString(lines);
  EXPECT_EQ(Select(lines, "freeze"), (std::vector<std::string>{"通话报表\tA2", "结果统计\tA2"}));
  const std::vector<std::string> cells = {
      "通话报表\t1\t1\ts\t号码",
      "通话报表\t1\t2\ts\t状态",
      "通话报表\t1\t3\ts\t时间",
      "通话报表\t1\t4\ts\t通话时长(秒)",
      "通话报表\t1\t5\ts\t按键",
      "通话报表\t1\t6\ts\t录音文件",
      "通话报表\t1\t7\ts\t话机",
      "通话报表\t1\t8\ts\t尝试次数",
      "通话报表\t2\t1\ts\t013800138000",
      "通话报表\t2\t2\ts\t呼叫成功",
      "通话报表\t2\t3\ts\t2024-03-05 09:07:02",
      "通话报表\t2\t4\tn\t65",
      "通话报表\t2\t5\ts\t007#",
      "通话报表\t2\t6\ts\tCallOut_013800138000_20240305_090702.wav",
      "通话报表\t2\t7\ts\tCOM3",
      "通话报表\t3\t1\ts\t+8613800138000",
      "通话报表\t3\t2\ts\t无应答",
      "通话报表\t3\t3\ts\t2024-03-05 09:07:02",
      "通话报表\t3\t4\tn\t0",
      "通话报表\t3\t7\ts\tCOM4",
      "通话报表\t3\t8\ts\t2",
      "通话报表\t4\t1\ts\t13800138000123456789",
      "通话报表\t4\t2\ts\t呼叫失败",
      "通话报表\t4\t3\ts\t2024-03-05 09:07:02",
      "通话报表\t4\t4\tn\t0",
      "通话报表\t4\t7\ts\tCOM7",
      "通话报表\t5\t1\ts\t13800000004",
      "通话报表\t5\t2\ts\t--",
      "结果统计\t1\t1\ts\t结果",
      "结果统计\t1\t2\ts\t数量",
      "结果统计\t2\t1\ts\t呼叫成功",
      "结果统计\t2\t2\tn\t1",
      "结果统计\t3\t1\ts\t无应答",
      "结果统计\t3\t2\tn\t1",
      "结果统计\t4\t1\ts\t呼叫失败",
      "结果统计\t4\t2\tn\t1",
      "结果统计\t5\t1\ts\t未呼叫",
      "结果统计\t5\t2\tn\t1",
  };
  EXPECT_EQ(Select(lines, "cell"), cells);

  // Each column at least as wide as its longest text (a Chinese character counts two), and not
  // much wider.
  const std::pair<const char*, double> longest[] = {{"A", 20}, {"B", 8},  {"C", 19}, {"D", 12},
                                                    {"E", 4},  {"F", 40}, {"G", 4}};
  const std::vector<std::string> widths = Select(lines, "width");
  for (const auto& [letter, chars] : longest) {
    double width = -1;
    for (const std::string& w : widths)
      if (w.rfind(std::string("通话报表\t") + letter + "\t", 0) == 0)
        width = std::stod(w.substr(w.rfind('\t') + 1));
    EXPECT_GE(width, chars) << letter;
    EXPECT_LE(width, chars + 4) << letter;
  }

  EXPECT_EQ(Select(lines, "chart"),
            std::vector<std::string>{
                "结果统计\tbarChart\tcol\t'结果统计'!$A$2:$A$5\t'结果统计'!$B$2:$B$5"});
}

// The incoming list counts its own outcomes; a caller number that looks like a formula is text.
TEST_F(XlsxReport, IncomingCallsCountTheirOwnOutcomes) {
  Fill(doc->InRecord(0), "=1+2", InAnswered, 12, "7", "", 7);
  Fill(doc->InRecord(1), "-5", InMissed, 0, "", "", 7);
  Fill(doc->InRecord(2), "10086", InMissed, 0, "", "", 7);
  Fill(doc->InRecord(3), "10010", InTalking, 3, "", "", 3);
  doc->InCount = 4;
  const std::string path = dir.Path("in.XLSX");
  ASSERT_EQ(WriteCallReport(*doc, false, path), nullptr);
  const std::vector<std::string> cells = Select(ReadBack(path), "cell");
  auto has = [&](const std::string& cell) {
    return std::find(cells.begin(), cells.end(), cell) != cells.end();
  };
  EXPECT_TRUE(has("通话报表\t2\t1\ts\t=1+2")) << ::testing::PrintToString(cells);
  EXPECT_TRUE(has("通话报表\t3\t1\ts\t-5"));
  const std::vector<std::string> outcomes(cells.end() - 6, cells.end());
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"结果统计\t2\t1\ts\t已接听", "结果统计\t2\t2\tn\t1",
                                      "结果统计\t3\t1\ts\t无应答", "结果统计\t3\t2\tn\t2",
                                      "结果统计\t4\t1\ts\t通话中", "结果统计\t4\t2\tn\t1"}));
}

// The suffix chooses the format; a file that cannot be written says so and leaves nothing.
TEST_F(XlsxReport, FormatByNameAndFailuresLeaveNoFile) {
  Fill(doc->OutRecord(0), "13800000001", Succeeded, 5, "", "", 3);
  doc->OutCount = 1;
  struct Case {
    const char* Name;
    bool Zip;
  } cases[] = {
      {"a.xlsx", true}, {"b.Xlsx", true}, {"c.csv", false}, {"d", false}, {"e.xlsx.csv", false}};
  for (const Case& c : cases) {
    ASSERT_EQ(WriteCallReport(*doc, true, dir.Path(c.Name)), nullptr) << c.Name;
    std::FILE* f = std::fopen(dir.Path(c.Name).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char magic[3] = {};
    EXPECT_EQ(std::fread(magic, 1, 3, f), 3u);
    std::fclose(f);
    EXPECT_EQ(std::string(magic, 2) == "PK", c.Zip) << c.Name;
    EXPECT_EQ(std::string(magic, 3) == "\xEF\xBB\xBF", !c.Zip) << c.Name;
  }

  for (const char* name : {"no/such/a.xlsx", "no/such/a.csv"}) {
    EXPECT_STREQ(WriteCallReport(*doc, true, dir.Path(name)), kReportWriteFailed) << name;
  }
  // A folder where the file should be: the old one stays, nothing new is left beside it.
  std::filesystem::create_directory(dir.Path("taken.xlsx"));
  EXPECT_STREQ(WriteCallReport(*doc, true, dir.Path("taken.xlsx")), kReportWriteFailed);
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("taken.xlsx")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("taken.xlsx.new")));
}

// A report from the journal: each row's SIM (IMSI) and phone (IMEI) in two more columns (an
// outbound row's latest call; a row never dialled has none; an incoming call found by its number
// and time), and the sheet "SIM卡" of every SIM the journal knows with its figures.
TEST_F(XlsxReport, TheJournalAddsEachCallsSimAndASheetOfSimFigures) {
  Journal journal;
  ASSERT_TRUE(journal.Open(dir.Path("callforge.db").c_str(), nullptr));
  journal.BeginJob("numbers.txt", "hash", 3, doc->Settings, CallTime{2024, 3, 5, 9, 0, 0});
  const char* imsi[] = {"460001234560003", "460001234560004"};
  const char* imei[] = {"861234567890003", "861234567890004"};
  auto call = [&](uint32_t row, int sim, uint8_t status, uint32_t talk) {
    CallRecord& rec = doc->OutRecord(row);
    Fill(rec, ("1380000000" + std::to_string(row + 1)).c_str(), status, talk, "", "",
         static_cast<uint8_t>(3 + sim));
    ASSERT_TRUE(journal.CallDialled(0, rec.Port, row, rec, imsi[sim], imei[sim]));
    journal.CallSettled(true, 0, rec.Port, row, rec, rec.StartTime, 0,
                        SimOfCall{imsi[sim], imei[sim], 0});
  };
  call(0, 0, NoAnswer, 0);
  call(0, 1, Succeeded, 40);  // dialled again on the other SIM: the latest call counts
  call(1, 0, Succeeded, 21);
  std::snprintf(doc->OutRecord(2).Number, kNumberSize, "13800000003");
  doc->OutCount = 3;
  SimUse lock;
  lock.Imsi = imsi[0];
  lock.RestUntil = LocalSeconds(CallTime{2024, 3, 5, 12, 0, 0});
  journal.SimLocked(lock, LocalSeconds(CallTime{2024, 3, 5, 9, 30, 0}));

  CallReportSims sims;
  sims.Log = &journal;
  sims.Settings.Sims[imsi[0]].Name = "移动-03";
  sims.Now = LocalSeconds(CallTime{2024, 3, 5, 10, 0, 0});
  const std::string path = dir.Path("sims.xlsx");
  ASSERT_EQ(WriteCallReport(*doc, true, path, sims), nullptr);
  const std::vector<std::string> lines = ReadBack(path);
  EXPECT_EQ(Select(lines, "sheets"), std::vector<std::string>{"通话报表\t结果统计\tSIM卡"});
  std::vector<std::string> simColumns;
  for (const std::string& cell : Select(lines, "cell"))
    if (cell.rfind("通话报表\t", 0) == 0 &&
        (cell.find("\t9\t") != std::string::npos || cell.find("\t10\t") != std::string::npos))
      simColumns.push_back(cell);
  EXPECT_EQ(simColumns, (std::vector<std::string>{
                            "通话报表\t1\t9\ts\tIMSI",
                            "通话报表\t1\t10\ts\tIMEI",
                            "通话报表\t2\t9\ts\t460001234560004",
                            "通话报表\t2\t10\ts\t861234567890004",
                            "通话报表\t3\t9\ts\t460001234560003",
                            "通话报表\t3\t10\ts\t861234567890003",
                        }));
  std::vector<std::string> sheet;
  for (const std::string& cell : Select(lines, "cell"))
    if (cell.rfind("SIM卡\t", 0) == 0) sheet.push_back(cell);
  EXPECT_EQ(sheet, (std::vector<std::string>{
                       "SIM卡\t1\t1\ts\tSIM卡",
                       "SIM卡\t1\t2\ts\tIMSI",
                       "SIM卡\t1\t3\ts\t呼叫",
                       "SIM卡\t1\t4\ts\t接通率(ASR)",
                       "SIM卡\t1\t5\ts\t平均通话(ACD 秒)",
                       "SIM卡\t1\t6\ts\t今日呼叫",
                       "SIM卡\t1\t7\ts\t今日通话(分)",
                       "SIM卡\t1\t8\ts\t锁定",
                       "SIM卡\t2\t1\ts\t移动-03",
                       "SIM卡\t2\t2\ts\t460001234560003",
                       "SIM卡\t2\t3\tn\t2",
                       "SIM卡\t2\t4\tn\t0.5",
                       "SIM卡\t2\t5\tn\t21",
                       "SIM卡\t2\t6\tn\t2",
                       "SIM卡\t2\t7\tn\t0",
                       "SIM卡\t2\t8\tn\t1",
                       "SIM卡\t3\t2\ts\t460001234560004",
                       "SIM卡\t3\t3\tn\t1",
                       "SIM卡\t3\t4\tn\t1",
                       "SIM卡\t3\t5\tn\t40",
                       "SIM卡\t3\t6\tn\t1",
                       "SIM卡\t3\t7\tn\t0",
                       "SIM卡\t3\t8\tn\t0",
                   }));

  // The CSV file has the two columns too; an incoming call finds its SIM by number and time.
  Fill(doc->InRecord(0), "13912345678", InAnswered, 12, "", "", 4);
  journal.CallSettled(false, 1, 4, 0, doc->InRecord(0), doc->InRecord(0).StartTime, 0,
                      SimOfCall{imsi[1], imei[1], 0});
  Fill(doc->InRecord(1), "13912345679", InMissed, 0, "", "", 4);
  doc->InCount = 2;
  const CallReportTable incoming = CollectCallReport(*doc, false, sims);
  ASSERT_EQ(incoming.Header.size(), 9u);
  EXPECT_EQ(incoming.Header[7], "IMSI");
  ASSERT_EQ(incoming.Rows.size(), 2u);
  EXPECT_EQ(incoming.Rows[0][7], imsi[1]);
  EXPECT_EQ(incoming.Rows[0][8], imei[1]);
  EXPECT_EQ(incoming.Rows[1][7], "") << "a call the journal does not hold has no SIM";
  // Without the journal, the report is as it always was.
  EXPECT_EQ(CollectCallReport(*doc, false).Header.size(), 7u);
  journal.Close();
}

}  // namespace
}  // namespace callforge::test
