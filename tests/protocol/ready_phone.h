// Puts a simulated phone into a slot as a finished check would leave it: port open, row ready
// and ticked, slot in StepReady.
#pragma once

#include <gtest/gtest.h>

#include "engine/serial_link.h"
#include "support/rig.h"

namespace callforge::test {

inline void AttachReadyPhone(Rig& rig, unsigned slot, unsigned port) {
  PortHandle h = kInvalidHandle;
  ASSERT_EQ(2, OpenPort(rig.Eng(), port, h));
  rig.Slot(slot).Handle = h;
  rig.Slot(slot).Port = static_cast<uint8_t>(port);
  PortEntry& row = rig.Doc().Ports[slot];
  row.Port = static_cast<uint8_t>(port);
  row.Status = PortReady;
  row.Selected = 1;
  rig.Slot(slot).Retries = 0;
  SetSlotStep(rig.Eng(), slot, StepReady);
  if (rig.Doc().PhonesFound < slot + 1) rig.Doc().PhonesFound = slot + 1;
}

}  // namespace callforge::test
