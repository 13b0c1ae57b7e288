// The settings file "devcfg.txt": loading it into a new document, saving the values of the
// settings form, and the two default sets (a new document's, and the form's Defaults button).
//
// The file is 8-bit text (GBK where not ASCII), one "Key=value" line per setting, LF line ends.
// Texts stay the bytes of the file; the UI converts them to and from GBK at its edge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records.h"

namespace callforge {

inline constexpr char kSettingsFileName[] = "devcfg.txt";
inline constexpr char kDocumentTitle[] = "Quvaro";
// Shown in a message box by the settings form when SaveSettings returns false.
inline constexpr char kSettingsWriteFailedMessage[] = "写配置文件失败!";

// The settings form's values, as the form holds them (one per control): numbers unsigned
// 32-bit, check boxes 1 when ticked, texts as GBK bytes of any length. SaveSettings narrows them
// into DeviceSettings.
struct SettingsForm {
  std::string AddPrefix;
  int VoiceRecord = 0;
  int ReceiveDtmf = 0;
  uint32_t CallPauseMin = 0;
  uint32_t CallPauseMax = 0;
  uint32_t MaxPdd = 0;
  uint32_t MaxAlert = 0;
  uint32_t MaxTalking = 0;
  uint32_t RecordDelay = 0;
  int ScheduleEnable[4] = {};
  int NoticeSmsSendFlag = 0;
  uint32_t ScheduleStartHour[4] = {};
  uint32_t ScheduleEndHour[4] = {};
  uint32_t ScheduleStartMinute[4] = {};
  uint32_t ScheduleEndMinute[4] = {};
  std::string ManagerNumber;
  std::string NoticeSmsContent;
  std::string CustomerSmsContent;
};

// The values a new document has before "devcfg.txt" is read (SmsTextMode 0).
DeviceSettings DefaultSettings();

// The form's Defaults button: puts the fixed Button set into the form. ReceiveDtmf is left as it
// is (the key detection box keeps its tick); nothing is stored until the form saves.
void SettingsDefaults(SettingsForm& form);

// The form's values for showing the stored settings: a check box is ticked when its setting is
// exactly 1; numbers and texts as stored.
SettingsForm SettingsFormFrom(const DeviceSettings& settings);

// 1 when neither message text holds a byte above 127 (messages go out in text mode), else 0.
uint8_t ComputeSmsTextMode(const DeviceSettings& settings);

// The document's new-document step: zero-fills the shared record (job state, counters, flags,
// port table, call tables and settings), puts in the defaults, then the values of the settings
// file at path (default: "devcfg.txt" in the current directory), and sets the title "Quvaro".
// A missing or unreadable file leaves the defaults and shows nothing. Always returns true.
bool LoadSettings(CCallforgeDoc& doc, const std::string& path = kSettingsFileName);

// Reads the decimal number of a settings line: after the first "=" within the first 200
// characters, blanks skipped, at most 11 digits taken in 32-bit arithmetic (so they may wrap),
// ended by any other character. A sign is no digit. False (value untouched) when no digit is
// found.
bool ParseSettingValue(std::string_view line, uint32_t& value);

// The form's Save button: stores the form's values in doc.Settings (byte settings take the low
// 8 bits, the manager number keeps only its digits, at most 23), sets SmsTextMode and writes the
// settings file at path, replacing it: the text goes to path + ".new", which is then renamed over
// the old file, so a save that fails half-way leaves the old file whole. Line breaks cannot reach
// a stored text: inside a text each CR LF, CR or LF becomes one blank, and those at its end are
// dropped. Returns false when the file cannot be created or written; the new values are in force
// all the same, and the caller shows kSettingsWriteFailedMessage.
bool SaveSettings(CCallforgeDoc& doc, const SettingsForm& form,
                  const std::string& path = kSettingsFileName);

// The file's 33 lines for these settings, exactly as SaveSettings writes them.
std::string FormatSettingsFile(const DeviceSettings& settings);
// Its first 30 lines, the settings that shape a calling job: every number and the dial prefix
// (the message texts left out).
std::string FormatJobSettings(const DeviceSettings& settings);

// Writes text to path so that a failure half-way (a full disk) leaves the old file whole: a new
// file beside it, flushed to disk, then renamed over it. False when it could not be written.
bool WriteFileReplacing(const std::string& path, const std::string& text);

}  // namespace callforge
