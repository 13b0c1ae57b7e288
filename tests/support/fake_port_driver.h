// A PortDriver whose ports are plain byte queues: tests say which ports exist, which are held
// by another program, and what each phone "sends"; every write is kept.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/seams.h"

namespace callforge::test {

class FakePortDriver : public PortDriver {
 public:
  struct FakePort {
    bool Occupied = false;   // held by another program
    bool OpenFails = false;  // exists, but opening fails otherwise
    bool Denied = false;     // exists, but this user may not open it
    bool ReadFails = false;  // the device has gone
    bool IsOpen = false;
    std::vector<PortHolder> Holders;  // who holds an Occupied port, as far as this user sees
    std::string Written;              // everything the program wrote, in order
    std::string Inbound;              // bytes waiting to be read
  };

  void AddPort(unsigned port) { ports_[port]; }
  FakePort& At(unsigned port) { return ports_.at(port); }
  // Queues bytes that the program's next reads will take.
  void Send(unsigned port, const std::string& bytes) { ports_.at(port).Inbound += bytes; }

  bool Probe(unsigned port) override {
    ++ProbeCalls;
    return ports_.count(port) != 0;
  }
  OpenResult Open(unsigned port, PortHandle& handle) override {
    handle = kInvalidHandle;
    auto it = ports_.find(port);
    if (it == ports_.end() || it->second.OpenFails) return OpenResult::Failed;
    if (it->second.Denied) return OpenResult::Denied;
    if (it->second.Occupied || it->second.IsOpen) return OpenResult::Occupied;
    it->second.IsOpen = true;
    handle = static_cast<PortHandle>(port);
    return OpenResult::Opened;
  }
  std::vector<PortHolder> Holders(unsigned port) override {
    ++HolderCalls;
    return ports_.at(port).Holders;
  }
  void Close(PortHandle handle) override {
    auto it = ports_.find(static_cast<unsigned>(handle));
    if (it != ports_.end()) it->second.IsOpen = false;
  }
  long Write(PortHandle handle, const uint8_t* data, size_t n) override {
    auto& p = ports_.at(static_cast<unsigned>(handle));
    p.Written.append(reinterpret_cast<const char*>(data), n);
    return static_cast<long>(n);
  }
  long Read(PortHandle handle, uint8_t* buffer, size_t max) override {
    auto& p = ports_.at(static_cast<unsigned>(handle));
    if (p.ReadFails) return -1;
    size_t n = p.Inbound.size() < max ? p.Inbound.size() : max;
    p.Inbound.copy(reinterpret_cast<char*>(buffer), n);
    p.Inbound.erase(0, n);
    return static_cast<long>(n);
  }

  int ProbeCalls = 0;
  int HolderCalls = 0;

 private:
  std::map<unsigned, FakePort> ports_;
};

}  // namespace callforge::test
