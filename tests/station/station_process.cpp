#include "station_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace callforge::test {

namespace fs = std::filesystem;

namespace {

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& extraEnv, const std::string& out,
            const std::string& err, bool ownGroup = false) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings(extraEnv);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : extraEnv)
      replaced =
          replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
    if (!replaced) envStrings.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << program;
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "callforge-station-XXXXXX").string();
  if (mkdtemp(pattern.data())) path_ = pattern;
  EXPECT_FALSE(path_.empty());
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

StationRun::StationRun(const std::vector<std::string>& args, const std::string& comDir,
                       const std::string& outDir, const std::string& pipeTo)
    : out_(outDir + "/station.out"), err_(outDir + "/station.err") {
  if (pipeTo.empty()) {
    pid_ = Spawn(CALLFORGE_STATION, args, {"CALLFORGE_COM_DIR=" + comDir}, out_, err_);
    return;
  }
  // bash runs the pipeline in a process group of its own, as a shell's job, and ends with the
  // station's exit status (128 + the signal that ended it, if one did).
  // "closed": the station starts with its standard output closed.
  const std::string command = pipeTo == "closed"
                                  ? std::string("exec \"$0\" \"$@\" >&-")
                                  : "\"$0\" \"$@\" | " + pipeTo + "; exit ${PIPESTATUS[0]}";
  std::vector<std::string> shell{"-c", command, CALLFORGE_STATION};
  shell.insert(shell.end(), args.begin(), args.end());
  pid_ = Spawn("/bin/bash", shell, {"CALLFORGE_COM_DIR=" + comDir}, out_, err_, true);
  group_ = true;
}

StationRun::~StationRun() {
  if (group_ && pid_ > 0) kill(-pid_, SIGKILL);
  if (Running()) {
    Signal(SIGKILL);
    Wait(5000);
  }
}

bool StationRun::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return true;
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return false;
}

int StationRun::Wait(int ms) {
  for (int waited = 0; Running() && waited < ms; waited += 10) Sleep(10);
  return Running() ? -1 : status_;
}

void StationRun::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void StationRun::SignalGroup(int sig) {
  if (pid_ > 0) kill(group_ ? -pid_ : pid_, sig);
}

std::vector<nlohmann::json> StationRun::Events() const {
  std::vector<nlohmann::json> events;
  const std::string text = Out();
  // Complete lines only: a running station may be half-way through its last one.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
    if (!j.is_discarded()) events.push_back(j);
  }
  return events;
}

bool StationRun::WaitForEvent(const std::function<bool(const nlohmann::json&)>& pred, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    for (const nlohmann::json& j : Events())
      if (pred(j)) return true;
    if (!Running()) return false;
    Sleep(20);
  }
  return false;
}

StationOnTerminal::StationOnTerminal(const std::vector<std::string>& args,
                                     const std::string& comDir, const std::string& outDir,
                                     const std::string& term, unsigned columns)
    : err_(outDir + "/station.err") {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master_, 0);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  const std::string slave = ptsname(master_);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(master_, TIOCSWINSZ, &size);
  // The terminal's output as it was written: no line discipline turning \n into \r\n.
  termios mode{};
  tcgetattr(master_, &mode);
  mode.c_oflag &= ~OPOST;
  tcsetattr(master_, TCSANOW, &mode);
  pid_ =
      Spawn(CALLFORGE_STATION, args, {"CALLFORGE_COM_DIR=" + comDir, "TERM=" + term}, slave, err_);
}

StationOnTerminal::~StationOnTerminal() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void StationOnTerminal::Resize(unsigned columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(master_, TIOCSWINSZ, &size);
  if (pid_ > 0) kill(pid_, SIGWINCH);
}

std::string StationOnTerminal::Screen() {
  char buffer[4096];
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    const ssize_t n = read(master_, buffer, sizeof(buffer));
    if (n <= 0) break;
    screen_.append(buffer, static_cast<size_t>(n));
  }
  return screen_;
}

int StationOnTerminal::Wait(int ms) {
  for (int waited = 0; pid_ > 0 && waited < ms; waited += 10) {
    Screen();  // a full terminal would hold the station up
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    Sleep(10);
  }
  Screen();
  return pid_ > 0 ? -1 : status_;
}

PhoneSim::PhoneSim(std::vector<std::string> args, const std::string& comDir,
                   const std::string& truth)
    : comDir_(comDir), truth_(truth) {
  args.insert(args.begin(), {"--dir", comDir, "--truth", truth});
  pid_ = Spawn(CALLFORGE_PHONESIM, args, {}, truth + ".out", truth + ".err");
}

PhoneSim::~PhoneSim() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool PhoneSim::WaitReady(const std::vector<unsigned>& ports, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    bool all = true;
    for (unsigned p : ports) all = all && fs::exists(comDir_ + "/com" + std::to_string(p));
    if (all) return true;
    Sleep(10);
  }
  return false;
}

std::vector<phonesim::TruthRecord> PhoneSim::Truth() {
  std::error_code ec;
  fs::remove(truth_, ec);
  if (pid_ <= 0) return {};
  kill(pid_, SIGUSR1);
  // The tool writes a temporary file and renames it: once the name exists it is complete.
  for (int waited = 0; waited < 20000 && !fs::exists(truth_); waited += 10) Sleep(10);
  return phonesim::ReadTruthText(ReadWholeFile(truth_));
}

std::vector<phonesim::TruthRecord> OfKind(const std::vector<phonesim::TruthRecord>& truth,
                                          const std::string& kind) {
  std::vector<phonesim::TruthRecord> out;
  for (const auto& r : truth)
    if (r.Kind == kind) out.push_back(r);
  return out;
}

std::string ShortSettings(unsigned maxTalking) {
  std::string text =
      "VoiceRecord=1\nRecordDelay=1\nReceiveDtmf=1\nCallPauseMin=1\nCallPauseMax=1\n"
      "MaxPdd=4\nMaxAlert=2\nMaxTalking=" +
      std::to_string(maxTalking) + "\n";
  return text;
}

std::string MakeWave(unsigned rate, unsigned channels, unsigned bits, unsigned frames) {
  auto le = [](uint32_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  const uint32_t blockAlign = channels * bits / 8;
  std::string data;
  for (unsigned i = 0; i < frames * blockAlign; ++i) data += static_cast<char>(i * 37 % 251);
  return "RIFF" + le(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) +
         le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * blockAlign, 4) + le(blockAlign, 2) +
         le(bits, 2) + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
}

}  // namespace callforge::test
