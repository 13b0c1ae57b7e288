#include "protocol/response_handler.h"

namespace callforge {

// Placeholder until the response handler lands.
int HandleResponses(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount || engine.Slots[slot].Handle == kInvalidHandle) return -1;
  return 0;
}

}  // namespace callforge
