// Reading a list once whatever its path names: a file, a pipe the program holds (what a shell's
// process substitution hands over), a FIFO with and without a writer yet.
#include "platform/list_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace callforge {
namespace {

namespace fs = std::filesystem;

class ListSource : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "callforge-list-XXXXXX");
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// More than one pipe's buffer, so that a writer blocks until the list is read.
std::string Numbers() {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += std::to_string(13800000000LL + i) + "\n";
  return text;
}

TEST_F(ListSource, ReadsAFileWhole) {
  const std::string text = Numbers();
  std::ofstream(dir / "list.txt", std::ios::binary) << text;
  std::string bytes;
  int error = -1;
  EXPECT_TRUE(ReadListSource(dir / "list.txt", bytes, &error));
  EXPECT_EQ(bytes, text);
  EXPECT_EQ(error, 0);
}

TEST_F(ListSource, ReadsAPipeItHoldsFromItsOwnEndOnce) {
  const std::string text = Numbers();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    [[maybe_unused]] const ssize_t n = ::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
  });
  std::string bytes;
  int error = 0;
  EXPECT_TRUE(ReadListSource("/dev/fd/" + std::to_string(fds[0]), bytes, &error));
  writer.join();
  EXPECT_EQ(bytes, text);
  ::close(fds[0]);
}

// "-" and /dev/stdin: standard input, read from the descriptor held, once.
TEST_F(ListSource, ReadsStandardInput) {
  for (const char* path : {"-", "/dev/stdin"}) {
    SCOPED_TRACE(path);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text = "13800138000\n13900139000\n";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    std::string bytes;
    int error = 0;
    const bool read = ReadListSource(path, bytes, &error);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_TRUE(read);
    EXPECT_EQ(bytes, text);
  }
}

TEST_F(ListSource, AFifoWithoutAWriterSaysSoAndWaitsForOne) {
  const fs::path fifo = dir / "list.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = Numbers();
  std::atomic<int> waited{0};
  std::thread writer;
  std::string bytes;
  int error = 0;
  EXPECT_TRUE(ReadListSource(fifo, bytes, &error, [&] {
    ++waited;
    // Only now does a writer come.
    writer = std::thread([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
      ::close(fd);
    });
  }));
  if (writer.joinable()) writer.join();
  EXPECT_EQ(waited.load(), 1);
  EXPECT_EQ(bytes, text);
}

TEST_F(ListSource, AFifoWhoseWriterIsThereIsReadWithoutWaiting) {
  const fs::path fifo = dir / "list.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = "13800138000\n";
  // The writer opens first (its open waits for a reader) and writes once the reader is there.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
  });
  // Give the writer time to block in its open (a late writer is waited for all the same).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int waited = 0;
  std::string bytes;
  int error = 0;
  EXPECT_TRUE(ReadListSource(fifo, bytes, &error, [&] { ++waited; }));
  writer.join();
  EXPECT_EQ(bytes, text);
  EXPECT_EQ(waited, 0);
}

TEST_F(ListSource, WhatCannotBeReadSaysWhy) {
  const struct {
    const char* Name;
    fs::path Path;
    int Error;
  } cases[] = {
      {"missing", dir / "none.txt", ENOENT},
      {"a folder", dir, EISDIR},
      {"a descriptor not held", "/dev/fd/999", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string bytes = "old";
    int error = 0;
    EXPECT_FALSE(ReadListSource(c.Path, bytes, &error));
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(bytes, "");
  }
}

}  // namespace
}  // namespace callforge
