#pragma once

#include <chrono>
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

// Failed responses wait for the next quick pass, then ever longer up to an hour; at most
// this many files wait at once.
inline constexpr size_t kRetryLimit = 1000;

// Whether a response's action text says the system was changed (dry-run wording is not).
bool changedSomething(std::string_view action);

// Whether a file's response was tried and failed, so that the file is still in place: such
// a finding waits for a retry instead of counting as handled.
bool responseFailed(const findings::Finding& f);

// The wait before the next try of a response that failed attempts times: none after the
// first failure (the next quick pass tries again), then 30 s doubling up to an hour.
std::chrono::seconds retryWait(int attempts);

// The suppression step of the handler on the seen-memory at time now: marks the findings
// that stay quiet (quick passes only) and lists the notified ones by index. A finding whose
// hold flag is set is notified by the same rule but its time is not recorded: it was not
// handled yet. True when the memory changed and must be written.
bool suppress(std::map<std::string, double>& seen, const std::vector<findings::Finding>& list,
              const std::string& context, int64_t now, std::vector<bool>& quiet,
              std::vector<size_t>& notified, const std::vector<bool>& hold = {});

}  // namespace qv::guard
