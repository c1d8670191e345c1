#pragma once

// Keeps the program's home folder within the limits of the settings: journal archives,
// rotated logs, quarantined copies, kept repository clones and leftovers of interrupted
// work, oldest first; and tells how much each kind of thing takes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "journal/journal.h"

namespace qv::housekeep {

using Clock = std::chrono::system_clock;

struct Line {
  std::string What{};
  int Count = 0;
  int64_t Bytes = 0;
  std::string Note{};

  bool operator==(const Line&) const = default;
};

struct Report {
  std::vector<Line> Lines{};
  // "<size> freed: <count> <what>, ..."
  std::string String() const;
};

struct Item {
  std::string Name{};
  int64_t Bytes = 0;
  std::string Limit{};

  bool operator==(const Item&) const = default;
};

struct Removed {
  int Count = 0;
  int64_t Bytes = 0;

  bool operator==(const Removed&) const = default;
};

// Removes dated quarantine folders older than maxAge, then the oldest while the quarantine
// is larger than maxBytes (each limit off at 0 or below), and writes a "purge" history line
// for every original they held.
Removed ExpireQuarantine(const std::string& home, Clock::duration maxAge, int64_t maxBytes,
                         bool dryRun, journal::Journal* j, Clock::time_point now);

// Applies every limit in a fixed order; one line per kind of thing removed. No settings
// means the defaults, an empty tmp the system's temporary folder.
Report Run(const std::string& home, const config::Config* cfg, bool dryRun, journal::Journal* j,
           std::string tmp = "", Clock::time_point now = Clock::now());

// Six items: journal, quarantine, logs, reports, clones, other.
std::vector<Item> Usage(const std::string& home, const config::Config* cfg);

std::string MB(int64_t n);

// Internals open to the tests.
int64_t sizeOf(const std::string& path);
using EntryTest = std::function<bool(const std::string& name, bool isDir)>;
Removed stale(const std::string& dir, bool dryRun, Clock::time_point now, const EntryTest& test);
Removed legacy(const std::string& home, bool dryRun);
// Leftover folders of this program in the shared temporary folder: only folders owned by
// this user, named "quorvalith-nohooks-..." or "quorvalith-..." holding "repo.git", older
// than 24 hours; removed by a walk that never follows a link.
Removed staleTemp(const std::string& tmp, bool dryRun, Clock::time_point now);

}  // namespace qv::housekeep
