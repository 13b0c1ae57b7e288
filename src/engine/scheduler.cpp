#include "engine/scheduler.h"

namespace callforge {

// Placeholders until the job scheduler lands.
void StartJob(Engine&) {}
void StopJob(Engine&) {}
int CheckTimeWindows(Engine&) { return 0; }
int SchedulerTick(Engine&) { return 0; }

}  // namespace callforge
