#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::config {

inline constexpr std::string_view kFileName = "config.json";

// The user's settings, "config.json" in the program's home folder. Severity names
// (NotifyMinSeverity, WebhookMinSeverity, JournalMinSeverity) stay texts here; their
// readers apply the severity name rule (findings::ParseSeverity).
struct Config {
  std::vector<std::string> ScanRoots{};
  std::vector<std::string> Exclude{};
  bool JSAll = true;
  bool Deep = false;
  int64_t QuickInterval = 5;          // seconds
  int64_t ProcessWatchMS = 250;       // milliseconds
  int64_t FullInterval = 21600;       // seconds
  int64_t IOCUpdateInterval = 86400;  // seconds
  bool Realtime = true;
  std::string Action = "quarantine";  // "quarantine", "ask", "delete" or "report"
  bool AutoKill = true;
  bool AutoClean = true;
  bool Prompt = true;
  int64_t PromptTimeout = 180;  // seconds
  bool NotifyDesktop = true;
  bool NotifySweeps = true;
  std::string NotifyMinSeverity = "HIGH";
  std::string WebhookURL{};
  std::string WebhookMinSeverity = "HIGH";
  bool BlockC2 = true;
  bool IOCUpdate = true;
  std::string IOCUpdateURL{};
  int64_t ReportKeep = 60;
  bool Journal = true;
  std::string JournalMinSeverity = "WARNING";
  int64_t JournalKeepMB = 100;
  int64_t JournalKeepDays = 365;
  int64_t QuarantineKeepDays = 90;
  int64_t QuarantineKeepMB = 500;
  int64_t CloneKeepDays = 3;
  int64_t CloneKeepMB = 2048;
  bool AutoUpdate = true;
  std::string UpdateChannel = "stable";
  int64_t UpdateInterval = 21600;  // seconds
  std::string UpdateAPIURL{};
  std::string NotifyMode{};  // "all", "problems" or empty
  std::string ManagedBy{};
  std::string AppPath{};
  std::optional<bool> DepsOnline{};  // consent to online look-ups; absent while not set

  // A JSON null read for "scan_roots" or "exclude" is kept as null by the next save, as
  // long as the list is still empty.
  bool ScanRootsNull = false;
  bool ExcludeNull = false;

  // Folders to sweep: "scan_roots" with "~" expanded, or else what defaults gives (the
  // platform's usual project folders); only entries that are folders are kept.
  std::vector<std::string> Roots(const std::function<std::vector<std::string>()>& defaults) const;

  // Whether sweep notices are shown: "notify_mode" "all" yes, "problems" no, otherwise
  // "notify_sweeps".
  bool SweepNotes() const;

  // Writes the whole record to dir/config.json atomically (mode 0600, dir created 0700).
  // Returns the file's path (empty when dir could not be created) and the outcome.
  std::pair<std::string, Status> Save(const std::string& dir) const;

  bool operator==(const Config&) const = default;
};

// Reads dir/config.json over the defaults. The settings are always usable: a missing file
// is no error, and a damaged one gives its error beside whatever could be read. The read
// never waits: anything but a regular file of at most 4 MiB is an error.
std::pair<Config, Status> Read(const std::string& dir);

// Decodes a JSON document over c: keys present replace values, absent keys keep them, key
// names match regardless of letter case and unknown keys are ignored. A value of the wrong
// kind, or one JSON allows but that cannot be held (a number beyond double range, a string
// that is not UTF-8), keeps its key unchanged while the others are still read; the first
// such error is returned. Integers may be negative (their readers take zero or less as off,
// no limit or the floor) and are held within their key's bound either way, so no interval,
// age or size can overflow a time or byte computation. Text that is not JSON changes nothing.
Status Decode(std::string_view text, Config& c);

// The file form: every key in order, two-space indent, <, > and & escaped, no final line feed.
std::string Encode(const Config& c);

// How a setting's value is written on the command line, by the kind the setting holds.
enum class Kind { List, Switch, Number, Text, OptionalSwitch };
// The kind of the setting whose JSON key is exactly key (letter case included); none for
// a key no setting has.
std::optional<Kind> KindOf(std::string_view key);

}  // namespace qv::config
