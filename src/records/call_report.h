// The call report: a whole list, outbound or incoming, as a CSV file for spreadsheet programs.
// UTF-8 with a byte-order mark (so that they show the Chinese texts), CR LF line ends, one
// header line, then one line per row: number, status text, time, talk seconds, keys, recording
// file, phone. A cell a spreadsheet would run as a formula gets a leading apostrophe.
#pragma once

#include <string>

#include "engine/records.h"

namespace callforge {

inline constexpr char kReportHeader[] = "号码,状态,时间,通话时长(秒),按键,录音文件,话机";
inline constexpr char kReportWriteFailed[] = "写报表文件失败!";

// The report's bytes for the loaded outbound list (outbound) or the incoming calls.
std::string BuildCallReport(CCallforgeDoc& doc, bool outbound);

// Writes the report to path; nullptr when written, otherwise the text to show.
const char* WriteCallReport(CCallforgeDoc& doc, bool outbound, const std::string& path);

}  // namespace callforge
