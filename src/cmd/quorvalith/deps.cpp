/*
 * Finds the lockfiles under the given directories, checks their packages against the
 * malicious-package list and, if allowed, OSV, then prints the outcome. cmdDeps drives it:
 * onlineAllowed settles network use, runDepsCheckCache collects parsed lockfiles and OSV answers
 * in a DepsResult, and mergeMalware folds the OSV malware hits into the offline findings. The
 * merged list feeds the screen, the JSON report and the exit code alike. The offline check runs
 * after the OSV look-ups, so a failed look-up costs no offline finding. The consent answer is
 * shared state, held in the context and in the config file.
 */
#include <limits.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "deps_cmd.h"
#include "helpers/helpers.h"
#include "osv/osv.h"
#include "report/report.h"
#include "scan/packages.h"
#include "scan/repo.h"
#include "ui/advisories.h"

namespace qv::cli {

// Copied into each client as it is created, so a change affects later runs only.
std::string osvAPI = std::string(osv::kDefaultAPI);

// The first rule that applies wins: the offline flag, the online flag, the saved answer, then the
// question. With both flags given the result is therefore false. The flags are never saved, and
// when `ask` is false the default "no" is not saved either, so a later interactive run can still
// ask.
bool onlineAllowed(Ctx& c, const DepsOpts& o, bool ask) {
  if (o.offline) return false;
  if (o.online) return true;
  if (c.Cfg.DepsOnline) return *c.Cfg.DepsOnline;
  if (!ask) return false;
  const bool answer = askYesNo(fmt::format(
      "Check your public packages for known security holes with {}? Only package names and "
      "versions are sent.",
      ui::kOSVName));
  // Kept in the context too, so the answer holds for this process even if the file can't be read
  // or written. A "no" is stored just like a "yes" and ends the asking.
  c.Cfg.DepsOnline = answer;
  // Saved over a fresh read so that nothing else in the file is changed.
  auto [fresh, readOK] = config::Read(c.DataDir);
  if (readOK) {
    fresh.DepsOnline = answer;
    (void)fresh.Save(c.DataDir);
  }
  return answer;
}

// Sorts each parsed lockfile into one of `skipped`, `unreadable` or `lockfiles`; only the last
// kind is counted and looked up. With `online` false no client exists, and the walk just collects
// lockfiles for the offline check.
std::pair<DepsResult, std::optional<Error>> runDepsCheckCache(const Ctx& c,
                                                              const std::vector<std::string>& dirs,
                                                              bool online, bool cache) {
  DepsResult r;
  // Once set, this stops further look-ups but not the loop: later lockfiles are still collected,
  // because the caller checks them offline.
  std::optional<Error> failed;
  std::unique_ptr<osv::Client> client;
  if (online) {
    client = std::make_unique<osv::Client>();
    client->API = osvAPI;
    if (cache) client->CacheDir = JoinPath(c.DataDir, "deps-cache");
  }
  for (const auto& dir : deps::Find(dirs, c.Cfg.Exclude, false, &r.unreadFolders)) {
    for (auto& lf : deps::ParseDir(dir)) {
      // Tested before Err, so a lockfile that carries both a skip reason and an error is listed
      // once, as skipped.
      if (!lf.Skipped.empty()) {
        r.skipped.push_back(std::move(lf));
        continue;
      }
      if (lf.Err) {
        r.unreadable.push_back(lf.Path);
        continue;
      }
      // Counted before the look-up is decided on, so the totals are filled in for offline runs as
      // well.
      for (const auto& p : lf.Packages) {
        if (p.Source == deps::Source::Unknown) ++r.unknownCount;
        if (p.Source == deps::Source::Private) ++r.privateCount;
      }
      r.lockfiles.push_back(std::move(lf));
      // `lf` has been moved from, so the rest of the iteration reads the stored copy. The
      // reference must not outlive this iteration: the next push_back may move the vector's
      // elements.
      const deps::Lockfile& cur = r.lockfiles.back();
      if (!client || failed || cur.Packages.empty()) continue;
      auto bytes = helpers::ReadWhole(cur.Path, deps::kLockfileLimit);
      if (!bytes) continue;
      auto vulns = client->Check(helpers::SHA256Hex(*bytes), cur.Packages);
      if (!vulns) {
        failed = vulns.error();
        continue;
      }
      auto adv = advice::Advise(DirName(cur.Path), cur.Packages, *vulns, cur);
      for (auto& a : adv.Advisories) r.advisories.push_back(std::move(a));
      // Entry i of the answer belongs to package i. The second bound keeps the index inside the
      // answer should it be shorter than the package list.
      for (size_t i = 0; i < cur.Packages.size() && i < vulns->size(); ++i) {
        for (const auto& v : (*vulns)[i]) {
          // Ordinary holes are left to the advisories, and withdrawn malware entries don't count.
          // The break below limits a package to one hit: with two live malware entries, the first
          // supplies the findings.
          if (!v.Malware || v.Withdrawn) continue;
          r.hits.push_back({cur.Path, cur.Packages[i].Name,
                            scan::MalwareFindings(v.ID, true, cur, cur.Packages[i])});
          break;
        }
      }
    }
  }
  return {std::move(r), std::move(failed)};
}

bool compromisedAlready(const std::vector<findings::Finding>& list, const std::string& lockfile,
                        const std::string& name) {
  const std::string n = AsciiLower(name);
  for (const auto& f : list) {
    // The path must be equal too: a compromised package in one lockfile says nothing about the
    // same name in another.
    if (f.Category != "compromised_package" || f.Path != lockfile) continue;
    const std::string t = AsciiLower(f.Title);
    if (t.find(": " + n + "@") != std::string::npos || t.ends_with(": " + n)) return true;
  }
  return false;
}

// Keeps the given findings in their order and appends new ones. `added` receives just the appended
// findings, so an entry whose severity was raised does not show up there.
Merged mergeMalware(std::vector<findings::Finding> list, const std::vector<MalHit>& hits) {
  Merged m;
  m.all = std::move(list);
  std::map<std::string, size_t> index;
  // try_emplace keeps the first position when two given findings share a key, so a raise goes to
  // the earlier one.
  for (size_t i = 0; i < m.all.size(); ++i) index.try_emplace(m.all[i].Key(), i);
  for (const auto& hit : hits) {
    if (hit.findings.empty()) continue;
    // The first finding is the one about the lockfile, and it decides how the whole hit is
    // treated.
    const findings::Finding& first = hit.findings.front();
    auto it = index.find(first.Key());
    if (it != index.end()) {
      findings::Finding& have = m.all[it->second];
      // Only a higher severity replaces anything, and then the details and remediation move with
      // it so the text fits the new level. The title and path stay as they were.
      if (have.Severity < first.Severity) {
        have.Severity = first.Severity;
        have.Details = first.Details;
        have.Remediation = first.Remediation;
      }
    } else if (compromisedAlready(m.all, hit.lockfile, hit.name)) {
      // Drops the whole hit, including its findings for installed copies, not just the lockfile's.
      continue;
    }
    // Also runs after a raise: the lockfile's finding is already indexed and passed over, while
    // the others are still added. A Warning raised by a hit with one installed copy thus ends as
    // two findings, one of them added.
    for (const auto& f : hit.findings) {
      if (index.count(f.Key())) continue;
      // The size is taken before the push_back, so it is the new element's position.
      index.emplace(f.Key(), m.all.size());
      m.all.push_back(f);
      m.added.push_back(f);
    }
  }
  return m;
}

// Prints at most two lines, one for what couldn't be read and one for what was skipped. One bad
// lockfile and one unlistable folder share a line: "Couldn't read 1 lockfile and 1 folder: ...",
// with the lockfile paths first.
void printLockfileProblems(ui::UI& ui, const DepsResult& r) {
  if (!r.unreadable.empty() || !r.unreadFolders.empty()) {
    std::vector<std::string> what, paths;
    if (!r.unreadable.empty()) {
      what.push_back(
          ui::Plural(static_cast<int64_t>(r.unreadable.size()), "lockfile", "lockfiles"));
    }
    if (!r.unreadFolders.empty()) {
      what.push_back(ui::Plural(static_cast<int64_t>(r.unreadFolders.size()), "folder", "folders"));
    }
    for (const auto& p : r.unreadable) paths.push_back(ui::Clean(p));
    for (const auto& d : r.unreadFolders) {
      paths.push_back(ui::Clean(d.Path) + " (" + ui::Clean(d.Reason) + ")");
    }
    ui.Info("Couldn't read " + Join(what, " and ") + ": " + Join(paths, ", "));
  }
  if (!r.skipped.empty()) {
    std::vector<std::string> parts;
    for (const auto& lf : r.skipped) {
      parts.push_back(ui::Clean(lf.Path) + " (" + ui::Clean(lf.Skipped) + ")");
    }
    ui.Info("Skipped " +
            ui::Plural(static_cast<int64_t>(r.skipped.size()), "lockfile", "lockfiles") + ": " +
            Join(parts, ", "));
  }
}

// Returns null when no list can be had. A list that loads from the data folder is used as it is,
// without a download.
std::shared_ptr<const malpkgs::List> loadMalpkgs(const Ctx& c, ui::UI& ui, bool offline) {
  auto first = malpkgs::Load(c.DataDir);
  if (first) return std::make_shared<const malpkgs::List>(std::move(*first));
  // No message here: the network is ruled out by the flag or the settings, so advice about the
  // connection would mislead.
  if (offline || !c.Cfg.IOCUpdate) return nullptr;
  const auto outcome = fetchMalpkgs(c.DataDir, "", &c.Cfg);
  if (outcome.changed) {
    auto again = malpkgs::Load(c.DataDir);
    if (!again) return nullptr;
    return std::make_shared<const malpkgs::List>(std::move(*again));
  }
  // Chosen by the first load's error: no list at all gives the "downloaded" wording, a list that
  // is there but failed to load gives "checked".
  if (first.error().Is(ErrNotFound)) {
    ui.Info(
        "The malicious-package list could not be downloaded. Please check your internet "
        "connection and try again.");
  } else {
    ui.Info(
        "The malicious-package list could not be checked. Please check your internet connection "
        "and try again.");
  }
  return nullptr;
}

namespace {

// Falls back to "." when getcwd fails, for instance because the current directory was deleted, so
// the caller still has a directory to search.
std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// `findings` and `advisories` are present even when empty, whereas `unreadable` and `unsupported`
// appear only when they have entries.
Json depsReport(bool online, const std::vector<findings::Finding>& list, const DepsResult& r) {
  Json j = Json::object();
  j["version"] = std::string(kVersion);
  j["generated"] = report::LocalISO(std::time(nullptr));
  j["online"] = online;
  j["findings"] = Json::array();
  for (const auto& f : list) j["findings"].push_back(findings::ToJson(f));
  j["advisories"] = Json::array();
  for (const auto& a : r.advisories) j["advisories"].push_back(advice::ToJson(a));
  j["skipped_private"] = r.privateCount;
  j["skipped_unknown"] = r.unknownCount;
  // Lockfiles and folders share one list of plain paths; the reason for a folder is shown on
  // screen only.
  std::vector<std::string> unreadable = r.unreadable;
  for (const auto& d : r.unreadFolders) unreadable.push_back(d.Path);
  if (!unreadable.empty()) j["unreadable"] = unreadable;
  if (!r.skipped.empty()) {
    j["unsupported"] = Json::array();
    for (const auto& lf : r.skipped) {
      Json u = Json::object();
      u["path"] = lf.Path;
      u["reason"] = lf.Skipped;
      j["unsupported"].push_back(std::move(u));
    }
  }
  return j;
}

}  // namespace

// Returns 2 for bad usage or a failed set-up or report write, 1 for a finding of High or above,
// and 0 otherwise. Advisories and failed look-ups do not change the code.
int cmdDeps(const std::vector<std::string>& args) {
  DepsOpts o;
  FlagSet fs("deps", "[options] [directories]");
  fs.Bool("offline", &o.offline,
          "make no network requests: check against the malicious-package list only");
  fs.Bool("online", &o.online,
          fmt::format("look up known security holes on {} for this run", ui::kOSVName));
  fs.Bool("home", &o.home, "also check common project dirs under your home folder");
  fs.String("json", &o.json, "write a JSON report to `FILE`");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return 2;
  o.dirs = std::move(*pos);
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI ui = NewUI(false, false);

  auto dirs = AbsDirs(o.dirs);
  if (!dirs) {
    ui.Err(dirs.error().Text());
    return 2;
  }
  if (o.home) {
    for (auto& r : c->Cfg.Roots([&] { return c->P.CommonProjectDirs(); })) {
      // Compared as text, so a directory that is both given and a known root is searched once.
      if (std::find(dirs->begin(), dirs->end(), r) == dirs->end()) dirs->push_back(r);
    }
  }
  // Comes after the home roots, so the current directory is used only if those added nothing. It
  // also guarantees the front() call further down an element.
  if (dirs->empty()) dirs->push_back(cwd());

  // A JSON run never stops to ask, even in a terminal; without a flag or a saved answer it stays
  // offline.
  const bool online = onlineAllowed(*c, o, o.json.empty() && stdinIsTerminal());
  auto [result, failed] = runDepsCheckCache(*c, *dirs, online, true);
  // All four lists must be empty, or a folder that couldn't be listed would pass for one without
  // lockfiles. This return comes before the report is written, so no JSON file appears.
  if (result.lockfiles.empty() && result.unreadable.empty() && result.skipped.empty() &&
      result.unreadFolders.empty()) {
    ui.Info("No lockfiles found.");
    return 0;
  }

  scan::Repo repo = scan::NewRepo(dirs->front(), &ui, c->I);
  repo.Mal = loadMalpkgs(*c, ui, o.offline);
  repo.OfferRemove = true;
  repo.Exclude = c->Cfg.Exclude;
  std::vector<findings::Finding> found;
  for (const auto& lf : result.lockfiles) {
    for (auto& f : repo.checkLockfile(lf)) found.push_back(std::move(f));
  }
  found = findings::Dedup(found);
  Merged merged = mergeMalware(std::move(found), result.hits);

  if (merged.all.empty()) ui.OK("No malicious packages found.");
  for (const auto& f : merged.all) ui.Finding(f);
  // One of three endings is printed. After a failed look-up the advisories gathered so far are
  // left off the screen, though they remain in the JSON.
  if (!online) {
    ui.Info(fmt::format(
        "Known security holes were not looked up. To look them up on {}: quorvalith deps --online",
        ui::kOSVName));
  } else if (failed) {
    ui.Info(std::string(osv::kNoConnection));
  } else {
    ui::Advisories(ui, result.advisories, result.privateCount, result.unknownCount);
  }
  printLockfileProblems(ui, result);

  if (!o.json.empty()) {
    // "online" is true only if no look-up failed, so a reader of the report can tell a full check
    // from a partial one.
    const Json j = depsReport(online && !failed, merged.all, result);
    auto st = report::WriteReplace(o.json, DumpJson(j, JsonStyle{.indent = 2}));
    if (!st) {
      ui.Err("Could not write JSON: " + st.error().Text());
      return 2;
    }
    ui.Info("JSON report written to " + o.json);
  }
  return findings::AnyAtLeast(merged.all, findings::Severity::High) ? 1 : 0;
}

void registerDeps() {
  Commands().push_back(
      {"deps", "check your projects' packages for malware and serious known holes", cmdDeps});
}

}  // namespace qv::cli
