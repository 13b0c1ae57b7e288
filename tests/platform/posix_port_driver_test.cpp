// PosixPortDriver against pseudo-terminals: the test holds the master side (the "phone") and
// links the slave into a temporary COM folder.
#include "platform/posix_port_driver.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/serial_link.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A folder of comN links, removed with everything in it.
class ComFolder {
 public:
  ComFolder() {
    std::string pattern = (fs::temp_directory_path() / "callforge-com-XXXXXX").string();
    if (::mkdtemp(pattern.data())) Path = pattern;
  }
  ~ComFolder() {
    std::error_code ec;
    if (!Path.empty()) fs::remove_all(Path, ec);
  }
  void Link(unsigned n, const std::string& target) const {
    fs::create_symlink(target, Path + "/com" + std::to_string(n));
  }
  std::string Path;
};

// A pseudo-terminal whose master side the test drives.
class Pty {
 public:
  Pty() {
    Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Master >= 0 && ::grantpt(Master) == 0 && ::unlockpt(Master) == 0) {
      SlavePath = ::ptsname(Master);
    }
  }
  ~Pty() { CloseMaster(); }
  void CloseMaster() {
    if (Master >= 0) ::close(Master);
    Master = -1;
  }

  // Writes everything, waiting for room; false when it did not get through in time.
  bool Send(const std::string& bytes, int limitMs = 5000) const {
    const auto start = Clock::now();
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(Master, bytes.data() + done, bytes.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (ElapsedMs(start) > limitMs) return false;
      pollfd p{Master, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }
  // Collects what the program wrote until want bytes came or the time is up.
  std::string Receive(size_t want, int limitMs = 5000) const {
    std::string got;
    const auto start = Clock::now();
    char buf[4096];
    while (got.size() < want && ElapsedMs(start) < limitMs) {
      ssize_t r = ::read(Master, buf, std::min(sizeof(buf), want - got.size()));
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      pollfd p{Master, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    return got;
  }

  int Master = -1;
  std::string SlavePath;
};

// Takes from the driver until want bytes came or the time is up.
std::string ReceiveFromDriver(PortDriver& driver, PortHandle h, size_t want, int limitMs = 5000) {
  std::string got;
  const auto start = Clock::now();
  uint8_t buf[8192];
  while (got.size() < want && ElapsedMs(start) < limitMs) {
    long n = driver.Read(h, buf, std::min(sizeof(buf), want - got.size()));
    if (n < 0) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return got;
}

std::string AllByteValues() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

size_t OpenDescriptorCount() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Runs fn in a child process and returns its result (0-255), or -1 when it did not exit.
int RunInChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr unsigned kPhonePort = 3;

class PosixPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(com.Path.empty());
    ASSERT_FALSE(pty.SlavePath.empty());
    com.Link(kPhonePort, pty.SlavePath);
  }
  PortHandle OpenPhone() {
    PortHandle h = kInvalidHandle;
    EXPECT_EQ(OpenResult::Opened, driver.Open(kPhonePort, h));
    EXPECT_NE(kInvalidHandle, h);
    return h;
  }

  ComFolder com;
  Pty pty;
  PosixPortDriver driver{com.Path};
};

TEST(ComDevicePath, DefaultTable) {
  const struct {
    unsigned N;
    const char* Path;
  } cases[] = {
      {1, "/dev/ttyS0"},
      {32, "/dev/ttyS31"},
      {33, "/dev/ttyUSB0"},
      {64, "/dev/ttyUSB31"},
      {65, "/dev/ttyACM0"},
      {96, "/dev/ttyACM31"},
      {97, ""},
      {254, ""},
      {0, ""},
      {255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.N);
    EXPECT_EQ(c.Path, ComDevicePath(c.N, ""));
  }
}

TEST(ComDevicePath, FolderOfLinks) {
  EXPECT_EQ("/srv/com/com1", ComDevicePath(1, "/srv/com"));
  EXPECT_EQ("/srv/com/com254", ComDevicePath(254, "/srv/com"));
  EXPECT_EQ("", ComDevicePath(0, "/srv/com"));
  EXPECT_EQ("", ComDevicePath(255, "/srv/com"));
}

TEST(ComDevicePath, FolderComesFromTheEnvironment) {
  const char* before = std::getenv("CALLFORGE_COM_DIR");
  const std::string saved = before ? before : "";
  ::setenv("CALLFORGE_COM_DIR", "/srv/com", 1);
  EXPECT_EQ("/srv/com/com7", ComDevicePath(7));
  EXPECT_EQ("/srv/com/com7", PosixPortDriver().DevicePath(7));
  ::unsetenv("CALLFORGE_COM_DIR");
  EXPECT_EQ("/dev/ttyS6", ComDevicePath(7));
  EXPECT_EQ("/dev/ttyS6", PosixPortDriver().DevicePath(7));
  if (before) ::setenv("CALLFORGE_COM_DIR", saved.c_str(), 1);
}

TEST_F(PosixPort, PortsThatAreNoTerminalDoNotExist) {
  const std::string file = com.Path + "/plain.txt";
  std::ofstream(file) << "not a port";
  com.Link(4, com.Path + "/gone");  // dangling
  com.Link(5, file);
  com.Link(6, com.Path);  // a folder
  for (unsigned port : {0u, 4u, 5u, 6u, 7u /* no link */, 255u}) {
    SCOPED_TRACE(port);
    const size_t fdsBefore = OpenDescriptorCount();
    EXPECT_FALSE(driver.Probe(port));
    PortHandle h = 99;
    EXPECT_EQ(OpenResult::Failed, driver.Open(port, h));
    EXPECT_EQ(kInvalidHandle, h);
    EXPECT_EQ(fdsBefore, OpenDescriptorCount());
  }
}

TEST_F(PosixPort, FreePortProbesOpensAndReopens) {
  const size_t fdsBefore = OpenDescriptorCount();
  EXPECT_TRUE(driver.Probe(kPhonePort));
  EXPECT_EQ(fdsBefore, OpenDescriptorCount());  // the probe leaves nothing open

  PortHandle h = OpenPhone();
  // Held by this driver: a second open is refused as by another program, root or not.
  PortHandle second = 99;
  EXPECT_EQ(OpenResult::Occupied, driver.Open(kPhonePort, second));
  EXPECT_EQ(kInvalidHandle, second);
  EXPECT_TRUE(driver.Probe(kPhonePort));

  driver.Close(h);
  EXPECT_EQ(fdsBefore, OpenDescriptorCount());
  h = OpenPhone();
  ASSERT_TRUE(pty.Send("OK\r\n"));
  EXPECT_EQ("OK\r\n", ReceiveFromDriver(driver, h, 4));
}

TEST_F(PosixPort, UnknownHandlesAreRefused) {
  const std::string stray = "x";
  uint8_t buf[8];
  // Descriptor 0 exists in every process but is not a port this driver opened.
  EXPECT_EQ(-1, driver.Write(0, reinterpret_cast<const uint8_t*>(stray.data()), 1));
  EXPECT_EQ(-1, driver.Read(0, buf, sizeof(buf)));
  EXPECT_EQ(-1, driver.Read(kInvalidHandle, buf, sizeof(buf)));
  driver.Close(kInvalidHandle);
  driver.Close(0);
  EXPECT_NE(-1, ::fcntl(0, F_GETFD));  // still open
  PortHandle h = OpenPhone();
  driver.Close(h);
  EXPECT_EQ(-1, driver.Read(h, buf, sizeof(buf)));  // closed handles are no longer ours
}

TEST_F(PosixPort, LineSettings) {
  for (bool hardwareFlow : {false, true}) {
    SCOPED_TRACE(hardwareFlow);
    // Start from a cooked terminal, with hardware flow control as the test chooses.
    {
      int fd = ::open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(fd, 0);
      termios t{};
      ASSERT_EQ(0, ::tcgetattr(fd, &t));
      t.c_iflag |= ICRNL | IXON;
      t.c_oflag |= OPOST | ONLCR;
      t.c_lflag |= ICANON | ECHO | ISIG;
      t.c_cflag = (t.c_cflag & ~(CSIZE | CRTSCTS)) | CS7 | PARENB | CSTOPB;
      if (hardwareFlow) t.c_cflag |= CRTSCTS;
      ::cfsetspeed(&t, B9600);
      ASSERT_EQ(0, ::tcsetattr(fd, TCSANOW, &t));
      ::close(fd);
    }
    PortHandle h = OpenPhone();
    termios t{};
    ASSERT_EQ(0, ::tcgetattr(h, &t));
    EXPECT_EQ(static_cast<speed_t>(B460800), ::cfgetospeed(&t));
    EXPECT_EQ(static_cast<speed_t>(B460800), ::cfgetispeed(&t));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB));
    EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(hardwareFlow, (t.c_cflag & CRTSCTS) != 0);  // left as found
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(0u, t.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
    driver.Close(h);
  }
}

TEST_F(PosixPort, EveryByteValuePassesUnchangedBothWays) {
  PortHandle h = OpenPhone();
  const std::string all = AllByteValues();
  ASSERT_TRUE(pty.Send(all));
  EXPECT_EQ(all, ReceiveFromDriver(driver, h, all.size()));
  EXPECT_EQ(static_cast<long>(all.size()),
            driver.Write(h, reinterpret_cast<const uint8_t*>(all.data()), all.size()));
  EXPECT_EQ(all, pty.Receive(all.size()));
}

TEST_F(PosixPort, OpeningDiscardsWhatWaitedBefore) {
  ASSERT_TRUE(pty.Send("stale\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PortHandle h = OpenPhone();
  ASSERT_TRUE(pty.Send("fresh"));
  EXPECT_EQ("fresh", ReceiveFromDriver(driver, h, 5));
}

TEST_F(PosixPort, ReadTakesAtMostMaxAndNeverWaits) {
  PortHandle h = OpenPhone();
  uint8_t buf[16];
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, driver.Read(h, buf, sizeof(buf)));
  EXPECT_LT(ElapsedMs(start), 1000);  // loose: twenty empty reads, no waiting
  ASSERT_TRUE(pty.Send("0123456789"));
  EXPECT_EQ("0123", ReceiveFromDriver(driver, h, 4));
  EXPECT_EQ("456789", ReceiveFromDriver(driver, h, 6));
  EXPECT_EQ(0, driver.Read(h, buf, sizeof(buf)));
}

TEST_F(PosixPort, WritesTenThousandBytesToAReader) {
  PortHandle h = OpenPhone();
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>('A' + i % 26);
  std::string received;
  std::thread reader([&] { received = pty.Receive(data.size(), 10000); });
  const long written = driver.Write(h, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  reader.join();
  EXPECT_EQ(10000, written);
  EXPECT_EQ(data, received);
}

TEST_F(PosixPort, WriteGivesUpWhenNobodyReads) {
  PortHandle h = OpenPhone();
  // Far more than a pseudo-terminal buffers.
  const std::vector<uint8_t> data(8u << 20, 'z');
  const auto start = Clock::now();
  const long written = driver.Write(h, data.data(), data.size());
  EXPECT_LT(ElapsedMs(start), 10000);  // loose: it returned
  EXPECT_GE(written, 0);
  EXPECT_LT(written, static_cast<long>(data.size()));
}

TEST_F(PosixPort, DeviceThatDisappearsFailsReadsAndWrites) {
  PortHandle h = OpenPhone();
  uint8_t buf[16];
  EXPECT_EQ(0, driver.Read(h, buf, sizeof(buf)));
  pty.CloseMaster();
  EXPECT_EQ(-1, driver.Read(h, buf, sizeof(buf)));
  EXPECT_EQ(-1, driver.Read(h, buf, sizeof(buf)));  // and stays failed
  EXPECT_EQ(-1, driver.Write(h, buf, sizeof(buf)));
  driver.Close(h);
  EXPECT_FALSE(driver.Probe(kPhonePort));
}

// Another process opens the port with its own driver and keeps it until released; then it
// reads what waits on the port and exits with the number of bytes that equal expected.
class OtherProcess {
 public:
  // name: what the process calls itself (the test program's name when null).
  OtherProcess(const std::string& comDir, unsigned port, std::string expected,
               const char* name = nullptr) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      if (name) ::prctl(PR_SET_NAME, name);
      PosixPortDriver other(comDir);
      PortHandle h = kInvalidHandle;
      const char result = static_cast<char>(other.Open(port, h));
      (void)!::write(up[1], &result, 1);
      char go;
      (void)!::read(down[0], &go, 1);
      const std::string got = ReceiveFromDriver(other, h, expected.size(), 3000);
      ::_exit(got == expected ? 0 : 1);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_ = down[1];
    char result = -1;
    if (pid_ > 0 && ::read(up[0], &result, 1) == 1) Result = static_cast<OpenResult>(result);
    ::close(up[0]);
  }
  ~OtherProcess() { Release(); }
  // Lets the child finish; true when it read what was expected.
  bool Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ <= 0) return false;
    int status = 0;
    const bool ok =
        ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

  long Pid() const { return pid_; }

  OpenResult Result = OpenResult::Failed;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(PosixPort, PortHeldByAnotherProcessIsOccupiedAndUndisturbed) {
  OtherProcess holder(com.Path, kPhonePort, "ping");
  ASSERT_EQ(OpenResult::Opened, holder.Result);
  // Waiting for the holder: a probe or refused open that flushed or reset the port would lose
  // this.
  ASSERT_TRUE(pty.Send("ping"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const size_t fdsBefore = OpenDescriptorCount();
  EXPECT_TRUE(driver.Probe(kPhonePort));
  PortHandle h = 99;
  EXPECT_EQ(OpenResult::Occupied, driver.Open(kPhonePort, h));
  EXPECT_EQ(kInvalidHandle, h);
  EXPECT_TRUE(driver.Probe(kPhonePort));
  EXPECT_EQ(OpenResult::Occupied, driver.Open(kPhonePort, h));  // the lock was not released
  EXPECT_EQ(fdsBefore, OpenDescriptorCount());
  EXPECT_TRUE(holder.Release());
  OpenPhone();  // free again once the holder has gone
}

// Who holds a port, as fuser finds it: the process that keeps it open, by the name it goes by and
// its pid; nobody once that process has ended.
TEST_F(PosixPort, HolderIsTheProcessThatKeepsThePortOpen) {
  EXPECT_TRUE(driver.Holders(kPhonePort).empty());
  {
    OtherProcess holder(com.Path, kPhonePort, "", "phone-holder");
    ASSERT_EQ(OpenResult::Opened, holder.Result);
    PortHandle h = 99;
    ASSERT_EQ(OpenResult::Occupied, driver.Open(kPhonePort, h));
    const std::vector<PortHolder> holders = driver.Holders(kPhonePort);
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ("phone-holder", holders[0].Program);
    EXPECT_EQ(holder.Pid(), holders[0].Pid);
    EXPECT_TRUE(driver.Holders(kPhonePort + 1).empty());  // no such port
    EXPECT_TRUE(holder.Release());
  }
  EXPECT_TRUE(driver.Holders(kPhonePort).empty());
}

// Another user's process holds the port: this user may not read its descriptors, so no holder
// is named (the scan then says that another program holds the port).
TEST_F(PosixPort, HolderOfAnotherUserIsNotSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  ASSERT_EQ(0, ::chmod(com.Path.c_str(), 0755));
  OtherProcess holder(com.Path, kPhonePort, "", "phone-holder");
  ASSERT_EQ(OpenResult::Opened, holder.Result);
  ASSERT_EQ(1u, driver.Holders(kPhonePort).size());  // root sees it
  constexpr int kCannotSwitchUser = 200;
  const int seen = RunInChild([&]() -> int {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return kCannotSwitchUser;
    }
    PosixPortDriver other(com.Path);
    return static_cast<int>(other.Holders(kPhonePort).size());
  });
  if (seen == kCannotSwitchUser) GTEST_SKIP() << "cannot switch to user 65534";
  EXPECT_EQ(0, seen);
  EXPECT_TRUE(holder.Release());
}

// The process list as the kernel's /proc lays it out, in a scratch tree: only numbered entries
// whose descriptors can be read count, a process that ended meanwhile (no name) is left out, a
// name is kept to one line, and the holders come in pid order.
TEST(DeviceHolders, ReadsTheProcessList) {
  ComFolder proc;
  ComFolder devices;
  ASSERT_FALSE(proc.Path.empty());
  ASSERT_FALSE(devices.Path.empty());
  const std::string device = fs::canonical(devices.Path).string() + "/ttyUSB0";
  std::ofstream(device).put('x');
  const auto process = [&](const std::string& pid, const char* comm,
                           std::vector<std::string> links) {
    fs::create_directories(proc.Path + "/" + pid + "/fd");
    for (size_t i = 0; i < links.size(); ++i)
      fs::create_symlink(links[i], proc.Path + "/" + pid + "/fd/" + std::to_string(i));
    if (comm) std::ofstream(proc.Path + "/" + pid + "/comm") << comm;
  };
  process("912", "sh\n", {"/dev/null", device});
  process("812", "ModemManager\n", {"socket:[1234]", device});
  process("77", "minicom\n", {device + "1", device.substr(0, device.size() - 1)});  // others
  process("78", nullptr, {device});           // ended meanwhile
  process("self", "self\n", {device});        // not a process number
  process("79", "a\x1b[2Jb\n", {device});     // steers a terminal
  fs::create_directories(proc.Path + "/80");  // descriptors not readable

  devices.Link(33, device);  // found through a COM link too
  for (const std::string& path : {device, devices.Path + "/com33"}) {
    SCOPED_TRACE(path);
    const std::vector<PortHolder> holders = DeviceHolders(path, proc.Path);
    ASSERT_EQ(3u, holders.size());
    EXPECT_EQ("a?[2Jb", holders[0].Program);
    EXPECT_EQ(79, holders[0].Pid);
    EXPECT_EQ("ModemManager", holders[1].Program);
    EXPECT_EQ(812, holders[1].Pid);
    EXPECT_EQ("sh", holders[2].Program);
    EXPECT_EQ(912, holders[2].Pid);
  }
  EXPECT_TRUE(DeviceHolders(device, proc.Path + "/missing").empty());
  EXPECT_TRUE(DeviceHolders(device + "9", proc.Path).empty());  // no such device
}

// An unprivileged process is kept out by the exclusive flag, which closing clears again.
TEST_F(PosixPort, ExclusiveFlagIsSetWhileOpenAndClearedOnClose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  ASSERT_EQ(0, ::chmod(pty.SlavePath.c_str(), 0666));
  ASSERT_EQ(0, ::chmod(com.Path.c_str(), 0755));
  constexpr int kCannotSwitchUser = 200;
  const auto asNobody = [&](bool expectHeld) {
    return RunInChild([&]() -> int {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return kCannotSwitchUser;
      }
      PosixPortDriver other(com.Path);
      if (!other.Probe(kPhonePort)) return 1;
      PortHandle h = kInvalidHandle;
      const OpenResult r = other.Open(kPhonePort, h);
      return r == (expectHeld ? OpenResult::Occupied : OpenResult::Opened) ? 0 : 2;
    });
  };
  PortHandle h = OpenPhone();
  const int whileOpen = asNobody(true);
  if (whileOpen == kCannotSwitchUser) GTEST_SKIP() << "cannot switch to user 65534";
  EXPECT_EQ(0, whileOpen);
  driver.Close(h);
  EXPECT_EQ(0, asNobody(false));
}

// A refused open: a placeholder node (no UART behind it) is no port at all, told apart by the
// kernel's port type before the permission test; a real port closed to this user is Denied, not
// held by another program.
TEST(RefusedOpen, PortTypeDecidesBeforeThePermission) {
  struct Case {
    int err;
    int type;
    OpenResult result;
  };
  const Case cases[] = {
      {EACCES, PORT_UNKNOWN, OpenResult::Failed}, {EACCES, -1, OpenResult::Denied},
      {EACCES, PORT_16550A, OpenResult::Denied},  {EBUSY, -1, OpenResult::Occupied},
      {EBUSY, PORT_16550A, OpenResult::Occupied}, {EBUSY, PORT_UNKNOWN, OpenResult::Failed},
      {ENOENT, -1, OpenResult::Failed},           {ENXIO, PORT_16550A, OpenResult::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + " " + std::to_string(c.type));
    EXPECT_EQ(c.result, RefusedOpenResult(c.err, c.type));
  }
}

// The port type as the kernel shows it to every user, found through the COM folder's links.
TEST(RefusedOpen, PortTypeFromTheKernelsTerminalFolder) {
  ComFolder sys;
  ComFolder devices;
  ASSERT_FALSE(sys.Path.empty());
  ASSERT_FALSE(devices.Path.empty());
  const std::string node = devices.Path + "/ttyS4";
  std::ofstream(node).put('x');
  devices.Link(5, node);
  fs::create_directories(sys.Path + "/ttyS4");
  const std::string com5 = devices.Path + "/com5";
  EXPECT_EQ(-1, SysfsPortType(com5, sys.Path));  // the kernel says nothing
  std::ofstream(sys.Path + "/ttyS4/type") << "0\n";
  EXPECT_EQ(PORT_UNKNOWN, SysfsPortType(com5, sys.Path));
  EXPECT_EQ(PORT_UNKNOWN, SysfsPortType(node, sys.Path));
  std::ofstream(sys.Path + "/ttyS4/type") << "4\n";
  EXPECT_EQ(4, SysfsPortType(com5, sys.Path));
  std::ofstream(sys.Path + "/ttyS4/type") << "junk\n";
  EXPECT_EQ(-1, SysfsPortType(com5, sys.Path));
  EXPECT_EQ(-1, SysfsPortType(devices.Path + "/com9", sys.Path));  // no device
}

// An opened terminal is a port unless the kernel's serial core says no UART is fitted behind it
// (its type file reads PORT_UNKNOWN). USB adapters (usb-serial) and USB modems (cdc-acm) register
// their terminals without a type file and answer TIOCGSERIAL with type 0 as well, so that answer
// cannot decide. The kernel's terminal folder is a scratch tree here, standing for each family.
TEST_F(PosixPort, OnlyASerialCoreNodeWithoutAUartIsNoPort) {
  ComFolder sys;
  ASSERT_FALSE(sys.Path.empty());
  const std::string entry = sys.Path + "/" + fs::path(pty.SlavePath).filename().string();
  const struct {
    const char* What;
    bool Entry;
    const char* Type;
    bool IsPort;
  } cases[] = {
      {"no entry, as for a pseudo-terminal", false, nullptr, true},
      {"an entry without a type, as ttyUSB and ttyACM have", true, nullptr, true},
      {"a fitted UART (16550A)", true, "4\n", true},
      {"a serial-core node without a UART", true, "0\n", false},
  };
  PosixPortDriver withSys(com.Path, sys.Path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(entry);
    if (c.Entry) {
      fs::create_directories(entry);
      std::ofstream(entry + "/uevent") << "MAJOR=136\n";
    }
    if (c.Type) std::ofstream(entry + "/type") << c.Type;
    const size_t fdsBefore = OpenDescriptorCount();
    EXPECT_EQ(c.IsPort, withSys.Probe(kPhonePort));
    PortHandle h = 99;
    EXPECT_EQ(c.IsPort ? OpenResult::Opened : OpenResult::Failed, withSys.Open(kPhonePort, h));
    EXPECT_EQ(c.IsPort, h != kInvalidHandle);
    withSys.Close(h);
    EXPECT_EQ(fdsBefore, OpenDescriptorCount());
  }
}

// The same decisions on a real refusal: a user without the permission opens the terminal.
TEST_F(PosixPort, PlaceholderAndPortClosedToThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  ComFolder sys;
  ASSERT_FALSE(sys.Path.empty());
  ASSERT_EQ(0, ::chmod(pty.SlavePath.c_str(), 0600));
  ASSERT_EQ(0, ::chmod(com.Path.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(sys.Path.c_str(), 0755));
  const std::string name = fs::path(pty.SlavePath).filename().string();
  constexpr int kCannotSwitchUser = 200;
  const auto asNobody = [&](bool probed, OpenResult expected) {
    return RunInChild([&]() -> int {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return kCannotSwitchUser;
      }
      PosixPortDriver other(com.Path, sys.Path);
      if (other.Probe(kPhonePort) != probed) return 1;
      PortHandle h = kInvalidHandle;
      return other.Open(kPhonePort, h) == expected && h == kInvalidHandle ? 0 : 2;
    });
  };
  const int unknown = asNobody(true, OpenResult::Denied);
  if (unknown == kCannotSwitchUser) GTEST_SKIP() << "cannot switch to user 65534";
  EXPECT_EQ(0, unknown);
  fs::create_directories(sys.Path + "/" + name);
  ASSERT_EQ(0, ::chmod((sys.Path + "/" + name).c_str(), 0755));
  std::ofstream(sys.Path + "/" + name + "/type") << "4\n";
  EXPECT_EQ(0, asNobody(true, OpenResult::Denied));
  std::ofstream(sys.Path + "/" + name + "/type") << "0\n";
  EXPECT_EQ(0, asNobody(false, OpenResult::Failed));
}

// The engine's receive ring on a real terminal: 32767 unread bytes fill it, the next byte
// empties it with "Uart buffer overflow!" and the one after lands at index 0.
TEST_F(PosixPort, EngineRingOverflowsOnARealTerminal) {
  Rig rig(driver);
  rig.Start();
  DeviceSlot& slot = rig.Slot(0);
  slot.Port = kPhonePort;
  ASSERT_EQ(2, OpenPort(rig.Eng(), kPhonePort, slot.Handle));

  const std::string fill(32767, 'a');
  size_t sent = 0;
  const auto start = Clock::now();
  while (slot.RxWrite != 32767 && ElapsedMs(start) < 10000) {
    if (sent < fill.size()) {
      ssize_t w =
          ::write(pty.Master, fill.data() + sent, std::min<size_t>(4096, fill.size() - sent));
      if (w > 0) sent += static_cast<size_t>(w);
    }
    ASSERT_EQ(0, ReadPort(rig.Eng(), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(32767u, slot.RxWrite);
  EXPECT_EQ(0u, slot.RxRead);
  EXPECT_TRUE(rig.Ui().Messages.empty());

  ASSERT_TRUE(pty.Send("XY"));
  const auto again = Clock::now();
  while ((rig.Ui().Messages.empty() || slot.RxWrite != 1) && ElapsedMs(again) < 5000) {
    ASSERT_EQ(0, ReadPort(rig.Eng(), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("Uart buffer overflow!", rig.Ui().Messages[0].Text);
  EXPECT_EQ(0, rig.Ui().Messages[0].Slot);
  EXPECT_EQ(0u, slot.RxRead);
  EXPECT_EQ(1u, slot.RxWrite);
  EXPECT_EQ('Y', slot.RxRing[0]);

  // The phone goes away: the read timer reports the failed read.
  pty.CloseMaster();
  rig.AdvanceMs(60);
  EXPECT_TRUE(rig.Ui().HasMessage("!!!话机数据读取错误!!!"));
  CloseSlotPort(rig.Eng(), 0);
}

}  // namespace
}  // namespace callforge::test
