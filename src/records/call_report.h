// The call report: a whole list, outbound or incoming, for spreadsheet programs, as a CSV file or
// an .xlsx workbook. One header line, then one line per row: number, status text, time, talk
// seconds, keys, recording file, phone, and for an outbound list the number's attempts.
//
// CSV: UTF-8 with a byte-order mark (so that they show the Chinese texts), CR LF line ends. A
// cell a spreadsheet would run as a formula gets a leading apostrophe.
// .xlsx: every cell is text except the talk seconds, so that numbers, keys and times reach the
// spreadsheet as written; the header row is frozen and the columns are as wide as their texts. A
// second sheet counts the rows by outcome, with a column chart of the counts.
//
// Either file is written under a new name beside the chosen one and renamed over it once
// complete: a file that could not be written in full is removed, never left as if good.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/records.h"
#include "records/callforge_settings.h"
#include "records/sim_figures.h"

namespace callforge {

inline constexpr char kReportHeader[] = "号码,状态,时间,通话时长(秒),按键,录音文件,话机";
// The outbound report's last column: the number's attempts.
inline constexpr char kReportAttemptsHeader[] = "尝试次数";
inline constexpr char kReportWriteFailed[] = "写报表文件失败!";
// The sheets of the workbook.
inline constexpr char kReportSheetCalls[] = "通话报表";
inline constexpr char kReportSheetOutcomes[] = "结果统计";
inline constexpr char kReportSheetSims[] = "SIM卡";
// The columns a report from the journal adds to each row, and the heads of the sheet "SIM卡".
inline constexpr char kReportSimColumns[] = "IMSI,IMEI";
inline constexpr char kReportSimSheetHeader[] =
    "SIM卡,IMSI,呼叫,接通率(ASR),平均通话(ACD 秒),今日呼叫,今日通话(分),锁定";

class Journal;

// What the journal adds to a report: each call's SIM (IMSI) and phone (IMEI) in two more
// columns, and in a workbook the sheet "SIM卡" of every SIM's figures. Without Log the report
// has neither.
struct CallReportSims {
  Journal* Log = nullptr;
  records::CallforgeSettings Settings;  // the SIMs' names
  int64_t Now = 0;                      // local seconds, for today's figures
};

// The report before it becomes a file: cells as the list shows them, UTF-8.
struct CallReportTable {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;
  // The column of whole numbers (the talk seconds); an empty cell there stays empty.
  size_t NumberColumn = 3;
  // Rows by outcome, in the order the list's statuses run; the settled outcomes always, the
  // others when a row has them.
  struct Outcome {
    std::string Label;
    uint32_t Count = 0;
  };
  std::vector<Outcome> Outcomes;
  bool HasSims = false;  // the sheet "SIM卡" is written (a report from the journal)
  std::vector<SimFigures> Sims;
};

// The table of the loaded outbound list (outbound) or of the incoming calls.
CallReportTable CollectCallReport(CCallforgeDoc& doc, bool outbound,
                                  const CallReportSims& sims = {});

// kReportHeader's cells.
std::vector<std::string> CallReportHeader();
// The counts by outcome of a list whose rows have these statuses (byStatus[s]: rows of status
// s), in the report's order.
std::vector<CallReportTable::Outcome> CountOutcomes(const uint32_t (&byStatus)[256], bool outbound);

// A report too large to hold at once (a fleet's campaign): Rows hands each row to its argument
// in order, stops when that returns false, and returns false itself when it could not produce
// every row (the file is then not written). Outcomes is asked once the rows are through.
struct CallReportRows {
  using Row = std::function<bool(const std::vector<std::string>& cells)>;
  std::vector<std::string> Header;
  size_t NumberColumn = 3;
  std::function<bool(const Row& row)> Rows;
  std::function<std::vector<CallReportTable::Outcome>()> Outcomes;
  // The sheet "SIM卡" when set.
  std::function<std::vector<SimFigures>()> Sims;
};
// Writes it to path as the file IsXlsxPath asks for, row by row: the workbook in the writer's
// constant-memory mode (its texts inline). nullptr when written, otherwise kReportWriteFailed.
const char* WriteCallReportRows(const CallReportRows& report, const std::string& path);
const char* WriteCallReportRowsXlsx(const CallReportRows& report, const std::string& path);

// The CSV file's bytes.
std::string CallReportCsv(const CallReportTable& table);
// The report's CSV bytes for the loaded outbound list (outbound) or the incoming calls.
std::string BuildCallReport(CCallforgeDoc& doc, bool outbound);

// Write the table to path; nullptr when written, otherwise the text to show.
const char* WriteCallReportCsv(const CallReportTable& table, const std::string& path);
const char* WriteCallReportXlsx(const CallReportTable& table, const std::string& path);

// Has write create and fill the file fresh (path + ".new"), syncs it and renames it to path;
// removes it when anything failed. True when path now holds the new file.
bool WriteThroughNewFile(const std::string& path,
                         const std::function<bool(const std::string& fresh)>& write);

// Whether path names a workbook: it ends in ".xlsx", in any case.
bool IsXlsxPath(const std::string& path);

// Writes the list's report to path, as a workbook when IsXlsxPath, otherwise as CSV.
const char* WriteCallReport(CCallforgeDoc& doc, bool outbound, const std::string& path,
                            const CallReportSims& sims = {});

}  // namespace callforge
