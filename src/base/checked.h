#pragma once

// Counters that stop at their type's limits instead of wrapping round.

#include <limits>
#include <type_traits>

namespace qv {

// a + b, held at the largest or smallest value of T when the sum would leave its range.
template <typename T>
T SatAdd(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T out{};
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

}  // namespace qv
