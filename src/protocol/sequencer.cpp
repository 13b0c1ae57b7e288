#include "protocol/sequencer.h"

namespace callforge {

// Placeholder until the command sequencer lands.
int RunSequencer(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount || engine.Slots[slot].Handle == kInvalidHandle) return -1;
  return 0;
}

void StopVoice(Engine&) {}

}  // namespace callforge
