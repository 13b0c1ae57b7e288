// The do-not-call list in the journal, and its files: numbers in any form, and what cannot be
// read or written.
#include "records/do_not_call.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files_temp_dir.h"
#include "records/call_export.h"
#include "records/journal.h"

namespace callforge::test::files {
namespace {

const CallTime kNow{2024, 3, 5, 9, 0, 0};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DoNotCallList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(journal.Open(dir.Path("callforge.db").c_str(), nullptr)); }
  TempDir dir;
  Journal journal;
};

// A list written as people write numbers: each form of one subscriber, a landline, separators, a
// line without a number, a CRLF file with a byte-order mark.
TEST_F(DoNotCallList, ReadsEveryNumberFormAndMatchesEveryOther) {
  const std::string file = dir.Write("dnc.txt",
                                     "\xEF\xBB\xBF+8613800138000\r\n"
                                     "008613800138000\r\n"
                                     "8613800138000 2024-05-01\r\n"
                                     "138 0013 8000\r\n"
                                     "(010) 6552-1234\r\n"
                                     "no number here\r\n"
                                     "+12125551234\r\n");
  DoNotCallImport result;
  ASSERT_EQ(nullptr, ImportDoNotCall(journal, file, kNow, &result));
  EXPECT_EQ(result.Numbers, 6u);
  EXPECT_EQ(result.Added, 3u);  // one mobile, one landline, one foreign number
  EXPECT_EQ(result.Facts.Skipped, 1u);
  EXPECT_EQ(DoNotCallImportMessage(result),
            "免打扰号码: 已导入 6 个, 新增 3 个。\n已跳过 1 行: 行中没有号码。");

  struct Probe {
    const char* Number;
    bool On;
  };
  const Probe probes[] = {
      {"13800138000", true},
      {"+8613800138000", true},
      {"008613800138000", true},
      {"8613800138000", true},
      {"01065521234", true},
      {"+861065521234", true},
      {"0012125551234", true},
      {"13800138001", false},
      {"2125551234", false},
      {"1065521234000", false},
      {"", false},
  };
  for (const Probe& p : probes) EXPECT_EQ(p.On, journal.OnDoNotCall(p.Number)) << p.Number;

  // Imported again: nothing new, the list as it was.
  ASSERT_EQ(nullptr, ImportDoNotCall(journal, file, kNow, &result));
  EXPECT_EQ(result.Added, 0u);

  // Exported as first written, one a line, and read back as the same list.
  uint32_t count = 0;
  const std::string out = dir.Path("out.txt");
  ASSERT_EQ(nullptr, ExportDoNotCall(journal, out, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(ReadAll(out), "+8613800138000\r\n01065521234\r\n+12125551234\r\n");
  Journal other;
  ASSERT_TRUE(other.Open(dir.Path("other.db").c_str(), nullptr));
  ASSERT_EQ(nullptr, ImportDoNotCall(other, out, kNow, &result));
  EXPECT_EQ(result.Added, 3u);
  EXPECT_TRUE(other.OnDoNotCall("8613800138000"));

  // Each number keeps where it came from.
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(journal.Db(),
                                          "SELECT DISTINCT source, added FROM "
                                          "do_not_call",
                                          -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_STREQ("导入 dnc.txt", reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  EXPECT_STREQ("2024-03-05 09:00:00", reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
  EXPECT_EQ(SQLITE_DONE, sqlite3_step(q));
  sqlite3_finalize(q);
}

TEST_F(DoNotCallList, TheCountryCodeSettingDecidesWhatIsHome) {
  journal.SetCountryCode("1");
  ASSERT_TRUE(journal.AddDoNotCall({"2125551234"}, "test", kNow));
  EXPECT_TRUE(journal.OnDoNotCall("+12125551234"));
  EXPECT_TRUE(journal.OnDoNotCall("12125551234"));
  EXPECT_FALSE(journal.OnDoNotCall("+862125551234"));
}

TEST_F(DoNotCallList, AFileOrJournalThatCannotBeUsedLeavesTheListAsItWas) {
  ASSERT_TRUE(journal.AddDoNotCall({"13800138000"}, "test", kNow));
  DoNotCallImport result;
  EXPECT_STREQ(kReadFileFailedMessage,
               ImportDoNotCall(journal, dir.Path("missing.txt"), kNow, &result));
  EXPECT_STREQ(kReadFileFailedMessage, ImportDoNotCall(journal, dir.Path(), kNow, &result));
  EXPECT_STREQ(kOpenFileFailedMessage,
               ExportDoNotCall(journal, dir.Path("no-such-folder/out.txt")));
  std::vector<std::string> numbers;
  ASSERT_TRUE(journal.DoNotCallNumbers(numbers));
  EXPECT_EQ(numbers, std::vector<std::string>{"13800138000"});

  // A journal that cannot record takes none of the file, and says so.
  const std::string file = dir.Write("dnc.txt", "13900139000\n");
  journal.Close();
  EXPECT_STREQ(kDoNotCallNotRecorded, ImportDoNotCall(journal, file, kNow, &result));
  EXPECT_STREQ(kReadFileFailedMessage, ExportDoNotCall(journal, dir.Path("out.txt")));
  ASSERT_TRUE(journal.Open(dir.Path("callforge.db").c_str(), nullptr));
  EXPECT_FALSE(journal.OnDoNotCall("13900139000"));
}

// An outbound export by outcome takes the numbers settled as on the list only when asked.
TEST(DoNotCallExport, TheOutcomeHasABoxOfItsOwn) {
  CallRecord dnc{}, failed{};
  dnc.Status = DoNotCall;
  failed.Status = Failed;
  ExportChoice choice;
  choice.Failed = choice.NoAnswer = choice.Connected = true;
  EXPECT_FALSE(IsOutboundRowSelected(dnc, choice));
  choice.DoNotCall = true;
  EXPECT_TRUE(IsOutboundRowSelected(dnc, choice));
  choice.Failed = false;
  EXPECT_FALSE(IsOutboundRowSelected(failed, choice));
  EXPECT_STREQ("免打扰", CallStatusText(DoNotCall));
}

}  // namespace
}  // namespace callforge::test::files
