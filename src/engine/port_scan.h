// Finding the phones (scan of COM 1 to 254), re-checking some, opening and closing one.
#pragma once

#include "engine/engine.h"

namespace callforge {

int CheckPhones(Engine& engine, unsigned slot, bool scanAll);
// Re-checks at once every slot marked in slots whose phone is ready or given up (the device
// view's refresh). Refused (-1) unless the job state is idle; 0 otherwise.
int RecheckPhones(Engine& engine, const bool slots[kSlotCount]);
int SetSlotOpen(Engine& engine, unsigned slot, bool open);

}  // namespace callforge
