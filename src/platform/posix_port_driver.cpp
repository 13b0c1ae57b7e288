#include "platform/posix_port_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace callforge {
namespace {

constexpr unsigned kHighestPort = 254;
constexpr unsigned kPortsPerFamily = 32;
constexpr uint64_t kWriteWaitMs = 1000;

uint64_t MonotonicNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int OpenDevice(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Raw 8-bit path at 460800 8N1. Hardware flow control stays as the port had it; the line
// discipline's own XON/XOFF handling is switched off with the rest of the input processing,
// since it would swallow 0x11/0x13 in binary data. A setting the device refuses is ignored.
void Configure(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B460800);
    ::cfsetospeed(&t, B460800);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  ::tcflush(fd, TCIOFLUSH);
}

}  // namespace

int SysfsPortType(const std::string& devicePath, const std::string& sysTtyDir) {
  // The COM folder holds links: the kernel knows the device by the name they point at.
  char* real = ::realpath(devicePath.c_str(), nullptr);
  if (!real) return -1;
  std::string name(real);
  std::free(real);
  name.erase(0, name.rfind('/') + 1);
  if (name.empty()) return -1;
  std::FILE* f = std::fopen((sysTtyDir + "/" + name + "/type").c_str(), "re");
  if (!f) return -1;
  int type = -1;
  if (std::fscanf(f, "%d", &type) != 1) type = -1;
  std::fclose(f);
  return type;
}

bool IsPortTerminal(int fd, const std::string& devicePath, const std::string& sysTtyDir) {
  // TIOCGSERIAL cannot tell: USB adapters and modems answer it with type 0 too.
  return ::isatty(fd) && SysfsPortType(devicePath, sysTtyDir) != PORT_UNKNOWN;
}

OpenResult RefusedOpenResult(int err, int portType) {
  // A node without a UART behind it is no port, whether or not this user may open it: it is
  // told apart before the permission test.
  if (portType == PORT_UNKNOWN) return OpenResult::Failed;
  if (err == EACCES) return OpenResult::Denied;
  if (err == EBUSY) return OpenResult::Occupied;
  return OpenResult::Failed;
}

std::vector<PortHolder> DeviceHolders(const std::string& devicePath, const std::string& procDir) {
  std::vector<PortHolder> holders;
  char* real = ::realpath(devicePath.c_str(), nullptr);
  if (!real) return holders;
  const std::string device(real);
  std::free(real);
  DIR* proc = ::opendir(procDir.c_str());
  if (!proc) return holders;
  while (const dirent* process = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = procDir + "/" + process->d_name;
    // Another user's descriptors cannot be read (nor those of a process that has ended).
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) continue;
    bool holds = false;
    // The link's text, not a stat of its target: a stat could hang on a dead network file.
    char target[4096];
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      const ssize_t n = ::readlink((dir + "/fd/" + fd->d_name).c_str(), target, sizeof(target));
      if (n > 0 && static_cast<size_t>(n) == device.size() &&
          std::memcmp(target, device.data(), device.size()) == 0) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (!holds) continue;
    std::FILE* f = std::fopen((dir + "/comm").c_str(), "re");
    if (!f) continue;
    char comm[64] = {};
    const bool named = std::fgets(comm, sizeof(comm), f) != nullptr;
    std::fclose(f);
    std::string program(comm, std::strcspn(comm, "\n"));
    if (!named || program.empty()) continue;
    // A process names itself as it likes: nothing that could break the message's lines.
    for (char& c : program)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    holders.push_back({std::move(program), pid});
  }
  ::closedir(proc);
  std::sort(holders.begin(), holders.end(),
            [](const PortHolder& a, const PortHolder& b) { return a.Pid < b.Pid; });
  return holders;
}

std::string ComDevicePath(unsigned n, std::string_view comDir) {
  if (n == 0 || n > kHighestPort) return {};
  if (!comDir.empty()) {
    std::string path(comDir);
    path += "/com";
    path += std::to_string(n);
    return path;
  }
  static constexpr const char* kFamilies[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"};
  const unsigned family = (n - 1) / kPortsPerFamily;
  if (family >= std::size(kFamilies)) return {};
  return kFamilies[family] + std::to_string((n - 1) % kPortsPerFamily);
}

std::string ComDevicePath(unsigned n) {
  const char* dir = std::getenv("CALLFORGE_COM_DIR");
  return ComDevicePath(n, dir ? std::string_view(dir) : std::string_view());
}

PosixPortDriver::PosixPortDriver() : sysTtyDir_(kSysTtyDir) {
  if (const char* dir = std::getenv("CALLFORGE_COM_DIR")) comDir_ = dir;
}

PosixPortDriver::PosixPortDriver(std::string comDir, std::string sysTtyDir)
    : comDir_(std::move(comDir)), sysTtyDir_(std::move(sysTtyDir)) {}

OpenResult PosixPortDriver::Refused(int err, const std::string& path) const {
  // Other refusals mean no port whatever the type, so only these two ask the kernel.
  const int type = (err == EACCES || err == EBUSY) ? SysfsPortType(path, sysTtyDir_) : -1;
  return RefusedOpenResult(err, type);
}

PosixPortDriver::~PosixPortDriver() {
  while (!open_.empty()) Close(open_.back());
}

bool PosixPortDriver::IsOurs(PortHandle handle) const {
  return handle >= 0 && std::find(open_.begin(), open_.end(), handle) != open_.end();
}

bool PosixPortDriver::Probe(unsigned port) {
  const std::string path = DevicePath(port);
  if (path.empty()) return false;
  // Only open and close: no lock, no settings, so a port in use elsewhere is left as it was.
  const int fd = OpenDevice(path);
  if (fd < 0) return Refused(errno, path) != OpenResult::Failed;
  const bool isPort = IsPortTerminal(fd, path, sysTtyDir_);
  ::close(fd);
  return isPort;
}

OpenResult PosixPortDriver::Open(unsigned port, PortHandle& handle) {
  handle = kInvalidHandle;
  const std::string path = DevicePath(port);
  if (path.empty()) return OpenResult::Failed;
  const int fd = OpenDevice(path);
  if (fd < 0) return Refused(errno, path);
  if (!IsPortTerminal(fd, path, sysTtyDir_)) {
    ::close(fd);
    return OpenResult::Failed;
  }
  // The lock is what keeps root out too; TIOCEXCL only stops other users' opens.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? OpenResult::Occupied : OpenResult::Failed;
  }
  ::ioctl(fd, TIOCEXCL);
  Configure(fd);
  open_.push_back(fd);
  handle = fd;
  return OpenResult::Opened;
}

void PosixPortDriver::Close(PortHandle handle) {
  auto it = std::find(open_.begin(), open_.end(), handle);
  if (handle < 0 || it == open_.end()) return;
  open_.erase(it);
  // A terminal that stays open elsewhere (the far side of a pseudo-terminal) keeps the
  // exclusive flag after our close and would refuse our next open.
  ::ioctl(handle, TIOCNXCL);
  ::flock(handle, LOCK_UN);
  ::close(handle);
}

long PosixPortDriver::Write(PortHandle handle, const uint8_t* data, size_t n) {
  if (!IsOurs(handle) || (data == nullptr && n != 0)) return -1;
  const uint64_t deadline = MonotonicNowMs() + kWriteWaitMs;
  size_t done = 0;
  const auto failed = [&done]() { return done != 0 ? static_cast<long>(done) : -1L; };
  while (done < n) {
    const ssize_t w = ::write(handle, data + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed();
    // The output queue is full: wait for room, but never past the deadline.
    const uint64_t now = MonotonicNowMs();
    if (now >= deadline) break;
    pollfd p{handle, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (ready == 0) break;
    if ((p.revents & POLLOUT) == 0) return failed();  // hung up or in error
  }
  return static_cast<long>(done);
}

long PosixPortDriver::Read(PortHandle handle, uint8_t* buffer, size_t max) {
  if (!IsOurs(handle) || buffer == nullptr) return -1;
  if (max == 0) return 0;
  ssize_t got;
  do {
    got = ::read(handle, buffer, max);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return static_cast<long>(got);
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;  // EIO, ENXIO, ...
  // Nothing came. In raw mode with VMIN=0 a healthy terminal reads 0 as well as a hung-up one,
  // so ask whether the line is still there.
  pollfd p{handle, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return -1;
  return 0;
}

}  // namespace callforge
