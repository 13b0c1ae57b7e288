#include "engine/scheduler.h"

namespace callforge {

// Placeholder until the job scheduler lands.
int SchedulerTick(Engine&) { return 0; }

}  // namespace callforge
