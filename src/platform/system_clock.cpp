#include "platform/system_clock.h"

#include <sys/stat.h>

#include <ctime>

namespace callforge {

namespace {

CallTime LocalTimeOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return CallTime{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
                  static_cast<uint8_t>(tm.tm_mday),         static_cast<uint8_t>(tm.tm_hour),
                  static_cast<uint8_t>(tm.tm_min),          static_cast<uint8_t>(tm.tm_sec)};
}

}  // namespace

CallTime SystemClock::LocalNow() {
  return LocalTimeOf(std::time(nullptr));
}

bool FileModifiedLocal(const char* path, CallTime& out) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return false;
  out = LocalTimeOf(st.st_mtime);
  return true;
}

uint64_t SystemClock::MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

}  // namespace callforge
