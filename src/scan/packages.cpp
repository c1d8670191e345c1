#include "scan/packages.h"

#include <re2/re2.h>

#include <cctype>
#include <map>
#include <set>
#include <unordered_set>

#include "advice/version.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "scan/installed.h"
#include "scan/loaders.h"
#include "scan/repo.h"
#include "scan/repo_frame.h"
#include "ui/text.h"

namespace qv::scan {

namespace {

using findings::Severity;

// The command-and-control server the Packagist campaign shares with PolinRider.
constexpr std::string_view kPolinRiderC2 = "166.88.54.158";
// The public Go module proxy, which keeps every tag it ever served.
constexpr std::string_view kGoProxyHost = "proxy.golang.org";

Finding finding(Severity sev, std::string category, std::string title, std::string path,
                std::string details, std::string remediation) {
  Finding f;
  f.Severity = sev;
  f.Category = std::move(category);
  f.Title = std::move(title);
  f.Path = std::move(path);
  f.Details = std::move(details);
  f.Remediation = std::move(remediation);
  return f;
}

void append(Findings& to, Findings more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Letter case ignored, as Composer and Go compare names.
bool sameFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// " (id)" when the list gives an identifier.
std::string idPart(std::string_view id) {
  return id.empty() ? std::string() : " (" + std::string(id) + ")";
}

bool versionChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '+' ||
         c == '_';
}

bool fromPublic(const deps::Package& pkg) {
  return pkg.Source == deps::Source::Public ||
         (pkg.Ecosystem == "npm" && pkg.Source == deps::Source::Private &&
          publicNpmRegistries.contains(pkg.Registry));
}

// The text form of a manifest value: a string as written, anything else as JSON.
std::string textForm(const Json& v) { return v.is_string() ? v.get<std::string>() : DumpJson(v); }

// Merges every member of doc whose name equals key ignoring case into out, later members
// winning; false when one of them is neither an object nor null.
bool mergeObjectFold(const Json& doc, std::string_view key, Json& out) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!sameFold(it.key(), key)) continue;
    if (it->is_null()) continue;
    if (!it->is_object()) return false;
    for (auto m = it->begin(); m != it->end(); ++m) out[m.key()] = *m;
  }
  return true;
}

const RE2& suspiciousScriptRe() {
  static const RE2 re(
      R"((?i)node\s+-e|curl|wget|\.woff|\.dict|bash\s+-c|powershell|\.bat|atob\(|eval\(|vercel\.app)");
  return re;
}

}  // namespace

std::optional<std::string> badVersion(const std::vector<std::string>& listed,
                                      std::string_view version) {
  for (const std::string& v : listed) {
    if (v == "*") return "any";
    if (v == version) return v;
    if (!v.empty() && (v.back() == '-' || v.back() == '.') && version.starts_with(v)) return v;
  }
  return std::nullopt;
}

bool versionInText(std::string_view text, std::string_view listed, bool fold) {
  if (listed.empty()) return false;
  std::string lowText, lowListed;
  if (fold) {
    lowText = AsciiLower(text);
    lowListed = AsciiLower(listed);
    text = lowText;
    listed = lowListed;
  }
  const bool prefix = listed.back() == '-' || listed.back() == '.';
  const bool listedHasV = listed.front() == 'v' || listed.front() == 'V';
  auto boundedBefore = [&](size_t i) { return i == 0 || !versionChar(text[i - 1]); };
  for (size_t pos = text.find(listed); pos != std::string_view::npos;
       pos = text.find(listed, pos + 1)) {
    bool start =
        boundedBefore(pos) ||
        (!listedHasV && (text[pos - 1] == 'v' || text[pos - 1] == 'V') && boundedBefore(pos - 1));
    size_t end = pos + listed.size();
    bool stop = prefix || end == text.size() || !versionChar(text[end]);
    if (start && stop) return true;
  }
  return false;
}

bool rangeMayTakeListed(std::string_view name, std::string_view range,
                        const std::vector<std::string>& listed) {
  if (listed.empty()) return true;
  if (range.starts_with("npm:")) {
    std::string_view alias = range.substr(4);
    size_t at = alias.rfind('@');
    if (at == 0 || at == std::string_view::npos || alias.substr(0, at) != name) return true;
    range = alias.substr(at + 1);
  }
  for (const std::string& v : listed) {
    bool parsed = false;
    const bool prefix = !v.empty() && (v.back() == '.' || v.back() == '-');
    const bool may = prefix ? advice::NpmRangeMayMatchPrefix(range, v, &parsed)
                            : advice::SatisfiesNpmRange(range, v, &parsed);
    if (may || !parsed) return true;
  }
  return false;
}

bool sameComposerVersion(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return s;
  };
  return sameFold(a, b) || sameFold(strip(a), strip(b));
}

bool packagistVersionHit(const iocs::IOCs& I, const deps::Package& pkg) {
  if (pkg.Ecosystem != "Packagist") return false;
  for (const auto& [name, versions] : I.CompromisedPackagistVersions) {
    if (!sameFold(name, pkg.Name)) continue;
    for (const std::string& v : versions) {
      if (sameComposerVersion(v, pkg.Version)) return true;
    }
  }
  return false;
}

std::string npmScope(std::string_view name) {
  if (!name.starts_with("@")) return "";
  std::string_view scope = name.substr(0, name.find('/'));
  return scope.size() > 1 ? std::string(scope) : "";
}

bool suspiciousScript(std::string_view script) {
  return RE2::PartialMatch(script, suspiciousScriptRe());
}

Findings compromised(const iocs::IOCs& I, const deps::Lockfile& lf, const deps::Package& pkg) {
  Findings out;
  const std::string lockName = BaseName(lf.Path);
  if (pkg.Ecosystem == "npm") {
    auto it = I.CompromisedNPM.find(pkg.Name);
    if (it == I.CompromisedNPM.end()) return out;
    std::optional<std::string> hit = badVersion(it->second, pkg.Version);
    if (!hit) return out;
    out.push_back(
        finding(Severity::Critical, "compromised_package",
                "Compromised package pinned in " + lockName + ": " + pkg.Name + "@" + *hit, lf.Path,
                "Lockfile resolves a known-poisoned release.",
                "Delete node_modules and " + ShellQuote(lockName) + "; remove " + pkg.Name +
                    " or pin clean; reinstall with --ignore-scripts."));
  } else if (pkg.Ecosystem == "Packagist") {
    for (const std::string& entry : I.CompromisedPackagist) {
      if (!sameFold(entry, pkg.Name)) continue;
      out.push_back(finding(
          Severity::Critical, "compromised_package",
          "Compromised Packagist package in " + lockName + ": " + entry, lf.Path,
          "Shares C2 " + std::string(kPolinRiderC2) + " with PolinRider infrastructure.",
          "Remove " + entry + "; composer clear-cache; rotate any secrets the project holds."));
    }
  } else if (pkg.Ecosystem == "Go") {
    const std::string module = AsciiLower(pkg.Name);
    for (const std::string& entry : I.CompromisedGo) {
      const std::string listed = AsciiLower(entry);
      if (listed.empty()) continue;
      if (module != listed && !module.starts_with(listed + "/")) continue;
      out.push_back(finding(
          Severity::Critical, "compromised_package",
          "Compromised Go module in " + lockName + ": " + entry, lf.Path,
          std::string(kGoProxyHost) +
              " caches these permanently; the poisoned tag is still served.",
          "Drop " + entry + "; go clean -modcache; audit the vendored fa-solid-400.woff2."));
    }
  }
  return out;
}

Finding listedNameWarning(const deps::Lockfile& lf, const deps::Package& pkg, std::string_view id) {
  const std::string lockName = ui::Clean(BaseName(lf.Path));
  const std::string name = ui::Clean(pkg.Name);
  const std::string version = ui::Clean(pkg.Version);
  const std::string host = ui::Clean(pkg.Registry);
  const std::string ids = idPart(ui::Clean(id));
  std::string source = "an unknown source";
  if (pkg.Source == deps::Source::Private) {
    source = "a private registry";
    if (!host.empty()) source += " (" + host + ")";
  }
  return finding(Severity::High, "dependency_confusion",
                 "Package name on the malicious list in " + lockName + ": " + name, lf.Path,
                 "A package named " + name + " is on the public malicious-package list" + ids +
                     ", but the " + name + "@" + version + " in " + lockName + " came from " +
                     source +
                     ". Attackers publish look-alikes under a company's internal package names.",
                 "Check that the source of " + name + " is really yours. If it is, pin " + name +
                     " to your private registry so the public one is never installed. If not, "
                     "remove it and reinstall with --ignore-scripts.");
}

Findings malwareFindings(const deps::Lockfile& lf, const deps::Package& pkg, std::string_view id,
                         bool guessed, bool offerRemove) {
  if (!fromPublic(pkg)) return {listedNameWarning(lf, pkg, id)};
  const std::string lockName = BaseName(lf.Path);
  const std::string quotedLock = ShellQuote(lockName);
  std::string fix;
  if (pkg.Ecosystem == "PyPI") {
    fix = "Remove " + pkg.Name + " from " + quotedLock +
          " and your requirements, delete the virtualenv, then reinstall.";
  } else if (pkg.Ecosystem == "Packagist") {
    fix = "Remove " + pkg.Name + " from composer.json, delete the vendor folder and its entry in " +
          quotedLock + ", then run composer install --no-scripts.";
  } else if (pkg.Ecosystem == "Go") {
    fix = "Drop " + pkg.Name + " from go.mod; go clean -modcache; go mod tidy.";
  } else {
    fix = "Delete node_modules and " + quotedLock + "; remove " + pkg.Name +
          " or pin clean; reinstall with --ignore-scripts.";
  }
  const std::string title =
      "Malicious package in " + lockName + ": " + pkg.Name + "@" + pkg.Version;
  if (guessed) {
    return {finding(Severity::High, "malicious_package", title, lf.Path,
                    "This package name was reported as malicious; check the version you have" +
                        idPart(id) + ".",
                    fix)};
  }
  Findings out;
  out.push_back(finding(Severity::Critical, "malicious_package", title, lf.Path,
                        "This release is listed as malware" + idPart(id) +
                            ". Installing it runs the attacker's code on this device.",
                        fix + " If a copy is installed, run quorvalith scan to remove it."));
  if (!offerRemove) return out;
  for (const std::string& copy : installedCopies(DirName(lf.Path), pkg)) {
    Finding f = finding(
        Severity::Critical, "malicious_package",
        "Installed copy of malicious package " + pkg.Name + "@" + pkg.Version, copy,
        "Installed from " + lf.Path + idPart(id) + ". Its install scripts may already have run.",
        "Remove " + ShellQuote(copy) + ", then remove " + pkg.Name + " from " + quotedLock +
            " and reinstall with --ignore-scripts.");
    f.Meta.Quarantine = true;
    out.push_back(std::move(f));
  }
  return out;
}

Findings MalwareFindings(std::string_view id, bool offerRemove, const deps::Lockfile& lf,
                         const deps::Package& pkg) {
  return malwareFindings(lf, pkg, id, false, offerRemove);
}

Findings malicious(const malpkgs::List& list, bool offerRemove, const deps::Lockfile& lf,
                   const deps::Package& pkg) {
  std::optional<malpkgs::Hit> hit = list.Match(pkg.Ecosystem, pkg.Name, pkg.Version);
  if (!hit && pkg.Ecosystem == "Go" && pkg.Version.starts_with("v")) {
    hit = list.Match(pkg.Ecosystem, pkg.Name, std::string_view(pkg.Version).substr(1));
  }
  if (!hit) return {};
  return malwareFindings(lf, pkg, hit->ID, hit->Guessed, offerRemove);
}

Findings dependencyConfusion(const deps::Lockfile& lf) {
  Findings out;
  if (lf.Ecosystem != "npm") return out;
  auto privatelyHosted = [](const deps::Package& p) {
    return p.Source == deps::Source::Private && !publicNpmRegistries.contains(p.Registry);
  };
  std::set<std::string, std::less<>> proxies;
  for (const deps::Package& p : lf.Packages) {
    if (privatelyHosted(p) && npmScope(p.Name).empty()) proxies.insert(p.Registry);
  }
  std::map<std::string, std::string, std::less<>> scopes;
  for (const deps::Package& p : lf.Packages) {
    std::string scope = npmScope(p.Name);
    if (!privatelyHosted(p) || scope.empty() || proxies.contains(p.Registry)) continue;
    scopes[scope] = p.Registry;
  }
  if (scopes.empty()) return out;
  const std::string lockName = BaseName(lf.Path);
  std::unordered_set<std::string> named;
  for (const deps::Package& p : lf.Packages) {
    auto scope = scopes.find(npmScope(p.Name));
    if (scope == scopes.end() || !fromPublic(p) || !named.insert(p.Name).second) continue;
    const bool mirror = publicNpmRegistries.contains(p.Registry);
    const std::string where = mirror ? "a public npm mirror (" + p.Registry + ")" : "public npm";
    std::string registry = "your private registry";
    if (!scope->second.empty()) registry += " (" + scope->second + ")";
    out.push_back(finding(
        Severity::High, "dependency_confusion",
        "Possible look-alike package in " + lockName + ": " + p.Name, lf.Path,
        p.Name + " came from " + where + ", but other " + scope->first + " packages come from " +
            registry + ". Someone may have published a look-alike.",
        "Check where " + p.Name + " should come from. If it is yours, pin " + scope->first +
            " to your private registry in .npmrc, delete node_modules and reinstall with "
            "--ignore-scripts."));
  }
  return out;
}

Findings Repo::checkLockfile(const deps::Lockfile& lf) {
  Findings out;
  if (lf.Err || lf.Packages.empty() || !I) return out;
  for (const deps::Package& pkg : lf.Packages) {
    Findings hits = compromised(*I, lf, pkg);
    if (hits.empty() && packagistVersionHit(*I, pkg)) continue;
    if (hits.empty() && Mal) hits = malicious(*Mal, OfferRemove, lf, pkg);
    append(out, std::move(hits));
  }
  append(out, dependencyConfusion(lf));
  return findings::Dedup(std::move(out));
}

Findings Repo::CheckPackages(const std::string& root) {
  Findings out;
  walkerFor(root).walkDirs([&](const std::string& dir, const std::vector<Entry>& entries) {
    bool lockfile = false, composer = false;
    for (const Entry& e : entries) {
      // A nested repository is scanned on its own.
      if (e.Name == ".git" && dir != root) return false;
      if (!e.IsDir && deps::IsLockfileName(e.Name)) lockfile = true;
      if (e.Name == "composer.json" || e.Name == "composer.lock") composer = true;
    }
    if (lockfile) {
      for (const deps::Lockfile& lf : deps::ParseDir(dir)) append(out, checkLockfile(lf));
    }
    if (composer) {
      append(out, checkComposerJSON(dir));
      append(out, checkComposerVersions(dir));
    }
    return true;
  });
  return findings::Dedup(std::move(out));
}

Findings Repo::checkComposerJSON(const std::string& dir) {
  Findings out;
  if (!I || I->CompromisedPackagist.empty()) return out;
  const std::string path = JoinPath(dir, "composer.json");
  std::optional<std::string> text = helpers::ReadBytes(path, kComposerJSONLimit);
  if (!text) return out;
  Result<Json> doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return out;
  Json require = Json::object(), requireDev = Json::object();
  if (!mergeObjectFold(*doc, "require", require) ||
      !mergeObjectFold(*doc, "require-dev", requireDev)) {
    return out;
  }
  auto listsIn = [](const Json& deps, std::string_view entry) {
    for (auto it = deps.begin(); it != deps.end(); ++it) {
      if (sameFold(it.key(), entry)) return true;
    }
    return false;
  };
  for (const std::string& entry : I->CompromisedPackagist) {
    if (!listsIn(require, entry) && !listsIn(requireDev, entry)) continue;
    out.push_back(finding(
        Severity::Critical, "compromised_package",
        "Compromised Packagist package in composer.json: " + entry, path,
        "Shares C2 " + std::string(kPolinRiderC2) + " with PolinRider infrastructure.",
        "Remove " + entry + "; composer clear-cache; rotate any secrets the project holds."));
  }
  return out;
}

Findings Repo::checkComposerVersions(const std::string& dir) {
  Findings out;
  if (!I || I->CompromisedPackagistVersions.empty()) return out;
  const std::string lockPath = JoinPath(dir, "composer.lock");
  const std::string jsonPath = JoinPath(dir, "composer.json");

  std::map<std::string, std::string> locked;
  if (std::optional<std::string> text = helpers::ReadBytes(lockPath, kComposerLockLimit)) {
    Result<Json> doc = ParseJson(*text);
    std::map<std::string, std::string> read;
    bool ok = doc && doc->is_object();
    for (const char* key : {"packages", "packages-dev"}) {
      if (!ok) break;
      auto list = doc->find(key);
      if (list == doc->end() || list->is_null()) continue;
      if (!list->is_array()) {
        ok = false;
        break;
      }
      for (const Json& p : *list) {
        if (!p.is_object()) {
          ok = ok && p.is_null();
          continue;
        }
        auto n = p.find("name"), v = p.find("version");
        bool nameOK = n == p.end() || n->is_string() || n->is_null();
        bool versionOK = v == p.end() || v->is_string() || v->is_null();
        if (!nameOK || !versionOK) {
          ok = false;
          break;
        }
        std::string name = n != p.end() && n->is_string() ? n->get<std::string>() : "";
        std::string version = v != p.end() && v->is_string() ? v->get<std::string>() : "";
        read[AsciiLower(name)] = version;
      }
    }
    if (ok) locked = std::move(read);
  }

  std::map<std::string, std::string> required;
  if (std::optional<std::string> text = helpers::ReadBytes(jsonPath, kComposerJSONLimit)) {
    Result<Json> doc = ParseJson(*text);
    std::map<std::string, std::string> read;
    bool ok = doc && doc->is_object();
    for (const char* key : {"require", "require-dev"}) {
      if (!ok) break;
      Json merged = Json::object();
      if (!mergeObjectFold(*doc, key, merged)) {
        ok = false;
        break;
      }
      for (auto it = merged.begin(); it != merged.end() && ok; ++it) {
        if (!it->is_string()) {
          ok = false;
          break;
        }
        read[AsciiLower(it.key())] = it->get<std::string>();
      }
    }
    if (ok) required = std::move(read);
  }

  for (const auto& [name, versions] : I->CompromisedPackagistVersions) {
    const std::string key = AsciiLower(name);
    auto l = locked.find(key);
    auto r = required.find(key);
    std::string shown, path;
    bool poisoned = false;
    if (l != locked.end()) {
      shown = l->second;
      path = lockPath;
      for (const std::string& v : versions) poisoned = poisoned || sameComposerVersion(v, shown);
    } else if (r != required.end()) {
      shown = r->second;
      path = jsonPath;
      for (const std::string& v : versions) {
        poisoned = poisoned || sameFold(v, shown) || versionInText(shown, v, true);
      }
    } else {
      continue;
    }
    out.push_back(finding(
        poisoned ? Severity::Critical : Severity::High, "compromised_package",
        (poisoned ? "Compromised Packagist package: " : "Package with compromised branches: ") +
            name + " " + shown,
        path, "Poisoned versions/branches: " + Join(versions, ", "),
        "Pin " + name +
            " to a clean stable release, composer clear-cache, reinstall; rotate secrets if a "
            "poisoned branch was installed."));
  }
  return out;
}

Findings Repo::CheckPackageJSON(const std::string& dir) {
  Findings out;
  const std::string path = JoinPath(dir, "package.json");
  std::optional<std::string> text = helpers::ReadBytes(path, kPackageJSONLimit);
  if (!text) return out;
  ++FilesChecked;
  if (!I) return out;
  Result<Json> doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return out;

  // A later object names the range that npm would take for a name listed twice.
  std::map<std::string, std::string> deps;
  for (const char* key :
       {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
    Json merged = Json::object();
    if (!mergeObjectFold(*doc, key, merged)) return out;
    for (auto it = merged.begin(); it != merged.end(); ++it) deps[it.key()] = textForm(*it);
  }
  Json scripts = Json::object();
  if (!mergeObjectFold(*doc, "scripts", scripts)) return out;

  for (const auto& [name, versions] : I->CompromisedNPM) {
    auto dep = deps.find(name);
    if (dep == deps.end()) continue;
    const std::string& range = dep->second;
    bool poisoned = false;
    for (const std::string& v : versions)
      poisoned = poisoned || v == "*" || versionInText(range, v);
    // A range that can never resolve to a listed version is no risk.
    if (!poisoned && !rangeMayTakeListed(name, range, versions)) continue;
    out.push_back(finding(
        poisoned ? Severity::Critical : Severity::High, "compromised_package",
        "Compromised npm package: " + name + "@" + range, path,
        "Known-bad versions: " + Join(versions, ", "),
        "Remove " + name + " or pin to a clean version; rm -rf node_modules; check lockfile."));
  }

  std::vector<std::string> depNames;
  depNames.reserve(deps.size());
  for (const auto& kv : deps) depNames.push_back(kv.first);
  append(out, CheckFamilyScripts(path, depNames, scripts));

  const std::string quotedManifest = ShellQuote(path);
  for (const std::string& name : lifecycleScripts) {
    auto it = scripts.find(name);
    if (it == scripts.end()) continue;
    const std::string script = textForm(*it);
    if (script.empty()) continue;
    const std::string details = name + ": " + std::string(std::string_view(script).substr(0, 120));
    if (std::string m = I->FindDownloadExec(script); !m.empty()) {
      Finding f = finding(Severity::Critical, "install_script",
                          name + " script downloads and runs code", path, details,
                          "Do not run npm install here until scripts." + name + " in " +
                              quotedManifest + " is reviewed; use --ignore-scripts.");
      f.Meta.Matched = m.substr(0, 80);
      f.Meta.Evidence = {"download-and-run: " + Quote(f.Meta.Matched)};
      out.push_back(std::move(f));
      continue;
    }
    if (std::string file = lifecycleFile(dir, script); !file.empty()) {
      for (Finding& f : CheckObfuscation(file)) {
        f.Title = "Obfuscated " + name + " script: " + BaseName(file);
        f.Details = "scripts." + name + " runs it on npm install. " + f.Details;
        out.push_back(std::move(f));
      }
    }
    if (suspiciousScript(script)) {
      out.push_back(finding(Severity::High, "lifecycle_script", "Suspicious " + name + " script",
                            path, details,
                            "Review scripts." + name + " in " + quotedManifest +
                                "; install with --ignore-scripts until verified."));
    }
  }
  return out;
}

}  // namespace qv::scan
