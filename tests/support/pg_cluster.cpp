#include "support/pg_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace callforge::test {

namespace fs = std::filesystem;

namespace {

// Servers to stop when the program ends some other way than through the destructors: their
// postmaster pids, read from postmaster.pid, in a fixed table a signal handler may walk.
constexpr int kMaxServers = 8;
volatile sig_atomic_t gServers[kMaxServers];

void StopAll() {
  for (int i = 0; i < kMaxServers; ++i)
    if (gServers[i] > 0) kill(static_cast<pid_t>(gServers[i]), SIGQUIT);  // immediate stop
}

void OnFatalSignal(int sig) {
  StopAll();
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallStoppers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(StopAll);
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGHUP}) {
      struct sigaction sa {};
      sa.sa_handler = OnFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, nullptr);
    }
  });
}

void Remember(pid_t pid, bool add) {
  for (int i = 0; i < kMaxServers; ++i) {
    if (add && gServers[i] == 0) {
      gServers[i] = pid;
      return;
    }
    if (!add && gServers[i] == pid) {
      gServers[i] = 0;
      return;
    }
  }
}

pid_t PostmasterPid(const std::string& dataDir) {
  std::ifstream in(dataDir + "/postmaster.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

std::string FindBin() {
  std::error_code ec;
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = e.path() / "bin";
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") && fs::exists(bin / "postgres"))
      found.push_back(bin.string());
  }
  if (found.empty()) return {};
  std::sort(found.begin(), found.end());
  return found.back();
}

// A process of its own that outlives a test program killed outright (SIGKILL: a test's time
// limit), which no handler of the program sees: it waits for the end of a pipe whose other end
// only the program holds, then stops the server the data folder names and removes the scratch
// folder. Returns the pipe's end to hold, -1 when no guard could be made.
int StartGuard(const std::string& dir, pid_t* guardPid) {
  const std::string pidFile = dir + "/data/postmaster.pid";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // The test program may have threads: only async-signal-safe calls from here to the exec.
    setsid();  // out of the program's process group, so a signal to the group spares it
    if (dup2(fds[0], 3) < 0) _exit(1);
    const int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && devnull >= 0; ++fd) dup2(devnull, fd);
    // Nothing else of the program's is held open here (a libpq socket kept alive, say).
    close_range(4, ~0U, 0);
    char c;
    ssize_t n;
    do n = read(3, &c, 1);
    while (n < 0 && errno == EINTR);
    const int f = open(pidFile.c_str(), O_RDONLY);
    if (f >= 0) {
      char text[32] = {};
      const ssize_t got = read(f, text, sizeof(text) - 1);
      close(f);
      long server = 0;
      for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
        server = server * 10 + (text[i] - '0');
      if (server > 0 && kill(static_cast<pid_t>(server), SIGQUIT) == 0) {
        // The immediate stop takes a moment; the folder goes once the server is gone.
        const timespec tick{0, 50 * 1000 * 1000};
        for (int i = 0; i < 200 && kill(static_cast<pid_t>(server), 0) == 0; ++i)
          nanosleep(&tick, nullptr);
      }
    }
    if (access(dir.c_str(), F_OK) == 0) execl("/bin/rm", "rm", "-rf", dir.c_str(), nullptr);
    _exit(0);
  }
  close(fds[0]);
  *guardPid = pid;
  return fds[1];
}

}  // namespace

PgCluster::PgCluster(std::vector<std::string> extraConfig) : extra_(std::move(extraConfig)) {
  bin_ = FindBin();
  if (bin_.empty()) {
    why_ = "no PostgreSQL server programs in /usr/lib/postgresql/*/bin (scripts/setup-deps "
           "installs the postgresql package)";
    return;
  }
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("nobody");
    if (!pw) {
      bin_.clear();
      why_ = "running as root and there is no user \"nobody\" to run the server as";
      return;
    }
    asOther_ = true;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  char pattern[] = "/tmp/callforge-pg-XXXXXX";
  if (!mkdtemp(pattern)) {
    bin_.clear();
    why_ = std::string("cannot make a scratch folder: ") + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  if (asOther_ && chown(dir_.c_str(), uid_, gid_) != 0) {
    bin_.clear();
    why_ = std::string("cannot give the scratch folder to nobody: ") + std::strerror(errno);
    return;
  }
  chmod(dir_.c_str(), 0755);
  InstallStoppers();
}

PgCluster::~PgCluster() {
  if (running_) Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  if (guardFd_ >= 0) {
    close(guardFd_);  // the guard finds nothing left to stop and ends
    while (waitpid(guardPid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool PgCluster::Run(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (asOther_) {
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    }
    if (chdir(dir_.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = out;
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) why_ = argv[0] + ": " + out;
  return ok;
}

bool PgCluster::WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
  out.close();
  if (!out) return false;
  if (asOther_ && chown(path.c_str(), uid_, gid_) != 0) return false;
  return true;
}

bool PgCluster::Start() {
  if (!Available()) return false;
  if (running_) return true;
  const std::string data = dir_ + "/data";
  if (!created_) {
    if (!Run({bin_ + "/initdb", "-D", data, "-U", Superuser(), "--auth-local=trust",
              "--auth-host=reject", "-E", "UTF8", "--locale=C", "--no-sync"}))
      return false;
    std::string conf = "listen_addresses = ''\nunix_socket_directories = '" + dir_ +
                       "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    for (const std::string& line : extra_) conf += line + "\n";
    if (!WriteFile(data + "/postgresql.conf", conf)) {
      why_ = "cannot write postgresql.conf";
      return false;
    }
    created_ = true;
    guardFd_ = StartGuard(dir_, &guardPid_);
  }
  if (!Run({bin_ + "/pg_ctl", "-D", data, "-l", dir_ + "/server.log", "-w", "-t", "60", "start"}))
    return false;
  running_ = true;
  if (const pid_t pid = PostmasterPid(data); pid > 0) Remember(pid, true);
  return true;
}

bool PgCluster::Stop() {
  if (!running_) return true;
  const std::string data = dir_ + "/data";
  const pid_t pid = PostmasterPid(data);
  const bool ok = Run({bin_ + "/pg_ctl", "-D", data, "-m", "fast", "-w", "-t", "60", "stop"});
  if (pid > 0) Remember(pid, false);
  running_ = false;
  return ok;
}

std::string PgCluster::Conninfo(const std::string& db, const std::string& user) const {
  return "host=" + dir_ + " dbname=" + db + " user=" + (user.empty() ? Superuser() : user);
}

bool PgCluster::Psql(const std::string& sql, const std::string& db) {
  return Run({fs::path(bin_).append("psql").string(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
              dir_, "-U", Superuser(), "-d", db, "-c", sql});
}

bool PgCluster::AddHbaLines(const std::string& lines) {
  const std::string path = dir_ + "/data/pg_hba.conf";
  std::ifstream in(path);
  std::stringstream old;
  old << in.rdbuf();
  in.close();
  {
    std::ofstream out(path, std::ios::trunc);
    out << lines << "\n" << old.str();
    if (!out) return false;
  }
  return Psql("SELECT pg_reload_conf()");
}

}  // namespace callforge::test
