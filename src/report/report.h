#pragma once

// Saved results of whole sweeps: one dated JSON report per sweep in the home folder's
// "reports" folder, and "latest.json", a copy of the newest, which status views read back.

#include <optional>
#include <string>
#include <vector>

#include "advice/advice.h"
#include "base/error.h"
#include "base/json.h"
#include "findings/findings.h"

namespace qv::report {

inline constexpr std::string_view kFolder = "reports";
inline constexpr std::string_view kLatest = "latest.json";

struct Report {
  std::string Version{};
  std::string IOCs{};
  std::string Generated{};  // local "2026-12-05T14:03:09"
  findings::Stats Stats{};
  std::vector<findings::Finding> Findings{};
  std::vector<advice::Advisory> Advisories{};  // left out of the file when empty

  // The file form: two-space indent, <, > and & escaped, no final line feed.
  std::string Encode() const;
  // Writes the report over path (a new file gets mode 0600).
  Status WriteFile(const std::string& path) const;
};

Json ToJson(const Report& r);
Result<Report> Decode(std::string_view text);

// Writes data over path, keeping the file's place (a file the user named, which may be a
// pipe); a new file gets mode 0600.
Status WriteReplace(const std::string& path, std::string_view data);

// A report generated now.
Report New(std::string version, std::string iocVersion, findings::Stats stats,
           std::vector<findings::Finding> list);

// Saves the report under "<stamp>-<kind>.json" and as "latest.json", then keeps only the
// newest `keep` dated reports (keep <= 0 keeps all). Returns the dated report's path.
Result<std::string> Save(const std::string& home, const Report& r, int64_t keep,
                         const std::string& kind);

// The latest report; a missing file is its read error.
Result<Report> Latest(const std::string& home);

// Local time as "YYYY-MM-DDTHH:MM:SS" and as the compact "YYYYMMDD-HHMMSS" stamp.
std::string LocalISO(time_t t);
std::string LocalStamp(time_t t);

}  // namespace qv::report
