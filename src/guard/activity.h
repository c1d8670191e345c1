#pragma once

// The guard's activity statistics: per-day counters for the last 30 days, the project
// folders seen with their last check, and the latest events, for the app's activity page.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "findings/findings.h"
#include "localapi/records.h"
#include "protect/protect.h"

namespace qv::guard {

class Signal;

// Memory bounds: days kept, events kept, roots and stop keys remembered.
inline constexpr int kStatDays = 30;
inline constexpr size_t kRecentEvents = 50;
inline constexpr size_t kSeenRoots = 5000;
inline constexpr size_t kStopKeys = 2000;
// The journal and alerts-log tails read at start and per reply.
inline constexpr int64_t kTailBytes = 256 * 1024;

// The local calendar date of a time: 2026-03-14.
std::string dayKey(std::chrono::system_clock::time_point t);
// The lines of the last n bytes of a file, the first partial line dropped, trimmed and
// without empty lines; none on any error.
std::vector<std::string> tailLines(const std::string& path, int64_t n);

// Cleaned repository roots; find gives the nearest enclosing root of a path.
class repoIndex {
 public:
  explicit repoIndex(const std::vector<std::string>& roots);
  std::string find(const std::string& path) const;

 private:
  std::set<std::string> roots_;
};

// Which entries of a history can still be restored: only the newest entry of a path, with
// a copy inside the quarantine that still exists, not a dry run and not a restore.
std::vector<bool> restorableAt(const std::vector<protect::Entry>& entries,
                               const std::function<bool(const std::string&)>& inQuarantine);

class activity {
 public:
  using ClockFn = std::function<std::chrono::system_clock::time_point()>;
  // Loads "stats.json"; an unparsable file is moved aside as ".broken-<seconds>".
  activity(std::string path, ClockFn now = nullptr);

  void seed(const std::string& journalPath, const std::string& alertsPath);
  void addFiles(int count);
  void checked(const std::string& root);
  void realtimeChecked(const std::string& root, const std::string& file, int count);
  void stopped(const findings::Finding& f);
  void noteRepos(const std::vector<std::string>& roots);
  void iocsUpdated(const std::string& version);
  void event(const std::string& kind, const std::string& title, const std::string& path);
  void recorded(const protect::Entry& e);

  struct Snapshot {
    std::vector<localapi::DayStats> days;         // seven, oldest first
    std::vector<localapi::ActivityEvent> recent;  // newest first
    int filesToday = 0;
    std::map<std::string, int64_t> lastCheck;
  };
  Snapshot snapshot();
  bool takeChanged();
  Status save(bool forced);
  // Announces changes and saves every 5 seconds until stop, then saves once more, forced.
  void run(Signal& stop, const std::function<void()>& onChange,
           const std::function<void(const std::string&)>& log,
           std::chrono::milliseconds tick = std::chrono::seconds(5));

  const std::string& path() const { return path_; }

 private:
  localapi::DayStats& todayLocked();
  void trimLocked();
  void addEventLocked(localapi::ActivityEvent e);
  int64_t nowSecs() const;

  std::string path_;
  ClockFn now_;
  std::mutex mu_;
  std::vector<localapi::DayStats> days_;
  std::set<std::string> seen_;
  std::vector<std::string> seenOrder_;
  bool seenInit_ = false;
  std::map<std::string, int64_t> lastCheck_;
  std::string stopDay_;
  std::set<std::string> stopKeys_;
  std::vector<std::string> stopOrder_;
  std::vector<localapi::ActivityEvent> recent_;
  bool dirty_ = false;
  bool changed_ = false;
  std::chrono::system_clock::time_point lastSave_{};
};

}  // namespace qv::guard
