// The list as the real callforge-station reads it, on phones simulated by callforge-phonesim:
// from a pipe and a FIFO (read once), with lines it does not read (said), and a list that
// changed since its job (said; --resume keeps what that job settled).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "station/station_options.h"
#include "station_process.h"

namespace callforge::test {
namespace {

using nlohmann::json;
using phonesim::TruthRecord;

std::vector<json> OfEvent(const std::vector<json>& events, const std::string& kind) {
  std::vector<json> out;
  for (const json& e : events)
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

class StationList : public ::testing::Test {
 protected:
  void SetUp() override {
    comDir = work / "com";
    WriteWholeFile(work / "devcfg.txt", ShortSettings());
    phones = std::make_unique<PhoneSim>(std::vector<std::string>{"--ports", "3,7"}, comDir,
                                        work / "truth.txt");
    ASSERT_TRUE(phones->WaitReady({3, 7}, 10000));
  }

  std::unique_ptr<StationRun> Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", work.Path(), "--ports", "3,7", "--json"});
    return std::make_unique<StationRun>(args, comDir, out.Path());
  }

  // How often each number was dialled, by the phones' account.
  std::map<std::string, int> DialCounts() {
    std::map<std::string, int> counts;
    for (const TruthRecord& call : OfKind(phones->Truth(), "call"))
      if (call.Text("dir") == "out") ++counts[call.Text("number")];
    return counts;
  }

  ScratchDir work;
  ScratchDir out;
  std::string comDir;
  std::unique_ptr<PhoneSim> phones;
};

// `--list <(...)`: the shell hands the program the reading end of a pipe as /dev/fd/N. Read
// twice, the second read found nothing: 0 numbers and "done".
TEST_F(StationList, AListFromAPipeIsReadOnceAndCalled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFD, FD_CLOEXEC), 0);  // the station holds only the reading end
  const std::string text = "13800000001\n13800000002\n13800000003\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto run = Start({"--list", "/dev/fd/" + std::to_string(fds[0])});
  ::close(fds[0]);
  ASSERT_EQ(run->Wait(120000), ExitJobDone) << run->Err();
  const std::vector<json> lists = OfEvent(run->Events(), "list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["numbers"], 3);
  EXPECT_EQ(DialCounts(), (std::map<std::string, int>{
                              {"13800000001", 1}, {"13800000002", 1}, {"13800000003", 1}}));
}

TEST_F(StationList, AnEmptyPipeIsStatus2WithOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFD, FD_CLOEXEC), 0);
  ::close(fds[1]);
  auto run = Start({"--list", "/dev/fd/" + std::to_string(fds[0])});
  ::close(fds[0]);
  EXPECT_EQ(run->Wait(20000), ExitBadInput);
  const std::string err = run->Err();
  EXPECT_NE(err.find("holds no number"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(run->Out().find("done"), std::string::npos) << run->Out();
}

// A FIFO nobody writes to yet: the station says it waits, and calls what a writer then sends.
TEST_F(StationList, AFifoWithoutAWriterIsWaitedForSayingSo) {
  const std::string fifo = work / "numbers.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto run = Start({"--list", "numbers.fifo"});
  bool said = false;
  for (int waited = 0; !said && waited < 10000; waited += 50) {
    said = run->Err().find("waiting for a writer") != std::string::npos;
    if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(said) << run->Err();
  EXPECT_TRUE(run->Running());
  {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string text = "13800000001\n13800000002\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ASSERT_EQ(run->Wait(120000), ExitJobDone) << run->Err();
  EXPECT_EQ(DialCounts(), (std::map<std::string, int>{{"13800000001", 1}, {"13800000002", 1}}));
}

// The first field is the number; the lines an empty line leaves unread are said.
TEST_F(StationList, SaysWhatItDidNotReadAndDialsTheFirstField) {
  WriteWholeFile(work / "numbers.txt",
                 "13800000001 2024-05-01\n138 0000 0002\n\n13800000003\n13800000004\n");
  auto run = Start({"--list", "numbers.txt"});
  ASSERT_EQ(run->Wait(120000), ExitJobDone) << run->Err();
  const std::vector<json> lists = OfEvent(run->Events(), "list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["numbers"], 2);
  EXPECT_EQ(lists[0]["lines_not_read"], 2);
  EXPECT_EQ(lists[0]["not_read_reason"], "empty_line");
  EXPECT_EQ(lists[0]["end_line"], 3);
  EXPECT_EQ(DialCounts(), (std::map<std::string, int>{{"13800000001", 1}, {"13800000002", 1}}));

  // As a line for a person too.
  auto plain =
      std::make_unique<StationRun>(std::vector<std::string>{"--dir", work.Path(), "--ports", "3,7",
                                                            "--list", "numbers.txt", "--new"},
                                   comDir, out.Path());
  ASSERT_EQ(plain->Wait(120000), ExitJobDone) << plain->Err();
  EXPECT_NE(plain->Out().find("list numbers.txt: 2 numbers; 2 lines not read: line 3 is empty "
                              "and ends the list"),
            std::string::npos)
      << plain->Out();
}

// A number appended to a list that was called: the station says how much of the earlier job the
// list holds, and dials nothing unless told; --resume dials only the new number.
TEST_F(StationList, AListThatGrewIsTakenUpWithResume) {
  WriteWholeFile(work / "numbers.txt", "13800000001\n13800000002\n");
  auto first = Start({"--list", "numbers.txt"});
  ASSERT_EQ(first->Wait(120000), ExitJobDone) << first->Err();
  ASSERT_EQ(DialCounts().size(), 2u);

  WriteWholeFile(work / "numbers.txt", "13800000001\n13800000002\n13800000003\n");
  auto unsaid = Start({"--list", "numbers.txt"});
  ASSERT_EQ(unsaid->Wait(60000), ExitBadInput) << unsaid->Err();
  EXPECT_NE(unsaid->Err().find("holds 2 of the 2 numbers job 1 (numbers.txt, "), std::string::npos)
      << unsaid->Err();
  EXPECT_NE(unsaid->Err().find("finished) dialled, 2 of them settled: --resume"), std::string::npos)
      << unsaid->Err();
  EXPECT_EQ(DialCounts().size(), 2u);

  auto resumed = Start({"--list", "numbers.txt", "--resume"});
  ASSERT_EQ(resumed->Wait(120000), ExitJobDone) << resumed->Err();
  const std::vector<json> jobs = OfEvent(resumed->Events(), "job");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["carried_from"], 1);
  EXPECT_EQ(jobs[0]["settled_before"], 2);
  EXPECT_EQ(DialCounts(), (std::map<std::string, int>{
                              {"13800000001", 1}, {"13800000002", 1}, {"13800000003", 1}}));
  const json summary = OfEvent(resumed->Events(), "summary").at(0);
  EXPECT_EQ(summary["numbers"], 3);
  EXPECT_EQ(summary["not_called"], 0);
}

// The do-not-call list through the real program: imported in any number form, the numbers on it
// never dialled in the job and settled as "免打扰" (the summary counts them), exported again; a
// file that cannot be read is status 2 and changes nothing.
TEST_F(StationList, DoNotCallNumbersAreImportedNeverDialledAndExported) {
  WriteWholeFile(work / "dnc.txt", "+8613800000002\r\n008613800000004\r\nno number\r\n");
  auto import = Start({"--dnc-import", "dnc.txt"});
  ASSERT_EQ(import->Wait(20000), ExitJobDone) << import->Err();
  EXPECT_NE(import->Err().find("免打扰号码: 已导入 2 个, 新增 2 个。"), std::string::npos)
      << import->Err();
  EXPECT_TRUE(DialCounts().empty());  // the import alone touches no phone

  auto missing = Start({"--dnc-import", "missing.txt"});
  EXPECT_EQ(missing->Wait(20000), ExitBadInput);
  EXPECT_NE(missing->Err().find("missing.txt"), std::string::npos) << missing->Err();

  WriteWholeFile(work / "numbers.txt", "13800000001\n13800000002\n13800000003\n8613800000004\n");
  auto run = Start({"--list", "numbers.txt"});
  ASSERT_EQ(run->Wait(120000), ExitJobDone) << run->Err();
  EXPECT_EQ(DialCounts(), (std::map<std::string, int>{{"13800000001", 1}, {"13800000003", 1}}));
  const std::vector<json> calls = OfEvent(run->Events(), "call");
  int barred = 0;
  for (const json& c : calls)
    if (c.value("state", "") == "do_not_call") {
      ++barred;
      EXPECT_EQ(c.value("label", ""), "免打扰");
    }
  EXPECT_EQ(barred, 2);
  const std::vector<json> summary = OfEvent(run->Events(), "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["do_not_call"], 2);
  EXPECT_EQ(summary[0]["calls_made"], 2);

  auto exported = Start({"--dnc-export", "out.txt"});
  ASSERT_EQ(exported->Wait(20000), ExitJobDone) << exported->Err();
  EXPECT_EQ(ReadWholeFile(work / "out.txt"), "+8613800000002\r\n008613800000004\r\n");
}

}  // namespace
}  // namespace callforge::test
