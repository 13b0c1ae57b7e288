#include "station/station_output.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/gbk.h"
#include "records/wave_file.h"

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
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day,
                t.Hour, t.Minute, t.Second);
  return text;
}

size_t DisplayWidth(const std::string& utf8) {
  size_t width = 0;
  for (size_t i = 0, len = 0; i < utf8.size(); i += len) width += CharWidth(NextCodePoint(utf8, i, len));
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

StationOutput::StationOutput(std::FILE* out, std::FILE* err, bool json, bool statusLine)
    : out_(out), err_(err), json_(json), statusLine_(statusLine && !json) {}

void StationOutput::EraseStatus() {
  if (!statusShown_) return;
  std::fputs("\r\033[K", out_);
  statusShown_ = false;
}

void StationOutput::DrawStatus() {
  if (!statusLine_ || status_.empty()) return;
  std::fputs("\r\033[K", out_);
  std::fputs(status_.c_str(), out_);
  statusShown_ = true;
  std::fflush(out_);
}

void StationOutput::EmitLine(const std::string& line) {
  EraseStatus();
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  DrawStatus();
  std::fflush(out_);
}

void StationOutput::SetStatus(const std::string& text) {
  if (!statusLine_ || text == status_) return;
  status_ = text;
  DrawStatus();
}

void StationOutput::ClearStatus() {
  EraseStatus();
  status_.clear();
  std::fflush(out_);
}

void StationOutput::Message(const std::string& text) {
  EraseStatus();
  std::fflush(out_);
  std::fprintf(err_, "callforge-station: %s\n", text.c_str());
  std::fflush(err_);
  if (json_)
    EmitLine(Dump(JsonLine{{"event", "message"}, {"text", text}}));
  else
    DrawStatus();
}

void StationOutput::Phone(unsigned port, const char* status, bool ready, unsigned signal,
                          const char* imei, const char* imsi) {
  if (json_) {
    JsonLine j{{"event", "phone"}, {"port", port}, {"status", status}, {"ready", ready}};
    if (ready) {
      j["signal"] = signal;
      j["imei"] = imei;
      j["imsi"] = imsi;
    }
    EmitLine(Dump(j));
    return;
  }
  std::string line = "phone COM" + std::to_string(port) + " " + status;
  if (ready)
    line += " signal " + std::to_string(signal) + " IMEI " + imei + " IMSI " + imsi;
  EmitLine(line);
}

void StationOutput::UploadStarted(const std::string& file, uint32_t bytes, unsigned phones) {
  lastProgressStep_ = -1;
  if (json_) {
    EmitLine(Dump(JsonLine{{"event", "upload_start"}, {"file", file}, {"bytes", bytes},
                       {"phones", phones}}));
    return;
  }
  EmitLine("upload " + file + " (" + std::to_string(bytes) + " bytes) to " +
           std::to_string(phones) + (phones == 1 ? " phone" : " phones"));
}

void StationOutput::UploadProgress(int percent) {
  if (statusLine_) SetStatus("上传语音 " + std::to_string(percent) + "%");
  // Lines every tenth, so a log of a two-minute upload stays short.
  const int step = percent / 10;
  if (step == lastProgressStep_) return;
  lastProgressStep_ = step;
  if (json_)
    EmitLine(Dump(JsonLine{{"event", "upload_progress"}, {"percent", percent}}));
  else if (!statusLine_)
    EmitLine("upload " + std::to_string(percent) + "%");
}

void StationOutput::UploadResult(unsigned port, const char* result) {
  if (json_) {
    EmitLine(Dump(JsonLine{{"event", "upload"}, {"port", port}, {"result", result}}));
    return;
  }
  EmitLine("upload COM" + std::to_string(port) + " " + result);
}

void StationOutput::ListLoaded(const std::string& file, uint32_t numbers, uint32_t skipped) {
  if (json_) {
    EmitLine(Dump(JsonLine{{"event", "list"}, {"file", file}, {"numbers", numbers},
                       {"skipped_lines", skipped}}));
    return;
  }
  EmitLine("list " + file + ": " + std::to_string(numbers) + " numbers");
}

void StationOutput::JobResumed(int64_t job, uint32_t restored, bool byDefault) {
  if (json_) {
    EmitLine(Dump(JsonLine{{"event", "job"}, {"job", job}, {"resumed", true},
                       {"settled_before", restored}}));
    return;
  }
  EmitLine("job " + std::to_string(job) + " resumed: " + std::to_string(restored) +
           " numbers settled before are not called again" +
           (byDefault ? " (--new starts the list afresh)" : ""));
}

void StationOutput::JobNew(int64_t job) {
  if (json_) {
    EmitLine(Dump(JsonLine{{"event", "job"}, {"job", job}, {"resumed", false}}));
    return;
  }
  EmitLine(job > 0 ? "job " + std::to_string(job) + " started" : "job started");
}

void StationOutput::FleetJoined(const std::string& where, int64_t campaign, int64_t station,
                                const std::string& list, uint32_t numbers) {
  if (json_) {
    EmitLine(Dump(JsonLine{{"event", "fleet"}, {"fleet", where}, {"campaign", campaign},
                       {"station", station}, {"list", list}, {"numbers", numbers}}));
    return;
  }
  EmitLine("fleet " + where + ": campaign " + std::to_string(campaign) + " (" + list + ", " +
           std::to_string(numbers) + " numbers), station " + std::to_string(station));
}

void StationOutput::JobState(uint8_t task) {
  const char* text = TaskStateText(task);
  if (!json_ || !text) return;
  EmitLine(Dump(JsonLine{{"event", "state"}, {"state", text}, {"code", task}}));
}

void StationOutput::Call(bool outbound, uint32_t row, const CallRecord& record) {
  const std::string number = GbkToUtf8(Field(record.Number, sizeof(record.Number)));
  const std::string keys = Field(record.Keys, sizeof(record.Keys));
  const std::string recording = Field(record.Recording, sizeof(record.Recording));
  const std::string time = CallTimeText(record.StartTime);
  // A call that ended before the recorder started leaves a header alone.
  const bool silent = IsSilentRecording(recording.c_str());
  if (json_) {
    JsonLine j{{"event", "call"},
           {"direction", outbound ? "out" : "in"},
           {"time", time},
           {"port", record.Port},
           {"number", number},
           {"status", CallStatusText(record.Status)},
           {"code", record.Status},
           {"talk_seconds", record.TalkSeconds},
           {"keys", keys},
           {"recording", recording}};
    if (!recording.empty()) {
      j["recording_audio"] = !silent;
      if (silent) j["recording_note"] = kNoAudioText;
    }
    if (outbound) j["row"] = row;
    EmitLine(Dump(j));
    return;
  }
  std::string line = time + " COM" + std::to_string(record.Port) + (outbound ? " " : " in ") +
                     (number.empty() ? "-" : number) + " " + CallStatusText(record.Status) +
                     " " + std::to_string(record.TalkSeconds) + "s";
  if (!keys.empty()) line += " keys " + keys;
  if (!recording.empty())
    line += " " + recording + (silent ? std::string(" (") + kNoAudioText + ")" : "");
  EmitLine(line);
}

void StationOutput::Sms(const char* number, const char* text, bool sent) {
  const std::string to = GbkToUtf8(number ? number : "");
  const std::string body = GbkToUtf8(text ? text : "");
  if (json_) {
    EmitLine(Dump(JsonLine{{"event", "sms"}, {"number", to}, {"text", body},
                       {"result", sent ? "OK" : "Failed"}}));
    return;
  }
  EmitLine(std::string("sms ") + to + " " + (sent ? "OK" : "Failed") + " \"" + body + "\"");
}

void StationOutput::Summary(const StationSummary& s) {
  ClearStatus();
  if (json_) {
    EmitLine(Dump(JsonLine{{"event", "summary"},
                       {"result", s.Result},
                       {"numbers", s.Numbers},
                       {"succeeded", s.Succeeded},
                       {"failed", s.Failed},
                       {"no_answer", s.NoAnswer},
                       {"not_called", s.NotCalled},
                       {"calls_made", s.CallsMade},
                       {"incoming_answered", s.InAnswered},
                       {"incoming_missed", s.InMissed},
                       {"sms_sent", s.SmsSent},
                       {"sms_failed", s.SmsFailed},
                       {"seconds", s.Seconds}}));
    return;
  }
  char line[512];
  std::snprintf(line, sizeof(line),
                "summary %s: %u numbers, %s %u, %s %u, %s %u, not called %u; %u calls made; "
                "incoming %u answered, %u missed; %u messages sent, %u failed; %llu:%02llu:%02llu",
                s.Result.c_str(), s.Numbers, CallStatusText(Succeeded), s.Succeeded,
                CallStatusText(Failed), s.Failed, CallStatusText(NoAnswer), s.NoAnswer,
                s.NotCalled, s.CallsMade, s.InAnswered, s.InMissed, s.SmsSent, s.SmsFailed,
                static_cast<unsigned long long>(s.Seconds / 3600),
                static_cast<unsigned long long>(s.Seconds / 60 % 60),
                static_cast<unsigned long long>(s.Seconds % 60));
  EmitLine(line);
}

}  // namespace callforge
