#pragma once

// Reviewed marks: per finding key, when the user said they had looked at an alert or a
// report finding. A mark counts until the guard alerts about the same key again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "findings/findings.h"
#include "journal/journal.h"
#include "notify/notify.h"

namespace qv::reviewed {

// The file keeps at most this many marks; the oldest go first.
inline constexpr size_t kMaxMarks = 2000;
// Marks dated further ahead than this are taken as damage and ignored.
inline constexpr int64_t kFutureSlack = 86400;
// How many of the newest alerts decide what is open.
inline constexpr int kAlertWindow = 500;

// Finding key to the Unix seconds of its mark.
struct Marks {
  std::map<std::string, int64_t> At;

  // The key has a mark at or after since.
  bool Reviewed(const std::string& key, int64_t since) const;
};

// One open finding to review.
struct Item {
  std::string Key;
  std::string Severity;
  std::string Title;
  std::string Path;  // left out of the JSON form when empty
};

Json ToJson(const Item& i);

// The store of one "reviewed.json"; every read-modify-write runs under its lock.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  Marks Load();
  // Marks each non-empty key at `at`; repeated keys count each time. The count is
  // returned also when the write failed.
  std::pair<int, Status> Mark(const std::vector<std::string>& keys,
                              std::chrono::system_clock::time_point at);
  const std::string& Path() const { return path_; }

  // The clock that bounds marks dated ahead; replaceable for tests.
  std::function<std::chrono::system_clock::time_point()> Now = std::chrono::system_clock::now;

 private:
  Marks load();

  std::string path_;
  std::mutex mu_;
};

// Pure parts of the file form.
Marks DecodeMarks(std::string_view text, int64_t now);
std::string EncodeMarks(const Marks& m);
// Drops the oldest marks (ties: smaller key first) until at most limit remain.
void TrimMarks(Marks& m, size_t limit);

// An alerts-log time ("2026-12-05T14:03:09", local time) as Unix seconds; 0 when malformed.
int64_t AlertTS(std::string_view ts);
// Per finding key, the newest alert time among the alerts.
std::map<std::string, int64_t> LastAlerted(const std::vector<notify::Alert>& alerts);

using SkipFn = std::function<bool(const notify::Alert&)>;

// Unreviewed alerts of the last 500 (newest first), then unreviewed findings of the
// latest report in report order; INFO never counts.
std::vector<Item> OpenItems(const std::string& home, const std::string& alertsPath,
                            const Marks& marks, const SkipFn& skip = nullptr);

struct SeverityCounts {
  int Critical = 0;
  int High = 0;
  int Warning = 0;
};

// The sweep's counts less the reviewed findings of the list, each distinct key once.
SeverityCounts Counts(const findings::Stats& stats, const std::vector<findings::Finding>& list,
                      const std::string& alertsPath, const Marks& marks);

struct KeyParts {
  std::string Category;
  std::string Title;
  std::string Path;
};
// Category before the first "|", path after the last, title between (it may hold "|");
// with fewer than two "|" the whole key is the title.
KeyParts splitKey(std::string_view key);

// One "decision" event with action "reviewed" per key.
void Record(journal::Journal* j, const std::string& context, const std::vector<std::string>& keys);

}  // namespace qv::reviewed
