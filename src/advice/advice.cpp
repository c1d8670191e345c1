#include "advice/advice.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qv::advice {
namespace {

constexpr size_t kSummaryRunes = 80;

// Names and versions go into a command the user may paste into a shell, so only these
// shapes are accepted.
const RE2* namePattern(std::string_view ecosystem) {
  static const std::map<std::string, RE2, std::less<>> patterns = [] {
    std::map<std::string, RE2, std::less<>> m;
    m.try_emplace("npm", "^(@[a-z0-9._~-]+/)?[a-z0-9._~][a-z0-9._~-]*$");
    m.try_emplace("Packagist", "^[A-Za-z0-9_.][A-Za-z0-9_.-]*/[A-Za-z0-9_.][A-Za-z0-9_.-]*$");
    m.try_emplace("Go", "^[A-Za-z0-9._~][A-Za-z0-9._~/-]*$");
    m.try_emplace("PyPI", "^[A-Za-z0-9][A-Za-z0-9._-]*$");
    return m;
  }();
  auto it = patterns.find(ecosystem);
  return it == patterns.end() ? nullptr : &it->second;
}

const RE2& versionPattern() {
  static const RE2 re("^[0-9A-Za-z.+!_-]+$");
  return re;
}

int severityRank(std::string_view s) {
  if (s == "CRITICAL") return 2;
  if (s == "HIGH") return 1;
  return 0;
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// The text without control characters (Unicode category Cc), cut after maxRunes code
// points (0: no cut).
std::string dropControls(std::string_view s, size_t maxRunes = 0) {
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    if (!isControl(r.r)) {
      if (maxRunes != 0 && runes == maxRunes) break;
      out.append(s.substr(i, r.size));
      ++runes;
    }
    i += r.size;
  }
  return out;
}

bool isRequirementsName(std::string_view base) {
  return base.size() >= 16 && base.starts_with("requirements") && base.ends_with(".txt");
}

std::int64_t firstNum(std::string_view version) {
  Semver s = splitSemver(version);
  return s.nums.empty() ? 0 : s.nums.front();
}

}  // namespace

Json ToJson(const Advisory& a) {
  Json j = Json::object();
  j["project"] = a.Project;
  j["lockfile"] = a.Lockfile;
  j["package"] = deps::ToJson(a.Package);
  j["ids"] = a.IDs;
  j["severity"] = a.Severity;
  if (!a.Summary.empty()) j["summary"] = a.Summary;
  if (!a.FixedIn.empty()) j["fixed_in"] = a.FixedIn;
  if (a.Major) j["major"] = true;
  if (!a.Command.empty()) j["command"] = a.Command;
  if (!a.Note.empty()) j["note"] = a.Note;
  return j;
}

bool affectsVersion(const deps::Package& pkg, const osv::Vuln& v) {
  bool any = false;
  for (const auto& aff : v.Affected) {
    for (const auto& intro : aff.Introduced) {
      any = true;
      if (intro == "0") return true;
      if (compareVersions(pkg.Ecosystem, intro, pkg.Version) <= 0) return true;
    }
  }
  return !any;
}

std::string neededFix(const deps::Package& pkg, const osv::Vuln& v) {
  std::int64_t major = firstNum(pkg.Version);
  const std::string* sameMajor = nullptr;
  const std::string* other = nullptr;
  for (const auto& aff : v.Affected) {
    for (const auto& fix : aff.Fixed) {
      if (compareVersions(pkg.Ecosystem, fix, pkg.Version) <= 0) continue;
      const std::string*& best = firstNum(fix) == major ? sameMajor : other;
      if (best == nullptr || compareVersions(pkg.Ecosystem, fix, *best) < 0) best = &fix;
    }
  }
  if (sameMajor != nullptr) return *sameMajor;
  if (other != nullptr) return *other;
  return "";
}

std::string command(std::string_view lockfilePath, std::string_view fix, const deps::Package& pkg) {
  std::string_view version = fix;
  if (version.starts_with('v')) version.remove_prefix(1);
  const RE2* names = namePattern(pkg.Ecosystem);
  if (names == nullptr || !RE2::FullMatch(pkg.Name, *names) ||
      !RE2::FullMatch(version, versionPattern())) {
    return "";
  }
  // An interactive shell expands "!" even inside double quotes, so a pasted command would
  // pull in text from the user's history.
  if (version.find('!') != std::string_view::npos) return "";
  std::string base = BaseName(lockfilePath);
  auto dev = [&](std::string_view prefix) { return pkg.Dev ? prefix : std::string_view(); };
  auto requirement = [&] { return fmt::format("\"{}>={}\"", pkg.Name, version); };
  if (base == "package-lock.json" || base == "npm-shrinkwrap.json") {
    return fmt::format("npm install {}{}@{}", dev("-D "), pkg.Name, version);
  }
  if (base == "pnpm-lock.yaml")
    return fmt::format("pnpm add {}{}@{}", dev("-D "), pkg.Name, version);
  if (base == "bun.lock") return fmt::format("bun add {}{}@{}", dev("-d "), pkg.Name, version);
  if (base == "yarn.lock") return fmt::format("yarn add {}{}@{}", dev("-D "), pkg.Name, version);
  if (base == "composer.lock") {
    return fmt::format("composer require {}{}:^{}", dev("--dev "), pkg.Name, version);
  }
  if (base == "go.mod" || base == "go.sum") return fmt::format("go get {}@v{}", pkg.Name, version);
  if (base == "uv.lock") return fmt::format("uv add {}{}", dev("--dev "), requirement());
  if (base == "poetry.lock") {
    return fmt::format("poetry add {}{}", dev("--group dev "), requirement());
  }
  if (base == "Pipfile.lock") {
    return fmt::format("pipenv install {}{}", dev("--dev "), requirement());
  }
  if (isRequirementsName(base)) return fmt::format("pip install {}", requirement());
  return "";
}

Advisory build(const std::string& project, const std::vector<osv::Vuln>& vulns,
               const deps::Lockfile& lockfile, const deps::Package& pkg) {
  Advisory a;
  a.Project = project;
  a.Lockfile = lockfile.Path;
  a.Package = pkg;
  if (vulns.empty()) return a;

  if (!vulns.front().ID.empty()) a.IDs.push_back(vulns.front().ID);
  for (const auto& v : vulns) {
    auto cve = std::find_if(v.Aliases.begin(), v.Aliases.end(),
                            [](const std::string& s) { return s.starts_with("CVE-"); });
    if (cve == v.Aliases.end()) continue;
    if (std::find(a.IDs.begin(), a.IDs.end(), *cve) == a.IDs.end()) a.IDs.push_back(*cve);
    break;
  }

  for (const auto& v : vulns) {
    if (severityRank(v.Severity) > severityRank(a.Severity)) a.Severity = v.Severity;
  }

  a.Summary = dropControls(utf8::TrimSpace(vulns.front().Summary), kSummaryRunes);

  bool allFixed = true;
  for (const auto& v : vulns) {
    std::string fix = neededFix(pkg, v);
    if (fix.empty()) {
      allFixed = false;
      break;
    }
    if (a.FixedIn.empty() || compareVersions(pkg.Ecosystem, fix, a.FixedIn) > 0) a.FixedIn = fix;
  }
  if (!allFixed) a.FixedIn.clear();
  if (pkg.Ecosystem == "Go" && !a.FixedIn.empty() && !a.FixedIn.starts_with('v')) {
    a.FixedIn = "v" + a.FixedIn;
  }
  a.Major = !a.FixedIn.empty() && firstNum(a.FixedIn) > firstNum(pkg.Version);

  std::vector<std::string> notes;
  if (!pkg.Direct) {
    std::string via = dropControls(pkg.Via);
    if (!via.empty()) {
      notes.push_back(fmt::format("comes in through {}; upgrade that, or add an override", via));
    } else {
      notes.emplace_back(
          "comes in through another package; update your direct dependencies or add an override");
    }
  }
  if (a.Major) notes.emplace_back("needs a major upgrade, may need code changes");
  std::string base = BaseName(lockfile.Path);
  if (a.FixedIn.empty()) {
    notes.emplace_back("No fixed version yet; consider replacing it.");
  } else if (isRequirementsName(base)) {
    notes.push_back("also update the pin in " + dropControls(base));
  }
  a.Note = Join(notes, "; ");

  if (!a.FixedIn.empty() && pkg.Direct) a.Command = command(lockfile.Path, a.FixedIn, pkg);
  return a;
}

Advice Advise(const std::string& project, const std::vector<deps::Package>& packages,
              const std::vector<std::vector<osv::Vuln>>& vulns, const deps::Lockfile& lockfile) {
  Advice out;
  size_t n = std::min(packages.size(), vulns.size());
  for (size_t i = 0; i < n; ++i) {
    std::vector<osv::Vuln> kept;
    for (const auto& v : vulns[i]) {
      if (v.Withdrawn) continue;
      if (v.Malware) {
        out.Malware.push_back(v);
      } else if (affectsVersion(packages[i], v)) {
        kept.push_back(v);
      }
    }
    if (!kept.empty()) out.Advisories.push_back(build(project, kept, lockfile, packages[i]));
  }
  std::stable_sort(out.Advisories.begin(), out.Advisories.end(),
                   [](const Advisory& x, const Advisory& y) {
                     if (x.Package.Dev != y.Package.Dev) return !x.Package.Dev;
                     int rx = severityRank(x.Severity);
                     int ry = severityRank(y.Severity);
                     if (rx != ry) return rx > ry;
                     return x.Package.Name < y.Package.Name;
                   });
  return out;
}

}  // namespace qv::advice
