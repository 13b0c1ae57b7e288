/*
 * Simulates COM ports as a map from port number to its state: phone, held by another program,
 * open, and opens so far. A single virtual time, now_, only moves forward, and every Probe, Open,
 * Write and Read judges the phone at that time. An open port's handle is its number, and
 * OpenPortOf maps it back. SimRig hooks the rig's advance callback to AdvanceTo and its input
 * watch to NextInputMs, so phones move and bytes wake reads in virtual time.
 */
#include "support/sim_port_driver.h"

#include <algorithm>
#include <stdexcept>

namespace callforge::test {

phonesim::SimPhone& SimPortDriver::AddPhone(unsigned port, phonesim::PhoneConfig config) {
  Port& p = ports_[port];
  // The whole old entry goes, including its open flag and open count.
  p = Port{};
  p.Phone = std::make_unique<phonesim::SimPhone>(std::move(config));
  // Catches the new phone up to the driver's time so it does not start behind.
  p.Phone->Advance(now_);
  return *p.Phone;
}

void SimPortDriver::AddOccupiedPort(unsigned port) {
  Port& p = ports_[port];
  p = Port{};
  p.Occupied = true;
}

void SimPortDriver::SetOccupied(unsigned port, bool occupied) {
  // at() throws std::out_of_range for a port never added.
  ports_.at(port).Occupied = occupied;
}

phonesim::SimPhone& SimPortDriver::Phone(unsigned port) {
  auto it = ports_.find(port);
  if (it == ports_.end() || !it->second.Phone)
    throw std::out_of_range("no simulated phone on COM" + std::to_string(port));
  return *it->second.Phone;
}

bool SimPortDriver::IsOpen(unsigned port) const {
  auto it = ports_.find(port);
  return it != ports_.end() && it->second.Open;
}

unsigned SimPortDriver::OpenCount(unsigned port) const {
  auto it = ports_.find(port);
  return it == ports_.end() ? 0 : it->second.Opens;
}

void SimPortDriver::AdvanceTo(uint64_t nowMs) {
  // An earlier time is ignored, but the phones are still advanced to now_.
  if (nowMs > now_) now_ = nowMs;
  for (auto& [number, p] : ports_)
    if (p.Phone) p.Phone->Advance(now_);
}

uint64_t SimPortDriver::NextInputMs() const {
  uint64_t next = phonesim::kNever;
  for (const auto& [number, p] : ports_)
    if (p.Open && p.Phone) next = std::min(next, p.Phone->NextOutputMs());
  return next;
}

bool SimPortDriver::Probe(unsigned port) {
  auto it = ports_.find(port);
  if (it == ports_.end()) return false;
  // A phone that has gone took its device with it.
  return !it->second.Phone || !it->second.Phone->Gone(now_);
}

OpenResult SimPortDriver::Open(unsigned port, PortHandle& handle) {
  handle = kInvalidHandle;
  auto it = ports_.find(port);
  if (it == ports_.end()) return OpenResult::Failed;
  Port& p = it->second;
  // A gone phone fails outright; a held port or one with no phone reports Occupied instead.
  if (p.Phone && p.Phone->Gone(now_)) return OpenResult::Failed;
  // Exclusive access: a second open, ours or another program's, is refused.
  if (p.Occupied || p.Open || !p.Phone) return OpenResult::Occupied;
  p.Open = true;
  ++p.Opens;
  p.Phone->DiscardDue(now_);  // opening flushes what waited on the line
  handle = static_cast<PortHandle>(port);
  return OpenResult::Opened;
}

SimPortDriver::Port* SimPortDriver::OpenPortOf(PortHandle handle) {
  // Handles of 0 or below are refused.
  if (handle <= 0) return nullptr;
  auto it = ports_.find(static_cast<unsigned>(handle));
  if (it == ports_.end() || !it->second.Open || !it->second.Phone) return nullptr;
  return &it->second;
}

void SimPortDriver::Close(PortHandle handle) {
  // Closing an unknown or closed handle does nothing; Opens keeps counting.
  if (Port* p = OpenPortOf(handle)) p->Open = false;
}

long SimPortDriver::Write(PortHandle handle, const uint8_t* data, size_t n) {
  Port* p = OpenPortOf(handle);
  // Once the phone is gone the port stays marked open, but writes fail with -1.
  if (!p || p->Phone->Gone(now_)) return -1;
  p->Phone->Feed(data, n, now_);
  return static_cast<long>(n);
}

long SimPortDriver::Read(PortHandle handle, uint8_t* buffer, size_t max) {
  Port* p = OpenPortOf(handle);
  if (!p || p->Phone->Gone(now_)) return -1;
  return static_cast<long>(p->Phone->Take(buffer, max, now_));
}

SimRig::SimRig(std::initializer_list<unsigned> comPorts, const phonesim::PhoneConfig& config) {
  rig.OnAdvance([this](uint64_t nowMs) { ports.AdvanceTo(nowMs); });
  // Bytes from a phone wake the engine's read pass, as the window's port watch does.
  rig.WatchInput([this] { return ports.NextInputMs(); });
  for (unsigned port : comPorts) AddPhone(port, config);
}

phonesim::SimPhone& SimRig::AddPhone(unsigned port, phonesim::PhoneConfig config) {
  // Only a config left at the default IMEI gets the port-based identity and seed: port 7 gets seed
  // 7.
  if (config.Imei == phonesim::PhoneConfig{}.Imei) {
    phonesim::IdentifyByPort(config, port);
    config.Seed = port;
  }
  return ports.AddPhone(port, std::move(config));
}

}  // namespace callforge::test
