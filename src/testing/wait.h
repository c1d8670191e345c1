#pragma once

#include <chrono>
#include <thread>

namespace qv::testing {

// Polls cond until it holds; false when it still does not after limit. The limit only keeps a
// broken test from hanging on a loaded machine: nothing here measures speed.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qv::testing
