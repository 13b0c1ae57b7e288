#include "records/call_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "engine/engine.h"
#include "platform/gbk.h"
#include "records/journal.h"
#include "records/wave_file.h"

namespace callforge {

namespace {

// One field. A spreadsheet runs a cell that begins with "=", "+", "-" or "@" as a formula (a
// dialled "+86..." or a network's "+1*2" alike), and skips a leading tab or carriage return
// before it looks: such a cell gets a leading apostrophe, whatever column it is in.
void AppendField(std::string& out, const std::string& field) {
  const bool guard = !field.empty() && std::strchr("=+-@\t\r", field[0]);
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    if (guard) out += '\'';
    out += field;
    return;
  }
  out += '"';
  if (guard) out += '\'';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool Utf8HasSuffixNoCase(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

// Statuses in the order the report counts them; the settled ones are always counted.
struct OutcomeSlot {
  uint8_t Status;
  bool Always;
};
constexpr OutcomeSlot kOutboundOutcomes[] = {
    {Succeeded, true}, {NoAnswer, true},  {Failed, true},   {DoNotCall, false},
    {Dialing, false},  {Alerting, false}, {Talking, false}, {NotCalled, false}};
constexpr OutcomeSlot kIncomingOutcomes[] = {{InAnswered, true},
                                             {InMissed, true},
                                             {InRinging, false},
                                             {InAnswering, false},
                                             {InTalking, false}};

}  // namespace

std::vector<std::string> CallReportHeader() {
  std::vector<std::string> cells;
  const std::string header = kReportHeader;
  for (size_t from = 0;;) {
    const size_t comma = header.find(',', from);
    cells.push_back(header.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return cells;
}

namespace {

// The recording's name, and "无音频" beside it when its file holds no audio.
std::string RecordingCell(const CallRecord& rec) {
  const std::string name(rec.Recording, strnlen(rec.Recording, kRecordingNameSize));
  return IsSilentRecording(name.c_str()) ? name + " (" + kNoAudioText + ")" : name;
}

}  // namespace

CallReportTable CollectCallReport(CCallforgeDoc& doc, bool outbound, const CallReportSims& sims) {
  CallReportTable table;
  table.Header = CallReportHeader();
  if (outbound) table.Header.push_back(kReportAttemptsHeader);
  const uint32_t count = outbound ? doc.OutCount : doc.InCount;
  const uint32_t cap = outbound ? kMaxOutRecords : kMaxInRecords;
  // Each call's SIM and phone, from the journal: an outbound row's latest call, an incoming call
  // by its number and start time.
  std::map<uint32_t, SimOfCall> rowSims;
  std::map<std::string, SimOfCall> incomingSims;
  if (sims.Log) {
    table.Header.push_back("IMSI");
    table.Header.push_back("IMEI");
    if (outbound) {
      rowSims = sims.Log->JobCallSims(sims.Log->CurrentJob());
    } else {
      std::string since;
      for (uint32_t i = 0; i < count && i < cap; ++i) {
        const std::string started = FormatCallTime(doc.InRecord(i).StartTime);
        if (since.empty() || started < since) since = started;
      }
      if (count > 0) incomingSims = sims.Log->IncomingCallSims(since);
    }
    table.HasSims = true;
    table.Sims = JournalSimFigures(*sims.Log, sims.Settings, sims.Now);
  }
  uint32_t byStatus[256] = {};
  for (uint32_t i = 0; i < count && i < cap; ++i) {
    const CallRecord& rec = outbound ? doc.OutRecord(i) : doc.InRecord(i);
    // A number on the do-not-call list was never dialled: it has no time or talk of a call.
    const bool called = !outbound || (rec.Status != NotCalled && rec.Status != DoNotCall);
    ++byStatus[rec.Status];
    table.Rows.push_back({
        GbkToUtf8(std::string(rec.Number, strnlen(rec.Number, kNumberSize))),
        CallStatusText(rec.Status),
        called ? FormatCallTime(rec.StartTime) : "",
        called ? std::to_string(rec.TalkSeconds) : "",
        std::string(rec.Keys, strnlen(rec.Keys, kKeysSize)),
        RecordingCell(rec),
        rec.Port ? "COM" + std::to_string(rec.Port) : "",
    });
    // The number's attempts so far (its calls, retries included).
    if (outbound) table.Rows.back().push_back(rec.Attempts ? std::to_string(rec.Attempts) : "");
    if (!sims.Log) continue;
    const SimOfCall* sim = nullptr;
    if (outbound && called) {
      auto it = rowSims.find(i);
      if (it != rowSims.end()) sim = &it->second;
    } else if (!outbound) {
      auto it = incomingSims.find(table.Rows.back()[0] + "\t" + table.Rows.back()[2]);
      if (it != incomingSims.end()) sim = &it->second;
    }
    table.Rows.back().push_back(sim ? sim->Imsi : "");
    table.Rows.back().push_back(sim ? sim->Imei : "");
  }
  table.Outcomes = CountOutcomes(byStatus, outbound);
  return table;
}

std::vector<CallReportTable::Outcome> CountOutcomes(const uint32_t (&byStatus)[256],
                                                    bool outbound) {
  std::vector<CallReportTable::Outcome> outcomes;
  // Two statuses of one text (an incoming call being answered and one talking) count as one.
  auto add = [&](const OutcomeSlot& slot) {
    const uint32_t n = byStatus[slot.Status];
    if (!slot.Always && n == 0) return;
    const std::string label = slot.Status == NotCalled ? "未呼叫" : CallStatusText(slot.Status);
    for (CallReportTable::Outcome& o : outcomes)
      if (o.Label == label) {
        o.Count += n;
        return;
      }
    outcomes.push_back({label, n});
  };
  if (outbound)
    for (const OutcomeSlot& slot : kOutboundOutcomes) add(slot);
  else
    for (const OutcomeSlot& slot : kIncomingOutcomes) add(slot);
  return outcomes;
}

namespace {

// The cells as one line at the end of out, each in place: no copy of a cell is made.
void AppendLine(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    AppendField(out, cells[i]);
  }
  out += "\r\n";
}

constexpr char kBom[] = "\xEF\xBB\xBF";

}  // namespace

std::string CallReportCsv(const CallReportTable& table) {
  std::string out = kBom;
  AppendLine(out, table.Header);
  for (const auto& row : table.Rows) AppendLine(out, row);
  return out;
}

std::string BuildCallReport(CCallforgeDoc& doc, bool outbound) {
  return CallReportCsv(CollectCallReport(doc, outbound));
}

bool WriteThroughNewFile(const std::string& path,
                         const std::function<bool(const std::string& fresh)>& write) {
  const std::string fresh = path + ".new";
  bool ok = write(fresh);
  if (ok) {
    // On disk before it takes the chosen name: a power cut leaves the old file or the new one.
    const int fd = open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
  }
  if (ok) ok = std::rename(fresh.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(fresh.c_str());
  return ok;
}

const char* WriteCallReportCsv(const CallReportTable& table, const std::string& path) {
  const std::string bytes = CallReportCsv(table);
  const bool ok = WriteThroughNewFile(path, [&](const std::string& fresh) {
    std::FILE* f = std::fopen(fresh.c_str(), "wbe");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
  });
  return ok ? nullptr : kReportWriteFailed;
}

bool IsXlsxPath(const std::string& path) {
  return Utf8HasSuffixNoCase(path, ".xlsx");
}

const char* WriteCallReportRows(const CallReportRows& report, const std::string& path) {
  if (IsXlsxPath(path)) return WriteCallReportRowsXlsx(report, path);
  const bool ok = WriteThroughNewFile(path, [&](const std::string& fresh) {
    std::FILE* f = std::fopen(fresh.c_str(), "wbe");
    if (!f) return false;
    // Lines go out in blocks of about 64 KiB: the rows are never all in memory.
    std::string block = kBom;
    AppendLine(block, report.Header);
    bool written = true;
    auto flush = [&] {
      written = written && std::fwrite(block.data(), 1, block.size(), f) == block.size();
      block.clear();
      return written;
    };
    bool read = report.Rows([&](const std::vector<std::string>& cells) {
      AppendLine(block, cells);
      return block.size() < (1 << 16) || flush();
    });
    read = read && flush();
    return std::fclose(f) == 0 && read && written;
  });
  return ok ? nullptr : kReportWriteFailed;
}

const char* WriteCallReport(CCallforgeDoc& doc, bool outbound, const std::string& path,
                            const CallReportSims& sims) {
  const CallReportTable table = CollectCallReport(doc, outbound, sims);
  return IsXlsxPath(path) ? WriteCallReportXlsx(table, path) : WriteCallReportCsv(table, path);
}

}  // namespace callforge
