#include "engine/serial_link.h"

#include <cstring>

namespace callforge {

bool ProbePort(Engine& engine, unsigned port) {
  if (port == 0 || port > kMaxScanPort) return false;
  return engine.Ports->Probe(port);
}

int OpenPort(Engine& engine, unsigned port, PortHandle& handle) {
  if (port == 0 || port > kMaxScanPort) return 0;
  OpenResult r = engine.Ports->Open(port, handle);
  if (r != OpenResult::Opened) handle = kInvalidHandle;
  return static_cast<int>(r);
}

int WriteText(Engine& engine, unsigned slot, const char* text) {
  if (slot >= kSlotCount || engine.Slots[slot].Handle == kInvalidHandle || !text) return -1;
  size_t n = strnlen(text, kMaxWriteText + 1);
  if (n == 0 || n > kMaxWriteText) return -1;
  engine.Ports->Write(engine.Slots[slot].Handle, reinterpret_cast<const uint8_t*>(text), n);
  return 0;
}

int WriteBlock(Engine& engine, unsigned slot, const uint8_t* data) {
  if (slot >= kSlotCount || engine.Slots[slot].Handle == kInvalidHandle) return -1;
  engine.Ports->Write(engine.Slots[slot].Handle, data, kBlockSize);
  return 0;
}

int ReadPort(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return -1;
  DeviceSlot& s = engine.Slots[slot];
  if (s.Handle == kInvalidHandle) return -1;
  uint8_t buffer[kMaxReadChunk];
  long got = engine.Ports->Read(s.Handle, buffer, sizeof(buffer));
  if (got < 0) return -1;
  bool overflowed = false;
  for (long i = 0; i < got; ++i) {
    if ((s.RxWrite + 1) % kRxRingSize == s.RxRead) {
      // Full: everything unread is dropped along with this byte; the ring is emptied before
      // the message so that ticks running under the box find it consistent.
      s.RxWrite = 0;
      s.RxRead = 0;
      overflowed = true;
      continue;
    }
    s.RxRing[s.RxWrite] = buffer[i];
    s.RxWrite = (s.RxWrite + 1) % kRxRingSize;
  }
  if (overflowed) engine.Ui->MessageBox("Uart buffer overflow!", static_cast<int>(slot));
  return 0;
}

}  // namespace callforge
