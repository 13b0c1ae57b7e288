#include "station/station_output.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "engine/sim_guard.h"
#include "platform/gbk.h"
#include "protocol/phone_setup.h"
#include "records/wave_file.h"
#include "station/station_options.h"

namespace callforge {

namespace {

using JsonLine = nlohmann::ordered_json;

std::string Field(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// One UTF-8 character at s[i]: its code point and length; a byte that starts none counts as one
// character of its own.
char32_t NextCodePoint(const std::string& s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return 0xFFFD;
  char32_t cp = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (b & 0x3F);
  }
  len = n;
  return cp;
}

bool IsWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

size_t CharWidth(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return 0;
  return IsWide(cp) ? 2 : 1;
}

std::string Dump(const JsonLine& j) {
  // Bytes that are not UTF-8 (a file name, say) become U+FFFD rather than ending the program.
  return j.dump(-1, ' ', false, JsonLine::error_handler_t::replace);
}

}  // namespace

std::string CallTimeText(const CallTime& t) {
  if (t.Year == 0) return {};
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  return text;
}

size_t DisplayWidth(const std::string& utf8) {
  size_t width = 0;
  for (size_t i = 0, len = 0; i < utf8.size(); i += len)
    width += CharWidth(NextCodePoint(utf8, i, len));
  return width;
}

std::string FitToWidth(const std::string& utf8, size_t columns) {
  size_t width = 0, i = 0;
  for (size_t len = 0; i < utf8.size(); i += len) {
    const size_t w = CharWidth(NextCodePoint(utf8, i, len));
    if (width + w > columns) break;
    width += w;
  }
  return utf8.substr(0, i);
}

const char* TaskStateName(uint8_t task) {
  switch (task) {
    case NoTask:
      return "none";
    case TaskStopped:
      return "stopped";
    case TaskDone:
      return "done";
    case CheckingPhones:
      return "checking_phones";
    case UploadingVoice:
      return "uploading";
    case TaskRunning:
      return "running";
    case TaskWaiting:
      return "waiting";
    case SendingNotice:
      return "sending_notice";
    case TaskStopping:
      return "stopping";
    default:
      return "unknown";
  }
}

const char* PortStatusName(uint8_t status) {
  switch (status) {
    case PortRemoved:
      return "removed";
    case PortUnavailable:
      return "unavailable";
    case PortOccupied:
      return "held";
    case PortChecking:
      return "checking";
    case PortReady:
      return "ready";
    case PortOpenFailed:
      return "open_failed";
    case PortUploading:
      return "uploading";
    case PortUploadOk:
      return "stored";
    case PortUploadFailed:
      return "upload_failed";
    default:
      return "unknown";
  }
}

const char* CallStatusName(uint8_t status) {
  static const char* const kNames[] = {
      "not_called", "dialling",  "alerting", "talking",  "succeeded", "failed",     "no_answer",
      "ringing",    "answering", "talking",  "answered", "missed",    "do_not_call"};
  return status < sizeof(kNames) / sizeof(kNames[0]) ? kNames[status] : "unknown";
}

const char* ExitName(int exitStatus) {
  switch (exitStatus) {
    case ExitJobDone:
      return "";
    case ExitFailed:
      return "failed";
    case ExitBadInput:
      return "bad_input";
    case ExitNoPhone:
      return "no_phone";
    case ExitStopped:
      return "stopped";
    case ExitFolderHeld:
      return "folder_held";
    case ExitNoFleet:
      return "no_fleet";
    case ExitJournalFailed:
      return "journal_failed";
    case ExitNoCampaign:
      return "no_campaign";
    case ExitAtWork:
      return "at_work";
    default:
      return "failed";
  }
}

std::string IsoTime(int64_t unixSeconds, int ms) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  if (ms >= 0) n += std::snprintf(text + n, sizeof(text) - n, ".%03d", ms % 1000);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(text + n, sizeof(text) - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

std::string IsoCallTime(const CallTime& t) {
  if (t.Year == 0) return {};
  struct tm local {};
  local.tm_year = t.Year - 1900;
  local.tm_mon = t.Month - 1;
  local.tm_mday = t.Day;
  local.tm_hour = t.Hour;
  local.tm_min = t.Minute;
  local.tm_sec = t.Second;
  local.tm_isdst = -1;
  const time_t when = std::mktime(&local);
  return IsoTime(static_cast<int64_t>(when), -1);
}

std::string NowText() {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  return IsoTime(now.tv_sec, static_cast<int>(now.tv_usec / 1000));
}

std::string ErrorDocument(int exitStatus, const std::string& text) {
  return Dump(JsonLine{{"event", "error"},
                       {"time", NowText()},
                       {"format", kJsonFormatVersion},
                       {"state", ExitName(exitStatus)},
                       {"exit", exitStatus},
                       {"text", text}}) +
         "\n";
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

StationOutput::StationOutput(std::FILE* out, std::FILE* err, bool json, bool statusLine)
    : out_(out), err_(err), json_(json), statusLine_(statusLine && !json) {}

void StationOutput::Put(const std::string& bytes) {
  if (closed_) return;
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
}

void StationOutput::Flush() {
  if (closed_) return;
  if (std::fflush(out_) == 0 && !std::ferror(out_)) return;
  const int error = errno;
  std::clearerr(out_);
  if (error != EPIPE) return;
  // The reader went: what is still buffered can go nowhere, and nothing more is tried.
  closed_ = true;
  statusShown_ = false;
  std::fprintf(err_,
               "callforge-station: standard output is closed: nothing more is written there\n");
  std::fflush(err_);
}

void StationOutput::EraseStatus() {
  if (!statusShown_) return;
  Put("\r\033[K");
  statusShown_ = false;
}

void StationOutput::DrawStatus() {
  if (!statusLine_ || status_.empty() || closed_) return;
  Put("\r\033[K" + status_);
  statusShown_ = true;
  Flush();
}

void StationOutput::EmitLine(const std::string& line) {
  EraseStatus();
  Put(line + "\n");
  DrawStatus();
  Flush();
}

void StationOutput::EmitEvent(const char* event, JsonLine fields) {
  const std::string time = NowText();
  if (!started_) {
    started_ = true;
    EmitLine(Dump(JsonLine{{"event", "start"},
                           {"time", time},
                           {"format", kJsonFormatVersion},
                           {"program", "callforge-station"},
                           {"version", CALLFORGE_VERSION}}));
  }
  JsonLine j{{"event", event}, {"time", time}};
  for (auto& [key, value] : fields.items()) j[key] = value;
  EmitLine(Dump(j));
}

void StationOutput::SetStatus(const std::string& text) {
  if (!statusLine_) return;
  const std::string fitted = FitToWidth(text, columns_ > 1 ? columns_ - 1 : columns_);
  if (fitted == status_) return;
  status_ = fitted;
  DrawStatus();
}

void StationOutput::ClearStatus() {
  EraseStatus();
  status_.clear();
  Flush();
}

void StationOutput::Resized(size_t columns) {
  if (columns == 0 || columns == columns_) return;
  const size_t width = DisplayWidth(status_);
  columns_ = columns;
  if (!statusLine_ || !statusShown_) return;
  // The line drawn for the old width may now take several rows, the cursor on the last: the
  // rows above are cleared from their start down.
  const size_t rowsAbove = width > 0 ? (width - 1) / columns : 0;
  std::string erase = "\r";
  if (rowsAbove > 0) erase += "\033[" + std::to_string(rowsAbove) + "A";
  Put(erase + "\033[J");
  statusShown_ = false;
  status_ = FitToWidth(status_, columns > 1 ? columns - 1 : columns);
  DrawStatus();
}

void StationOutput::Say(const std::string& text, const char* event, JsonLine fields) {
  EraseStatus();
  Flush();
  std::fprintf(err_, "callforge-station: %s\n", text.c_str());
  std::fflush(err_);
  if (json_)
    EmitEvent(event, std::move(fields));
  else
    DrawStatus();
}

void StationOutput::Message(const std::string& text) {
  Say(text, "message", {{"text", text}});
}

void StationOutput::Error(int exitStatus, const std::string& text) {
  Say(text, "error", {{"state", ExitName(exitStatus)}, {"exit", exitStatus}, {"text", text}});
}

void StationOutput::Phone(unsigned port, uint8_t status, bool ready, unsigned signal,
                          const char* imei, const char* imsi) {
  const char* label = PortStatusText(status);
  if (!label) label = "?";
  if (json_) {
    JsonLine j{{"port", port},
               {"state", PortStatusName(status)},
               {"label", label},
               {"status", label},
               {"ready", ready}};
    if (ready) {
      j["signal"] = signal;
      j["imei"] = imei;
      j["imsi"] = imsi;
    }
    EmitEvent("phone", std::move(j));
    return;
  }
  std::string line = "phone COM" + std::to_string(port) + " " + label;
  if (ready) line += " signal " + std::to_string(signal) + " IMEI " + imei + " IMSI " + imsi;
  EmitLine(line);
}

void StationOutput::UploadStarted(const std::string& file, uint32_t bytes, unsigned phones) {
  lastProgressStep_ = -1;
  if (json_) {
    EmitEvent("upload_start", {{"file", file}, {"bytes", bytes}, {"phones", phones}});
    return;
  }
  EmitLine("upload " + file + " (" + std::to_string(bytes) + " bytes) to " +
           std::to_string(phones) + (phones == 1 ? " phone" : " phones"));
}

void StationOutput::UploadProgress(int percent) {
  if (statusLine_) SetStatus("upload " + std::to_string(percent) + "%");
  // Lines every tenth, so a log of a two-minute upload stays short.
  const int step = percent / 10;
  if (step == lastProgressStep_) return;
  lastProgressStep_ = step;
  if (json_)
    EmitEvent("upload_progress", {{"percent", percent}});
  else if (!statusLine_)
    EmitLine("upload " + std::to_string(percent) + "%");
}

void StationOutput::UploadResult(unsigned port, uint8_t status) {
  const char* label = UploadResultText(status);
  if (json_) {
    const char* state = status == PortUploadOk       ? "stored"
                        : status == PortUploadFailed ? "failed"
                                                     : "unavailable";
    EmitEvent("upload", {{"port", port}, {"state", state}, {"label", label}, {"result", label}});
    return;
  }
  EmitLine("upload COM" + std::to_string(port) + " " + label);
}

void StationOutput::ListLoaded(const std::string& file, uint32_t numbers, const ListFacts& facts) {
  const char* why = facts.End == ListEnd::EmptyLine ? "empty_line" : "limit";
  if (json_) {
    JsonLine j{{"file", file},
               {"numbers", numbers},
               {"skipped_lines", facts.Skipped},
               {"lines_not_read", facts.NotRead}};
    if (facts.NotRead > 0) {
      j["not_read_reason"] = why;
      j["end_line"] = facts.EndLine;
    }
    EmitEvent("list", std::move(j));
    return;
  }
  std::string line = "list " + file + ": " + std::to_string(numbers) + " numbers";
  if (facts.NotRead > 0)
    line += "; " + std::to_string(facts.NotRead) + " lines not read: " +
            (facts.End == ListEnd::EmptyLine
                 ? "line " + std::to_string(facts.EndLine) + " is empty and ends the list"
                 : "the list holds at most " + std::to_string(numbers) + " numbers (line " +
                       std::to_string(facts.EndLine) + ")");
  EmitLine(line);
}

void StationOutput::JobResumed(int64_t job, uint32_t restored, bool byDefault) {
  if (json_) {
    EmitEvent("job", {{"job", job}, {"resumed", true}, {"settled_before", restored}});
    return;
  }
  EmitLine("job " + std::to_string(job) + " resumed: " + std::to_string(restored) +
           " numbers settled before are not called again" +
           (byDefault ? " (--new starts the list afresh)" : ""));
}

void StationOutput::JobCarried(int64_t job, int64_t from, uint32_t restored) {
  if (json_) {
    EmitEvent("job", JsonLine{{"job", job},
                              {"resumed", false},
                              {"carried_from", from},
                              {"settled_before", restored}});
    return;
  }
  EmitLine("job " + std::to_string(job) + " started from job " + std::to_string(from) + ": " +
           std::to_string(restored) + " numbers settled before are not called again");
}

void StationOutput::JobNew(int64_t job) {
  if (json_) {
    // Without a journal the job has no number.
    JsonLine j;
    if (job > 0) j["job"] = job;
    j["resumed"] = false;
    EmitEvent("job", std::move(j));
    return;
  }
  EmitLine(job > 0 ? "job " + std::to_string(job) + " started" : "job started");
}

void StationOutput::FleetJoined(const std::string& where, int64_t campaign, int64_t station,
                                const std::string& list, uint32_t numbers,
                                const std::string& started) {
  if (json_) {
    EmitEvent("fleet", {{"fleet", where},
                        {"campaign", campaign},
                        {"station", station},
                        {"list", list},
                        {"started", started},
                        {"numbers", numbers}});
    return;
  }
  EmitLine("fleet " + where + ": campaign " + std::to_string(campaign) + " (" + list +
           (started.empty() ? "" : " of " + started) + ", " + std::to_string(numbers) +
           " numbers), station " + std::to_string(station));
}

void StationOutput::CampaignFinished(int64_t campaign, const std::string& list,
                                     const std::string& started, const std::string& finished) {
  const std::string text = "campaign " + std::to_string(campaign) + " of this list (" + list +
                           ", started " + started + ") finished on " + finished +
                           ": nothing to call; --new calls the list again in a new campaign";
  Say(text, "campaign_finished",
      {{"campaign", campaign},
       {"list", list},
       {"started", started},
       {"finished", finished},
       {"text", text}});
}

void StationOutput::JobState(uint8_t task) {
  const char* text = TaskStateText(task);
  if (!json_ || !text) return;
  EmitEvent("state", {{"state", TaskStateName(task)}, {"label", OneLine(text)}, {"code", task}});
}

void StationOutput::SimsWaiting(int64_t untilLocal) {
  if (!json_) return;  // a person reads it on the status line
  JsonLine j;
  if (untilLocal != 0)
    j["until"] = IsoCallTime(LocalTimeOf(untilLocal));
  else
    j["until"] = nullptr;
  EmitEvent("sims_waiting", std::move(j));
}

void StationOutput::RetriesWaiting(uint64_t waiting, const std::string& next,
                                   const std::string& text) {
  if (!json_) return;  // a person reads it on the status line
  JsonLine j;
  j["waiting"] = waiting;
  if (next.empty())
    j["next"] = nullptr;
  else
    j["next"] = next;
  j["text"] = text;
  EmitEvent("retries_waiting", std::move(j));
}

void StationOutput::Dial(unsigned port, uint32_t row, const std::string& number) {
  if (!json_) return;  // a person reads the status line; the call's line follows
  EmitEvent("dial", {{"port", port}, {"row", row}, {"number", GbkToUtf8(number)}});
}

void StationOutput::Call(bool outbound, uint32_t row, const CallRecord& record) {
  const std::string number = GbkToUtf8(Field(record.Number, sizeof(record.Number)));
  const std::string keys = Field(record.Keys, sizeof(record.Keys));
  const std::string recording = Field(record.Recording, sizeof(record.Recording));
  // A call that ended before the recorder started leaves a header alone.
  const bool silent = IsSilentRecording(recording.c_str());
  if (json_) {
    const char* label = CallStatusText(record.Status);
    JsonLine j{{"direction", outbound ? "out" : "in"},
               {"started", IsoCallTime(record.StartTime)},
               {"port", record.Port},
               {"number", number},
               {"state", CallStatusName(record.Status)},
               {"label", label},
               {"status", label},
               {"code", record.Status},
               {"talk_seconds", record.TalkSeconds},
               {"keys", keys},
               {"recording", recording}};
    if (!recording.empty()) {
      j["recording_audio"] = !silent;
      if (silent) j["recording_note"] = kNoAudioText;
    }
    if (outbound) j["row"] = row;
    EmitEvent("call", std::move(j));
    return;
  }
  std::string line = CallTimeText(record.StartTime) + " COM" + std::to_string(record.Port) +
                     (outbound ? " " : " in ") + (number.empty() ? "-" : number) + " " +
                     CallStatusText(record.Status) + " " + std::to_string(record.TalkSeconds) + "s";
  if (!keys.empty()) line += " keys " + keys;
  if (!recording.empty())
    line += " " + recording + (silent ? std::string(" (") + kNoAudioText + ")" : "");
  EmitLine(line);
}

void StationOutput::Sms(const char* number, const char* text, bool sent) {
  const std::string to = GbkToUtf8(number ? number : "");
  const std::string body = GbkToUtf8(text ? text : "");
  if (json_) {
    EmitEvent("sms", {{"number", to},
                      {"text", body},
                      {"state", sent ? "sent" : "failed"},
                      {"result", sent ? "OK" : "Failed"}});
    return;
  }
  EmitLine(std::string("sms ") + to + " " + (sent ? "OK" : "Failed") + " \"" + body + "\"");
}

void StationOutput::Summary(const StationSummary& s) {
  ClearStatus();
  std::string words = s.Result;
  std::replace(words.begin(), words.end(), '_', ' ');
  // Numbers on the do-not-call list are named only when there are any.
  char dnc[64] = "";
  if (s.DoNotCall > 0)
    std::snprintf(dnc, sizeof(dnc), ", %s %u", CallStatusText(DoNotCall), s.DoNotCall);
  char line[576];
  std::snprintf(line, sizeof(line),
                "summary %s: %u numbers, %s %u, %s %u, %s %u%s, not called %u; %u calls made; "
                "incoming %u answered, %u missed; %u messages sent, %u failed; %llu:%02llu:%02llu",
                words.c_str(), s.Numbers, CallStatusText(Succeeded), s.Succeeded,
                CallStatusText(Failed), s.Failed, CallStatusText(NoAnswer), s.NoAnswer, dnc,
                s.NotCalled, s.CallsMade, s.InAnswered, s.InMissed, s.SmsSent, s.SmsFailed,
                static_cast<unsigned long long>(s.Seconds / 3600),
                static_cast<unsigned long long>(s.Seconds / 60 % 60),
                static_cast<unsigned long long>(s.Seconds % 60));
  if (closed_) {
    // Nobody reads the event stream any more: the summary goes where the messages go.
    std::fprintf(err_, "callforge-station: %s\n", line);
    std::fflush(err_);
    return;
  }
  if (json_) {
    EmitEvent("summary", {{"state", s.Result},
                          {"result", words},
                          {"numbers", s.Numbers},
                          {"succeeded", s.Succeeded},
                          {"failed", s.Failed},
                          {"no_answer", s.NoAnswer},
                          {"do_not_call", s.DoNotCall},
                          {"not_called", s.NotCalled},
                          {"calls_made", s.CallsMade},
                          {"incoming_answered", s.InAnswered},
                          {"incoming_missed", s.InMissed},
                          {"sms_sent", s.SmsSent},
                          {"sms_failed", s.SmsFailed},
                          {"seconds", s.Seconds}});
    return;
  }
  EmitLine(line);
}

}  // namespace callforge
