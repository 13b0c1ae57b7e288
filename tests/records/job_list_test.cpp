// Loading a number list as a job, below both heads: the list's identity (SHA-256 of the file,
// its name), the unfinished job it finds in the journal, and the two answers to the question.
#include "records/job_list.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "files_temp_dir.h"
#include "records/number_import.h"
#include "support/recording_ui.h"
#include "support/virtual_clock.h"

namespace callforge::test {
namespace {

using files::TempDir;

TEST(ListFile, HashIsTheSha256OfTheWholeFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("folder"));
  const struct {
    const char* Name;
    std::string Path;
    const char* Hash;
  } cases[] = {
      {"empty", dir.Write("empty.txt", ""),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", dir.Write("abc.txt", "abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Past the end of one read block.
      {"a million a", dir.Write("long.txt", std::string(1000000, 'a')),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"missing", dir.Path("none.txt"), ""},
      {"a folder", dir.Path("folder"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ListFileHash(c.Path), c.Hash);
  }
  EXPECT_EQ(ListTextHash("abc"), ListFileHash(dir.Path("abc.txt")));
}

TEST(ListFile, NameIsTheLastPartAsUtf8) {
  EXPECT_EQ(ListFileName("/home/op/lists/numbers.txt"), "numbers.txt");
  EXPECT_EQ(ListFileName("numbers.txt"), "numbers.txt");
  EXPECT_EQ(ListFileName("/lists/名单.txt"), "名单.txt");
  // A name copied from a Chinese Windows disk keeps its GBK bytes.
  EXPECT_EQ(ListFileName("/lists/\xC3\xFB\xB5\xA5.txt"), "名单.txt");
}

class JobListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.Doc = doc.get();
    engine.Ui = &ui;
    engine.Time = &clock;
    clock.SetLocalStart(2024, 3, 5, 9, 0, 0);
    list = dir.Write("numbers.txt", "13800000001\n13800000002\nno number\n13800000003\n");
  }
  void OpenJournal() {
    ASSERT_TRUE(journal.Open(dir.Path("callforge.db").c_str(), &ui));
    engine.Log = &journal;
  }
  LoadedList Load(const std::string& path) {
    doc->Task = NoTask;  // as the scheduler leaves it once a list is gone
    return LoadJobList(*doc, engine.Log, path);
  }
  // Row 0 is dialled and settled; the program then ends.
  void SettleFirstRow() {
    CallRecord& rec = doc->OutRecord(0);
    rec.Status = Dialing;
    rec.StartTime = clock.LocalNow();
    journal.CallDialled(0, 3, 0, rec);
    rec.Status = Succeeded;
    rec.TalkSeconds = 42;
    std::snprintf(rec.Keys, sizeof rec.Keys, "9");
    journal.CallSettled(true, 0, 3, 0, rec, clock.LocalNow());
  }
  int64_t Jobs() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(journal.Db(), "SELECT count(*) FROM jobs", -1, &s, nullptr);
    const int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }

  TempDir dir;
  std::unique_ptr<CCallforgeDoc> doc = std::make_unique<CCallforgeDoc>();
  Engine engine;
  RecordingUi ui;
  VirtualClock clock;
  Journal journal;
  std::string list;
};

TEST_F(JobListTest, TheSameListFindsItsUnfinishedJobAndEitherAnswerIsKept) {
  OpenJournal();
  LoadedList first = Load(list);
  ASSERT_EQ(first.Failure, nullptr);
  EXPECT_EQ(first.Loaded, 3u);
  EXPECT_EQ(first.Facts.Skipped, 1u);
  EXPECT_EQ(first.Name, "numbers.txt");
  EXPECT_EQ(first.Hash, ListFileHash(list));
  EXPECT_EQ(first.Unfinished.Id, 0);  // a new list: nothing to ask
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), first, false), 0u);
  const int64_t job = journal.CurrentJob();
  ASSERT_NE(job, 0);
  SettleFirstRow();

  // Loaded again and continued: the settled row comes back, the rest is dialled.
  LoadedList again = Load(list);
  EXPECT_EQ(again.Unfinished.Id, job);
  EXPECT_EQ(doc->CompletedCount, 0u);
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), again, true), 1u);
  EXPECT_EQ(journal.CurrentJob(), job);
  EXPECT_EQ(doc->OutRecord(0).Status, Succeeded);
  EXPECT_STREQ(doc->OutRecord(0).Keys, "9");
  EXPECT_EQ(doc->CompletedCount, 1u);
  EXPECT_EQ(doc->NextNumber, 1u);
  EXPECT_EQ(Jobs(), 1);

  // Loaded again and not continued: a new job, every row to dial.
  LoadedList fresh = Load(list);
  EXPECT_EQ(fresh.Unfinished.Id, job);
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), fresh, false), 0u);
  EXPECT_NE(journal.CurrentJob(), job);
  EXPECT_EQ(doc->OutRecord(0).Status, NotCalled);
  EXPECT_EQ(doc->CompletedCount, 0u);
  EXPECT_EQ(Jobs(), 2);

  // The job begun anew has dialled nobody yet: the old one is still the one to ask about, with
  // what the operator needs to decide.
  clock.SetLocalStart(2024, 3, 6, 10, 30, 0);
  LoadedList later = Load(list);
  EXPECT_EQ(later.Unfinished.Id, job);
  EXPECT_EQ(later.Unfinished.ListName, "numbers.txt");
  EXPECT_EQ(later.Unfinished.Created, "2024-03-05 09:00:00");
  EXPECT_EQ(later.Unfinished.Numbers, 3u);
  EXPECT_EQ(later.Unfinished.Settled, 1u);
  EXPECT_EQ(ResumeFacts(later.Unfinished),
            "号码文件: numbers.txt\n开始时间: 2024-03-05 09:00:00\n已完成: 1 / 3 个号码");
  // Once the new job has dialled, it is the most recent one.
  OpenListJob(*doc, engine.Log, clock.LocalNow(), later, false);
  const int64_t newer = journal.CurrentJob();
  CallRecord& rec = doc->OutRecord(2);
  rec.Status = Dialing;
  journal.CallDialled(0, 3, 2, rec);
  LoadedList newest = Load(list);
  EXPECT_EQ(newest.Unfinished.Id, newer);
  EXPECT_EQ(newest.Unfinished.Created, "2024-03-06 10:30:00");
  EXPECT_EQ(newest.Unfinished.Settled, 0u);

  // Another list's content is another job.
  LoadedList other = Load(dir.Write("other.txt", "13900000001\n"));
  EXPECT_EQ(other.Unfinished.Id, 0);
  EXPECT_TRUE(ui.Messages.empty());
}

// The rows are read before the question; another program takes the journal's write lock while
// it is open: Yes still brings them back, and the journal says once that it stops.
TEST_F(JobListTest, AResumeTheJournalCannotMarkStillRestoresTheSettledRows) {
  OpenJournal();
  OpenListJob(*doc, engine.Log, clock.LocalNow(), Load(list), false);
  const int64_t job = journal.CurrentJob();
  SettleFirstRow();
  const LoadedList again = Load(list);
  ASSERT_EQ(again.Unfinished.Id, job);
  ASSERT_EQ(again.Unfinished.Rows.size(), 1u);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.Path("callforge.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), again, true), 1u);
  EXPECT_EQ(doc->OutRecord(0).Status, Succeeded);
  EXPECT_EQ(doc->CompletedCount, 1u);
  EXPECT_EQ(doc->NextNumber, 1u);
  EXPECT_FALSE(journal.IsOpen());
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_NE(ui.Messages[0].Text.find("locked"), std::string::npos) << ui.Messages[0].Text;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

// A list that grew or was edited has other bytes: the job of the list of the same name is found
// by the numbers they share, and taking it up keeps what it settled settled, across a further
// resume of the new job too.
TEST_F(JobListTest, AListThatChangedFindsTheJobOfItsNameByItsNumbers) {
  OpenJournal();
  OpenListJob(*doc, engine.Log, clock.LocalNow(), Load(list), false);
  const int64_t first = journal.CurrentJob();
  SettleFirstRow();  // 13800000001 answered

  // One number added at the end, one in front: rows move, the settled number is still settled.
  const std::string grown =
      dir.Write("numbers.txt", "13800000009\n13800000001\n13800000002\n13800000003\n");
  LoadedList again = Load(grown);
  EXPECT_EQ(again.Unfinished.Id, 0);
  ASSERT_EQ(again.Similar.Id, first);
  EXPECT_EQ(again.Similar.Known, 1u);
  EXPECT_EQ(again.Similar.InList, 1u);
  EXPECT_EQ(again.Similar.Settled, 1u);
  EXPECT_FALSE(again.Similar.Finished);
  EXPECT_EQ(CarryFacts(again.Similar),
            "号码文件: numbers.txt\n开始时间: 2024-03-05 09:00:00\n"
            "该任务拨过的 1 个号码中, 本文件有 1 个, 其中已完成 1 个");
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), again, true), 1u);
  const int64_t second = journal.CurrentJob();
  EXPECT_NE(second, first);
  EXPECT_EQ(doc->OutRecord(1).Status, Succeeded);
  EXPECT_STREQ(doc->OutRecord(1).Keys, "9");
  EXPECT_EQ(doc->OutRecord(0).Status, NotCalled);
  EXPECT_EQ(doc->CompletedCount, 1u);
  EXPECT_EQ(doc->NextNumber, 0u);
  EXPECT_EQ(Jobs(), 2);

  // The new job dials its first row and stops; the same list again takes it up, and the number
  // the first job settled comes back with it.
  CallRecord& rec = doc->OutRecord(0);
  rec.Status = Dialing;
  journal.CallDialled(0, 3, 0, rec);
  rec.Status = NoAnswer;
  journal.CallSettled(true, 0, 3, 0, rec, clock.LocalNow());
  LoadedList resumed = Load(grown);
  ASSERT_EQ(resumed.Unfinished.Id, second);
  EXPECT_EQ(resumed.Unfinished.Settled, 2u);
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), resumed, true), 2u);
  EXPECT_EQ(doc->OutRecord(0).Status, NoAnswer);
  EXPECT_EQ(doc->OutRecord(1).Status, Succeeded);
  EXPECT_EQ(doc->NextNumber, 2u);

  // Not taken up: a new job, everything to dial.
  LoadedList fresh = Load(grown);
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), fresh, false), 0u);
  EXPECT_EQ(doc->CompletedCount, 0u);
  EXPECT_EQ(doc->OutRecord(1).Status, NotCalled);
  EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(JobListTest, AFinishedJobOfTheSameNameIsFoundOnlyWhenMostOfItsNumbersAreHere) {
  OpenJournal();
  OpenListJob(*doc, engine.Log, clock.LocalNow(), Load(list), false);
  const int64_t job = journal.CurrentJob();
  for (uint32_t row = 0; row < 3; ++row) {
    CallRecord& rec = doc->OutRecord(row);
    rec.Status = Dialing;
    journal.CallDialled(0, 3, row, rec);
    rec.Status = row == 1 ? Failed : Succeeded;
    journal.CallSettled(true, 0, 3, row, rec, clock.LocalNow());
  }
  journal.NoteTask(TaskRunning, clock.LocalNow());
  journal.NoteTask(TaskDone, clock.LocalNow());
  const struct {
    const char* Name;
    const char* File;
    const char* Text;
    int64_t Similar;  // the job found, or 0
    uint32_t InList, Settled;
  } cases[] = {
      {"the same bytes", "numbers.txt", "13800000001\n13800000002\nno number\n13800000003\n", job,
       3, 3},
      {"two of three", "numbers.txt", "13800000001\n13800000003\n13900000000\n", job, 2, 2},
      {"one of three", "numbers.txt", "13800000001\n13900000000\n13900000001\n", 0, 0, 0},
      {"another name", "other.txt", "13800000001\n13800000002\n13800000003\n", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const LoadedList loaded = Load(dir.Write(c.File, c.Text));
    EXPECT_EQ(loaded.Unfinished.Id, 0);
    EXPECT_EQ(loaded.Similar.Id, c.Similar);
    if (c.Similar == 0) continue;
    EXPECT_TRUE(loaded.Similar.Finished);
    EXPECT_EQ(loaded.Similar.Known, 3u);
    EXPECT_EQ(loaded.Similar.InList, c.InList);
    EXPECT_EQ(loaded.Similar.Settled, c.Settled);
  }
}

TEST_F(JobListTest, AListThatCannotBeReadChangesNothing) {
  OpenJournal();
  ASSERT_EQ(Load(list).Failure, nullptr);
  const LoadedList failed = Load(dir.Path("gone.txt"));
  EXPECT_STREQ(failed.Failure, kReadFileFailedMessage);
  EXPECT_EQ(failed.Loaded, 0u);
  EXPECT_EQ(doc->OutCount, 3u);
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), failed, false), 0u);
  EXPECT_EQ(Jobs(), 0);
}

TEST_F(JobListTest, WithoutAJournalTheListIsLoadedAlone) {
  const LoadedList loaded = Load(list);
  ASSERT_EQ(loaded.Failure, nullptr);
  EXPECT_EQ(loaded.Loaded, 3u);
  EXPECT_EQ(loaded.Hash, "");
  EXPECT_EQ(loaded.Unfinished.Id, 0);
  EXPECT_EQ(OpenListJob(*doc, engine.Log, clock.LocalNow(), loaded, true), 0u);
  EXPECT_EQ(doc->OutCount, 3u);
}

}  // namespace
}  // namespace callforge::test
