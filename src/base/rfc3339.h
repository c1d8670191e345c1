#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// An RFC 3339 moment. The offset it was written with is kept so that a document encodes
// back to the same text.
struct Timestamp {
  // Seconds since the Unix epoch (UTC). The default is the zero time, 0001-01-01T00:00:00Z.
  std::int64_t unix = kZeroUnix;
  int nanos = 0;          // 0 to 999,999,999
  int offsetMinutes = 0;  // zone offset east of UTC

  static constexpr std::int64_t kZeroUnix = -62135596800;
  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Parses "2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)"; anything else (no time, no
// offset, a field out of range) is an error.
Result<Timestamp> ParseRFC3339(std::string_view s);
// Writes RFC 3339 in the stored offset ("Z" for zero), with fractional seconds only when
// they are not zero (trailing zeros dropped). Fails for a year outside 0 to 9999.
Result<std::string> FormatRFC3339(const Timestamp& t);

// Floor division: rounds toward negative infinity.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b);

}  // namespace qv
