#pragma once

// The guard command: runs the background guard in this process until it is stopped, and
// puts the guard's own rows at the top of the status page.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "guard/guard.h"
#include "status.h"

namespace qv::cli {

// "Guard", "Last full sweep" and "Repos tracked" from the heartbeat in dataDir at now.
std::vector<StatusRow> guardRows(const std::string& dataDir, guard::TimePoint now);

// The allocator settings (mallopt parameter, value) the resident guard makes, each left
// out when the operator set it through the environment; env reads a variable.
std::vector<std::pair<int, int>> memoryBudget(const std::function<const char*(const char*)>& env);

void registerGuard();

}  // namespace qv::cli
