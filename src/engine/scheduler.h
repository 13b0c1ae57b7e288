// The outbound job: start, stop, and the tick that hands numbers to free phones inside the
// daily time windows.
#pragma once

#include "engine/engine.h"

namespace callforge {

void StartJob(Engine& engine);
void StopJob(Engine& engine);
int SchedulerTick(Engine& engine);
// 0 no window enabled, 1 inside an enabled window, 2 outside all enabled windows.
int CheckTimeWindows(Engine& engine);
// The slot's row was never dialled: it goes back to its source (the list, uncalled and
// uncounted, or the fleet) for the next free phone. The slot no longer points at it.
void ReturnOutRow(Engine& engine, unsigned slot);

}  // namespace callforge
