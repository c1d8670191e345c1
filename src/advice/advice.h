#pragma once

// Upgrade advice for the vulnerable packages of one lockfile: the least version that
// fixes every vulnerability found, notes for the user and, for a package the project
// declares itself, the command that upgrades it. Nothing here touches files or the network.

#include <string>
#include <string_view>
#include <vector>

#include "advice/version.h"
#include "base/json.h"
#include "deps/deps.h"
#include "osv/osv.h"

namespace qv::advice {

struct Advisory {
  std::string Project;
  std::string Lockfile;
  deps::Package Package;
  std::vector<std::string> IDs;  // the first vulnerability's id and at most one CVE alias
  std::string Severity;          // "CRITICAL", "HIGH" or empty
  std::string Summary;           // cleaned, at most 80 characters
  std::string FixedIn;           // empty when some vulnerability has no fix
  bool Major = false;
  std::string Command;
  std::string Note;  // notes joined by "; "

  bool operator==(const Advisory&) const = default;
};

// Keys "project", "lockfile", "package", "ids", "severity", then "summary", "fixed_in",
// "major", "command" and "note" only when set.
Json ToJson(const Advisory& a);

struct Advice {
  std::vector<Advisory> Advisories;  // non-dev first, then by severity, then by name
  std::vector<osv::Vuln> Malware;    // malware records, whatever their version ranges
};

// vulns holds one list per package, in the order of the packages.
Advice Advise(const std::string& project, const std::vector<deps::Package>& packages,
              const std::vector<std::vector<osv::Vuln>>& vulns, const deps::Lockfile& lockfile);

// Whether the installed version can be affected: an introduced version at or below it
// ("0" always), or no introduced version at all. Fixed versions play no part.
bool affectsVersion(const deps::Package& pkg, const osv::Vuln& v);

// The least fixed version above the installed one, preferring the installed major line;
// empty when there is none.
std::string neededFix(const deps::Package& pkg, const osv::Vuln& v);

Advisory build(const std::string& project, const std::vector<osv::Vuln>& vulns,
               const deps::Lockfile& lockfile, const deps::Package& pkg);

// The upgrade command for the lockfile's package manager, or empty when the lockfile has
// none or the name or version is not safe to put in a command.
std::string command(std::string_view lockfilePath, std::string_view fix, const deps::Package& pkg);

}  // namespace qv::advice
