#pragma once

#include <chrono>

#include "base/context.h"

namespace qv::desktop {

// Clock is the controller's time: the system's in the app, moved by hand in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() = 0;
  // A context that ends once, d from now; waiting for it is waiting d.
  virtual Context After(std::chrono::nanoseconds d) = 0;
};

// The steady system clock.
Clock& RealClock();

}  // namespace qv::desktop
