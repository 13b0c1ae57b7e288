#include "records/call_export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace callforge {

namespace {

// Shared by both tables: the rules differ only in which codes mean answered, failed or missed.
bool IsSelected(const CallRecord& r, const ExportChoice& c, uint8_t answered, int failed,
                uint8_t missed) {
  if (c.All) return true;
  if (r.Status == answered) {
    if (c.Connected) return true;
    if (c.WithKeys && r.Keys[0] != '\0') return true;
    if (c.TalkAtLeast && r.TalkSeconds >= c.Seconds) return true;
  }
  if (c.Failed && failed >= 0 && r.Status == failed) return true;
  if (c.NoAnswer && r.Status == missed) return true;
  return false;
}

}  // namespace

bool IsOutboundRowSelected(const CallRecord& record, const ExportChoice& choice) {
  // A number waiting for its next attempt has no final outcome yet: its last attempt's does not
  // count.
  if (record.RetryDue != 0 && !choice.All) return false;
  if (choice.DoNotCall && record.Status == DoNotCall) return true;
  return IsSelected(record, choice, Succeeded, Failed, NoAnswer);
}

bool IsIncomingRowSelected(const CallRecord& record, const ExportChoice& choice) {
  return IsSelected(record, choice, InAnswered, -1, InMissed);
}

const char* ExportNumbers(const CCallforgeDoc& doc, ExportTable table, const ExportChoice& choice,
                          const std::string& path) {
  std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
  if (!file) return kOpenFileFailedMessage;

  const bool outbound = table == ExportTable::Outbound;
  const uint32_t count =
      std::min(outbound ? doc.OutCount : doc.InCount, outbound ? kMaxOutRecords : kMaxInRecords);
  const CallRecord* rows = doc.CallRecords + (outbound ? 0 : kMaxOutRecords);
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) {
    const CallRecord& r = rows[i];
    if (!(outbound ? IsOutboundRowSelected(r, choice) : IsIncomingRowSelected(r, choice))) continue;
    size_t len = strnlen(r.Number, sizeof(r.Number));
    ok = std::fwrite(r.Number, 1, len, file) == len && std::fwrite("\r\n", 1, 2, file) == 2;
  }
  ok = std::fclose(file) == 0 && ok;
  return ok ? nullptr : kWriteFileFailedMessage;
}

}  // namespace callforge
