// Writing the numbers of chosen calls to a text file: the selection rules of the outbound and
// the incoming export dialogs, and the writer. The dialogs hand over their tick boxes and the
// seconds limit N as an ExportChoice; the records are only read.
//
// The file is 8-bit text, one number per line, each line "%s\r\n", rows in table order, each
// selected row once. An existing file is replaced.
#pragma once

#include <cstdint>
#include <string>

#include "engine/records.h"

namespace callforge {

// Shown by the dialog, which stays open, when the file cannot be created.
inline constexpr char kOpenFileFailedMessage[] = "打开文件失败!";
// Shown by the dialog, which stays open, when the file was created but could not be written in
// full (a full disk, say).
inline constexpr char kWriteFileFailedMessage[] = "写文件失败!";

// The dialog's tick boxes (1043 all, 1044 connected, 1047 keys, 1048 talk time, 1045 failed,
// 1046 no answer) and N, the seconds of box 1005. The incoming dialog has no "failed" box:
// Failed is ignored for the incoming table.
struct ExportChoice {
  bool All = false;
  bool Connected = false;
  bool WithKeys = false;
  bool TalkAtLeast = false;
  bool Failed = false;
  bool NoAnswer = false;
  bool DoNotCall = false;  // outbound numbers on the do-not-call list ("免打扰"), never dialled
  uint32_t Seconds = 0;
};

enum class ExportTable { Outbound, Incoming };

// Whether an outbound row is exported: every row with All; otherwise a successful call that is
// connected, has keys, or talked at least Seconds (as ticked); a failed or unanswered call, or a
// number on the do-not-call list, when its box is ticked. A number called more than once goes by
// its final outcome: one still waiting for a retry goes out only with All.
bool IsOutboundRowSelected(const CallRecord& record, const ExportChoice& choice);
// The same for an incoming row: answered calls for the first three boxes, missed ones for
// NoAnswer. Rows still ringing or in a call go out only with All.
bool IsIncomingRowSelected(const CallRecord& record, const ExportChoice& choice);

// Writes the selected numbers of the table's loaded rows (OutCount outbound or InCount incoming
// rows) to path. nullptr when written; otherwise the message to show (kOpenFileFailedMessage,
// kWriteFileFailedMessage).
const char* ExportNumbers(const CCallforgeDoc& doc, ExportTable table, const ExportChoice& choice,
                          const std::string& path);

}  // namespace callforge
