/*
 * Supplies one steady clock for the whole process, built on first use, whose waits are contexts
 * that time out.
 */
#include "desktop/clock.h"

namespace qv::desktop {
namespace {

class realClock final : public Clock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  Context After(std::chrono::nanoseconds d) override { return Context{}.WithTimeout(d); }
};

}  // namespace

Clock& RealClock() {
  static realClock c;
  return c;
}

}  // namespace qv::desktop
