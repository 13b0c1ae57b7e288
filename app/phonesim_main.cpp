// callforge-phonesim: simulated KRV-4150 phones on pseudo-terminals, in real time.
//
// Each phone gets a pseudo-terminal whose slave side is linked as DIR/comN, so the program
// finds it through CALLFORGE_COM_DIR. The tool keeps a slave descriptor open itself: the master
// then never reads EIO when the program closes its side, and the phone outlives reconnects.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "phonesim/sim_phone.h"
#include "phonesim/tool_options.h"
#include "phonesim/truth_file.h"

namespace {

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gDumpTruth = 0;

void OnStopSignal(int) {
  gStop = 1;
}
void OnDumpSignal(int) {
  gDumpTruth = 1;
}

// What the phone sent but the terminal would not take yet. Beyond this a real line with nobody
// reading would have lost the bytes anyway.
constexpr size_t kMaxPendingOutput = 256 * 1024;

struct Terminal {
  unsigned Port = 0;
  int Master = -1;
  int Slave = -1;  // ours, kept open (and locked, for a held port)
  std::string SlavePath;
  std::string Link;
  std::unique_ptr<phonesim::SimPhone> Phone;  // null for a held port
  std::string Pending;
  size_t LogWritten = 0;
  bool Closed = false;
};

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool OpenTerminal(Terminal& t, std::string& error) {
  t.Master = posix_openpt(O_RDWR | O_NOCTTY);
  if (t.Master < 0 || grantpt(t.Master) != 0 || unlockpt(t.Master) != 0) {
    error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* name = ptsname(t.Master);
  if (!name) {
    error = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  t.SlavePath = name;
  fcntl(t.Master, F_SETFL, fcntl(t.Master, F_GETFL) | O_NONBLOCK);
  fcntl(t.Master, F_SETFD, FD_CLOEXEC);
  t.Slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (t.Slave < 0) {
    error = "open " + t.SlavePath + ": " + std::strerror(errno);
    return false;
  }
  // Raw, or the line discipline would echo the program's commands back to it.
  termios tio{};
  if (tcgetattr(t.Slave, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, B460800);
    cfsetospeed(&tio, B460800);
    tcsetattr(t.Slave, TCSANOW, &tio);
  }
  return true;
}

bool MakeLink(Terminal& t, const std::string& dir, std::string& error) {
  t.Link = dir + "/com" + std::to_string(t.Port);
  struct stat st {};
  if (lstat(t.Link.c_str(), &st) == 0) {
    // Replace a stale link of an earlier run, never anything else.
    if (!S_ISLNK(st.st_mode) || unlink(t.Link.c_str()) != 0) {
      error = t.Link + " exists and is not a link";
      t.Link.clear();
      return false;
    }
  }
  if (symlink(t.SlavePath.c_str(), t.Link.c_str()) != 0) {
    error = "symlink " + t.Link + ": " + std::strerror(errno);
    t.Link.clear();
    return false;
  }
  return true;
}

void RemoveLink(Terminal& t) {
  if (t.Link.empty()) return;
  char target[512];
  const ssize_t n = readlink(t.Link.c_str(), target, sizeof(target) - 1);
  // Only our own link: another run may have taken the name since.
  if (n > 0 && std::string(target, static_cast<size_t>(n)) == t.SlavePath) unlink(t.Link.c_str());
  t.Link.clear();
}

void CloseTerminal(Terminal& t) {
  if (t.Master >= 0) close(t.Master);
  if (t.Slave >= 0) close(t.Slave);
  t.Master = t.Slave = -1;
  t.Closed = true;
}

bool WriteTruthFile(const std::string& path, const std::vector<Terminal>& terminals) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const Terminal& t : terminals)
      if (t.Phone) phonesim::WriteTruth(out, t.Port, *t.Phone);
    if (!out.flush()) return false;
  }
  // Readers never see half a file.
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

void FlushLog(std::FILE* log, std::vector<Terminal>& terminals) {
  if (!log) return;
  for (Terminal& t : terminals) {
    if (!t.Phone) continue;
    const auto& entries = t.Phone->Log();
    for (; t.LogWritten < entries.size(); ++t.LogWritten) {
      const std::string line = phonesim::FormatLogEntry(t.Port, entries[t.LogWritten]);
      std::fwrite(line.data(), 1, line.size(), log);
    }
  }
  std::fflush(log);
}

void Pump(Terminal& t, uint64_t now) {
  if (t.Closed || !t.Phone) return;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = read(t.Master, buffer, sizeof(buffer));
    if (n > 0) {
      t.Phone->Feed(buffer, static_cast<size_t>(n), now);
      continue;
    }
    break;  // EAGAIN: nothing more; EIO cannot happen while our slave is open
  }
  t.Phone->Advance(now);
  if (t.Phone->Gone(now)) {
    CloseTerminal(t);  // the program's reads now fail as on a pulled cable
    return;
  }
  for (;;) {
    const size_t n = t.Phone->Take(buffer, sizeof(buffer), now);
    if (n == 0) break;
    t.Pending.append(reinterpret_cast<const char*>(buffer), n);
  }
  while (!t.Pending.empty()) {
    const ssize_t w = write(t.Master, t.Pending.data(), t.Pending.size());
    if (w <= 0) break;
    t.Pending.erase(0, static_cast<size_t>(w));
  }
  if (t.Pending.size() > kMaxPendingOutput)
    t.Pending.erase(0, t.Pending.size() - kMaxPendingOutput);
}

}  // namespace

int main(int argc, char** argv) {
  phonesim::ToolOptions options;
  std::string error;
  if (!phonesim::ParseToolOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "callforge-phonesim: %s\n(see --help)\n", error.c_str());
    return 2;
  }
  if (options.Help) {
    std::fputs(phonesim::HelpText().c_str(), stdout);
    return 0;
  }
  if (mkdir(options.Dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "callforge-phonesim: cannot make %s: %s\n", options.Dir.c_str(),
                 std::strerror(errno));
    return 1;
  }

  std::vector<Terminal> terminals;
  for (unsigned port : options.Ports) {
    Terminal t;
    t.Port = port;
    t.Phone = std::make_unique<phonesim::SimPhone>(phonesim::ConfigForPort(options, port));
    terminals.push_back(std::move(t));
  }
  for (unsigned port : options.HeldPorts) {
    Terminal t;
    t.Port = port;
    terminals.push_back(std::move(t));
  }
  bool ok = true;
  for (Terminal& t : terminals) {
    if (!OpenTerminal(t, error) || !MakeLink(t, options.Dir, error)) {
      ok = false;
      break;
    }
    // Another program holds this one: our lock makes the program's flock fail.
    if (!t.Phone && flock(t.Slave, LOCK_EX | LOCK_NB) != 0) {
      error = "flock " + t.SlavePath + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  std::FILE* log = nullptr;
  if (ok && !options.LogFile.empty()) {
    log = std::fopen(options.LogFile.c_str(), "w");
    if (!log) {
      error = "cannot write " + options.LogFile;
      ok = false;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "callforge-phonesim: %s\n", error.c_str());
    for (Terminal& t : terminals) {
      RemoveLink(t);
      CloseTerminal(t);
    }
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnDumpSignal;
  sigaction(SIGUSR1, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  for (const Terminal& t : terminals)
    std::printf("COM%u %s -> %s%s\n", t.Port, t.Link.c_str(), t.SlavePath.c_str(),
                t.Phone ? "" : " (held by another program)");
  std::printf("ready\n");
  std::fflush(stdout);

  const uint64_t start = MonotonicMs();
  std::vector<bool> rung(options.Incoming.size(), false);
  std::vector<bool> told(options.Incoming.size(), false);
  std::vector<pollfd> fds;
  while (!gStop) {
    fds.clear();
    for (const Terminal& t : terminals)
      if (!t.Closed && t.Phone) fds.push_back({t.Master, POLLIN, 0});
    // A short timeout keeps unsolicited reports and audio on time.
    poll(fds.data(), fds.size(), 5);
    const uint64_t now = MonotonicMs() - start;
    for (size_t i = 0; i < options.Incoming.size(); ++i) {
      const phonesim::IncomingCall& call = options.Incoming[i];
      if (rung[i] || now < call.AtMs) continue;
      // A caller who finds the phone busy tries again until it is free, so that a call planned
      // in the middle of a job still arrives.
      for (Terminal& t : terminals) {
        if (t.Port != call.Port || !t.Phone) continue;
        if (t.Phone->Ring(call.Caller, now, call.Plan)) {
          rung[i] = true;
        } else if (!told[i]) {
          told[i] = true;
          std::fprintf(stderr, "callforge-phonesim: COM%u busy, call from %s waits\n", t.Port,
                       call.Caller.c_str());
        }
      }
      if (told[i] && std::none_of(terminals.begin(), terminals.end(), [&](const Terminal& t) {
            return t.Port == call.Port && t.Phone && !t.Closed;
          }))
        rung[i] = true;  // the phone is gone: nobody to call
    }
    for (Terminal& t : terminals) Pump(t, now);
    FlushLog(log, terminals);
    if (gDumpTruth) {
      gDumpTruth = 0;
      if (!options.TruthFile.empty() && !WriteTruthFile(options.TruthFile, terminals))
        std::fprintf(stderr, "callforge-phonesim: cannot write %s\n", options.TruthFile.c_str());
    }
  }

  for (Terminal& t : terminals) {
    if (t.Phone) t.Phone->Advance(MonotonicMs() - start);
    RemoveLink(t);
  }
  FlushLog(log, terminals);
  if (log) std::fclose(log);
  int code = 0;
  if (!options.TruthFile.empty() && !WriteTruthFile(options.TruthFile, terminals)) {
    std::fprintf(stderr, "callforge-phonesim: cannot write %s\n", options.TruthFile.c_str());
    code = 1;
  }
  for (Terminal& t : terminals) CloseTerminal(t);
  return code;
}
