/*
 * Maps NowMs onto a zone-free calendar through a start epoch in seconds. SetLocalStart picks the
 * epoch so that the current virtual time reads as the given time, and LocalNow adds back the whole
 * seconds elapsed.
 */
#include "support/virtual_clock.h"

#include <ctime>

namespace callforge::test {

void VirtualClock::SetLocalStart(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                 uint8_t minute, uint8_t second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The virtual clock keeps its own "local" time without a zone: UTC arithmetic throughout.
  startEpoch_ = static_cast<int64_t>(timegm(&tm)) - static_cast<int64_t>(NowMs / 1000);
}

CallTime VirtualClock::LocalNow() {
  // Milliseconds are truncated: 1999 ms counts as 1 s.
  std::time_t t = static_cast<std::time_t>(startEpoch_ + static_cast<int64_t>(NowMs / 1000));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return CallTime{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
                  static_cast<uint8_t>(tm.tm_mday),         static_cast<uint8_t>(tm.tm_hour),
                  static_cast<uint8_t>(tm.tm_min),          static_cast<uint8_t>(tm.tm_sec)};
}

}  // namespace callforge::test
