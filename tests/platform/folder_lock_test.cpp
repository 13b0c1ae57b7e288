// The one-program-per-folder lock between real processes: held while its holder lives, free
// the moment the holder is killed, and not kept by a program the holder started.
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace callforge {
namespace {

namespace fs = std::filesystem;

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "callforge-lock-XXXXXX");
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir = pattern;
  }
  void TearDown() override {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A child process that takes the folder and stays until killed; the result of its Take.
  FolderLockResult StartHolder() {
    int ready[2];
    EXPECT_EQ(0, pipe(ready));
    child = fork();
    if (child == 0) {
      close(ready[0]);
      FolderLock lock;
      const char result = static_cast<char>(lock.Take(dir));
      if (write(ready[1], &result, 1) != 1) _exit(2);
      for (;;) pause();
    }
    close(ready[1]);
    char result = -1;
    EXPECT_EQ(1, read(ready[0], &result, 1));
    close(ready[0]);
    return static_cast<FolderLockResult>(result);
  }
  void KillHolder() {
    ASSERT_EQ(0, kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    child = -1;
  }

  std::string dir;
  pid_t child = -1;
};

TEST_F(FolderLockTest, AnotherProcessHoldsTheFolderUntilItIsKilled) {
  ASSERT_EQ(FolderLockResult::Taken, StartHolder());
  EXPECT_TRUE(fs::is_regular_file(dir + "/" + kFolderLockFileName));
  FolderLock second;
  EXPECT_EQ(FolderLockResult::Held, second.Take(dir));
  EXPECT_FALSE(second.Holds());
  EXPECT_EQ(FolderLockResult::Held, second.Take(dir)) << "asking again changes nothing";
  KillHolder();
  // No clean-up ran in the killed holder: the kernel let the folder go with the process.
  EXPECT_EQ(FolderLockResult::Taken, second.Take(dir));
  EXPECT_TRUE(second.Holds());
  EXPECT_EQ(FolderLockResult::Taken, second.Take(dir)) << "a holder may ask again";
}

TEST_F(FolderLockTest, TwoLocksInOneProcessExcludeEachOtherAndReleaseFreesTheFolder) {
  FolderLock first, second;
  ASSERT_EQ(FolderLockResult::Taken, first.Take(dir));
  EXPECT_EQ(FolderLockResult::Held, second.Take(dir));
  {
    FolderLock other;
    EXPECT_EQ(FolderLockResult::Taken, other.Take(dir + "/..")) << "another folder is free";
  }
  first.Release();
  EXPECT_FALSE(first.Holds());
  EXPECT_EQ(FolderLockResult::Taken, second.Take(dir));
  EXPECT_EQ(FolderLockResult::Held, first.Take(dir));
}

// The audio player or any other program the holder starts must not keep the folder after the
// holder has ended.
TEST_F(FolderLockTest, AProgramTheHolderStartedDoesNotKeepTheFolder) {
  pid_t started = -1;
  {
    FolderLock lock;
    ASSERT_EQ(FolderLockResult::Taken, lock.Take(dir));
    // The pipe closes when the child has replaced itself by the program (until then the child
    // is a copy of the holder and shares its descriptors).
    int execed[2];
    ASSERT_EQ(0, pipe2(execed, O_CLOEXEC));
    started = fork();
    if (started == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(started, 0);
    close(execed[1]);
    char byte;
    EXPECT_EQ(0, read(execed[0], &byte, 1));
    close(execed[0]);
  }
  // The started program still runs, the holder's lock is gone.
  ASSERT_EQ(0, waitpid(started, nullptr, WNOHANG));
  FolderLock next;
  EXPECT_EQ(FolderLockResult::Taken, next.Take(dir));
  kill(started, SIGKILL);
  waitpid(started, nullptr, 0);
}

// Whatever sits under the lock file's name, the start neither blocks nor follows it, and the
// folder is still locked once.
TEST_F(FolderLockTest, SomethingElseUnderTheLockFilesNameStillLocksTheFolder) {
  const std::string lockPath = dir + "/" + kFolderLockFileName;
  const std::string target = dir + "/elsewhere";
  struct Case {
    const char* what;
    bool (*make)(const std::string& path, const std::string& target);
  };
  const Case cases[] = {
      {"a FIFO",
       [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0644) == 0; }},
      {"a link to a missing file",
       [](const std::string& p, const std::string& t) {
         return symlink(t.c_str(), p.c_str()) == 0;
       }},
      {"a folder",
       [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0755) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(lockPath, ec);
    ASSERT_TRUE(c.make(lockPath, target));
    FolderLock first, second;
    EXPECT_EQ(FolderLockResult::Taken, first.Take(dir));
    EXPECT_EQ(FolderLockResult::Held, second.Take(dir));
    EXPECT_FALSE(fs::exists(target)) << "the link was followed";
  }
}

TEST_F(FolderLockTest, TheMessageNamesTheFolderByItsFullPath) {
  const std::string sub = dir + "/work";
  fs::create_directory(sub);
  const std::string text = FolderHeldText(sub + "/../work");
  EXPECT_EQ("工作文件夹 " + fs::canonical(sub).string() +
                " 已被另一个Callforge程序使用，同一文件夹同时只能运行一个程序!",
            text);
  EXPECT_EQ("/no/such/folder", FolderDisplayName("/no/such/folder"));
}

TEST_F(FolderLockTest, AMissingFolderCannotBeLocked) {
  FolderLock lock;
  EXPECT_EQ(FolderLockResult::Unavailable, lock.Take(dir + "/missing"));
  EXPECT_EQ(ENOENT, lock.Error());
  EXPECT_FALSE(lock.Holds());
}

}  // namespace
}  // namespace callforge
