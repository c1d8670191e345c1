#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::github {

// The parts of an absolute address, scheme and host lower-cased; Port is empty when the
// address names none, DefaultPort then holds the scheme's.
struct URLParts {
  std::string Scheme{};
  std::string Host{};
  std::string Port{};
  std::string DefaultPort{};
};
std::optional<URLParts> ParseURL(std::string_view url);

// Same scheme, host and port.
bool SameOrigin(std::string_view a, std::string_view b);

// s escaped as one path segment: "/" and everything outside the path-safe set become %XX.
std::string PathSegment(std::string_view s);

}  // namespace qv::github
