// The program's PortDriver on Linux: numbered COM ports mapped to terminal devices, opened
// exclusively in raw mode, with bounded non-blocking writes and reads that never wait.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/seams.h"

namespace callforge {

// The device of COM port n: "<comDir>/com<n>" when comDir is not empty (a folder of links, as
// Wine's dosdevices), otherwise COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31 and COM65-96
// /dev/ttyACM0-31. Empty when the number has no device (0, above 254, or beyond the table).
std::string ComDevicePath(unsigned n, std::string_view comDir);
// The same with the folder taken from the environment variable CALLFORGE_COM_DIR.
std::string ComDevicePath(unsigned n);

// Where the kernel describes its terminals.
inline constexpr char kSysTtyDir[] = "/sys/class/tty";

// The kernel's type of the serial port behind a device (serial_struct.type, as
// <sysTtyDir>/<name>/type shows it to every user), the device's links followed; -1 when it does
// not say (no such entry, not a serial-core port such as a USB adapter).
int SysfsPortType(const std::string& devicePath, const std::string& sysTtyDir);

// Whether an open descriptor is a terminal that can carry a phone. The kernel's serial core makes
// nodes for UARTs that are not fitted (/dev/ttyS0-31 exist on every machine) and gives them the
// type PORT_UNKNOWN above; those alone are placeholders. Every other terminal is a port: USB
// serial adapters (ttyUSB, usb-serial) and USB modems (ttyACM, cdc-acm) have no type there.
bool IsPortTerminal(int fd, const std::string& devicePath, const std::string& sysTtyDir);

// What an open refused with errno err means, given the port type above: a placeholder node
// (PORT_UNKNOWN: no UART fitted) is no port at all, whatever the refusal; otherwise a missing
// permission is Denied, a port in exclusive use elsewhere Occupied, anything else Failed.
OpenResult RefusedOpenResult(int err, int portType);

// Where the kernel lists its processes.
inline constexpr char kProcDir[] = "/proc";

// The processes that have the device open, as fuser finds them: each <procDir>/<pid>/fd link that
// leads to the device (its links followed), with the process's name from <procDir>/<pid>/comm,
// in pid order. Processes whose descriptors this user may not read are not among them.
std::vector<PortHolder> DeviceHolders(const std::string& devicePath, const std::string& procDir);

class PosixPortDriver : public PortDriver {
 public:
  // Takes the COM folder from CALLFORGE_COM_DIR (unset or empty: the /dev table).
  PosixPortDriver();
  // Uses comDir as the COM folder (empty: the /dev table) and sysTtyDir for the kernel's port
  // types.
  explicit PosixPortDriver(std::string comDir, std::string sysTtyDir = kSysTtyDir);
  // Closes every port still open, releasing its lock.
  ~PosixPortDriver() override;
  PosixPortDriver(const PosixPortDriver&) = delete;
  PosixPortDriver& operator=(const PosixPortDriver&) = delete;

  // The device this driver uses for COM port n (empty: none).
  std::string DevicePath(unsigned port) const { return ComDevicePath(port, comDir_); }

  bool Probe(unsigned port) override;
  OpenResult Open(unsigned port, PortHandle& handle) override;
  void Close(PortHandle handle) override;
  long Write(PortHandle handle, const uint8_t* data, size_t n) override;
  long Read(PortHandle handle, uint8_t* buffer, size_t max) override;
  int Descriptor(PortHandle handle) const override { return IsOurs(handle) ? handle : -1; }
  std::vector<PortHolder> Holders(unsigned port) override {
    return DeviceHolders(DevicePath(port), kProcDir);
  }
  std::string DeviceName(unsigned port) override { return DevicePath(port); }

 private:
  bool IsOurs(PortHandle handle) const;
  OpenResult Refused(int err, const std::string& path) const;

  std::string comDir_;
  std::string sysTtyDir_;
  // Handles are the file descriptors of the ports this driver opened and has not closed.
  std::vector<int> open_;
};

}  // namespace callforge
