/*
 * Tests the import of a text list of phone numbers into a document's outgoing rows, and the
 * deletion of that list. The fixture gives each test a fresh document, a temporary directory for
 * list files, and a sink that records each (row, number) pair the import reports, so a test can
 * compare those reports with the rows actually loaded. Sentinel helpers fill chosen outgoing and
 * incoming rows and counters before a refused or failing call and check afterwards that none of
 * them moved. Table-driven cases cover number extraction from one line, the rules that end a list,
 * the notice text, refusals by task state, and unreadable or binary input.
 */
#include "records/number_import.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files_temp_dir.h"

namespace callforge::test::files {
namespace {

class NumberImport : public ::testing::Test {
 protected:
  // Held through a unique_ptr so a test can swap in a freshly constructed document between cases
  // instead of clearing fields one by one.
  std::unique_ptr<CCallforgeDoc> doc = std::make_unique<CCallforgeDoc>();
  TempDir dir;
  // Filled in call order; tests expect the row indices to run 0, 1, 2… and to pair with the number
  // loaded in that row.
  std::vector<std::pair<uint32_t, std::string>> appended;

  // The lambda captures this, so the fixture must outlive the import call; it never clears
  // appended, which each case does itself.
  OutboundRowSink Sink() {
    return [this](uint32_t row, const CallRecord& r) { appended.emplace_back(row, r.Number); };
  }

  std::vector<std::string> LoadedNumbers() const {
    std::vector<std::string> numbers;
    // Reads only the first OutCount rows, so a sentinel left in row 9999 never shows up here.
    for (uint32_t i = 0; i < doc->OutCount; ++i) numbers.push_back(doc->OutRecord(i).Number);
    return numbers;
  }

  // Marks rows and counters so that a test can see whether anything changed.
  void FillSentinels() {
    // Row 9999 lies past an OutCount of 2, so a change there would show that a call wrote beyond
    // the loaded rows.
    for (uint32_t i : {0u, 1u, 9999u}) {
      std::strcpy(doc->OutRecord(i).Number, "555");
      doc->OutRecord(i).Status = Succeeded;
      doc->OutRecord(i).TalkSeconds = 9;
    }
    doc->OutCount = 2;
    doc->NextNumber = 1;
    doc->CompletedCount = 1;
    doc->OutRowChanged[1] = 1;
    std::strcpy(doc->InRecord(0).Number, "777");
    doc->InRecord(0).Status = InAnswered;
    doc->InCount = 1;
  }

  // NumbersLoaded is expected to be 0, so a caller that set it to 1 must reset it before calling
  // this, as the delete-refusal branch does.
  void ExpectSentinels() {
    for (uint32_t i : {0u, 1u, 9999u}) {
      EXPECT_STREQ("555", doc->OutRecord(i).Number);
      EXPECT_EQ(Succeeded, doc->OutRecord(i).Status);
    }
    EXPECT_EQ(2u, doc->OutCount);
    EXPECT_EQ(1u, doc->NextNumber);
    EXPECT_EQ(1u, doc->CompletedCount);
    EXPECT_EQ(1, doc->OutRowChanged[1]);
    EXPECT_EQ(0, doc->NumbersLoaded);
    ExpectIncomingUntouched();
  }

  void ExpectIncomingUntouched() {
    EXPECT_STREQ("777", doc->InRecord(0).Number);
    EXPECT_EQ(InAnswered, doc->InRecord(0).Status);
    EXPECT_EQ(1u, doc->InCount);
  }
};

TEST_F(NumberImport, LoadsTheNumberOfEachLine) {
  // Its first 20 and 21 characters give the cases on either side of the 20-digit limit.
  const std::string d30 = "123456789012345678901234567890";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> numbers;
    // Lines that hold text but no number; they make no row and do not end the list.
    uint32_t skipped = 0;
  };
  // An empty line ends the list, and so does a line shorter than three bytes with its CR counted:
  // "12\n" ends the list, while "12\r\n" is three bytes and loads 12. A last line without LF
  // follows the same rule, so "222" loads and "22" ends the list.
  const Case cases[] = {
      {"first, empty, third line", "13800138000\n\n13900139000\n", {"13800138000"}},
      {"CR LF ends", "13800138000\r\n13900139000\r\n", {"13800138000", "13900139000"}},
      {"a lone CR LF line ends the list", "111\r\n\r\n222\r\n", {"111"}},
      {"12 ends the list", "12\n345\n", {}},
      {"123 loads", "123\n", {"123"}},
      {"12 and a CR count three", "12\r\n", {"12"}},
      // Numbers as people write them: separators dropped, a leading plus kept.
      {"blanks between groups", "138 0013 8000\n", {"13800138000"}},
      {"dashes between groups", "138-0013-8000\n", {"13800138000"}},
      {"area code in brackets", "(010) 1234-5678\n", {"01012345678"}},
      {"dots between groups", "010.1234.5678\n", {"01012345678"}},
      {"a leading plus is kept", "+8613800138000\n456\n", {"+8613800138000", "456"}},
      {"plus and blanks", " +86 138 0013 8000\r\n", {"+8613800138000"}},
      {"a plus inside ends the number", "138+0013\n", {"138"}},
      {"a name after the number", "13800138000,Zhang San\n", {"13800138000"}},
      {"a name before the number is no number", "Zhang 13800138000\n777\n", {"777"}, 1},
      {"letters make no row", "abc\n456\n", {"456"}, 1},
      {"blanks and separators only", "   \n--()\n+ .\n456\n", {"456"}, 3},
      {"two letters end the list", "ab\n123\n", {}},
      {"a byte-order mark is no part of the text",
       "\xef\xbb\xbf"
       "13800138000\n456\n",
       {"13800138000", "456"}},
      // More than 20 digits are no phone number: columns run together, an ID.
      {"30 digits are no number", d30 + "\n456\n", {"456"}, 1},
      {"20 digits are a number", d30.substr(0, 20) + "\n", {d30.substr(0, 20)}},
      {"21 digits are none", d30.substr(0, 21) + "\n", {}, 1},
      {"a plus and 20 digits", "+" + d30.substr(0, 20) + "\n", {"+" + d30.substr(0, 20)}},
      {"21 digits joined by dashes are none", "1234-5678-9012-3456-7890-1\n", {}, 1},
      {"digits after 23 other bytes do not count", "abcdefghijklmnopqrstuvw1\n", {}, 1},
      {"no final LF", "111\n222", {"111", "222"}},
      {"a short last line without LF ends", "111\n22", {"111"}},
      {"empty file", "", {}},
      {"NUL bytes end a number", std::string("12\0003\n456\n", 8), {"12", "456"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document per case keeps rows from the previous case out of LoadedNumbers.
    doc = std::make_unique<CCallforgeDoc>();
    appended.clear();
    ListFacts facts;
    // Preset to 99 so the check proves the import writes the count rather than leaving it alone.
    facts.Skipped = 99;
    EXPECT_EQ(nullptr, ImportNumbers(*doc, dir.Write("list.txt", c.file), Sink(), &facts));
    EXPECT_EQ(c.numbers, LoadedNumbers());
    EXPECT_EQ(c.skipped, facts.Skipped);
    EXPECT_EQ(1, doc->NumbersLoaded);
    // Each successful import leaves NumbersLoaded at 1 and NextNumber back at 0, whatever the file
    // held.
    EXPECT_EQ(0u, doc->NextNumber);
    ASSERT_EQ(c.numbers.size(), appended.size());
    for (uint32_t i = 0; i < appended.size(); ++i) {
      EXPECT_EQ(i, appended[i].first);
      EXPECT_EQ(c.numbers[i], appended[i].second);
      EXPECT_EQ(NotCalled, doc->OutRecord(i).Status);
    }
  }
}

// Where a line's number ends: the joiners '-', '.', '(' and ')' and a single blank between short
// groups are inside a number; a second field (a date, a name, a count) is not part of it.
TEST(ListLineNumber, TheFirstFieldIsTheNumber) {
  const struct {
    const char* Line;
    // With "", ListLineNumber must return false and still write an empty string, since the buffer
    // is compared in every case.
    const char* Number;  // "" for none
  } cases[] = {
      {"13800138003 2024-05-01", "13800138003"},
      {"13800138003 2024.05.01", "13800138003"},
      {"13800138003 12", "13800138003"},
      {"13800138003\t2024-05-01", "13800138003"},
      {"13800138003,2024-05-01", "13800138003"},
      {"13800138003;张三", "13800138003"},
      {"138 0013 8003\t5", "13800138003"},
      {"138 0013 8003 2024-05-01", "13800138003"},
      {"+86 138 0013 8003 2024-05-01", "+8613800138003"},
      {"+86 138 0013 8003", "+8613800138003"},
      {"+86 13800138003", "+8613800138003"},
      {"0086 138 0013 8003", "008613800138003"},
      {"(010) 6552 1234", "01065521234"},
      {"010 65521234", "01065521234"},
      {"010-6552 1234", "01065521234"},
      {"0755 8888 6666 2024", "075588886666"},  // 16 digits: the last group is a field
      {"138  0013 8003", "138"},                // two blanks end it
      {"138 0013 8003 ", "13800138003"},
      {"138 x", "138"},
      {"  13800138003", "13800138003"},
      {"\t13800138003", ""},  // an empty first field
      {"2024-05-01 13800138003", "20240501"},
      {"1380013800320240501", "1380013800320240501"},
      {"123456789012345678901", ""},
      {"138-0013-8003-2024-0501-99", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    char number[kNumberSize];
    // true exactly when a number is expected. For example, "0755 8888 6666" joins into 12 digits,
    // and the fourth group is taken as a new field.
    EXPECT_EQ(ListLineNumber(c.Line, number), c.Number[0] != '\0');
    EXPECT_STREQ(number, c.Number);
  }
}

// Lines an empty line or the limit keeps from being read are counted, and the operator told.
TEST(NumberList, SaysWhatWasNotRead) {
  // Each line is 11 digits plus LF, 12 bytes, so substr(0, 12 * 10000) below cuts exactly the
  // first 10000 lines.
  std::string overLimit;
  for (int i = 0; i < 10003; ++i) overLimit += std::to_string(13800000000LL + i) + "\n";
  const struct {
    const char* Name;
    std::string Text;
    uint32_t Numbers;
    ListFacts Facts;
    std::string Window;
  } cases[] = {
      {"all read", "111\n222\n", 2, {}, ""},
      {"a trailing empty line", "111\n222\n\n\n \n", 2, {}, ""},
      {"numbers after an empty line",
       "111\n\n222\n333\n\n",
       1,
       {0, 2, ListEnd::EmptyLine, 2},
       "第 2 行是空行, 号码到此为止: 其后 2 行未读取。"},
      {"a CR LF line",
       "111\r\n\r\nabc\r\n",
       1,
       {0, 1, ListEnd::EmptyLine, 2},
       "第 2 行是空行, 号码到此为止: 其后 1 行未读取。"},
      {"skipped and not read",
       "abc\n111\n12\n333\n",
       1,
       {1, 1, ListEnd::EmptyLine, 3},
       "已跳过 1 行: 行中没有号码。\n第 3 行是空行, 号码到此为止: 其后 1 行未读取。"},
      {"past the limit",
       overLimit,
       10000,
       {0, 3, ListEnd::Limit, 10000},
       "号码已达上限 10000 个 (第 10000 行): 其后 3 行未读取。"},
      {"exactly the limit", overLimit.substr(0, 12 * 10000) + "\n", 10000, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ListFacts facts;
    uint32_t numbers = 0;
    ParseNumberList(
        c.Text, kMaxOutRecords, [&](const char*) { ++numbers; }, &facts);
    EXPECT_EQ(numbers, c.Numbers);
    EXPECT_EQ(facts.Skipped, c.Facts.Skipped);
    EXPECT_EQ(facts.NotRead, c.Facts.NotRead);
    EXPECT_EQ(facts.End, c.Facts.End);
    EXPECT_EQ(facts.EndLine, c.Facts.EndLine);
    // An empty message when nothing was skipped or left unread. Blank lines after the stop, as in
    // "a trailing empty line", are not counted as unread, but "abc" after an empty line is.
    EXPECT_EQ(ListNoticeMessage(facts), c.Window);
  }
}

TEST_F(NumberImport, FixtureFiles) {
  // Called without a sink or facts, which the two-argument form allows.
  EXPECT_EQ(nullptr, ImportNumbers(*doc, TestData("import_crlf.txt")));
  EXPECT_EQ((std::vector<std::string>{"13800138000", "13900139000", "10086"}), LoadedNumbers());

  doc = std::make_unique<CCallforgeDoc>();
  EXPECT_EQ(nullptr, ImportNumbers(*doc, TestData("import_bom.txt")));
  EXPECT_EQ((std::vector<std::string>{"13800138000", "13900139000"}), LoadedNumbers());
}

TEST_F(NumberImport, TakesAtMostTenThousandLines) {
  std::string file;
  // 12000 lines, 2000 past the limit; the last check shows the excess did not spill into the
  // incoming rows.
  for (int i = 0; i < 12000; ++i) file += std::to_string(13800000000LL + i) + "\n";
  ASSERT_EQ(nullptr, ImportNumbers(*doc, dir.Write("big.txt", file), Sink()));
  EXPECT_EQ(10000u, doc->OutCount);
  EXPECT_STREQ("13800000000", doc->OutRecord(0).Number);
  EXPECT_STREQ("13800009999", doc->OutRecord(9999).Number);
  EXPECT_EQ(10000u, appended.size());
  EXPECT_STREQ("", doc->InRecord(0).Number);  // row 10000 is the first incoming row
}

TEST_F(NumberImport, ANewListReplacesTheOldOneWhole) {
  // The task state is set by hand: NoTask allows an import and TaskDone allows a delete, as the
  // refusal table below lists.
  doc->Task = NoTask;
  ASSERT_EQ(nullptr, ImportNumbers(*doc, dir.Write("a.txt", "111\n222\n333\n")));
  doc->OutRecord(1).Status = Succeeded;
  doc->OutRecord(1).TalkSeconds = 30;
  std::strcpy(doc->OutRecord(1).Keys, "1#");
  doc->CompletedCount = 3;
  doc->NextNumber = 3;
  doc->Task = TaskDone;
  bool cleared = false;
  ASSERT_EQ(nullptr, DeleteNumbers(*doc, [&] { cleared = true; }));
  EXPECT_TRUE(cleared);
  doc->Task = NoTask;  // the scheduler's next tick

  ASSERT_EQ(nullptr, ImportNumbers(*doc, dir.Write("b.txt", "444\n")));
  EXPECT_EQ((std::vector<std::string>{"444"}), LoadedNumbers());
  EXPECT_EQ(0u, doc->CompletedCount);
  EXPECT_EQ(0u, doc->NextNumber);
  // Row 1 lies past the new count of 1, yet its number, status, talk time and keys are all empty,
  // so a delete clears the rows and does not just reset OutCount.
  const CallRecord& old = doc->OutRecord(1);
  EXPECT_STREQ("", old.Number);
  EXPECT_EQ(0, old.Status);
  EXPECT_EQ(0u, old.TalkSeconds);
  EXPECT_STREQ("", old.Keys);
}

TEST_F(NumberImport, RefusalsByTaskState) {
  const std::string list = dir.Write("list.txt", "13800138000\n");
  struct Case {
    uint8_t task;
    const char* importText;  // nullptr: allowed
    const char* deleteText;  // nullptr: deletes
  };
  // Import is allowed only with NoTask. Delete is refused with a no-task message when there is no
  // task, allowed in TaskStopped and TaskDone, and refused while any other state is active.
  const Case cases[] = {
      {NoTask, nullptr, "没有任务!"},
      {TaskStopped, "任务已存在!", nullptr},
      {TaskDone, "任务已存在!", nullptr},
      {CheckingPhones, "任务已存在!", "请先停止任务!"},
      {UploadingVoice, "任务已存在!", "请先停止任务!"},
      {TaskRunning, "任务已存在!", "请先停止任务!"},
      {TaskWaiting, "任务已存在!", "请先停止任务!"},
      {SendingNotice, "任务已存在!", "请先停止任务!"},
      {TaskStopping, "任务已存在!", "请先停止任务!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.task));
    doc = std::make_unique<CCallforgeDoc>();
    doc->Task = c.task;
    auto str = [](const char* s) { return std::string(s ? s : "(none)"); };
    // ImportRefusal must give the same answer that ImportNumbers returns below, without reading a
    // file.
    EXPECT_EQ(str(c.importText), str(ImportRefusal(*doc)));

    if (c.importText) {
      FillSentinels();
      EXPECT_EQ(str(c.importText), str(ImportNumbers(*doc, list, Sink())));
      ExpectSentinels();
      EXPECT_TRUE(appended.empty());
    } else {
      // With NoTask the import runs for real; FillSentinels then overwrites its rows before the
      // delete check.
      EXPECT_EQ(nullptr, ImportNumbers(*doc, list));
    }

    FillSentinels();
    // Set so that a successful delete shows itself by resetting it to 0.
    doc->NumbersLoaded = 1;
    int viewCleared = 0;
    EXPECT_EQ(str(c.deleteText), str(DeleteNumbers(*doc, [&] { ++viewCleared; })));
    if (c.deleteText) {
      EXPECT_EQ(0, viewCleared);
      EXPECT_EQ(1, doc->NumbersLoaded);
      doc->NumbersLoaded = 0;
      ExpectSentinels();
    } else {
      EXPECT_EQ(1, viewCleared);
      EXPECT_EQ(0, doc->NumbersLoaded);
      EXPECT_EQ(0u, doc->OutCount + doc->NextNumber + doc->CompletedCount);
      for (uint32_t i : {0u, 1u, 9999u}) {
        EXPECT_STREQ("", doc->OutRecord(i).Number);
        EXPECT_EQ(0, doc->OutRecord(i).Status);
        EXPECT_EQ(0u, doc->OutRecord(i).TalkSeconds);
      }
      // Compares the whole change-flag array as a string of kMaxOutRecords zero bytes;
      // FillSentinels had set entry 1.
      EXPECT_EQ(std::string(kMaxOutRecords, '\0'),
                std::string(reinterpret_cast<const char*>(doc->OutRowChanged), kMaxOutRecords));
      ExpectIncomingUntouched();
      EXPECT_EQ(c.task, doc->Task);  // the scheduler moves the task state
    }
  }
}

TEST_F(NumberImport, UnreadableFilesChangeNothing) {
  // A directory with a list-like name, an empty name that resolves to the temporary directory
  // itself, and a path under a missing folder must all fail like a missing file.
  std::filesystem::create_directory(dir.Path("folder.txt"));
  const std::string paths[] = {dir.Path("missing.txt"), dir.Path("folder.txt"), dir.Path(""),
                               dir.Path("no/such/list.txt")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    FillSentinels();
    EXPECT_STREQ("读取文件失败!", ImportNumbers(*doc, path, Sink()));
    ExpectSentinels();
    EXPECT_TRUE(appended.empty());
  }
}

TEST_F(NumberImport, BinaryFilesAndHugeLinesLoadCleanly) {
  std::string binary;
  uint32_t seed = 99;
  // A linear congruential generator with a fixed seed gives the same 1 MiB each run; the top byte
  // of each state is used because its bits vary most.
  for (int i = 0; i < 1 << 20; ++i) {
    seed = seed * 1664525u + 1013904223u;
    binary += static_cast<char>(seed >> 24);
  }
  ASSERT_EQ(nullptr, ImportNumbers(*doc, dir.Write("bin.txt", binary)));
  EXPECT_LE(doc->OutCount, kMaxOutRecords);
  for (uint32_t i = 0; i < doc->OutCount; ++i) {
    const char* n = doc->OutRecord(i).Number;
    // A NUL in the last byte shows that no number ran past its buffer.
    ASSERT_EQ('\0', n[kNumberSize - 1]);
    EXPECT_LT(0u, std::strlen(n));  // no row without a number
    // The number may hold only a plus and digits; where the plus may stand is checked by the table
    // tests.
    EXPECT_EQ(std::strlen(n), std::strspn(n, "+0123456789"));
  }

  doc = std::make_unique<CCallforgeDoc>();
  const std::string huge = std::string(4 << 20, '8');
  // Both 4 MiB lines are too long to be numbers and are skipped; the final "456" has three bytes
  // and no LF, so it still loads.
  ASSERT_EQ(nullptr, ImportNumbers(*doc, dir.Write("huge.txt", huge + "\n" + huge + "x\n456")));
  // Four million digits are no number.
  EXPECT_EQ((std::vector<std::string>{"456"}), LoadedNumbers());
}

}  // namespace
}  // namespace callforge::test::files
