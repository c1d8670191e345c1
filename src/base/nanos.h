#pragma once

// File times and the wall clock as nanoseconds since 1970, the unit the caches compare.

#include <cstdint>
#include <ctime>

namespace qv {

inline int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

// The wall clock now, as file times are stamped.
inline int64_t NowNanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(now);
}

}  // namespace qv
