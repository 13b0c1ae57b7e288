// A PortDriver whose COM ports lead to in-process simulated phones on the rig's virtual clock.
// Writes reach the phone at the current virtual time; reads take what the phone has sent by
// then. Ports can also exist without a phone, held by another program.
//
//   SimRig s{{3, 7}};                 // phones on COM3 and COM7, wired to s.rig's clock
//   s.Phone(3).Config().Plans["13800138000"] = plan;
//   s.rig.Start();
//   s.rig.AdvanceSeconds(5);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>

#include "phonesim/sim_phone.h"
#include "platform/seams.h"
#include "support/rig.h"

namespace callforge::test {

class SimPortDriver : public PortDriver {
 public:
  // A phone on COM port; replaces whatever was there.
  phonesim::SimPhone& AddPhone(unsigned port, phonesim::PhoneConfig config = {});
  // A port that exists but is held by another program (no phone behind it).
  void AddOccupiedPort(unsigned port);
  // Another program takes or releases the port (a phone port keeps its phone).
  void SetOccupied(unsigned port, bool occupied);
  phonesim::SimPhone& Phone(unsigned port);
  bool HasPort(unsigned port) const { return ports_.count(port) != 0; }
  bool IsOpen(unsigned port) const;
  unsigned OpenCount(unsigned port) const;  // successful opens so far

  // The earliest virtual time at which a phone on an open port may have bytes for the program
  // (phonesim::kNever: none).
  uint64_t NextInputMs() const;
  // Moves the phones to virtual time nowMs (the rig calls this before each timer).
  void AdvanceTo(uint64_t nowMs);
  uint64_t NowMs() const { return now_; }

  bool Probe(unsigned port) override;
  OpenResult Open(unsigned port, PortHandle& handle) override;
  void Close(PortHandle handle) override;
  long Write(PortHandle handle, const uint8_t* data, size_t n) override;
  long Read(PortHandle handle, uint8_t* buffer, size_t max) override;

 private:
  struct Port {
    std::unique_ptr<phonesim::SimPhone> Phone;  // null: no phone, only a held port
    bool Occupied = false;
    bool Open = false;
    unsigned Opens = 0;
  };
  Port* OpenPortOf(PortHandle handle);

  std::map<unsigned, Port> ports_;
  uint64_t now_ = 0;
};

// A Rig whose driver is a SimPortDriver with a phone on each given COM port, advanced with the
// rig's clock. Each phone gets its own IMEI ("86123456789" + 4-digit port), IMSI ("46000123456"
// + 4-digit port) and audio seed (the port) unless the config sets another IMEI.
class SimRig {
 public:
  explicit SimRig(std::initializer_list<unsigned> comPorts = {},
                  const phonesim::PhoneConfig& config = {});
  SimRig(const SimRig&) = delete;
  SimRig& operator=(const SimRig&) = delete;

  phonesim::SimPhone& AddPhone(unsigned port, phonesim::PhoneConfig config = {});
  phonesim::SimPhone& Phone(unsigned port) { return ports.Phone(port); }

  SimPortDriver ports;
  Rig rig{ports};
};

}  // namespace callforge::test
