// A clock that only moves when the test moves it.
#pragma once

#include <cstdint>

#include "platform/seams.h"

namespace callforge::test {

class VirtualClock : public Clock {
 public:
  // Local time at virtual millisecond 0.
  void SetLocalStart(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                     uint8_t second);
  CallTime LocalNow() override;
  uint64_t MonotonicMs() override { return NowMs; }

  uint64_t NowMs = 0;

 private:
  int64_t startEpoch_ = 1765875600;  // 2025-12-16 09:00:00, any fixed day will do
};

}  // namespace callforge::test
