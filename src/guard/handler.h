#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "findings/findings.h"

namespace qv::guard {

// A finding is notified again after 6 hours; a kept one is let through at most hourly;
// "seen.json" forgets a finding after 7 days.
inline constexpr double kRenotifyAfter = 21600;
inline constexpr double kKeptEvery = 3600;
inline constexpr double kSeenKeep = 604800;

// Whether a response's action text says the system was changed (dry-run wording is not).
bool changedSomething(std::string_view action);

// The suppression step of the handler on the seen-memory at time now: marks the findings
// that stay quiet (quick passes only) and lists the notified ones by index. True when the
// memory changed and must be written.
bool suppress(std::map<std::string, double>& seen, const std::vector<findings::Finding>& list,
              const std::string& context, int64_t now, std::vector<bool>& quiet,
              std::vector<size_t>& notified);

}  // namespace qv::guard
