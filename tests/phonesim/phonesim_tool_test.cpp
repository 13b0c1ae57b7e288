// callforge-phonesim on real pseudo-terminals, driven with plain POSIX calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "phone_helpers.h"
#include "phonesim/tool_options.h"
#include "phonesim/truth_file.h"

namespace callforge::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The steady clock cannot jump backwards, so deadlines computed from it stay valid.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Reads fd until done(text) holds or timeoutMs passes; returns what was read. eof is set when
// the other side hung up or failed.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                      uint64_t timeoutMs, bool* eof = nullptr) {
  std::string text;
  // The deadline is fixed once, so the whole call is bounded by timeoutMs however many reads it
  // takes.
  const uint64_t end = NowMs() + timeoutMs;
  if (eof) *eof = false;
  // done is checked before any read, so a predicate that is already true returns at once.
  while (!done(text)) {
    const uint64_t now = NowMs();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    // poll's result is ignored and the read decides. Ports are opened O_NONBLOCK, so after a poll
    // timeout read fails with EAGAIN and the loop re-checks the deadline.
    poll(&p, 1, static_cast<int>(end - now));
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (eof) *eof = true;
      break;
    }
  }
  return text;
}

class PhonesimTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array. Each test gets
    // its own directory.
    char pattern[] = "/tmp/phonesim-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    for (int fd : open_) close(fd);
    // pid_ is still set only if Stop was not called. SIGKILL plus waitpid ends the tool and reaps
    // it.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing.
    fs::remove_all(dir_, ec);
  }

  // Starts the tool with --dir and args; waits for its "ready" line.
  void Start(const Strings& args) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The child's stdout becomes the pipe's write end, so the parent reads the tool's banner
      // from the pipe.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> all = {CALLFORGE_PHONESIM, "--dir", dir_ + "/links"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // execv needs a null-terminated char* array. The pointers point into all, which lives until
      // execv replaces the process.
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit skips the atexit handlers and stdio buffers the child copied from the parent. If
      // exec fails, the parent never sees "ready" and the assertion below fails.
      _exit(127);
    }
    // The parent must drop its copy of the write end, or the pipe never reports end of file.
    close(out[1]);
    stdout_ = out[0];
    open_.push_back(stdout_);
    // banner_ keeps everything up to "ready", including the port-to-link lines that tests look
    // for.
    banner_ = ReadUntil(
        stdout_, [](const std::string& t) { return t.find("ready\n") != std::string::npos; },
        10000);
    ASSERT_NE(std::string::npos, banner_.find("ready\n")) << banner_;
  }

  // SIGTERM, then the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Resetting pid_ keeps TearDown from killing an already reaped process.
    pid_ = -1;
    // A death by signal gives -1, so expecting 0 demands a normal exit with status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Link(unsigned port) const { return dir_ + "/links/com" + std::to_string(port); }

  int OpenPort(unsigned port) {
    // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
    // O_NONBLOCK lets ReadUntil rely on poll.
    const int fd = open(Link(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    // Raw mode stops the line discipline from echoing or translating CR and LF, so bytes pass
    // unchanged.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    open_.push_back(fd);
    return fd;
  }

  // Writes a command and collects its answer up to the final "OK" or error line.
  static Strings Command(int fd, const std::string& text) {
    EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    const std::string answer = ReadUntil(
        fd,
        [](const std::string& t) {
          const Strings lines = Lines(t);
          // The trailing CRLF check makes a read that stopped at "...\r\nOK" wait for the rest,
          // rather than stopping on a line still arriving.
          return !lines.empty() &&
                 (lines.back() == "OK" || lines.back().find("ERROR") != std::string::npos) &&
                 t.size() >= 2 && t.substr(t.size() - 2) == "\r\n";
        },
        3000);
    return Lines(answer);
  }

  std::string dir_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string banner_;
  std::vector<int> open_;
};

TEST_F(PhonesimTool, CheckSequenceOnAPseudoTerminalAndLinksRemovedOnSigterm) {
  Start({"--ports", "3,7"});
  EXPECT_NE(std::string::npos, banner_.find("COM3 " + Link(3))) << banner_;
  ASSERT_TRUE(fs::is_symlink(Link(3)));
  ASSERT_TRUE(fs::is_symlink(Link(7)));
  const int fd = OpenPort(3);
  ASSERT_GE(fd, 0) << strerror(errno);
  const struct {
    const char* Command;
    Strings Answer;
  } kSteps[] = {
      {"ATI\r", {"K274Q_WMB_PC_IVR", "OK"}},
      {"AT+CFUN?\r", {"+CFUN: 1", "OK"}},
      {"AT+CPIN?\r", {"+CPIN: READY", "OK"}},
      {"AT+CGSN\r", {"861234567890003", "OK"}},
      {"AT+CIMI\r", {"460001234560003", "OK"}},
      {"AT+CSQ\r", {"+CSQ: 23,99", "OK"}},
      {"AT+NREC?\r", {"+NREC: 0", "OK"}},
      {"AT+PLAYWAV=2\r", {"OK"}},
      {"AT+ENDTMF=1\r", {"OK"}},
      {"AT&W\r", {"OK"}},
  };
  // Each answer is read before the next command is written, so answers cannot run together.
  for (const auto& step : kSteps) EXPECT_EQ(step.Answer, Command(fd, step.Command)) << step.Command;
  // The other phone has its own identity; closing and reopening a port keeps the phone.
  const int fd7 = OpenPort(7);
  ASSERT_GE(fd7, 0);
  EXPECT_EQ(Strings({"861234567890007", "OK"}), Command(fd7, "AT+CGSN\r"));
  close(fd7);
  // fd7 was the last descriptor pushed, so popping it keeps TearDown from closing it a second
  // time.
  open_.pop_back();
  const int again = OpenPort(7);
  ASSERT_GE(again, 0);
  EXPECT_EQ(Strings({"+CSQ: 23,99", "OK"}), Command(again, "AT+CSQ\r"));

  EXPECT_EQ(0, Stop());
  // symlink_status looks at the link itself, so a dangling link still counts as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link(3))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link(7))));
}

TEST_F(PhonesimTool, CallWithAudioKeysAndTruthFile) {
  const std::string truth = dir_ + "/truth.txt";
  Start({"--ports", "4", "--number", "10086=answer,setup=100,ring=1,talk=2,keys=5@1", "--truth",
         truth, "--log", dir_ + "/log.txt"});
  const int fd = OpenPort(4);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Strings({"OK"}), Command(fd, "AT+PLAYWAV=2\r"));
  EXPECT_EQ(Strings({"OK"}), Command(fd, "ATD10086;\r"));
  std::string stream = ReadUntil(
      fd, [](const std::string& t) { return t.find("+NTALK: 2\r\n") != std::string::npos; }, 5000);
  ASSERT_NE(std::string::npos, stream.find("+NTALK: 1\r\n"));
  // A raw write, because the "OK" lands in the middle of the audio stream. Reading on to "+NTALK:
  // 0" collects every block.
  ASSERT_EQ(10, write(fd, "AT+NREC=1\r", 10));
  stream += ReadUntil(
      fd, [](const std::string& t) { return t.find("+NTALK: 0\r\n") != std::string::npos; }, 5000);
  EXPECT_NE(std::string::npos, stream.find("+DTMF: 5\r\n"));
  bool ok = false;
  std::vector<uint8_t> pcm;
  // Lines outside blocks, such as "OK" and "+DTMF:", are skipped by the parser.
  for (const AudioBlock& b : ParseAudioBlocks(stream, ok))
    pcm.insert(pcm.end(), b.Bytes.begin(), b.Bytes.end());
  EXPECT_TRUE(ok);
  EXPECT_GT(pcm.size(), 16000u);  // about 1.9 s of talk after the recorder came on

  // SIGUSR1 writes the truth while the tool runs; SIGTERM writes it again at the end.
  kill(pid_, SIGUSR1);
  // Polls for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !fs::exists(truth); ++i) usleep(10000);
  EXPECT_TRUE(fs::exists(truth));
  EXPECT_EQ(0, Stop());
  std::ifstream in(truth);
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<phonesim::TruthRecord> records = phonesim::ReadTruthText(text.str());
  // A phone record first, then the call.
  ASSERT_EQ(2u, records.size()) << text.str();
  EXPECT_EQ("phone", records[0].Kind);
  const phonesim::TruthRecord& call = records[1];
  EXPECT_EQ("call", call.Kind);
  EXPECT_EQ(4, call.Number("port"));
  EXPECT_EQ("10086", call.Text("number"));
  EXPECT_EQ("out", call.Text("dir"));
  EXPECT_EQ("far-hangup", call.Text("end"));
  EXPECT_EQ("5", call.Text("keys"));
  EXPECT_EQ(1, call.Number("prompt"));
  // The truth file's audio must equal exactly the bytes decoded from the wire.
  EXPECT_EQ(pcm, call.Bytes("audio"));
  std::ifstream logIn(dir_ + "/log.txt");
  std::stringstream log;
  log << logIn.rdbuf();
  // The command's CR is logged as the two characters backslash and r.
  EXPECT_NE(std::string::npos, log.str().find(" COM4 <- ATD10086;\\r\n")) << log.str();
}

TEST_F(PhonesimTool, AnIncomingCallThatFindsThePhoneBusyArrivesOnceItIsFree) {
  Start({"--ports", "5", "--number", "10010=answer,setup=100,ring=1,talk=2", "--incoming",
         "5:1:13912345678:ring=30"});
  const int fd = OpenPort(5);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Strings({"OK"}), Command(fd, "ATD10010;\r"));  // busy from before second 1 on
  const std::string stream = ReadUntil(
      fd, [](const std::string& t) { return t.find("+EAIC:") != std::string::npos; }, 10000);
  // Both are positions in the stream, so comparing them orders the events.
  const size_t callEnd = stream.find("+NTALK: 0\r\n");
  const size_t ring = stream.find("+EAIC:");
  ASSERT_NE(std::string::npos, callEnd) << stream;
  ASSERT_NE(std::string::npos, ring) << stream;
  EXPECT_GT(ring, callEnd) << stream;  // not during the call, but after it
  // The search starts at the ring, so the number must belong to the "+EAIC:" line.
  EXPECT_NE(std::string::npos, stream.find("\"13912345678\"", ring)) << stream;
}

TEST_F(PhonesimTool, HeldPortAndVanishingPhone) {
  Start({"--ports", "2", "--held", "5", "--fault", "2:vanish=1"});
  // The held port exists, but its lock belongs to another process.
  const int held = OpenPort(5);
  ASSERT_GE(held, 0);
  // The tool holds the lock on the held port, so a non-blocking exclusive flock fails with
  // EWOULDBLOCK.
  EXPECT_NE(0, flock(held, LOCK_EX | LOCK_NB));
  EXPECT_EQ(EWOULDBLOCK, errno);
  const int fd = OpenPort(2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Strings({"OK"}), Command(fd, "AT\r"));
  bool eof = false;
  // The predicate is never true, so only end of file or the 3 s timeout stops the read.
  ReadUntil(
      fd, [](const std::string&) { return false; }, 3000, &eof);
  EXPECT_TRUE(eof);  // the terminal went away under the open port
  EXPECT_EQ(0, Stop());
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link(2))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link(5))));
}

TEST_F(PhonesimTool, BadOptionsAreRefused) {
  const Strings kBad[] = {
      {"--ports", "0"},
      {"--ports", "255"},
      {"--fault", "3:melt"},
      {"--plan", "answer,ring=x"},
      {"--bogus"},
      {"--held", "3", "--ports", "3"},
      {"--incoming", "9:5:100"},  // no phone on COM9
  };
  for (const Strings& args : kBad) {
    // std::system runs a shell, so arguments are joined by spaces.
    std::string cmd = std::string(CALLFORGE_PHONESIM) + " --dir " + dir_ + "/links";
    for (const std::string& a : args) cmd += " " + a;
    cmd += " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    // std::system returns a wait status. Each bad set of options must end in a normal exit with
    // status 2.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << cmd;
  }
}

}  // namespace
}  // namespace callforge::test
