#include "base/duration.h"

#include <cstdint>

namespace qv {

namespace {

// v as whole units of 10^prec with the fraction written when not zero ("1.5", "2").
std::string withFraction(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second the largest unit that keeps a whole part is used.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = withFraction(u, 3) + "\u00b5s";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    std::string secs = withFraction(u % 60000000000ULL, 9) + "s";
    uint64_t mins = u / 60000000000ULL;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      secs = std::to_string(mins % 60) + "m" + secs;
      if (hours > 0) secs = std::to_string(hours) + "h" + secs;
    }
    out = secs;
  }
  return neg ? "-" + out : out;
}

}  // namespace qv
