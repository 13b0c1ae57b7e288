#include "records/callforge_settings.h"

#include <toml++/toml.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

#include "records/settings_file.h"

namespace callforge::records {

namespace {

const char* const kLimitComments[] = {
    "",
    "",
    "",
    "between two calls of the same SIM (dial to dial)",
    "up to this many seconds more, drawn afresh for each gap",
    "K consecutive fast-failed or short calls lock the SIM",
    "S: refused, or ended without a connection within S s of the dial",
    "T: answered for less than T seconds",
    "H: how long a locked SIM rests",
};

// Gathers what is wrong with the file; the first problem is told in full, the rest counted.
class Problems {
 public:
  explicit Problems(std::string file) : file_(std::move(file)) {}

  void Add(const toml::source_region& where, const std::string& key, const std::string& what) {
    ++count_;
    // The tables come sorted by name: the problem told is the one nearest the top of the file.
    const uint32_t line = where.begin.line;
    if (count_ > 1 && (line == 0 || line >= line_)) return;
    line_ = line;
    first_ = file_;
    if (line > 0) first_ += " 第 " + std::to_string(line) + " 行";
    first_ += ": " + key + ": " + what;
  }

  std::string Text() const {
    if (count_ == 0) return {};
    std::string text = first_;
    if (count_ > 1) text += " (另有 " + std::to_string(count_ - 1) + " 处错误)";
    return text + "; 这些值按默认处理";
  }

 private:
  std::string file_;
  std::string first_;
  int count_ = 0;
  uint32_t line_ = 0;
};

std::string Dotted(const std::string& table, const std::string& key) {
  return table.empty() ? key : table + "." + key;
}

constexpr char kNotWholeText[] = "应为整数";
constexpr char kNotOneKeyText[] = "应为一个按键 \"0\"-\"9\"、\"*\" 或 \"#\", 或 \"\"";
constexpr char kNotCountryCodeText[] = "应为 1 到 4 位数字";

std::string OutOfRangeText() {
  return "应为 0 到 " + std::to_string(INT_MAX) + " 之间的整数";
}

// A whole number from 0 up; nullopt (and a problem) otherwise.
std::optional<int> ReadCount(const toml::node& node, const std::string& key, Problems& problems) {
  const toml::value<int64_t>* number = node.as_integer();
  if (!number) {
    problems.Add(node.source(), key, kNotWholeText);
    return std::nullopt;
  }
  const int64_t value = number->get();
  if (value < 0 || value > INT_MAX) {
    problems.Add(node.source(), key, OutOfRangeText());
    return std::nullopt;
  }
  return static_cast<int>(value);
}

const std::string* ReadText(const toml::node& node, const std::string& key, Problems& problems) {
  const toml::value<std::string>* text = node.as_string();
  if (!text) {
    problems.Add(node.source(), key, "应为带引号的文字");
    return nullptr;
  }
  return &text->get();
}

const SimLimitKey* FindLimit(std::string_view key) {
  for (const SimLimitKey& limit : kSimLimitKeys)
    if (key == limit.Key) return &limit;
  return nullptr;
}

void ReadAllSims(const toml::table& table, SimLimits& out, Problems& problems) {
  for (auto&& [key, node] : table) {
    const std::string name = Dotted("sim_limits", std::string(key.str()));
    const SimLimitKey* limit = FindLimit(key.str());
    if (!limit) {
      problems.Add(key.source(), name, "未知的键");
      continue;
    }
    if (std::optional<int> value = ReadCount(node, name, problems)) out.*(limit->All) = *value;
  }
}

void ReadOneSim(const std::string& imsi, const toml::table& table, SimEntry& out,
                Problems& problems) {
  for (auto&& [key, node] : table) {
    const std::string name = "sims.\"" + imsi + "\"." + std::string(key.str());
    if (key.str() == "name") {
      if (const std::string* text = ReadText(node, name, problems)) out.Name = *text;
      continue;
    }
    const SimLimitKey* limit = FindLimit(key.str());
    if (!limit) {
      problems.Add(key.source(), name, "未知的键");
      continue;
    }
    if (std::optional<int> value = ReadCount(node, name, problems)) out.*(limit->One) = *value;
  }
}

void ReadSims(const toml::table& table, std::map<std::string, SimEntry>& out, Problems& problems) {
  for (auto&& [key, node] : table) {
    const std::string imsi(key.str());
    const std::string name = "sims.\"" + imsi + "\"";
    if (!IsImsi(imsi)) {
      problems.Add(key.source(), name, kNotImsiText);
      continue;
    }
    const toml::table* sim = node.as_table();
    if (!sim) {
      problems.Add(node.source(), name, "应为一节 [sims.\"IMSI\"]");
      continue;
    }
    ReadOneSim(imsi, *sim, out[imsi], problems);
  }
}

void ReadRetry(const toml::table& table, RetryRules& out, Problems& problems) {
  const struct {
    const char* Key;
    int* Field;
  } keys[] = {
      {"no_answer_delay_minutes", &out.NoAnswer.DelayMinutes},
      {"no_answer_attempts", &out.NoAnswer.Attempts},
      {"failed_delay_minutes", &out.Failed.DelayMinutes},
      {"failed_attempts", &out.Failed.Attempts},
      {"cut_delay_minutes", &out.Cut.DelayMinutes},
      {"cut_attempts", &out.Cut.Attempts},
      {"attempts_per_day", &out.AttemptsPerDay},
  };
  for (auto&& [key, node] : table) {
    const std::string name = Dotted("retry", std::string(key.str()));
    int* field = nullptr;
    for (const auto& k : keys)
      if (key.str() == k.Key) field = k.Field;
    if (!field) {
      problems.Add(key.source(), name, "未知的键");
      continue;
    }
    if (std::optional<int> value = ReadCount(node, name, problems)) *field = *value;
  }
}

bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void ReadDoNotCall(const toml::table& table, DoNotCallSettings& out, Problems& problems) {
  for (auto&& [key, node] : table) {
    const std::string name = Dotted("do_not_call", std::string(key.str()));
    if (key.str() == "opt_out_key") {
      const std::string* text = ReadText(node, name, problems);
      if (!text) continue;
      const std::string wrong = CheckOptOutKey(*text, &out.OptOutKey);
      if (!wrong.empty()) problems.Add(node.source(), name, wrong);
    } else if (key.str() == "country_code") {
      const std::string* text = ReadText(node, name, problems);
      if (!text) continue;
      const std::string wrong = CheckCountryCode(*text);
      if (wrong.empty())
        out.CountryCode = *text;
      else
        problems.Add(node.source(), name, wrong);
    } else {
      problems.Add(key.source(), name, "未知的键");
    }
  }
}

void ReadDocument(const toml::table& doc, CallforgeSettings& out, Problems& problems) {
  for (auto&& [key, node] : doc) {
    const std::string name(key.str());
    const toml::table* table = node.as_table();
    const bool known =
        name == "sim_limits" || name == "sims" || name == "retry" || name == "do_not_call";
    if (!known) {
      problems.Add(key.source(), name, "未知的键");
      continue;
    }
    if (!table) {
      problems.Add(node.source(), name, "应为一节 [" + name + "]");
      continue;
    }
    if (name == "sim_limits") ReadAllSims(*table, out.AllSims, problems);
    if (name == "sims") ReadSims(*table, out.Sims, problems);
    if (name == "retry") ReadRetry(*table, out.Retry, problems);
    if (name == "do_not_call") ReadDoNotCall(*table, out.DoNotCall, problems);
  }
}

// A TOML basic string: quotes, backslashes and control characters escaped, the rest as is.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void AddKey(std::string& out, const char* key, const std::string& value, const char* comment) {
  std::string line = std::string(key) + " = " + value;
  if (comment && *comment) {
    if (line.size() < 29) line.resize(29, ' ');
    line += "# ";
    line += comment;
  }
  out += line + "\n";
}

std::string FormatSettings(const CallforgeSettings& s) {
  std::string out =
      "# Callforge settings beside devcfg.txt. Every value may be left out; 0 or \"\" means off.\n"
      "# The program writes this file again when its settings are saved.\n\n"
      "[sim_limits]                 # for every SIM\n";
  for (size_t i = 0; i < std::size(kSimLimitKeys); ++i)
    AddKey(out, kSimLimitKeys[i].Key, std::to_string(s.AllSims.*(kSimLimitKeys[i].All)),
           kLimitComments[i]);
  for (const auto& [imsi, sim] : s.Sims) {
    out += "\n[sims." + Quoted(imsi) + "]\n";
    if (!sim.Name.empty()) AddKey(out, "name", Quoted(sim.Name), nullptr);
    for (const SimLimitKey& limit : kSimLimitKeys)
      if (const std::optional<int>& v = sim.*(limit.One))
        AddKey(out, limit.Key, std::to_string(*v), nullptr);
  }
  const RetryRules& r = s.Retry;
  out +=
      "\n[retry]                      # attempts: most attempts of a number, the first included\n";
  AddKey(out, "no_answer_delay_minutes", std::to_string(r.NoAnswer.DelayMinutes), nullptr);
  AddKey(out, "no_answer_attempts", std::to_string(r.NoAnswer.Attempts), "0 or 1 = never retried");
  AddKey(out, "failed_delay_minutes", std::to_string(r.Failed.DelayMinutes), nullptr);
  AddKey(out, "failed_attempts", std::to_string(r.Failed.Attempts), nullptr);
  AddKey(out, "cut_delay_minutes", std::to_string(r.Cut.DelayMinutes),
         "a call cut by a lost phone or station");
  AddKey(out, "cut_attempts", std::to_string(r.Cut.Attempts), nullptr);
  AddKey(out, "attempts_per_day", std::to_string(r.AttemptsPerDay),
         "most attempts of one number in a day; 0 = no cap");
  out += "\n[do_not_call]\n";
  const std::string key = s.DoNotCall.OptOutKey ? std::string(1, s.DoNotCall.OptOutKey) : "";
  AddKey(out, "opt_out_key", Quoted(key), "one of \"0\"-\"9\", \"*\", \"#\"; \"\" = off");
  AddKey(out, "country_code", Quoted(s.DoNotCall.CountryCode),
         "for comparing numbers written in different forms");
  return out;
}

bool ReadWhole(const std::filesystem::path& file, std::string& text) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return false;
  char buffer[8192];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), in)) > 0) text.append(buffer, got);
  const bool ok = !std::ferror(in);
  std::fclose(in);
  return ok;
}

}  // namespace

bool SimLimits::Any() const {
  for (const SimLimitKey& limit : kSimLimitKeys)
    if (this->*(limit.All) > 0) return true;
  return false;
}

bool RetryRules::Any() const {
  return NoAnswer.On() || Failed.On() || Cut.On() || AttemptsPerDay > 0;
}

SimLimits CallforgeSettings::LimitsFor(const std::string& imsi) const {
  SimLimits limits = AllSims;
  auto it = Sims.find(imsi);
  if (it == Sims.end()) return limits;
  for (const SimLimitKey& limit : kSimLimitKeys)
    if (const std::optional<int>& v = it->second.*(limit.One)) limits.*(limit.All) = *v;
  return limits;
}

std::string CallforgeSettings::SimName(const std::string& imsi) const {
  auto it = Sims.find(imsi);
  return it == Sims.end() ? std::string() : it->second.Name;
}

bool IsImsi(const std::string& text) {
  return (text.size() == 14 || text.size() == 15) && IsDigits(text);
}

std::string CheckCount(const std::string& text, int* out) {
  // As TOML writes a whole number: an optional sign, then digits.
  const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (text.size() == digits || !IsDigits(text.substr(digits))) return kNotWholeText;
  if (text[0] == '-' && text.find_first_not_of("0", 1) != std::string::npos)
    return OutOfRangeText();
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str() + digits, nullptr, 10);
  if (errno == ERANGE || value > static_cast<unsigned long long>(INT_MAX)) return OutOfRangeText();
  if (out) *out = static_cast<int>(value);
  return {};
}

std::string CheckOptOutKey(const std::string& text, char* out) {
  if (text.size() > 1 ||
      (text.size() == 1 && (text[0] == '\0' || !std::strchr("0123456789*#", text[0]))))
    return kNotOneKeyText;
  if (out) *out = text.empty() ? 0 : text[0];
  return {};
}

std::string CheckCountryCode(const std::string& text) {
  return IsDigits(text) && text.size() <= 4 ? std::string() : kNotCountryCodeText;
}

CallforgeSettingsLoad LoadCallforgeSettings(const std::filesystem::path& file) {
  CallforgeSettingsLoad load;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return load;
  const std::string shown = file.string();
  if (std::filesystem::is_directory(status)) {
    load.Error = shown + ": 是文件夹, 无法读取; 全部按默认处理";
    return load;
  }
  std::string text;
  if (!ReadWhole(file, text)) {
    load.Error = shown + ": 无法读取 (" + std::strerror(errno) + "); 全部按默认处理";
    return load;
  }
  toml::table doc;
  try {
    doc = toml::parse(text, shown);
  } catch (const toml::parse_error& error) {
    load.Error = shown + " 第 " + std::to_string(error.source().begin.line) +
                 " 行: 格式错误: " + std::string(error.description()) + "; 全部按默认处理";
    return load;
  }
  Problems problems(shown);
  ReadDocument(doc, load.Settings, problems);
  load.Error = problems.Text();
  return load;
}

bool SaveCallforgeSettings(const std::filesystem::path& file, const CallforgeSettings& s,
                           std::string* error) {
  errno = 0;
  if (WriteFileReplacing(file.string(), FormatSettings(s))) return true;
  if (error)
    *error = file.string() + ": 写入失败" +
             (errno ? " (" + std::string(std::strerror(errno)) + ")" : "");
  return false;
}

}  // namespace callforge::records
