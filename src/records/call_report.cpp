#include "records/call_report.h"

#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "platform/gbk.h"
#include "records/journal.h"

namespace callforge {

namespace {

// One field. A spreadsheet runs a cell that begins with "=", "+", "-" or "@" as a formula (a
// dialled "+86..." or a network's "+1*2" alike), and skips a leading tab or carriage return
// before it looks: such a cell gets a leading apostrophe, whatever column it is in.
void AppendField(std::string& line, std::string field) {
  if (!field.empty() && std::strchr("=+-@\t\r", field[0])) field.insert(0, "'");
  if (field.find_first_of(",\"\r\n") != std::string::npos) {
    std::string quoted = "\"";
    for (char c : field) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    field = quoted + "\"";
  }
  if (!line.empty()) line += ',';
  line += field;
}

}  // namespace

std::string BuildCallReport(CCallforgeDoc& doc, bool outbound) {
  std::string out = "\xEF\xBB\xBF";
  out += kReportHeader;
  out += "\r\n";
  const uint32_t count = outbound ? doc.OutCount : doc.InCount;
  const uint32_t cap = outbound ? kMaxOutRecords : kMaxInRecords;
  for (uint32_t i = 0; i < count && i < cap; ++i) {
    const CallRecord& rec = outbound ? doc.OutRecord(i) : doc.InRecord(i);
    const bool called = !outbound || rec.Status != NotCalled;
    std::string line;
    AppendField(line, GbkToUtf8(std::string(rec.Number, strnlen(rec.Number, kNumberSize))));
    AppendField(line, CallStatusText(rec.Status));
    AppendField(line, called ? FormatCallTime(rec.StartTime) : "");
    AppendField(line, called ? std::to_string(rec.TalkSeconds) : "");
    AppendField(line, std::string(rec.Keys, strnlen(rec.Keys, kKeysSize)));
    AppendField(line, std::string(rec.Recording, strnlen(rec.Recording, kRecordingNameSize)));
    AppendField(line, rec.Port ? "COM" + std::to_string(rec.Port) : "");
    out += line;
    out += "\r\n";
  }
  return out;
}

const char* WriteCallReport(CCallforgeDoc& doc, bool outbound, const std::string& path) {
  const std::string bytes = BuildCallReport(doc, outbound);
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return kReportWriteFailed;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) return kReportWriteFailed;
  return nullptr;
}

}  // namespace callforge
