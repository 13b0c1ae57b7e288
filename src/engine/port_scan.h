// Finding the phones (scan of COM 1 to 254), re-checking one, opening and closing one.
#pragma once

#include "engine/engine.h"

namespace callforge {

int CheckPhones(Engine& engine, unsigned slot, bool scanAll);
int SetSlotOpen(Engine& engine, unsigned slot, bool open);

}  // namespace callforge
