#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::findings {

// A signed level; higher is worse, and code compares levels numerically. Levels outside
// 0..3 can occur (read from old or foreign data) and behave like INFO wherever a name is
// needed.
enum class Severity : int { Info = 0, Warning = 1, High = 2, Critical = 3 };

// The one ordered table of names; every name/level conversion goes through it.
inline constexpr std::array<std::string_view, 4> kSeverityNames = {"INFO", "WARNING", "HIGH",
                                                                   "CRITICAL"};

// The level's name; any level outside 0..3 gives "INFO".
std::string String(Severity s);

// Matches the name against the four names ignoring letter case; no match (the empty
// text included) means HIGH.
Severity ParseSeverity(std::string_view name);

// Machine-readable hints for the response code. Every key is left out of the JSON form
// when its value is empty, zero or false.
struct Meta {
  int PID = 0;
  bool Kill = false;
  std::string Cmd{};
  std::string IP{};
  bool Cleanable = false;
  bool Quarantine = false;
  std::vector<std::string> Evidence{};
  std::string SystemdUnit{};
  std::string LaunchdPlist{};
  std::string Schtask{};
  std::string CronLine{};
  int64_t Cut = 0;
  bool MidFileInjection = false;
  std::vector<std::string> StripLines{};
  std::string Matched{};
  int64_t Started = 0;  // process creation time, ms since the Unix epoch; 0 when unknown

  bool operator==(const Meta&) const = default;
};

struct Finding {
  findings::Severity Severity = findings::Severity::Info;
  std::string Category{};
  std::string Title{};
  std::string Path{};
  std::string Details{};
  std::string Remediation{};
  std::string Action{};
  findings::Meta Meta{};

  // The finding's identity everywhere: "category|title|path", unescaped.
  std::string Key() const;

  bool operator==(const Finding&) const = default;
};

// The list with each key once: the first finding of a key is kept, in its place.
std::vector<Finding> Dedup(std::vector<Finding> list);
// Whether any finding's level is s or worse.
bool AnyAtLeast(const std::vector<Finding>& list, Severity s);

// The summary of one sweep.
struct Stats {
  int ReposScanned = 0;
  int ReposInfected = 0;
  int ReposPastInfected = 0;
  int FilesChecked = 0;
  int TotalFindings = 0;
  int Critical = 0;
  int High = 0;
  int Warning = 0;
  int Info = 0;
  double ScanDuration = 0;  // seconds
  std::string PlatformName{};
  std::vector<std::string> ScanDirs{};
  std::string StartTime{};  // local "2026-12-05 14:03:09"
  std::string Hostname{};

  // Sets TotalFindings and the four level counters from the list; levels outside the
  // scale count as Info. Other fields are left alone.
  void Count(const std::vector<Finding>& list);

  bool operator==(const Stats&) const = default;
};

// Categories about a repository's git history rather than its current files.
extern const std::set<std::string, std::less<>> HistoryCategories;
bool IsHistoryCategory(std::string_view category);

// JSON forms. Writing never fails.
Json ToJson(Severity s);
Json ToJson(const Meta& m);
Json ToJson(const Finding& f);
Json ToJson(const Stats& s);

// Reads a severity from a JSON string or null (null reads as the empty name, so HIGH).
// Any other JSON value is an error and leaves *s unchanged.
Status SeverityFromJson(const Json& j, Severity& s);
Result<Severity> SeverityFromJson(const Json& j);

// Readers: missing keys keep their defaults, unknown keys are ignored, null leaves a field
// as it was (except "severity", see above); a value of the wrong kind is an error.
Result<Meta> MetaFromJson(const Json& j);
Result<Finding> FindingFromJson(const Json& j);
Result<std::vector<Finding>> FindingsFromJson(const Json& j);
Result<Stats> StatsFromJson(const Json& j);

// ADL hooks so that `Json j = finding;` and `Json j = list;` work.
void to_json(Json& j, Severity s);
void to_json(Json& j, const Meta& m);
void to_json(Json& j, const Finding& f);
void to_json(Json& j, const Stats& s);

}  // namespace qv::findings
