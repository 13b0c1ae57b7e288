/*
 * Tests how callforge settings are loaded from a TOML file, saved back, and checked the same way
 * an editor would check them. Each fixture test writes text into its own TempDir, loads it with
 * LoadCallforgeSettings, and compares the returned Settings and Error. A missing file loads as
 * defaults with no error. A file that cannot be parsed loads as all defaults plus an error. A
 * single bad value resets only its own key. Save tests go through SaveCallforgeSettings and then
 * reload, and the last test gives the same texts to the loader and to the Check functions,
 * expecting matching verdicts and wording.
 */
#include "records/callforge_settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "files_temp_dir.h"

namespace callforge::test::files {
namespace {

using records::CallforgeSettings;
using records::LoadCallforgeSettings;
using records::SaveCallforgeSettings;
using records::SimEntry;

// Every field away from its default, and a SIM name in Chinese with a quote and a backslash.
CallforgeSettings Sample() {
  CallforgeSettings s;
  // The nine values follow the [sim_limits] key order seen in the read test: 120 calls a day, 90
  // talk minutes, 20 calls an hour, 30 and 15 gap seconds, lock after 3, fast fail 8, short call
  // 5, rest 6 hours.
  s.AllSims = {120, 90, 20, 30, 15, 3, 8, 5, 6};
  SimEntry sim;
  sim.Name = "移动-07 \"主\" \\ 卡";
  sim.CallsPerDay = 40;
  // This zero differs from the shared 6 rest hours, and the round trip compares whole settings
  // with ==, so the zero must come back for this SIM.
  sim.RestHours = 0;
  s.Sims["460001234567890"] = sim;
  SimEntry other;
  other.Name = "联通-02";
  // This IMSI has 14 digits, which IsImsi accepts as well as 15.
  s.Sims["46001987654321"] = other;
  s.Retry.NoAnswer = {30, 3};
  s.Retry.Failed = {10, 2};
  s.Retry.Cut = {5, 4};
  s.Retry.AttemptsPerDay = 6;
  // '#' and "852" move the do-not-call values off their defaults of 0 and "86".
  s.DoNotCall.OptOutKey = '#';
  s.DoNotCall.CountryCode = "852";
  return s;
}

// Each test gets a fresh folder. LoadText always writes callforge.toml, so every message names
// that file.
class CallforgeSettingsFile : public ::testing::Test {
 protected:
  TempDir dir;
  records::CallforgeSettingsLoad LoadText(const std::string& text) {
    return LoadCallforgeSettings(dir.Write("callforge.toml", text));
  }
};

// A file that is absent is not an error: everything loads as default.
TEST_F(CallforgeSettingsFile, MissingFileIsEveryDefaultAndAllOff) {
  const auto load = LoadCallforgeSettings(dir.Path("callforge.toml"));
  EXPECT_EQ("", load.Error);
  EXPECT_EQ(CallforgeSettings{}, load.Settings);
  EXPECT_FALSE(load.Settings.AllSims.Any());
  EXPECT_FALSE(load.Settings.Retry.Any());
  EXPECT_EQ(0, load.Settings.DoNotCall.OptOutKey);
  EXPECT_EQ("86", load.Settings.DoNotCall.CountryCode);
  EXPECT_STREQ("callforge.toml", records::kCallforgeSettingsFile);
}

TEST_F(CallforgeSettingsFile, ReadsEveryKeyAndAppliesOverridesPerSim) {
  const auto load = LoadText(R"(
[sim_limits]
calls_per_day = 100
talk_minutes_per_day = 60
calls_per_hour = 12
min_gap_seconds = 30
random_gap_seconds = 20
lock_after_calls = 4
fast_fail_seconds = 8
short_call_seconds = 6
rest_hours = 12

[sims."460001234567890"]
name = "移动-07"
calls_per_day = 120
rest_hours = 0

[retry]
no_answer_delay_minutes = 30
no_answer_attempts = 3
failed_delay_minutes = 5
failed_attempts = 2
cut_delay_minutes = 1
cut_attempts = 4
attempts_per_day = 5

[do_not_call]
opt_out_key = "*"
country_code = "1"
)");
  EXPECT_EQ("", load.Error);
  const CallforgeSettings& s = load.Settings;
  EXPECT_EQ((records::SimLimits{100, 60, 12, 30, 20, 4, 8, 6, 12}), s.AllSims);
  // LimitsFor lays the SIM's own keys over AllSims: 120 replaces 100 and 0 replaces 12, while the
  // other seven values come from [sim_limits].
  EXPECT_EQ((records::SimLimits{120, 60, 12, 30, 20, 4, 8, 6, 0}), s.LimitsFor("460001234567890"));
  // An IMSI with no [sims] table gets the shared limits unchanged.
  EXPECT_EQ(s.AllSims, s.LimitsFor("460009999999999"));
  EXPECT_EQ("移动-07", s.SimName("460001234567890"));
  EXPECT_EQ("", s.SimName("460009999999999"));
  EXPECT_EQ((records::RetryRule{30, 3}), s.Retry.NoAnswer);
  EXPECT_EQ((records::RetryRule{5, 2}), s.Retry.Failed);
  EXPECT_EQ((records::RetryRule{1, 4}), s.Retry.Cut);
  EXPECT_EQ(5, s.Retry.AttemptsPerDay);
  EXPECT_TRUE(s.Retry.Any());
  EXPECT_EQ('*', s.DoNotCall.OptOutKey);
  EXPECT_EQ("1", s.DoNotCall.CountryCode);
}

TEST_F(CallforgeSettingsFile, AnyTellsASetLimitOrRetry) {
  CallforgeSettings s;
  EXPECT_FALSE(s.AllSims.Any());
  // Any turns true once a single limit is nonzero.
  s.AllSims.RestHours = 1;
  EXPECT_TRUE(s.AllSims.Any());
  s.Retry.NoAnswer.Attempts = 1;  // one attempt is no retry
  EXPECT_FALSE(s.Retry.Any());
  s.Retry.NoAnswer.Attempts = 2;
  EXPECT_TRUE(s.Retry.Any());
}

// A bad value gives one message naming the file, the line, the key and what is wrong; that key
// keeps its default and every other value is as read (a SIM's name after the bad line stands
// for the rest).
TEST_F(CallforgeSettingsFile, BadValueIsOneMessageAndKeepsItsDefault) {
  struct Case {
    const char* Name;
    std::string Table;  // holding the bad line, line 4 of the file
    std::string Bad;
    std::string Expect;  // in the message
  };
  // Each case puts one bad line under its table header. The expected text is the key path followed
  // by the wording of the complaint.
  const Case cases[] = {
      {"wrong type", "[sim_limits]", "calls_per_hour = \"12\"",
       "sim_limits.calls_per_hour: 应为整数"},
      {"fraction", "[sim_limits]", "calls_per_hour = 1.5", "sim_limits.calls_per_hour: 应为整数"},
      {"negative", "[sim_limits]", "calls_per_hour = -3", "sim_limits.calls_per_hour: 应为 0 到"},
      {"too large", "[sim_limits]", "calls_per_hour = 9999999999", "calls_per_hour: 应为 0 到"},
      {"unknown key", "[sim_limits]", "calls_per_week = 3", "sim_limits.calls_per_week: 未知的键"},
      {"two keys", "[do_not_call]", "opt_out_key = \"12\"",
       "do_not_call.opt_out_key: 应为一个按键"},
      {"letter key", "[do_not_call]", "opt_out_key = \"A\"",
       "do_not_call.opt_out_key: 应为一个按键"},
      {"key not text", "[do_not_call]", "opt_out_key = 1", "opt_out_key: 应为带引号的文字"},
      {"country code", "[do_not_call]", "country_code = \"+86\"", "do_not_call.country_code"},
      {"retry negative", "[retry]", "failed_attempts = -1", "retry.failed_attempts: 应为 0 到"},
      {"imsi letters", "[sims.\"46000ABC\"]", "name = \"x\"", "sims.\"46000ABC\": 不是 IMSI"},
      {"imsi short", "[sims.\"4600012345\"]", "name = \"x\"", "sims.\"4600012345\": 不是 IMSI"},
      {"sim not a table", "[sims]", "\"460001234567890\" = 5",
       "sims.\"460001234567890\": 应为一节"},
      {"name not text", "[sims.\"460001234567890\"]", "name = 7", "name: 应为带引号的文字"},
      {"limits not a table", "", "sim_limits = 5", "sim_limits: 应为一节"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto good = LoadText("# bad value\n" + c.Table + "\n\n" + c.Bad +
                               "\n[sims.\"46001987654321\"]\nname = \"联通-02\"\n");
    const std::string& e = good.Error;
    EXPECT_NE(std::string::npos, e.find(c.Expect)) << e;
    // A SIM's IMSI is told on its table's line.
    const bool inHeader = c.Expect.find("IMSI") != std::string::npos;
    EXPECT_NE(std::string::npos,
              e.find(inHeader ? "callforge.toml 第 2 行" : "callforge.toml 第 4 行"))
        << e;
    // The whole report is one line.
    EXPECT_EQ(std::string::npos, e.find('\n')) << e;
    // "另有" only appears when more problems follow the first, as the next test shows, so one bad
    // line must not produce it.
    EXPECT_EQ(std::string::npos, e.find("另有")) << e;
    // The SIM table after the bad line is still read, so one bad value does not stop the reading.
    EXPECT_EQ("联通-02", good.Settings.SimName("46001987654321"));
    // Every key touched by some case, checked here in all cases, keeps its default.
    EXPECT_EQ(0, good.Settings.Retry.Failed.Attempts);
    EXPECT_EQ(0, good.Settings.AllSims.CallsPerHour);
    EXPECT_EQ(0, good.Settings.DoNotCall.OptOutKey);
    EXPECT_EQ("86", good.Settings.DoNotCall.CountryCode);
    // Under a bad IMSI header or a non-text name, that SIM gets no name.
    EXPECT_EQ("", good.Settings.SimName("460001234567890"));
  }
}

TEST_F(CallforgeSettingsFile, SeveralBadValuesStillGiveOneMessage) {
  const auto load = LoadText(
      "[sim_limits]\ncalls_per_day = -1\ncalls_per_hour = \"x\"\nrest_hours = 2\n"
      "[do_not_call]\nopt_out_key = \"##\"\n");
  EXPECT_NE(std::string::npos, load.Error.find("第 2 行: sim_limits.calls_per_day")) << load.Error;
  EXPECT_NE(std::string::npos, load.Error.find("另有 2 处")) << load.Error;
  // A good key between bad ones is still taken: rest_hours reads as 2 while calls_per_day stays 0.
  EXPECT_EQ(2, load.Settings.AllSims.RestHours);
  EXPECT_EQ(0, load.Settings.AllSims.CallsPerDay);
}

TEST_F(CallforgeSettingsFile, UnreadableOrBrokenFileGivesEveryDefault) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Expect;
  };
  // Parse errors, invalid UTF-8, duplicate keys and raw binary each fail the whole file. The
  // message gives a line number where one exists, or a format error otherwise.
  const Case cases[] = {
      {"syntax", "[sim_limits]\ncalls_per_day = 5\ncalls_per_hour = = 3\n", "第 3 行"},
      {"not utf-8", "[sims.\"460001234567890\"]\nname = \"\xd2\xc6\xb6\xaf\"\n", "第 2 行"},
      {"duplicate key", "[sim_limits]\nrest_hours = 1\nrest_hours = 2\n", "第 3 行"},
      {"binary", std::string("\0\1\2\3", 4), "格式错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto load = LoadText(c.Text);
    EXPECT_NE(std::string::npos, load.Error.find(c.Expect)) << load.Error;
    // Whole-file failures say every value falls back to default, and Settings compares equal to a
    // default object.
    EXPECT_NE(std::string::npos, load.Error.find("全部按默认处理")) << load.Error;
    EXPECT_EQ(CallforgeSettings{}, load.Settings);
  }
  // A folder where the file should be.
  std::filesystem::create_directory(dir.Path("folder.toml"));
  // A folder at the path is reported by name, unlike a missing file, which loads silently.
  const auto load = LoadCallforgeSettings(dir.Path("folder.toml"));
  EXPECT_NE(std::string::npos, load.Error.find("folder.toml")) << load.Error;
  EXPECT_EQ(CallforgeSettings{}, load.Settings);
}

TEST_F(CallforgeSettingsFile, SaveThenLoadKeepsEveryValueAndChineseNames) {
  const std::string path = dir.Path("callforge.toml");
  std::string error;
  ASSERT_TRUE(SaveCallforgeSettings(path, Sample(), &error)) << error;
  const auto load = LoadCallforgeSettings(path);
  EXPECT_EQ("", load.Error);
  EXPECT_EQ(Sample(), load.Settings);
  const std::string text = ReadBytes(path);
  // The saved file opens with a comment line before any table.
  EXPECT_TRUE(text.starts_with("# Callforge settings beside devcfg.txt.")) << text;
  EXPECT_NE(std::string::npos, text.find("联通-02")) << text;  // as UTF-8, not escaped
  // No file with ".new" appended may be left beside the target after a save.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  // The defaults written out read back as the defaults.
  ASSERT_TRUE(SaveCallforgeSettings(path, CallforgeSettings{}, &error)) << error;
  // Saving the defaults must produce text that loads back as the defaults.
  EXPECT_EQ(CallforgeSettings{}, LoadCallforgeSettings(path).Settings);
}

TEST_F(CallforgeSettingsFile, AFailedSaveKeepsTheOldFileAndSaysWhy) {
  const std::string path = dir.Path("callforge.toml");
  std::string error;
  // A good save first, so there is an old file whose bytes the failed save must leave alone.
  ASSERT_TRUE(SaveCallforgeSettings(path, CallforgeSettings{}, &error));
  const std::string old = ReadBytes(path);
  // A file size limit stands in for a full disk: writes past 300 bytes fail.
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 300;
  // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the test
  // process.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  const bool ok = SaveCallforgeSettings(path, Sample(), &error);
  // The limit and handler are restored right after the save and before any assertion can return,
  // so later tests are unaffected.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(old, ReadBytes(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  EXPECT_NE(std::string::npos, error.find("callforge.toml")) << error;

  error.clear();
  // A path under folders that do not exist fails with the write-failure wording.
  EXPECT_FALSE(SaveCallforgeSettings(dir.Path("no/such/folder/callforge.toml"), Sample(), &error));
  EXPECT_NE(std::string::npos, error.find("写入失败")) << error;
}

// Exactly 14 or 15 digits count: 13 and 16 digits, a letter and the empty text are all refused.
TEST(CallforgeSettingsImsi, TellsAnImsiByItsDigits) {
  EXPECT_TRUE(records::IsImsi("460001234567890"));
  EXPECT_TRUE(records::IsImsi("46000123456789"));
  EXPECT_FALSE(records::IsImsi("4600012345678901"));
  EXPECT_FALSE(records::IsImsi("4600012345678"));
  EXPECT_FALSE(records::IsImsi("46000123456789a"));
  EXPECT_FALSE(records::IsImsi(""));
}

}  // namespace
}  // namespace callforge::test::files

namespace callforge::test {
namespace {

// An editor of the settings checks a value as the reader does: what one refuses the other
// refuses in the same words, and what one takes the other takes as the same value.
TEST(CallforgeSettingsChecks, AnEditorsChecksAreTheReadersOwn) {
  files::TempDir dir;
  // Numbers as a person types them: in decimal (the editor takes no hexadecimal).
  const char* counts[] = {"0",  "7",   "+7",  "2147483647", "2147483648", "-1",
                          "-0", "1.5", "abc", "",           "1e3",        "99999999999999999999"};
  for (const char* text : counts) {
    SCOPED_TRACE(text);
    const std::string file = dir.Write(
        "c.toml", std::string("[sim_limits]\ncalls_per_day = ") + (*text ? text : "\"\"") + "\n");
    const records::CallforgeSettingsLoad load = records::LoadCallforgeSettings(file);
    // The -1 start value shows whether CheckCount wrote anything.
    int value = -1;
    const std::string wrong = records::CheckCount(text, &value);
    // A text the TOML reader cannot even parse is a format error there; the editor still
    // refuses it.
    if (load.Error.find("格式错误") != std::string::npos) {
      EXPECT_NE(wrong, "");
      continue;
    }
    if (load.Error.empty()) {
      EXPECT_EQ(wrong, "");
      EXPECT_EQ(value, load.Settings.AllSims.CallsPerDay);
    } else {
      EXPECT_NE(wrong, "");
      // The reader's message puts the check's own wording between ": " and ";", so both sides must
      // share the same text.
      EXPECT_NE(load.Error.find(": " + wrong + ";"), std::string::npos) << load.Error;
    }
  }
  // The empty key, two characters, a letter, '+' and a space test the single-key rule from both
  // sides.
  const char* keys[] = {"", "0", "9", "*", "#", "99", "A", "+", " "};
  for (const char* text : keys) {
    SCOPED_TRACE(std::string("key ") + text);
    const std::string file =
        dir.Write("k.toml", std::string("[do_not_call]\nopt_out_key = \"") + text + "\"\n");
    const records::CallforgeSettingsLoad load = records::LoadCallforgeSettings(file);
    char key = 'x';
    const std::string wrong = records::CheckOptOutKey(text, &key);
    EXPECT_EQ(wrong.empty(), load.Error.empty()) << load.Error;
    if (wrong.empty()) {
      EXPECT_EQ(key, load.Settings.DoNotCall.OptOutKey);
    } else {
      EXPECT_NE(load.Error.find(": " + wrong + ";"), std::string::npos);
    }
  }
  // These codes are compared only on whether the reader and CheckCountryCode agree, and on the
  // shared wording when they refuse.
  const char* codes[] = {"86", "1", "1234", "12345", "", "8a", "+86"};
  for (const char* text : codes) {
    SCOPED_TRACE(std::string("code ") + text);
    const std::string file =
        dir.Write("n.toml", std::string("[do_not_call]\ncountry_code = \"") + text + "\"\n");
    const records::CallforgeSettingsLoad load = records::LoadCallforgeSettings(file);
    const std::string wrong = records::CheckCountryCode(text);
    EXPECT_EQ(wrong.empty(), load.Error.empty()) << load.Error;
    if (!wrong.empty()) {
      EXPECT_NE(load.Error.find(": " + wrong + ";"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace callforge::test
