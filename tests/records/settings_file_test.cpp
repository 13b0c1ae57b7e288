/*
 * Tests that the device settings file is read, written and mapped to and from the settings form.
 * LoadSettings resets the whole document, puts defaults into its settings, and then applies each
 * "Key=value" line it reads, with ParseSettingValue reading numbers after the equals sign.
 * SaveSettings narrows the form's texts, puts the values in force even if writing fails, and
 * writes a 33-line LF file that replaces any old file only when the write succeeds.
 * SettingsFormFrom and SettingsDefaults fill the form, and each fixture test works on a fresh
 * document inside its own temporary folder.
 */
#include "records/settings_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "files_temp_dir.h"

namespace callforge::test::files {
namespace {

using Change = std::function<void(DeviceSettings&)>;

// Compares two settings blocks field by field, through the file text (every stored field) and
// the derived SmsTextMode; a mismatch prints the differing lines.
void ExpectSameSettings(const DeviceSettings& want, const DeviceSettings& got) {
  EXPECT_EQ(FormatSettingsFile(want), FormatSettingsFile(got));
  EXPECT_EQ(want.SmsTextMode, got.SmsTextMode);
}

// Reads a fixed-size char field up to its first NUL, or its whole size if there is none, so a
// field filled to capacity is still read within bounds.
std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

class SettingsFile : public ::testing::Test {
 protected:
  std::unique_ptr<CCallforgeDoc> doc = std::make_unique<CCallforgeDoc>();
  TempDir dir;

  // Writes the bytes as devcfg.txt in the temporary folder, loads them and returns a copy of the
  // settings they gave.
  DeviceSettings LoadText(const std::string& bytes) {
    LoadSettings(*doc, dir.Write("devcfg.txt", bytes));
    return doc->Settings;
  }
};

TEST_F(SettingsFile, NoFileGivesTheDefaultColumnAndAFreshRecord) {
  doc->Task = TaskRunning;
  doc->OutCount = 5;
  doc->InCount = 7;
  doc->OutRowChanged[9999] = 1;
  doc->Ports[2].Port = 9;
  std::strcpy(doc->InRecord(3).Number, "123");
  // Filling the settings with 0xAB makes every byte nonzero, so each default checked below proves
  // the load wrote that field rather than leaving old memory.
  std::memset(&doc->Settings, 0xAB, sizeof(doc->Settings));

  // A missing file is not a failure: the load reports success and runs on the defaults.
  EXPECT_TRUE(LoadSettings(*doc, dir.Path("missing.txt")));

  const DeviceSettings& s = doc->Settings;
  EXPECT_EQ(1, s.VoiceRecord);
  EXPECT_EQ(30, s.RecordDelay);
  EXPECT_EQ(0, s.ReceiveDtmf);
  EXPECT_EQ(5, s.CallPauseMin);
  EXPECT_EQ(5, s.CallPauseMax);
  EXPECT_EQ(18, s.MaxPdd);
  EXPECT_EQ(30, s.MaxAlert);
  EXPECT_EQ(7200u, s.MaxTalking);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(0, s.ScheduleEnable[i]);
    EXPECT_EQ(0, s.ScheduleStartHour[i] | s.ScheduleStartMinute[i] | s.ScheduleEndHour[i] |
                     s.ScheduleEndMinute[i]);
  }
  EXPECT_EQ(0, s.NoticeSmsSendFlag);
  EXPECT_EQ(0, s.SmsTextMode);
  // Text fields are checked over their whole size, so any stale byte after the first NUL would
  // also fail.
  EXPECT_EQ(std::string(sizeof(s.AddPrefix), '\0'), std::string(s.AddPrefix, sizeof(s.AddPrefix)));
  EXPECT_EQ(std::string(sizeof(s.NoticeSmsContent), '\0'),
            std::string(s.NoticeSmsContent, sizeof(s.NoticeSmsContent)));
  EXPECT_EQ(std::string(sizeof(s.ManagerNumber), '\0'),
            std::string(s.ManagerNumber, sizeof(s.ManagerNumber)));
  EXPECT_EQ(std::string(sizeof(s.CustomerSmsContent), '\0'),
            std::string(s.CustomerSmsContent, sizeof(s.CustomerSmsContent)));

  // The load resets the task, counts, port rows and records as well, not just the settings.
  EXPECT_EQ(NoTask, doc->Task);
  EXPECT_EQ(0u, doc->OutCount);
  EXPECT_EQ(0u, doc->InCount);
  EXPECT_EQ(0, doc->OutRowChanged[9999]);
  EXPECT_EQ(0, doc->Ports[2].Port);
  EXPECT_EQ('\0', doc->InRecord(3).Number[0]);
  EXPECT_STREQ("Quvaro", doc->Title);
}

TEST_F(SettingsFile, LoadsEachLineByTheFileRules) {
  const std::string long30(30, '7');
  const std::string long500(500, 'x');
  const std::string gbk200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc4\xe3";  // 你, 400 bytes
    return s;
  }();
  struct Case {
    const char* name;
    std::string file;
    Change change;  // applied to the defaults; SmsTextMode is set to 1 unless the case says
  };
  // Worked numbers for the numeric cases: 300 in a byte is 300 - 256 = 44; 99999999999 - 23 *
  // 4294967296 = 1215752191; with a 12-digit value only the first 11 digits are read, and
  // 12345678901 - 2 * 4294967296 = 3755744309. A key must begin its line and must match in case,
  // so " RecordDelay" and "maxpdd" change nothing.
  const Case cases[] = {
      {"only MaxTalking", "MaxTalking=60\n", [](DeviceSettings& s) { s.MaxTalking = 60; }},
      {"blank before the key", " RecordDelay=10\n", [](DeviceSettings&) {}},
      {"blank after the equals sign", "RecordDelay= 10\n",
       [](DeviceSettings& s) { s.RecordDelay = 10; }},
      {"letters end the number", "RecordDelay=10s\n",
       [](DeviceSettings& s) { s.RecordDelay = 10; }},
      {"minus sign keeps the earlier value", "RecordDelay=7\nRecordDelay=-5\n",
       [](DeviceSettings& s) { s.RecordDelay = 7; }},
      {"letters keep the earlier value", "MaxPdd=9\nMaxPdd=abc\nMaxPdd=\n",
       [](DeviceSettings& s) { s.MaxPdd = 9; }},
      {"a byte keeps the low 8 bits", "CallPauseMin=300\n",
       [](DeviceSettings& s) { s.CallPauseMin = 44; }},
      {"11 digits wrap in 32 bits", "MaxTalking=99999999999\n",
       [](DeviceSettings& s) { s.MaxTalking = 1215752191u; }},
      {"a 12th digit ends the number", "MaxTalking=123456789012\n",
       [](DeviceSettings& s) { s.MaxTalking = 3755744309u; }},
      {"the last of repeated keys wins", "MaxAlert=40\nVoiceRecord=0\nMaxAlert=41\n",
       [](DeviceSettings& s) {
         s.MaxAlert = 41;
         s.VoiceRecord = 0;
       }},
      {"windows by index", "ScheduleEnable2=1\nScheduleStartHour2=8\nScheduleEndMinute3=59\n",
       [](DeviceSettings& s) {
         s.ScheduleEnable[2] = 1;
         s.ScheduleStartHour[2] = 8;
         s.ScheduleEndMinute[3] = 59;
       }},
      {"unknown keys, lines without = and empty lines are skipped",
       "Foo=1\nMaxPdd\n\nmaxpdd=3\n=4\nReceiveDtmf=1\n",
       [](DeviceSettings& s) { s.ReceiveDtmf = 1; }},
      {"no final LF", "MaxPdd=25", [](DeviceSettings& s) { s.MaxPdd = 25; }},
      {"texts after the first =", "AddPrefix=17951=2\nNoticeSmsContent=a=b c\n",
       [](DeviceSettings& s) {
         // A text takes everything after the first '=', including any later '=' and blanks.
         std::strcpy(s.AddPrefix, "17951=2");
         std::strcpy(s.NoticeSmsContent, "a=b c");
       }},
      {"manager number is kept as written", "ManagerNumber=+86 138\n",
       [](DeviceSettings& s) { std::strcpy(s.ManagerNumber, "+86 138"); }},
      {"texts are cut at 23 and 399",
       "AddPrefix=" + long30 + "\nManagerNumber=" + long30 + "\nNoticeSmsContent=" + long500 +
           "\nCustomerSmsContent=" + long500 + "\n",
       [&](DeviceSettings& s) {
         // The defaults hold zeroed text fields, so copying only 23 or 399 bytes leaves the NUL
         // that ends each cut text.
         std::memcpy(s.AddPrefix, long30.data(), 23);
         std::memcpy(s.ManagerNumber, long30.data(), 23);
         std::memcpy(s.NoticeSmsContent, long500.data(), 399);
         std::memcpy(s.CustomerSmsContent, long500.data(), 399);
       }},
      {"an empty text clears the field", "AddPrefix=9\nAddPrefix=\n", [](DeviceSettings&) {}},
      {"a Chinese notice text means PDU mode", "NoticeSmsContent=ok \xc4\xe3\n",
       [](DeviceSettings& s) {
         std::strcpy(s.NoticeSmsContent, "ok \xc4\xe3");
         // A byte with its high bit set in either SMS text switches the load to PDU mode,
         // SmsTextMode 0.
         s.SmsTextMode = 0;
       }},
      {"a Chinese customer text means PDU mode", "CustomerSmsContent=\xd0\xbb\n",
       [](DeviceSettings& s) {
         std::strcpy(s.CustomerSmsContent, "\xd0\xbb");
         s.SmsTextMode = 0;
       }},
      {"a cut never splits a double-byte character", "CustomerSmsContent=" + gbk200 + "\n",
       [&](DeviceSettings& s) {
         // 200 two-byte characters fill 400 bytes; a cut at 399 would split the last one, so only
         // 398 bytes, 199 whole characters, are kept.
         std::memcpy(s.CustomerSmsContent, gbk200.data(), 398);
         s.SmsTextMode = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSettings want = DefaultSettings();
    // After a load with no double-byte SMS text, SmsTextMode is 1, while DefaultSettings and the
    // no-file load leave it 0; so the expected value starts at 1.
    want.SmsTextMode = 1;
    c.change(want);
    ExpectSameSettings(want, LoadText(c.file));
  }
}

TEST_F(SettingsFile, CrLfFileLoadsNumbersAndTextsKeepTheirCr) {
  // A carriage return is not a digit, so it ends each number; only LF ends a line, so the texts
  // keep their CR, and a CR does not count as a double-byte character.
  LoadSettings(*doc, TestData("settings_crlf.txt"));
  const DeviceSettings& s = doc->Settings;
  EXPECT_EQ(0, s.VoiceRecord);
  EXPECT_EQ(120u, s.MaxTalking);
  EXPECT_STREQ("17951\r", s.AddPrefix);
  EXPECT_STREQ("done\r", s.NoticeSmsContent);
  EXPECT_STREQ("13800138000\r", s.ManagerNumber);
  EXPECT_EQ(1, s.SmsTextMode);
}

TEST(ParseSettingValue, ReadsTheNumberAfterTheEqualsSign) {
  struct Case {
    std::string line;
    bool found;
    uint32_t value;
  };
  const std::string a199(199, 'a'), a200(200, 'a');
  // The '=' is looked for only in the first 200 characters; without one the value starts at 200.
  // After it, up to 99 spaces are skipped, but a tab or a sign stops the read. Digits wrap modulo
  // 2^32, so 4294967296 gives 0, and a NUL ends the line.
  const Case cases[] = {
      {"X=12", true, 12},
      {"X=  12 3", true, 12},
      {"X=0", true, 0},
      {"X=007", true, 7},
      {"X=", false, 0},
      {"X= ", false, 0},
      {"X=-5", false, 0},
      {"X=+5", false, 0},
      {"X=\t5", false, 0},
      {"X=4294967296", true, 0},
      {"X=4294967295", true, 4294967295u},
      {"12345", false, 0},  // no "=": the value would start at 200, past the end
      {a199 + "=5", true, 5},
      {a200 + "=5", false, 0},  // the "=" lies beyond the first 200 characters
      {a200 + "5", true, 5},
      {"X=" + std::string(99, ' ') + "5", true, 5},
      {"X=" + std::string(100, ' ') + "5", false, 0},
      {std::string("X=1\0002", 5), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    // The sentinel 77 shows that a line without a number leaves the value untouched.
    uint32_t value = 77;
    EXPECT_EQ(c.found, ParseSettingValue(c.line, value));
    EXPECT_EQ(c.found ? c.value : 77u, value);
  }
}

// The values the settings form hands over in the save tests.
SettingsForm SampleForm() {
  // The values are chosen to be narrowed on save. CallPauseMax 300 is stored as a byte, giving 44.
  // MaxTalking is above the signed 32-bit range. The manager number keeps only its digits, and
  // line breaks in the texts become blanks or are dropped.
  SettingsForm f;
  f.AddPrefix = "17951";
  f.VoiceRecord = 1;
  f.ReceiveDtmf = 1;
  f.CallPauseMin = 3;
  f.CallPauseMax = 300;
  f.MaxPdd = 20;
  f.MaxAlert = 40;
  f.MaxTalking = 3000000000u;
  f.RecordDelay = 12;
  const int enable[4] = {1, 0, 1, 0};
  for (int i = 0; i < 4; ++i) {
    f.ScheduleEnable[i] = enable[i];
    f.ScheduleStartHour[i] = 8 + i;
    f.ScheduleEndHour[i] = 12 + i;
    f.ScheduleStartMinute[i] = 5 * i;
    f.ScheduleEndMinute[i] = i == 3 ? 59 : 30 + 5 * i;
  }
  f.NoticeSmsSendFlag = 1;
  f.ManagerNumber = "+86 138-0013-8000";
  f.NoticeSmsContent = "Job done\r\n";
  f.CustomerSmsContent = "Thank you\r\nfor your time";
  return f;
}

TEST_F(SettingsFile, SaveWritesTheThirtyThreeLinesByteForByte) {
  const std::string path = dir.Path("devcfg.txt");
  // The old file is 5000 bytes, longer than the new one, so any of its bytes left after the write
  // would break the byte-for-byte match.
  dir.Write("devcfg.txt", std::string(5000, 'z'));  // an existing, longer file is replaced
  ASSERT_TRUE(SaveSettings(*doc, SampleForm(), path));
  EXPECT_EQ(ReadBytes(TestData("settings_saved.txt")), ReadBytes(path));

  const DeviceSettings& s = doc->Settings;
  EXPECT_EQ(44, s.CallPauseMax);
  EXPECT_EQ(3000000000u, s.MaxTalking);
  EXPECT_STREQ("8613800138000", s.ManagerNumber);
  // "Thank you\r\nfor your time" in force: the CR LF pair inside the text became one blank.
  EXPECT_STREQ("Thank you for your time", s.CustomerSmsContent);
  EXPECT_EQ(1, s.SmsTextMode);
}

TEST_F(SettingsFile, SavedFileLoadsBackToTheSameValues) {
  SettingsForm form = SampleForm();
  form.MaxTalking = 4294967295u;                               // above the signed range too
  form.NoticeSmsContent = "\xc8\xce\xce\xf1\xcd\xea\xb3\xc9";  // 任务完成
  form.AddPrefix = "*31#";
  ASSERT_TRUE(SaveSettings(*doc, form, dir.Path("devcfg.txt")));
  const DeviceSettings saved = doc->Settings;
  // The double-byte notice text puts the saved settings in PDU mode, and reloading the file must
  // give that mode back.
  EXPECT_EQ(0, saved.SmsTextMode);

  auto fresh = std::make_unique<CCallforgeDoc>();
  LoadSettings(*fresh, dir.Path("devcfg.txt"));
  ExpectSameSettings(saved, fresh->Settings);
}

TEST_F(SettingsFile, SaveNarrowsTheFormsTexts) {
  struct Case {
    const char* name;
    std::string prefix, manager, notice, customer;
    const char *wantPrefix, *wantManager, *wantNotice, *wantCustomer;
  };
  const std::string d30 = "123456789012345678901234567890";
  // "a\r\nb" gives one blank for the CR LF pair, but "x\n\ny" gives two, one for each LF. Breaks
  // at the end of a text are dropped rather than turned into blanks.
  const Case cases[] = {
      {"manager digits only, in order", "", "+86 138-0013-8000", "", "", "", "8613800138000", "",
       ""},
      {"manager keeps its first 23 digits", "", "(" + d30 + ")", "", "", "",
       "12345678901234567890123", "", ""},
      {"manager without digits", "", "abc-+", "", "", "", "", "", ""},
      {"line breaks inside become blanks", "1\n2", "", "a\r\nb\rc\nd", "x\n\ny", "1 2", "",
       "a b c d", "x  y"},
      {"line breaks at the end are dropped", "17951\r", "", "done\r\n", "\r\n\r\n", "17951", "",
       "done", ""},
      {"prefix cut at 23", d30, "", "", "", "12345678901234567890123", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsForm form;
    form.AddPrefix = c.prefix;
    form.ManagerNumber = c.manager;
    form.NoticeSmsContent = c.notice;
    form.CustomerSmsContent = c.customer;
    ASSERT_TRUE(SaveSettings(*doc, form, dir.Path("devcfg.txt")));
    const DeviceSettings& s = doc->Settings;
    EXPECT_EQ(c.wantPrefix, Text(s.AddPrefix, sizeof(s.AddPrefix)));
    EXPECT_EQ(c.wantManager, Text(s.ManagerNumber, sizeof(s.ManagerNumber)));
    EXPECT_EQ(c.wantNotice, Text(s.NoticeSmsContent, sizeof(s.NoticeSmsContent)));
    EXPECT_EQ(c.wantCustomer, Text(s.CustomerSmsContent, sizeof(s.CustomerSmsContent)));
    // Whatever the texts held, the file is still 33 lines with LF ends and no CR.
    const std::string file = ReadBytes(dir.Path("devcfg.txt"));
    // The texts were narrowed before being written, so no text can add a line or a CR to the file.
    EXPECT_EQ(33, std::count(file.begin(), file.end(), '\n'));
    EXPECT_EQ(std::string::npos, file.find('\r'));
    EXPECT_EQ('\n', file.back());
  }
}

TEST_F(SettingsFile, SaveCutsLongMessagesAtWholeCharacters) {
  SettingsForm form;
  form.NoticeSmsContent = std::string(500, 'n');
  form.CustomerSmsContent = "a";
  // "a" followed by 250 two-byte pairs: a 399-byte cut ends exactly after the 199th pair, so
  // nothing is lost.
  for (int i = 0; i < 250; ++i) form.CustomerSmsContent += "\xd0\xbb";  // 谢
  form.CustomerSmsContent += "b";
  ASSERT_TRUE(SaveSettings(*doc, form, dir.Path("devcfg.txt")));
  EXPECT_EQ(std::string(399, 'n'), doc->Settings.NoticeSmsContent);
  EXPECT_EQ(form.CustomerSmsContent.substr(0, 399), doc->Settings.CustomerSmsContent);
  // Without the leading "a", bytes 398 and 399 (zero-based) form the 200th pair, so the cut stops
  // at 398 bytes.
  form.CustomerSmsContent.erase(0, 1);  // now the 399th byte would be a lead byte
  ASSERT_TRUE(SaveSettings(*doc, form, dir.Path("devcfg.txt")));
  EXPECT_EQ(form.CustomerSmsContent.substr(0, 398), doc->Settings.CustomerSmsContent);
  EXPECT_EQ(0, doc->Settings.SmsTextMode);
}

TEST_F(SettingsFile, UnwritableFileFailsAndTheNewValuesStayInForce) {
  // The three targets fail in different ways: a folder, a path under folders that do not exist,
  // and a device whose writes report no space left.
  const std::string paths[] = {dir.Path(""), dir.Path("no/such/folder/devcfg.txt"), "/dev/full"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    LoadSettings(*doc, dir.Path("missing.txt"));
    SettingsForm form = SampleForm();
    EXPECT_FALSE(SaveSettings(*doc, form, path));
    // The form's values are in force before the write is tried, so the failed save still changes
    // the settings.
    EXPECT_EQ(44, doc->Settings.CallPauseMax);
    EXPECT_EQ(3000000000u, doc->Settings.MaxTalking);
    EXPECT_STREQ("8613800138000", doc->Settings.ManagerNumber);
    EXPECT_EQ(1, doc->Settings.SmsTextMode);
  }
  EXPECT_STREQ("写配置文件失败!", kSettingsWriteFailedMessage);
}

// A disk that fills up half-way through a save: the save fails, and the old file is still there
// whole, with no half-written file left beside it.
TEST_F(SettingsFile, AFailedSaveKeepsTheOldFile) {
  const std::string path = dir.Path("devcfg.txt");
  const std::string old = FormatSettingsFile(DefaultSettings());
  dir.Write("devcfg.txt", old);
  // A file size limit stands in for the full disk: writes past 200 bytes fail.
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 200;
  // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
  // test process.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  const bool savedOk = SaveSettings(*doc, SampleForm(), path);
  // The limit and the handler are restored before any expectation is checked, so later tests write
  // normally whatever the outcome here.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(savedOk);
  EXPECT_EQ(old, ReadBytes(path));
  // The save must leave no partial file beside the old one.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  EXPECT_EQ(3000000000u, doc->Settings.MaxTalking);  // in force all the same

  // The next save that can write replaces the file.
  ASSERT_TRUE(SaveSettings(*doc, SampleForm(), path));
  EXPECT_EQ(ReadBytes(TestData("settings_saved.txt")), ReadBytes(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST_F(SettingsFile, UnreadableOrOddFilesNeverCrash) {
  // A folder where the file should be: the defaults, SmsTextMode 0.
  std::filesystem::create_directory(dir.Path("devcfg.txt"));
  // A folder cannot be read as a file, so the load falls back to the defaults, with SmsTextMode
  // still 0.
  LoadSettings(*doc, dir.Path("devcfg.txt"));
  ExpectSameSettings(DefaultSettings(), doc->Settings);
  std::filesystem::remove(dir.Path("devcfg.txt"));

  // Binary bytes around two good lines.
  std::string binary;
  uint32_t seed = 12345;
  for (int i = 0; i < 100000; ++i) {
    // A fixed-seed linear congruential step gives the same bytes on every run. The top byte is
    // taken because the low bits of such a generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    binary += static_cast<char>(seed >> 24);
  }
  // The random bytes may hold LFs of their own; each good line starts right after a "\n" written
  // here, so it still begins its line.
  DeviceSettings got = LoadText(binary + "\nMaxPdd=9\n" + binary + "\nMaxAlert=8\n");
  EXPECT_EQ(9, got.MaxPdd);
  EXPECT_EQ(8, got.MaxAlert);

  // Lines of megabytes: a long line is one line, however long.
  const std::string mega(3 * 1024 * 1024, 'x');
  got = LoadText(mega + "MaxPdd=7\nNoticeSmsContent=" + mega +
                 "\nMaxTalking=" + std::string(2 * 1024 * 1024, ' ') + "5\nMaxAlert=6");
  EXPECT_EQ(18, got.MaxPdd);  // "MaxPdd=" did not start its line
  EXPECT_EQ(std::string(399, 'x'), got.NoticeSmsContent);
  // Two million blanks are far more than the 99 that may be skipped, so the value is not read and
  // the default 7200 stays.
  EXPECT_EQ(7200u, got.MaxTalking);
  // The last line has no LF and is still applied.
  EXPECT_EQ(6, got.MaxAlert);
}

TEST(SettingsForm, ButtonDefaultsLeaveKeyDetectionAlone) {
  for (int receiveDtmf : {0, 1}) {
    SettingsForm form = SampleForm();
    form.ReceiveDtmf = receiveDtmf;
    SettingsDefaults(form);
    EXPECT_EQ(receiveDtmf, form.ReceiveDtmf);
    // The form's button defaults differ from the file defaults: recording off, RecordDelay 29 and
    // MaxTalking 900, against 1, 30 and 7200.
    EXPECT_EQ(0, form.VoiceRecord);
    EXPECT_EQ(29u, form.RecordDelay);
    EXPECT_EQ(5u, form.CallPauseMin);
    EXPECT_EQ(5u, form.CallPauseMax);
    EXPECT_EQ(18u, form.MaxPdd);
    EXPECT_EQ(30u, form.MaxAlert);
    EXPECT_EQ(900u, form.MaxTalking);
    EXPECT_EQ(0, form.NoticeSmsSendFlag);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(0, form.ScheduleEnable[i]);
      EXPECT_EQ(0u, form.ScheduleStartHour[i] + form.ScheduleStartMinute[i] +
                        form.ScheduleEndHour[i] + form.ScheduleEndMinute[i]);
    }
    EXPECT_EQ(
        "", form.AddPrefix + form.ManagerNumber + form.NoticeSmsContent + form.CustomerSmsContent);
  }
}

TEST(SettingsForm, ShowsStoredValuesWithBoxesTickedOnlyForOne) {
  DeviceSettings s = DefaultSettings();
  s.VoiceRecord = 2;
  s.ReceiveDtmf = 1;
  s.ScheduleEnable[1] = 1;
  s.ScheduleEnable[2] = 255;
  s.MaxTalking = 4294967295u;
  s.ScheduleEndMinute[3] = 59;
  std::memcpy(s.AddPrefix, "12345678901234567890123", 23);
  std::strcpy(s.CustomerSmsContent, "\xd0\xbb");
  const SettingsForm f = SettingsFormFrom(s);
  // A box is ticked only when the stored byte is exactly 1, so VoiceRecord 2 and ScheduleEnable
  // 255 both show as unticked.
  EXPECT_EQ(0, f.VoiceRecord);
  EXPECT_EQ(1, f.ReceiveDtmf);
  EXPECT_EQ(1, f.ScheduleEnable[1]);
  EXPECT_EQ(0, f.ScheduleEnable[2]);
  EXPECT_EQ(4294967295u, f.MaxTalking);
  EXPECT_EQ(30u, f.RecordDelay);
  EXPECT_EQ(59u, f.ScheduleEndMinute[3]);
  // A prefix filling all 23 bytes is read in full; the zeroed byte after it in the defaults ends
  // it.
  EXPECT_EQ("12345678901234567890123", f.AddPrefix);
  EXPECT_EQ("\xd0\xbb", f.CustomerSmsContent);
}

// The file belongs in the current directory when no path is given.
TEST_F(SettingsFile, DefaultPathIsTheCurrentDirectory) {
  char old[4096];
  ASSERT_NE(nullptr, getcwd(old, sizeof(old)));
  ASSERT_EQ(0, chdir(dir.Path().c_str()));
  // The destructor changes back to the old folder even if an ASSERT below returns early, so later
  // tests keep their working directory.
  struct Back {
    const char* to;
    ~Back() { EXPECT_EQ(0, chdir(to)); }
  } back{old};

  dir.Write("devcfg.txt", "MaxPdd=33\n");
  LoadSettings(*doc);
  EXPECT_EQ(33, doc->Settings.MaxPdd);
  SettingsForm form = SettingsFormFrom(doc->Settings);
  form.MaxPdd = 34;
  ASSERT_TRUE(SaveSettings(*doc, form));
  // Searching for "\nMaxPdd=34\n" proves the value stands as a whole line of its own in the middle
  // of the file.
  EXPECT_NE(std::string::npos, ReadBytes(dir.Path("devcfg.txt")).find("\nMaxPdd=34\n"));
}

}  // namespace
}  // namespace callforge::test::files
