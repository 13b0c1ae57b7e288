// The tests' private server never outlives the test program, even one killed outright.
#include "support/pg_cluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace callforge::test {
namespace {

namespace fs = std::filesystem;

constexpr char kChildVariable[] = "CALLFORGE_PG_CHILD";

// Run by the test below in a program of its own: starts a server, says where, and waits to be
// killed.
TEST(PgClusterChild, StartsAServerAndWaits) {
  const char* report = std::getenv(kChildVariable);
  if (!report) GTEST_SKIP() << "run by PgClusterLife.AServerDoesNotOutliveAProgramKilledOutright";
  PgCluster pg;
  ASSERT_TRUE(pg.Start()) << pg.Why();
  const std::string partial = std::string(report) + ".part";
  std::ofstream(partial) << pg.SocketDir();
  fs::rename(partial, report);
  for (;;) pause();
}

template <typename Pred>
bool WaitFor(Pred done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// SIGKILL (a test's time limit) runs no handler of the program: the server and its scratch
// folder still go.
TEST(PgClusterLife, AServerDoesNotOutliveAProgramKilledOutright) {
  {
    PgCluster probe;
    if (!probe.Available()) GTEST_SKIP() << probe.Why();
  }
  char scratch[] = "/tmp/callforge-pg-life-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string report = std::string(scratch) + "/where";
  std::string filter = "--gtest_filter=PgClusterChild.StartsAServerAndWaits";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), filter.data(), nullptr};
  setenv(kChildVariable, report.c_str(), 1);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ);
  unsetenv(kChildVariable);
  ASSERT_EQ(spawned, 0);

  const bool started = WaitFor([&] { return fs::exists(report); }, std::chrono::seconds(90));
  if (!started) kill(child, SIGKILL);
  ASSERT_TRUE(started) << "the child's server did not start";
  std::string dir;
  std::ifstream(report) >> dir;
  long server = 0;
  std::ifstream(dir + "/data/postmaster.pid") >> server;
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(server), 0), 0);

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(WaitFor([&] { return kill(static_cast<pid_t>(server), 0) != 0; },
                      std::chrono::seconds(30)))
      << "the server of a killed program still runs";
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir); }, std::chrono::seconds(30)))
      << dir << " was left behind";
  if (kill(static_cast<pid_t>(server), 0) == 0) kill(static_cast<pid_t>(server), SIGQUIT);
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace callforge::test
