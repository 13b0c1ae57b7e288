// The call report as an .xlsx workbook, written with libxlsxwriter.
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdlib>

#include "records/call_report.h"

namespace callforge {

namespace {

// The column width a text needs, in the widths of a digit of the default font: a Chinese
// character takes two.
double TextWidth(const std::string& text) {
  double width = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    width += len >= 3 ? 2 : 1;  // every character from U+0800 on is a wide one here
    i += len;
  }
  return width;
}

bool IsWholeNumber(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Closes the workbook when the writer leaves early.
struct WorkbookCloser {
  lxw_workbook* Book;
  ~WorkbookCloser() {
    if (Book) workbook_close(Book);
  }
};

// The sheet "SIM卡": one row per SIM with its name, IMSI, calls, answered share (a percentage),
// average talk seconds, today's calls and talk minutes, and locks.
bool WriteSimSheet(lxw_workbook* book, const std::vector<SimFigures>& sims, lxw_format* text,
                   lxw_format* head) {
  lxw_worksheet* sheet = workbook_add_worksheet(book, kReportSheetSims);
  if (!sheet) return false;
  lxw_format* percent = workbook_add_format(book);
  format_set_num_format(percent, "0.0%");
  lxw_format* tenths = workbook_add_format(book);
  format_set_num_format(tenths, "0.0");
  std::vector<std::string> heads;
  const std::string header = kReportSimSheetHeader;
  for (size_t from = 0;;) {
    const size_t comma = header.find(',', from);
    heads.push_back(header.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  std::vector<double> widths(heads.size(), 4);
  bool ok = true;
  for (size_t c = 0; c < heads.size() && ok; ++c) {
    ok = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), heads[c].c_str(), head) ==
         LXW_NO_ERROR;
    widths[c] = TextWidth(heads[c]);
  }
  lxw_row_t at = 0;
  for (const SimFigures& f : sims) {
    if (!ok) break;
    ++at;
    auto number = [&](lxw_col_t col, double value, lxw_format* format) {
      ok = ok && worksheet_write_number(sheet, at, col, value, format) == LXW_NO_ERROR;
    };
    if (!f.Name.empty())
      ok = worksheet_write_string(sheet, at, 0, f.Name.c_str(), text) == LXW_NO_ERROR;
    ok = ok && worksheet_write_string(sheet, at, 1, f.Imsi.c_str(), text) == LXW_NO_ERROR;
    number(2, f.Calls, nullptr);
    // Without a call there is no share, without an answered call no average: blank cells.
    if (f.Calls > 0) number(3, f.Asr(), percent);
    if (f.Answered > 0) number(4, f.AcdSeconds(), tenths);
    number(5, f.CallsToday, nullptr);
    number(6, static_cast<double>(f.TalkSecondsToday / 60), nullptr);
    number(7, f.Locks, nullptr);
    widths[0] = std::max(widths[0], TextWidth(f.Name));
    widths[1] = std::max(widths[1], TextWidth(f.Imsi));
  }
  if (!ok) return false;
  for (size_t c = 0; c < widths.size(); ++c)
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), widths[c] + 2,
                         c < 2 ? text : nullptr);
  worksheet_freeze_panes(sheet, 1, 0);
  return true;
}

// The workbook of a report whose rows come one at a time; constantMemory writes each row out as
// the next begins (texts inline, not in a shared table), for a report too large to hold.
bool WriteWorkbook(const CallReportRows& table, bool constantMemory, const std::string& fresh) {
  lxw_workbook_options options{};
  options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* book = workbook_new_opt(fresh.c_str(), &options);
  if (!book) return false;
  WorkbookCloser closer{book};

  lxw_format* text = workbook_add_format(book);
  format_set_num_format(text, "@");  // what is typed in later stays text too
  lxw_format* head = workbook_add_format(book);
  format_set_num_format(head, "@");
  format_set_bold(head);
  format_set_bottom(head, LXW_BORDER_THIN);

  lxw_worksheet* calls = workbook_add_worksheet(book, kReportSheetCalls);
  if (!calls) return false;
  const size_t columns = table.Header.size();
  std::vector<double> widths(columns, 4);
  bool ok = true;
  for (size_t c = 0; c < columns; ++c) {
    ok = ok && worksheet_write_string(calls, 0, static_cast<lxw_col_t>(c), table.Header[c].c_str(),
                                      head) == LXW_NO_ERROR;
    widths[c] = std::max(widths[c], TextWidth(table.Header[c]));
  }
  lxw_row_t rows = 0;
  const bool read = ok && table.Rows([&](const std::vector<std::string>& row) {
    const lxw_row_t at = ++rows;
    for (size_t c = 0; c < row.size() && c < columns && ok; ++c) {
      const std::string& cell = row[c];
      if (cell.empty()) continue;  // no value: a blank cell, not an empty text
      const lxw_col_t col = static_cast<lxw_col_t>(c);
      if (c == table.NumberColumn && IsWholeNumber(cell))
        ok = worksheet_write_number(calls, at, col, std::strtod(cell.c_str(), nullptr), nullptr) ==
             LXW_NO_ERROR;
      else
        ok = worksheet_write_string(calls, at, col, cell.c_str(), text) == LXW_NO_ERROR;
      widths[c] = std::max(widths[c], TextWidth(cell));
    }
    return ok;
  });
  if (!ok || !read) return false;
  for (size_t c = 0; c < columns; ++c)
    worksheet_set_column(calls, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                         std::min(widths[c] + 2, 80.0), c == table.NumberColumn ? nullptr : text);
  worksheet_freeze_panes(calls, 1, 0);
  if (columns > 0) worksheet_autofilter(calls, 0, 0, rows, static_cast<lxw_col_t>(columns - 1));

  // The counts by outcome and their chart.
  const std::vector<CallReportTable::Outcome> counted = table.Outcomes();
  lxw_worksheet* outcomes = workbook_add_worksheet(book, kReportSheetOutcomes);
  if (!outcomes) return false;
  ok = worksheet_write_string(outcomes, 0, 0, "结果", head) == LXW_NO_ERROR &&
       worksheet_write_string(outcomes, 0, 1, "数量", head) == LXW_NO_ERROR;
  double labelWidth = 4;
  for (size_t i = 0; i < counted.size() && ok; ++i) {
    const lxw_row_t at = static_cast<lxw_row_t>(i + 1);
    ok = worksheet_write_string(outcomes, at, 0, counted[i].Label.c_str(), text) == LXW_NO_ERROR &&
         worksheet_write_number(outcomes, at, 1, counted[i].Count, nullptr) == LXW_NO_ERROR;
    labelWidth = std::max(labelWidth, TextWidth(counted[i].Label));
  }
  if (!ok) return false;
  worksheet_set_column(outcomes, 0, 0, labelWidth + 2, nullptr);
  worksheet_set_column(outcomes, 1, 1, 8, nullptr);
  worksheet_freeze_panes(outcomes, 1, 0);
  if (!counted.empty()) {
    lxw_chart* chart = workbook_add_chart(book, LXW_CHART_COLUMN);
    if (!chart) return false;
    lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
    if (!series) return false;
    const lxw_row_t last = static_cast<lxw_row_t>(counted.size());
    chart_series_set_categories(series, kReportSheetOutcomes, 1, 0, last, 0);
    chart_series_set_values(series, kReportSheetOutcomes, 1, 1, last, 1);
    chart_series_set_name(series, "数量");
    chart_series_set_labels(series);
    chart_title_set_name(chart, "呼叫结果");
    chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
    if (worksheet_insert_chart(outcomes, 1, 3, chart) != LXW_NO_ERROR) return false;
  }
  if (table.Sims && !WriteSimSheet(book, table.Sims(), text, head)) return false;
  closer.Book = nullptr;
  return workbook_close(book) == LXW_NO_ERROR;
}

}  // namespace

const char* WriteCallReportXlsx(const CallReportTable& table, const std::string& path) {
  CallReportRows rows;
  rows.Header = table.Header;
  rows.NumberColumn = table.NumberColumn;
  rows.Rows = [&](const CallReportRows::Row& row) {
    for (const auto& cells : table.Rows)
      if (!row(cells)) return false;
    return true;
  };
  rows.Outcomes = [&] { return table.Outcomes; };
  if (table.HasSims) rows.Sims = [&] { return table.Sims; };
  return WriteThroughNewFile(
             path, [&](const std::string& fresh) { return WriteWorkbook(rows, false, fresh); })
             ? nullptr
             : kReportWriteFailed;
}

const char* WriteCallReportRowsXlsx(const CallReportRows& report, const std::string& path) {
  return WriteThroughNewFile(
             path, [&](const std::string& fresh) { return WriteWorkbook(report, true, fresh); })
             ? nullptr
             : kReportWriteFailed;
}

}  // namespace callforge
