// The computer's local time and monotonic clock.
#pragma once

#include "platform/seams.h"

namespace callforge {

class SystemClock : public Clock {
 public:
  CallTime LocalNow() override;
  uint64_t MonotonicMs() override;
};

// The last modification of a file in local time; false when the file cannot be looked at.
bool FileModifiedLocal(const char* path, CallTime& out);

}  // namespace callforge
