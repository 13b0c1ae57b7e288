// Faults of the disk under the real file code: a disk that is full while a recording, the
// settings or an export are written, and a working folder that has turned read-only. Each must
// give its message, lose nothing that was settled, and leave the job going.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/scheduler.h"
#include "faults/small_disk.h"
#include "protocol/ready_phone.h"
#include "records/call_export.h"
#include "records/call_report.h"
#include "records/journal.h"
#include "records/settings_file.h"
#include "support/recording_ui.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

constexpr char kWaveWriteFailed[] = "写WAVE文件失败!";

std::string ReadAll(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A job of three answered calls, recorded, on one simulated phone.
class RecordedJob : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceSettings& cfg = sim.rig.Doc().Settings;
    cfg.MaxPdd = 30;
    cfg.MaxAlert = 30;
    cfg.MaxTalking = 60;
    cfg.RecordDelay = 1;
    cfg.VoiceRecord = 1;
    cfg.CallPauseMin = 1;
    cfg.CallPauseMax = 1;
    phonesim::CallPlan plan;
    plan.SetupMs = 2500;
    plan.RingSeconds = 2;
    plan.TalkSeconds = 4;
    sim.Phone(3).Config().DefaultPlan = plan;
    sim.rig.Start();
    AttachReadyPhone(sim.rig, 0, 3);
    CCallforgeDoc& doc = sim.rig.Doc();
    for (uint32_t i = 0; i < kCalls; ++i)
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "1380000%04u", i);
    doc.OutCount = kCalls;
    doc.NumbersLoaded = 1;
  }
  // Runs the job to its end; false when it did not end.
  bool RunJob() {
    CCallforgeDoc& doc = sim.rig.Doc();
    if (!sim.rig.RunUntil([&] { return doc.Task == TaskStopped; }, 2000)) return false;
    StartJob(sim.rig.Eng());
    return sim.rig.RunUntil([&] { return doc.Task == TaskDone; }, 600000, 50);
  }
  int Count(const char* text) {
    int n = 0;
    for (const ShownMessage& m : sim.rig.Ui().Messages) n += m.Text == text;
    return n;
  }

  static constexpr uint32_t kCalls = 3;
  SimRig sim{{3}};
  SmallDisk disk;
};

TEST_F(RecordedJob, AFullDiskGivesOneMessagePerRecordingAndTheCallsStaySettled) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 256 * 1024);
  disk.Fill(2048);  // room for a header, not for seconds of audio
  InFolder in(disk.Dir());
  ASSERT_TRUE(RunJob());

  CCallforgeDoc& doc = sim.rig.Doc();
  EXPECT_EQ(kCalls, doc.CompletedCount);
  for (uint32_t i = 0; i < kCalls; ++i)
    EXPECT_EQ(Succeeded, doc.OutRecord(i).Status) << "row " << i << " keeps its outcome";
  EXPECT_EQ(static_cast<int>(kCalls), Count(kWaveWriteFailed));
  EXPECT_EQ(kCalls, sim.rig.Ui().Messages.size()) << "nothing but the failed recordings";
  for (const auto& c : sim.Phone(3).Calls()) EXPECT_FALSE(c.Audio.empty());
}

// Not even a header fits: the file that could not be started is taken away again, so nothing
// is left for the repair of the next start to settle as an empty recording.
TEST_F(RecordedJob, ARecordingWhoseHeaderCannotBeWrittenLeavesNoFile) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 256 * 1024);
  disk.Fill(0);
  InFolder in(disk.Dir());
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(kCalls, sim.rig.Doc().CompletedCount);
  for (uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(Succeeded, sim.rig.Doc().OutRecord(i).Status);
  EXPECT_EQ(static_cast<int>(kCalls), Count(kWaveWriteFailed));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(disk.Dir()))
    if (e.path().filename() != "filler") left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(RecordedJob, AReadOnlyFolderGivesOneMessagePerRecordingAndTheCallsStaySettled) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 256 * 1024);
  disk.MakeReadOnly();
  InFolder in(disk.Dir());
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(kCalls, sim.rig.Doc().CompletedCount);
  for (uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(Succeeded, sim.rig.Doc().OutRecord(i).Status);
  EXPECT_EQ(static_cast<int>(kCalls), Count(kWaveWriteFailed));
}

// The journal meets a full disk after the first call: it says so once, and as its results can
// no longer be recorded the job stops before the next dial; what it had written before is still
// there once there is room again.
TEST_F(RecordedJob, AJournalOnAFullDiskStopsTheJobAndKeepsWhatItHad) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 1024 * 1024);
  InFolder in(disk.Dir());
  Engine& engine = sim.rig.Eng();
  CCallforgeDoc& doc = sim.rig.Doc();
  auto journal = std::make_unique<Journal>();
  ASSERT_TRUE(journal->Open(kJournalFileName, &sim.rig.Ui()));
  engine.Log = journal.get();
  journal->BeginJob("numbers.txt", "0123456789abcdef", kCalls, doc.Settings,
                    engine.Time->LocalNow());

  ASSERT_TRUE(sim.rig.RunUntil([&] { return doc.Task == TaskStopped; }, 2000));
  StartJob(engine);
  ASSERT_TRUE(sim.rig.RunUntil([&] { return doc.CompletedCount >= 1; }, 600000, 50));
  ASSERT_EQ(1u, sim.Phone(3).Calls().size());
  disk.Fill(0);
  ASSERT_TRUE(sim.rig.RunUntil([&] { return doc.Task == TaskStopped || doc.Task == TaskDone; },
                               600000, 50));

  EXPECT_EQ(TaskStopped, doc.Task) << "the job went on without its journal";
  EXPECT_EQ(1u, sim.Phone(3).Calls().size()) << "a number was dialled that could not be recorded";
  EXPECT_EQ(Succeeded, doc.OutRecord(0).Status);
  for (uint32_t i = 1; i < kCalls; ++i) EXPECT_EQ(NotCalled, doc.OutRecord(i).Status) << i;
  int journalMessages = 0;
  for (const ShownMessage& m : sim.rig.Ui().Messages)
    journalMessages += m.Text.find(kJournalFileName) != std::string::npos;
  EXPECT_EQ(1, journalMessages) << "the journal's fault is reported once";
  EXPECT_EQ(1u, sim.rig.Ui().Messages.size());
  EXPECT_FALSE(journal->IsOpen());
  engine.Log = nullptr;
  journal.reset();

  std::remove(disk.Path("filler").c_str());
  Journal again;
  ASSERT_TRUE(again.Open(kJournalFileName, nullptr));
  const auto jobs = again.History(10);
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ(jobs[0].Answered, 1u) << "the call settled before the disk filled was lost";
}

// A journal in a folder that has turned read-only is still read, whether the last program closed
// it or died with its log not yet folded back: the unfinished job and its settled rows come back
// for the resume. It cannot record, and says so once.
TEST(ReadOnlyJournal, IsStillReadWhetherClosedOrLeftByADeadProgram) {
  constexpr CallTime kAt{2024, 3, 5, 9, 0, 0};
  for (const bool died : {false, true}) {
    SCOPED_TRACE(died ? "left by a program that died" : "closed");
    SmallDisk disk;
    MOUNT_SMALL_DISK_OR_SKIP(disk, 1024 * 1024);
    const std::string path = disk.Path(kJournalFileName);
    // Written by another process, which may end without closing it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Journal j;
      if (!j.Open(path.c_str(), nullptr)) _exit(1);
      DeviceSettings settings{};
      j.BeginJob("numbers.txt", "hash-1", 3, settings, kAt);
      CallRecord rec{};
      for (uint32_t row = 0; row < 3; ++row) {
        std::snprintf(rec.Number, sizeof rec.Number, "1380000000%u", row);
        rec.Status = Dialing;
        j.CallDialled(0, 3, row, rec);
        rec.Status = row == 1 ? NoAnswer : Succeeded;
        if (row != 2) j.CallSettled(true, 0, 3, row, rec, kAt);  // row 2: in progress
      }
      if (died) _exit(j.IsOpen() ? 0 : 2);
      j.Close();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(died, std::filesystem::exists(path + "-wal"));
    disk.MakeReadOnly();

    RecordingUi ui;
    Journal journal;
    journal.Open(path.c_str(), &ui);
    EXPECT_TRUE(journal.IsOpen());
    EXPECT_FALSE(journal.CanRecord());
    const JournalJobSummary job = journal.UnfinishedJob("hash-1");
    EXPECT_EQ(job.Numbers, 3u);
    const std::vector<JournalSettledRow> rows = journal.ResumeJob(job.Id, kAt);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Record.Status, Succeeded);
    EXPECT_EQ(rows[1].Row, 1u);
    EXPECT_EQ(rows[1].Record.Status, NoAnswer);
    EXPECT_EQ(journal.History(5).size(), 1u) << "the history cannot be read";
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_NE(ui.Messages[0].Text.find(kJournalFileName), std::string::npos);
  }
}

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = std::make_unique<CCallforgeDoc>();
    for (uint32_t i = 0; i < kRows; ++i) {
      std::snprintf(doc_->OutRecord(i).Number, kNumberSize, "1390000%04u", i);
      doc_->OutRecord(i).Status = i % 2 ? Succeeded : Failed;
    }
    doc_->OutCount = kRows;
    doc_->Task = TaskDone;
  }
  static constexpr uint32_t kRows = 400;  // some 5 KB of numbers
  std::unique_ptr<CCallforgeDoc> doc_;
  SmallDisk disk;
};

TEST_F(FileFaults, AnExportOnAFullDiskIsReportedAndTheRowsStay) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 64 * 1024);
  disk.Fill(1024);
  ExportChoice all;
  all.All = true;
  const char* result = ExportNumbers(*doc_, ExportTable::Outbound, all, disk.Path("out.txt"));
  ASSERT_NE(nullptr, result) << "a cut-short export passed for written";
  EXPECT_STREQ(kWriteFileFailedMessage, result);
  EXPECT_EQ(kRows, doc_->OutCount);
  EXPECT_STREQ("13900000399", doc_->OutRecord(kRows - 1).Number);
  // With room again the same export goes through whole.
  std::remove(disk.Path("filler").c_str());
  ASSERT_EQ(nullptr, ExportNumbers(*doc_, ExportTable::Outbound, all, disk.Path("out.txt")));
  EXPECT_EQ(kRows * 13, ReadAll(disk.Path("out.txt")).size());
}

TEST_F(FileFaults, AnExportIntoAReadOnlyFolderIsReported) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 64 * 1024);
  disk.MakeReadOnly();
  ExportChoice all;
  all.All = true;
  EXPECT_STREQ(kOpenFileFailedMessage,
               ExportNumbers(*doc_, ExportTable::Outbound, all, disk.Path("out.txt")));
}

// A call report that does not fit leaves the report saved before as it was, and nothing half
// written beside it; with room again it is written whole.
TEST_F(FileFaults, ACallReportOnAFullDiskKeepsTheOldReport) {
  for (const char* name : {"report.csv", "report.xlsx"}) {
    SCOPED_TRACE(name);
    SmallDisk small;
    MOUNT_SMALL_DISK_OR_SKIP(small, 256 * 1024);
    const std::string path = small.Path(name);
    doc_->OutCount = 10;
    ASSERT_EQ(nullptr, WriteCallReport(*doc_, true, path));
    const std::string before = ReadAll(path);
    doc_->OutCount = kRows;
    small.Fill(0);
    EXPECT_STREQ(kReportWriteFailed, WriteCallReport(*doc_, true, path));
    EXPECT_EQ(before, ReadAll(path));
    EXPECT_EQ(nullptr, std::fopen((path + ".new").c_str(), "rb")) << "a half-written file was left";
    std::remove(small.Path("filler").c_str());
    ASSERT_EQ(nullptr, WriteCallReport(*doc_, true, path));
    EXPECT_GT(ReadAll(path).size(), before.size());
  }
}

TEST_F(FileFaults, ACallReportIntoAReadOnlyFolderIsReported) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 64 * 1024);
  disk.MakeReadOnly();
  for (const char* name : {"report.csv", "report.xlsx"})
    EXPECT_STREQ(kReportWriteFailed, WriteCallReport(*doc_, true, disk.Path(name))) << name;
}

// A save on a full disk either goes through whole or reports that it did not, and then the
// settings saved before are still in the file; the values in force are the new ones either way
// (as the form promises). Never a lost or half-written file.
TEST_F(FileFaults, SettingsSavedOnAFullDiskKeepTheOldFileOrTheNewOneWhole) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 64 * 1024);
  const std::string path = disk.Path(kSettingsFileName);
  SettingsForm form = SettingsFormFrom(DefaultSettings());
  form.AddPrefix = "17951";
  ASSERT_TRUE(SaveSettings(*doc_, form, path));
  const std::string before = ReadAll(path);
  ASSERT_FALSE(before.empty());

  disk.Fill(0);
  form.AddPrefix = "12593";
  form.CustomerSmsContent = std::string(390, 'x');
  const bool saved = SaveSettings(*doc_, form, path);
  EXPECT_STREQ("12593", doc_->Settings.AddPrefix);
  auto loaded = std::make_unique<CCallforgeDoc>();
  LoadSettings(*loaded, path);
  if (saved) {
    EXPECT_EQ(FormatSettingsFile(doc_->Settings), ReadAll(path));
  } else {
    EXPECT_EQ(before, ReadAll(path)) << "the old settings file was lost";
    EXPECT_STREQ("17951", loaded->Settings.AddPrefix);
  }
}

TEST_F(FileFaults, SettingsInAReadOnlyFolderAreReadAndNotWritten) {
  MOUNT_SMALL_DISK_OR_SKIP(disk, 64 * 1024);
  const std::string path = disk.Path(kSettingsFileName);
  SettingsForm form = SettingsFormFrom(DefaultSettings());
  form.AddPrefix = "17951";
  ASSERT_TRUE(SaveSettings(*doc_, form, path));
  const std::string before = ReadAll(path);
  disk.MakeReadOnly();

  auto loaded = std::make_unique<CCallforgeDoc>();
  LoadSettings(*loaded, path);
  EXPECT_STREQ("17951", loaded->Settings.AddPrefix);
  form.AddPrefix = "12593";
  EXPECT_FALSE(SaveSettings(*loaded, form, path));
  EXPECT_EQ(before, ReadAll(path));
}

}  // namespace
}  // namespace callforge::test
