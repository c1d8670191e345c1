#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "findings/findings.h"

namespace qv::journal {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The zero time: older than any time that can be written.
inline constexpr TimePoint kZeroTime = TimePoint::min();

// The journal rotates at 10 MiB; the alerts log and the guard's log at 5 MiB.
inline constexpr int64_t kJournalMaxSize = 10LL * 1024 * 1024;
inline constexpr int64_t kLogMaxSize = 5LL * 1024 * 1024;

// One line of the journal. Every key but "ts" and "kind" is left out when empty.
struct Event {
  std::string TS{};  // local time, RFC 3339 to the second
  std::string Ver{};
  std::string IOCs{};
  std::string Ctx{};
  std::string Kind{};
  std::string Sev{};
  std::string Category{};
  std::string Threat{};
  std::string Title{};
  std::string Path{};
  int64_t PID = 0;
  std::string Cmd{};
  std::string Matched{};
  std::string Why{};
  std::string Response{};
  std::string Action{};
  std::optional<bool> OK{};
  std::vector<std::string> Evidence{};
  std::string Sweep{};
  std::string Key{};
  std::string Note{};
  Json Data{};  // an object of further details; null or empty is left out

  // "ts" read as RFC 3339; kZeroTime when it does not parse.
  TimePoint Time() const;
};

// The JSON object of one line (keys in file order; the keys of "data" sorted).
Json ToJson(const Event& e);
// Reads one decoded line; a value of the wrong kind is an error, unknown keys are ignored.
Result<Event> EventFromJson(const Json& j);

// Local time as RFC 3339 to the second, "Z" when the local offset is zero.
std::string FormatTime(TimePoint t);
// Parses RFC 3339 (fractional seconds allowed); nothing when it does not parse.
std::optional<TimePoint> ParseTime(std::string_view s);

// The selection of Read.
struct Filter {
  std::vector<std::string> Kinds{};  // empty keeps every kind
  findings::Severity MinSev =
      findings::Severity::Info;      // above 0: events with a "sev" at least this
  std::optional<TimePoint> Since{};  // drop events before it
  std::string Text{};                // searched in path, title and command line, ignoring case
  bool Archives = false;             // also read the rotated archives, before the current file
};

// The writer. The command line and the guard each hold their own; appends and rotations
// are serialised within a process by the mutex and across processes by a lock on the file.
class Journal {
 public:
  std::string Dir{};  // folder of "journal.jsonl"
  std::string Ver{};
  std::string IOCs{};
  int64_t MaxSize = 0;  // rotation size in bytes; 0 or below never rotates
  findings::Severity MinSeverity = findings::Severity::Info;
  bool Disabled = false;

  // Appends one line. Never fails its caller: problems drop the event.
  void Write(const Event& e);
  // Journals one finding when its severity is at least MinSeverity.
  void Finding(std::string_view ctx, std::string_view sweep, const findings::Finding& f,
               std::string_view threat);

 private:
  std::mutex mu_;
};

// The events of the journal in dir (archives first, oldest first, when asked) that pass f.
std::vector<Event> Read(const std::string& dir, Filter f);

// Whether "journal.jsonl" or any archive exists in dir.
bool Exists(const std::string& dir);

// The archive paths in dir, oldest first; an archive present both plain and compressed
// is listed once, as the plain file.
std::vector<std::string> Archives(const std::string& dir);

struct PruneResult {
  int Files = 0;
  int64_t Bytes = 0;
  int64_t Events = 0;
};

// Removes the oldest archives while they exceed maxBytes in total or are older than maxAge
// (each limit ignored when 0 or below); a dry run only counts.
PruneResult Prune(const std::string& dir, int64_t maxBytes, Clock::duration maxAge, bool dryRun,
                  TimePoint now);

struct KeepResult {
  int Files = 0;
  int64_t Bytes = 0;
};

// Removes all but the newest n (by name) files of dir matching the shell pattern.
KeepResult KeepNewest(const std::string& dir, const std::string& pattern, int n, bool dryRun);

// Archives the log file at path once its size is at least limit.
void RotateFile(const std::string& path, int64_t limit);

// Opens path with flags (close-on-exec added) and takes the file's exclusive lock, the lock
// appends and rotations of every process take, so lines never interleave. A file rotated
// away while we waited is left for the new one (at most 20 tries). -1 when it cannot open.
int OpenLocked(const std::string& path, int flags, mode_t mode);

namespace internal {
// Archives path as if the time were now (tests use it for rotations within one millisecond).
void ArchiveAt(const std::string& path, TimePoint now);
// The time stamp of an archive's name; nothing when it has none.
std::optional<TimePoint> ArchiveStamp(const std::string& path);
// Calls fn with the plain archive's path just before it is compressed (nullptr: no call).
void SetBeforeCompress(std::function<void(const std::string&)> fn);
}  // namespace internal

}  // namespace qv::journal
