// The computer's local time and monotonic clock.
#pragma once

#include "platform/seams.h"

namespace callforge {

class SystemClock : public Clock {
 public:
  CallTime LocalNow() override;
  uint64_t MonotonicMs() override;
};

}  // namespace callforge
