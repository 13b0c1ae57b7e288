/*
 * Loads and saves the device settings file of "Key=value" lines. Reading goes through a table,
 * built by KeysOf, that points each key at a field of a DeviceSettings; ApplyLine stores each line
 * through the first key it starts with. Saving narrows the form's values into doc.Settings and
 * formats them with FormatSettingsFile. WriteFileReplacing then puts the text in place through a
 * ".new" file. Fixed text fields are cut by GbkCut so that a double-byte character is never split,
 * and they always keep a terminating zero.
 */
#include "records/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "records/line_reader.h"

namespace callforge {

namespace {

// Enough of a line for every key and its longest value; the rest of a longer line is ignored.
constexpr size_t kKeepLineBytes = 4096;
// The '=' is sought only in a line's first kEqualsSearch bytes, and the value is read from at most
// kValueSearch bytes after it.
constexpr size_t kEqualsSearch = 200;
constexpr size_t kValueSearch = 100;
constexpr int kMaxDigits = 11;

// Length of the longest prefix of text that fits in limit bytes without splitting a GBK
// double-byte character (a lead byte 0x81-0xFE takes the byte after it).
size_t GbkCut(std::string_view text, size_t limit) {
  // Example, limit 2 on "a" followed by a two-byte character: "a" takes i to 1; the pair would end
  // at 3 > 2, so 1 is returned. A lead byte that is the text's last byte counts as one.
  size_t i = 0;
  while (i < text.size()) {
    size_t len = (static_cast<uint8_t>(text[i]) >= 0x81 && i + 1 < text.size()) ? 2 : 1;
    if (i + len > limit) break;
    i += len;
  }
  return i;
}

// Clears a fixed text field and stores at most size - 1 bytes of text in it.
void StoreText(char* field, size_t size, std::string_view text) {
  // Zeroing first and copying at most size - 1 bytes leaves at least one zero at the end, so
  // FieldLength and strnlen find the end; size must be at least 1.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), GbkCut(text, size - 1));
}

// A stored text is one line of the file: line breaks at the end are dropped, and each one
// inside (CR LF, CR or LF) becomes a blank, which keeps the words apart.
std::string FlattenLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // CR LF is skipped as one break, so it gives a single blank: "a\r\nb\nc" becomes "a b c".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  return out;
}

size_t FieldLength(const char* field, size_t size) {
  // Reads no further than size - 1, the most StoreText ever stores, even in a field whose last
  // byte is not zero.
  return strnlen(field, size - 1);
}

void AddTextLine(std::string& out, const char* key, const char* text, size_t size) {
  // The text comes from a field filled by StoreText with flattened text, so it holds no line break
  // that would split the line.
  out += key;
  out += '=';
  out.append(text, FieldLength(text, size));
  out += '\n';
}

bool HasHighByte(const char* text, size_t size) {
  // Stops at the field's first zero byte, so bytes left past the stored text are not looked at.
  for (size_t i = 0; i < size && text[i]; ++i)
    if (static_cast<uint8_t>(text[i]) > 127) return true;
  return false;
}

// One key of the file and the field it fills.
struct SettingKey {
  // The '=' makes the match exact: a bare "MaxPdd" would also match a line "MaxPddX=5".
  std::string Key;  // with its "="
  // Exactly one of Byte, Word and Text is set; Text goes with TextSize, the field's full size
  // including its terminating zero.
  uint8_t* Byte = nullptr;
  uint32_t* Word = nullptr;
  char* Text = nullptr;
  size_t TextSize = 0;
};

// The keys in the order they are tried.
std::vector<SettingKey> KeysOf(DeviceSettings& s) {
  // The pointers aim into s, so the table is valid only while s lives and is not moved.
  std::vector<SettingKey> keys = {
      {"VoiceRecord=", &s.VoiceRecord},   {"RecordDelay=", &s.RecordDelay},
      {"ReceiveDtmf=", &s.ReceiveDtmf},   {"CallPauseMin=", &s.CallPauseMin},
      {"CallPauseMax=", &s.CallPauseMax}, {"MaxPdd=", &s.MaxPdd},
      {"MaxAlert=", &s.MaxAlert},         {"MaxTalking=", nullptr, &s.MaxTalking},
  };
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    keys.push_back({"ScheduleEnable" + n + "=", &s.ScheduleEnable[i]});
    keys.push_back({"ScheduleStartHour" + n + "=", &s.ScheduleStartHour[i]});
    keys.push_back({"ScheduleStartMinute" + n + "=", &s.ScheduleStartMinute[i]});
    keys.push_back({"ScheduleEndHour" + n + "=", &s.ScheduleEndHour[i]});
    keys.push_back({"ScheduleEndMinute" + n + "=", &s.ScheduleEndMinute[i]});
  }
  keys.push_back({"AddPrefix=", nullptr, nullptr, s.AddPrefix, sizeof(s.AddPrefix)});
  keys.push_back({"NoticeSmsSendFlag=", &s.NoticeSmsSendFlag});
  keys.push_back(
      {"NoticeSmsContent=", nullptr, nullptr, s.NoticeSmsContent, sizeof(s.NoticeSmsContent)});
  keys.push_back({"CustomerSmsContent=", nullptr, nullptr, s.CustomerSmsContent,
                  sizeof(s.CustomerSmsContent)});
  keys.push_back({"ManagerNumber=", nullptr, nullptr, s.ManagerNumber, sizeof(s.ManagerNumber)});
  return keys;
}

void ApplyLine(std::vector<SettingKey>& keys, std::string_view line) {
  for (SettingKey& key : keys) {
    // The first matching key takes the line; a line that matches no key is ignored.
    if (!line.starts_with(key.Key)) continue;
    if (key.Text) {
      // The value is everything after "Key=", blanks included, cut to the field's size by
      // StoreText.
      StoreText(key.Text, key.TextSize, line.substr(key.Key.size()));
    } else {
      uint32_t value = 0;
      // ParseSettingValue finds the first '=', which is the key's own. A value without digits
      // leaves the field unchanged. A byte keeps the low 8 bits: "MaxPdd=300" stores 44.
      if (ParseSettingValue(line, value)) {
        if (key.Byte) *key.Byte = static_cast<uint8_t>(value);
        if (key.Word) *key.Word = value;
      }
    }
    return;
  }
}

// Reads the file into settings; false (settings half-filled) when it cannot be read.
bool ReadSettingsFile(const std::string& path, DeviceSettings& settings) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::vector<SettingKey> keys = KeysOf(settings);
  LineReader reader(file.get(), kKeepLineBytes);
  while (reader.Next()) ApplyLine(keys, reader.Line());
  // Lines read before a failure have already been applied.
  return !reader.Failed();
}

}  // namespace

static bool WriteWhole(const std::string& path, const std::string& text, bool sync) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  // Each step is written as "call && ok", so every later call still runs after an earlier failure,
  // and any failure makes the result false.
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = std::fflush(file) == 0 && ok;
  // fsync makes the new file's bytes reach the disk before rename makes it the live file.
  if (sync) ok = fsync(fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

// Writes text to path so that a failure half-way (a full disk) leaves the old file whole: the
// text goes to a new file beside it, which then replaces the old one. A path that is not a
// plain file (a link, a device) is written in place, so the name keeps pointing where it did.
bool WriteFileReplacing(const std::string& path, const std::string& text) {
  struct stat st;
  // A path that lstat cannot find falls through to the replacing write, which creates it.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return WriteWhole(path, text, false);
  const std::string fresh = path + ".new";
  if (!WriteWhole(fresh, text, true) || std::rename(fresh.c_str(), path.c_str()) != 0) {
    // Removes the partial or unrenamed ".new" so it does not linger. Because "wb" truncates, a
    // leftover from an earlier run would be overwritten anyway.
    std::remove(fresh.c_str());
    return false;
  }
  return true;
}

DeviceSettings DefaultSettings() {
  DeviceSettings s;
  // Zeroing first leaves every text empty, every schedule off, SmsTextMode 0 and ManagerNumber
  // empty.
  std::memset(&s, 0, sizeof(s));
  s.VoiceRecord = 1;
  s.RecordDelay = 30;
  s.ReceiveDtmf = 0;
  s.CallPauseMin = 5;
  s.CallPauseMax = 5;
  s.MaxPdd = 18;
  s.MaxAlert = 30;
  s.MaxTalking = 7200;
  return s;
}

void SettingsDefaults(SettingsForm& form) {
  const int receiveDtmf = form.ReceiveDtmf;
  // Resetting the whole form empties the texts and the schedules. The values set below differ from
  // DefaultSettings: VoiceRecord 0, RecordDelay 29, MaxTalking 900.
  form = SettingsForm{};
  form.ReceiveDtmf = receiveDtmf;
  form.VoiceRecord = 0;
  form.RecordDelay = 29;
  form.CallPauseMin = 5;
  form.CallPauseMax = 5;
  form.MaxPdd = 18;
  form.MaxAlert = 30;
  form.MaxTalking = 900;
}

SettingsForm SettingsFormFrom(const DeviceSettings& s) {
  SettingsForm f;
  f.AddPrefix.assign(s.AddPrefix, FieldLength(s.AddPrefix, sizeof(s.AddPrefix)));
  // Only exactly 1 ticks a box: a stored 2 shows unticked, and saving the form then stores 0.
  f.VoiceRecord = s.VoiceRecord == 1;
  f.ReceiveDtmf = s.ReceiveDtmf == 1;
  f.CallPauseMin = s.CallPauseMin;
  f.CallPauseMax = s.CallPauseMax;
  f.MaxPdd = s.MaxPdd;
  f.MaxAlert = s.MaxAlert;
  f.MaxTalking = s.MaxTalking;
  f.RecordDelay = s.RecordDelay;
  for (int i = 0; i < 4; ++i) {
    f.ScheduleEnable[i] = s.ScheduleEnable[i] == 1;
    f.ScheduleStartHour[i] = s.ScheduleStartHour[i];
    f.ScheduleEndHour[i] = s.ScheduleEndHour[i];
    f.ScheduleStartMinute[i] = s.ScheduleStartMinute[i];
    f.ScheduleEndMinute[i] = s.ScheduleEndMinute[i];
  }
  f.NoticeSmsSendFlag = s.NoticeSmsSendFlag == 1;
  f.ManagerNumber.assign(s.ManagerNumber, FieldLength(s.ManagerNumber, sizeof(s.ManagerNumber)));
  f.NoticeSmsContent.assign(s.NoticeSmsContent,
                            FieldLength(s.NoticeSmsContent, sizeof(s.NoticeSmsContent)));
  f.CustomerSmsContent.assign(s.CustomerSmsContent,
                              FieldLength(s.CustomerSmsContent, sizeof(s.CustomerSmsContent)));
  return f;
}

uint8_t ComputeSmsTextMode(const DeviceSettings& s) {
  // Any byte above 127 in either text gives 0. Pure ASCII, or two empty texts, gives 1.
  return HasHighByte(s.NoticeSmsContent, sizeof(s.NoticeSmsContent)) ||
                 HasHighByte(s.CustomerSmsContent, sizeof(s.CustomerSmsContent))
             ? 0
             : 1;
}

bool LoadSettings(CCallforgeDoc& doc, const std::string& path) {
  std::snprintf(doc.Title, sizeof(doc.Title), "%s", kDocumentTitle);
  doc.ClearJobRecord();
  std::memset(&doc.Settings, 0, sizeof(doc.Settings));
  doc.Settings = DefaultSettings();

  // Read into a copy so that a file failing half-way leaves the plain defaults.
  DeviceSettings loaded = DefaultSettings();
  // On a failed read, loaded is dropped and doc.Settings keeps the defaults, SmsTextMode 0
  // included. The result is true either way.
  if (!ReadSettingsFile(path, loaded)) return true;
  // The file has no SmsTextMode line, so the mode is derived from the texts that were loaded.
  loaded.SmsTextMode = ComputeSmsTextMode(loaded);
  doc.Settings = loaded;
  return true;
}

bool ParseSettingValue(std::string_view line, uint32_t& value) {
  size_t pos = line.substr(0, kEqualsSearch).find('=');
  // Without an '=' in the first kEqualsSearch bytes, the digits are sought from byte 200 on; a
  // shorter line gives false.
  pos = pos == std::string_view::npos ? kEqualsSearch : pos + 1;
  if (pos >= line.size()) return false;
  std::string_view rest = line.substr(pos, kValueSearch);
  uint32_t number = 0;
  int digits = 0;
  for (char c : rest) {
    // Blanks are skipped only before the first digit. "MaxPdd= 18" gives 18, and "MaxPdd=1 8"
    // gives 1.
    if (c == ' ' && digits == 0) continue;
    if (c < '0' || c > '9' || digits == kMaxDigits) break;
    // Arithmetic is modulo 2^32: "4294967296" gives 0.
    number = number * 10u + static_cast<uint32_t>(c - '0');
    ++digits;
  }
  if (digits == 0) return false;
  value = number;
  return true;
}

std::string FormatJobSettings(const DeviceSettings& s) {
  std::string out;
  // 512 bytes hold the five schedule lines of one index with their longest numbers.
  char line[512];
  auto add = [&](const char* key, unsigned value) {
    std::snprintf(line, sizeof(line), "%s=%u\n", key, value);
    out += line;
  };
  add("VoiceRecord", s.VoiceRecord);
  add("RecordDelay", s.RecordDelay);
  add("ReceiveDtmf", s.ReceiveDtmf);
  add("CallPauseMin", s.CallPauseMin);
  add("CallPauseMax", s.CallPauseMax);
  add("MaxPdd", s.MaxPdd);
  add("MaxAlert", s.MaxAlert);
  add("MaxTalking", s.MaxTalking);  // unsigned: a signed line would not read back
  for (int i = 0; i < 4; ++i) {
    std::snprintf(line, sizeof(line),
                  "ScheduleEnable%d=%u\nScheduleStartHour%d=%u\nScheduleStartMinute%d=%u\n"
                  "ScheduleEndHour%d=%u\nScheduleEndMinute%d=%u\n",
                  i, s.ScheduleEnable[i], i, s.ScheduleStartHour[i], i, s.ScheduleStartMinute[i], i,
                  s.ScheduleEndHour[i], i, s.ScheduleEndMinute[i]);
    out += line;
  }
  // The keys come in the same order as in KeysOf, 8 plus 20 plus 2 lines. ReadSettingsFile matches
  // by key, so the order of lines in a file does not matter.
  AddTextLine(out, "AddPrefix", s.AddPrefix, sizeof(s.AddPrefix));
  add("NoticeSmsSendFlag", s.NoticeSmsSendFlag);
  return out;
}

std::string FormatSettingsFile(const DeviceSettings& s) {
  std::string out = FormatJobSettings(s);
  // ManagerNumber is written before CustomerSmsContent, unlike in KeysOf; this is harmless because
  // lines are matched by key.
  AddTextLine(out, "NoticeSmsContent", s.NoticeSmsContent, sizeof(s.NoticeSmsContent));
  AddTextLine(out, "ManagerNumber", s.ManagerNumber, sizeof(s.ManagerNumber));
  AddTextLine(out, "CustomerSmsContent", s.CustomerSmsContent, sizeof(s.CustomerSmsContent));
  return out;
}

bool SaveSettings(CCallforgeDoc& doc, const SettingsForm& form, const std::string& path) {
  DeviceSettings& s = doc.Settings;
  // doc.Settings is changed before the file is written, so the new values stay in force even when
  // WriteFileReplacing fails.
  s.VoiceRecord = form.VoiceRecord ? 1 : 0;
  s.ReceiveDtmf = form.ReceiveDtmf ? 1 : 0;
  s.NoticeSmsSendFlag = form.NoticeSmsSendFlag ? 1 : 0;
  // The cast keeps the low 8 bits: a form value of 300 is stored as 44. MaxTalking alone keeps all
  // 32 bits.
  s.RecordDelay = static_cast<uint8_t>(form.RecordDelay);
  s.CallPauseMin = static_cast<uint8_t>(form.CallPauseMin);
  s.CallPauseMax = static_cast<uint8_t>(form.CallPauseMax);
  s.MaxPdd = static_cast<uint8_t>(form.MaxPdd);
  s.MaxAlert = static_cast<uint8_t>(form.MaxAlert);
  s.MaxTalking = form.MaxTalking;
  for (int i = 0; i < 4; ++i) {
    s.ScheduleEnable[i] = form.ScheduleEnable[i] ? 1 : 0;
    s.ScheduleStartHour[i] = static_cast<uint8_t>(form.ScheduleStartHour[i]);
    s.ScheduleStartMinute[i] = static_cast<uint8_t>(form.ScheduleStartMinute[i]);
    s.ScheduleEndHour[i] = static_cast<uint8_t>(form.ScheduleEndHour[i]);
    s.ScheduleEndMinute[i] = static_cast<uint8_t>(form.ScheduleEndMinute[i]);
  }
  StoreText(s.AddPrefix, sizeof(s.AddPrefix), FlattenLineBreaks(form.AddPrefix));
  // Zeroing first ends the digits with a zero; "+86 138-0013 8000" keeps "8613800138000", and
  // every character that is not a digit is dropped.
  std::memset(s.ManagerNumber, 0, sizeof(s.ManagerNumber));
  size_t digits = 0;
  for (char c : form.ManagerNumber)
    if (c >= '0' && c <= '9' && digits < sizeof(s.ManagerNumber) - 1) s.ManagerNumber[digits++] = c;
  StoreText(s.NoticeSmsContent, sizeof(s.NoticeSmsContent),
            FlattenLineBreaks(form.NoticeSmsContent));
  StoreText(s.CustomerSmsContent, sizeof(s.CustomerSmsContent),
            FlattenLineBreaks(form.CustomerSmsContent));
  // Recomputed from the texts just stored, after StoreText has cut them.
  s.SmsTextMode = ComputeSmsTextMode(s);

  return WriteFileReplacing(path, FormatSettingsFile(s));
}

}  // namespace callforge
