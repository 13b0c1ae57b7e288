// The three seams through which the engine touches the outside: the serial ports, the window
// and the clock. The program plugs in the POSIX and Qt implementations, tests their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace callforge {

// A port handle as the PortDriver hands it out; -1 is the invalid value.
using PortHandle = int;
constexpr PortHandle kInvalidHandle = -1;

// Local time, year to second; also the time stamp of a call record.
struct CallTime {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
};

// Denied: the port is there, but this user may not open it (no permission).
enum class OpenResult { Failed = 0, Occupied = 1, Opened = 2, Denied = 3 };

// A program that has a port open, as the system names it, and its process id.
struct PortHolder {
  std::string Program;
  long Pid = 0;
};

// Byte pipe to numbered serial ports (COM 1 to 254).
class PortDriver {
 public:
  virtual ~PortDriver() = default;
  // True when a port of that number exists, free, held by another program or closed to this
  // user. Leaves nothing open.
  virtual bool Probe(unsigned port) = 0;
  // Opens and configures the port (raw, 460800 8N1, queues flushed). On Opened, handle holds
  // the open port; otherwise it holds kInvalidHandle.
  virtual OpenResult Open(unsigned port, PortHandle& handle) = 0;
  virtual void Close(PortHandle handle) = 0;
  // Writes n bytes, waiting at most about 1000 ms. Returns the bytes written or -1; the engine
  // does not look at the result.
  virtual long Write(PortHandle handle, const uint8_t* data, size_t n) = 0;
  // Takes what has arrived, at most max bytes, without waiting. 0 when nothing is there, -1 when
  // the device failed (gone, hung up).
  virtual long Read(PortHandle handle, uint8_t* buffer, size_t max) = 0;
  // A descriptor of the open port that an event loop can wait on for arriving bytes; -1 when
  // the driver has none (the engine then reads on its timer alone).
  virtual int Descriptor(PortHandle handle) const {
    (void)handle;
    return -1;
  }
  // The programs that have the port open, for a port that Open found Occupied; empty when this
  // user may not see them (or the driver cannot tell).
  virtual std::vector<PortHolder> Holders(unsigned port) {
    (void)port;
    return {};
  }
  // The name the operator knows the port's device by, for messages.
  virtual std::string DeviceName(unsigned port) { return "COM" + std::to_string(port); }
};

// Everything the engine shows or asks of the window. Texts are UTF-8 except where said.
class EngineUi {
 public:
  virtual ~EngineUi() = default;
  // A modal message box captioned "Callforge". slot is the phone the message is about, or -1.
  // An implementation may defer the box until the engine handler returns and must not pile up
  // the same text for the same slot.
  virtual void MessageBox(const char* text, int slot) = 0;
  // The call-connected pop-up (dialog 325); number is GBK.
  virtual void ShowCallPopup(const char* number) = 0;
  virtual void CloseCallPopup() = 0;
  // The SMS result pop-up (dialog 326); number and text are GBK, result "OK" or "Failed".
  virtual void ShowSmsResult(const char* number, const char* text, const char* result) = 0;
  virtual void CloseSmsResult() = 0;
  // Status bar pane 0, 1 or 2.
  virtual void SetStatusPane(int pane, const char* text) = 0;
  // Enables or disables the device view's phone list and its buttons 1005 to 1007, when the
  // device view is on show.
  virtual void SetDeviceViewEnabled(bool enabled) = 0;
  // Engine timers 1 to 6: each fires OnEngineTimer(engine, id) every periodMs until stopped.
  virtual void StartTimer(int id, unsigned periodMs) = 0;
  virtual void StopTimer(int id) = 0;
  // The engine reads the slot's port from now on; kInvalidHandle: no longer. A window that can
  // wait for bytes runs the engine's read pass as soon as some arrive, besides timer 2.
  virtual void WatchPort(int slot, PortHandle handle) {
    (void)slot;
    (void)handle;
  }
  // The slot's phone is gone (its reads kept failing) and its port is closed: a view that shows
  // the phone says so at once.
  virtual void PhoneGone(int slot) { (void)slot; }
  // Navigation command 101: show the first view.
  virtual void ShowFirstView() = 0;
  // Ends the program at once with the exit code.
  virtual void Quit(int exitCode) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual CallTime LocalNow() = 0;
  virtual uint64_t MonotonicMs() = 0;
};

}  // namespace callforge
