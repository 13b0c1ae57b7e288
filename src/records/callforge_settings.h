// The program's own settings beside devcfg.txt: "callforge.toml", a TOML file. Every key may be
// left out and a missing file means every default, which is all off: limits of 0 and empty
// texts leave the program as it is without the file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace callforge::records {

inline constexpr char kCallforgeSettingsFile[] = "callforge.toml";

// Limits of one SIM card; 0 = no limit.
struct SimLimits {
  int CallsPerDay = 0, TalkMinutesPerDay = 0, CallsPerHour = 0, MinGapSeconds = 0,
      RandomGapSeconds = 0, LockAfterCalls = 0, FastFailSeconds = 0, ShortCallSeconds = 0,
      RestHours = 0;
  bool Any() const;  // any limit set
  bool operator==(const SimLimits&) const = default;
};

struct SimEntry {    // one SIM's own settings
  std::string Name;  // "" = none
  std::optional<int> CallsPerDay, TalkMinutesPerDay, CallsPerHour, MinGapSeconds, RandomGapSeconds,
      LockAfterCalls, FastFailSeconds, ShortCallSeconds, RestHours;
  bool operator==(const SimEntry&) const = default;
};

// Each limit's key in the file (and the fleet's column of the same name), and where it lives in
// the two structures that carry it, in the file's order.
struct SimLimitKey {
  const char* Key;
  int SimLimits::*All;
  std::optional<int> SimEntry::*One;
};
inline constexpr SimLimitKey kSimLimitKeys[] = {
    {"calls_per_day", &SimLimits::CallsPerDay, &SimEntry::CallsPerDay},
    {"talk_minutes_per_day", &SimLimits::TalkMinutesPerDay, &SimEntry::TalkMinutesPerDay},
    {"calls_per_hour", &SimLimits::CallsPerHour, &SimEntry::CallsPerHour},
    {"min_gap_seconds", &SimLimits::MinGapSeconds, &SimEntry::MinGapSeconds},
    {"random_gap_seconds", &SimLimits::RandomGapSeconds, &SimEntry::RandomGapSeconds},
    {"lock_after_calls", &SimLimits::LockAfterCalls, &SimEntry::LockAfterCalls},
    {"fast_fail_seconds", &SimLimits::FastFailSeconds, &SimEntry::FastFailSeconds},
    {"short_call_seconds", &SimLimits::ShortCallSeconds, &SimEntry::ShortCallSeconds},
    {"rest_hours", &SimLimits::RestHours, &SimEntry::RestHours},
};

struct RetryRule {
  int DelayMinutes = 0;
  int Attempts = 0;  // most attempts in all, the first included; 0 or 1 = never retried
  bool On() const { return Attempts > 1; }
  bool operator==(const RetryRule&) const = default;
};

struct RetryRules {
  RetryRule NoAnswer, Failed, Cut;
  int AttemptsPerDay = 0;  // most attempts of one number in a day; 0 = no cap
  bool Any() const;
  bool operator==(const RetryRules&) const = default;
};

struct DoNotCallSettings {
  char OptOutKey = 0;  // 0 = off; else one of '0'-'9', '*', '#'
  std::string CountryCode = "86";
  bool operator==(const DoNotCallSettings&) const = default;
};

struct CallforgeSettings {
  SimLimits AllSims;
  std::map<std::string, SimEntry> Sims;  // by IMSI
  RetryRules Retry;
  DoNotCallSettings DoNotCall;
  SimLimits LimitsFor(const std::string& imsi) const;  // AllSims with the SIM's overrides
  std::string SimName(const std::string& imsi) const;  // "" when none
  bool operator==(const CallforgeSettings&) const = default;
};

struct CallforgeSettingsLoad {
  CallforgeSettings Settings;
  std::string Error;  // "" when read fine or the file is missing; else one message
};

// Reads the file. A file that cannot be read or parsed gives every default; a bad value keeps
// the default for that key and the rest as read. Either way Error says what, where, in one text.
CallforgeSettingsLoad LoadCallforgeSettings(const std::filesystem::path& file);

// Writes the whole file the safe way (a new file beside it, renamed over the old one), with a
// comment header. False, with the reason in *error when given, when it could not be written.
bool SaveCallforgeSettings(const std::filesystem::path& file, const CallforgeSettings& s,
                           std::string* error);

// Whether text looks like an IMSI: 14 or 15 digits.
bool IsImsi(const std::string& text);

// The reader's checks of one value, for an editor of the settings: "" when text is good (the
// value in *out), else what is wrong, in the words the reader's message uses.
std::string CheckCount(const std::string& text, int* out);       // 0 to INT_MAX
std::string CheckOptOutKey(const std::string& text, char* out);  // "" or one key
std::string CheckCountryCode(const std::string& text);           // 1 to 4 digits
inline constexpr char kNotImsiText[] = "不是 IMSI (应为 14 或 15 位数字)";

}  // namespace callforge::records
