#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "realtime/realtime.h"

namespace qv::realtime::testing {

// Collects a watcher's batches and log lines and lets a test wait for them.
class Recorder {
 public:
  EventsFn Events() {
    return [this](const std::vector<std::string>& paths) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        batches_.push_back(paths);
      }
      cv_.notify_all();
    };
  }
  LogFn Logger() {
    return [this](const std::string& line) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        logs_.push_back(line);
      }
      cv_.notify_all();
    };
  }

  // Waits (at most a generous limit, never as a measure of speed) until pred holds.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, pred);
  }
  bool WaitPath(const std::string& path) {
    return WaitFor([&] { return reportedLocked(path); });
  }
  bool WaitLog(const std::string& prefix) {
    return WaitFor([&] {
      for (const auto& l : logs_) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

  bool Reported(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    return reportedLocked(path);
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard<std::mutex> lk(mu_);
    return batches_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lk(mu_);
    return logs_;
  }
  std::set<std::string> All() {
    std::lock_guard<std::mutex> lk(mu_);
    std::set<std::string> out;
    for (const auto& b : batches_) out.insert(b.begin(), b.end());
    return out;
  }

 private:
  bool reportedLocked(const std::string& path) const {
    for (const auto& b : batches_) {
      for (const auto& p : b) {
        if (p == path) return true;
      }
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::string> logs_;
};

// The number of descriptors this process holds open.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace qv::realtime::testing
