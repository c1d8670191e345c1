#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "deps_cmd.h"
#include "findings/threat_name.h"
#include "notify/notify.h"
#include "osv/osv.h"
#include "prompt/prompt.h"
#include "protect/protect.h"
#include "report/report.h"
#include "scan/history_cache.h"
#include "scan/repo.h"
#include "scan/system.h"
#include "scan_cmd.h"
#include "ui/advisories.h"

namespace qv::cli {

using findings::Finding;
using findings::Severity;

std::function<std::vector<Finding>(const Ctx&, ui::UI&, scan::CleanFiles*, bool)> systemScan =
    [](const Ctx& c, ui::UI& ui, scan::CleanFiles* clean, bool force) {
      scan::System s;
      s.P = &c.P;
      s.UI = &ui;
      s.I = c.I;
      s.WaitForSource = true;
      s.CleanFiles = clean;
      return s.ScanAll(force);
    };

namespace {

struct Root {
  std::string dir;
  bool project = false;
};

bool callsForResponse(const Finding& f) {
  if (f.Severity != Severity::Critical || f.Path.empty()) return false;
  return f.Meta.Cleanable || f.Meta.Quarantine || f.Category.starts_with("persistence_") ||
         f.Category == "rat_footprint" || f.Category == "stage4_runtime";
}

std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

}  // namespace

int runScan(Ctx& c, const ScanOpts& o) {
  ui::UI ui = NewUI(o.ci, false);
  const time_t startWall = std::time(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const std::string sweep = runID(startWall);

  std::vector<Root> roots;
  auto dirs = AbsDirs(o.dirs);
  if (!dirs) {
    ui.Err(dirs.error().Text());
    return 2;
  }
  for (auto& d : *dirs) roots.push_back({d, true});
  if (o.home) {
    const bool configured = !c.Cfg.ScanRoots.empty();
    for (auto& r : c.Cfg.Roots([&] { return c.P.CommonProjectDirs(); })) {
      bool have = false;
      for (const auto& x : roots) have = have || x.dir == r;
      if (!have) roots.push_back({r, configured});
    }
  }
  if (roots.empty() && !o.noRepos) roots.push_back({cwd(), false});
  std::vector<std::string> rootDirs;
  for (const auto& r : roots) rootDirs.push_back(r.dir);

  if (!o.ci) {
    ui.Banner(kVersion, c.I->Version);
    ui.P("  {}", ui.C("BOLD", "System"));
    auto row = [&](std::string_view label, const std::string& value) {
      ui.P("    {:<22} {}", ui.C("BOLD_CYAN", std::string(label) + ":"), ui::Clean(value));
    };
    row("Platform", c.P.DisplayName());
    row("Hostname", c.P.Hostname);
    row("Arch", c.P.Arch);
    row("Scan dirs", Join(rootDirs, ", "));
    row("Started", localClock(startWall));
  }

  bool online = false;
  if (!o.noRepos) {
    const bool ask = !o.ci && !o.noPrompt && o.json.empty() && !o.notify && stdinIsTerminal();
    DepsOpts d;
    d.offline = o.offline;
    d.online = o.online;
    online = onlineAllowed(c, d, ask);
  }

  auto journal = OpenJournal(c);
  if (o.noReport) journal->Disabled = true;
  {
    journal::Event e;
    e.Ctx = "scan";
    e.Kind = "sweep";
    e.Title = "scan started";
    e.Sweep = sweep;
    e.Data =
        Json{{"phase", "start"}, {"dirs", roots.size()}, {"fix", o.fix}, {"dry_run", o.dryRun}};
    journal->Write(e);
  }

  std::vector<Finding> list;
  int scanned = 0, infected = 0;
  int64_t pastInfected = 0, files = 0;
  DepsResult depsResult;
  bool depsMalware = false;
  std::shared_ptr<const malpkgs::List> mal;
  scan::CleanFiles clean;

  if (!o.noRepos) {
    ui.Section("REPOSITORY SCAN");
    mal = loadMalpkgs(c, ui, o.offline);
    std::optional<scan::HistoryCache> cache;
    if (!o.dryRun && !o.noReport) cache.emplace(scan::OpenHistoryCache(c.DataDir));
    for (const auto& root : roots) {
      scan::Repo repo = scan::NewRepo(root.dir, &ui, c.I);
      repo.HistoryCache = cache ? &*cache : nullptr;
      repo.CleanFiles = &clean;
      repo.JSAll = !o.configsOnly;
      repo.Deep = o.deep;
      repo.Verbose = o.verbose;
      repo.Exclude = c.Cfg.Exclude;
      repo.RootAsProject = root.project;
      repo.History = o.history;
      repo.Mal = mal;
      repo.OfferRemove = true;
      auto res = repo.ScanAll({}, {});
      for (auto& f : res.Found) list.push_back(std::move(f));
      scanned += res.Total;
      infected += res.Infected;
      pastInfected += repo.PastInfected;
      files += repo.FilesChecked;
    }
    if (cache) (void)cache->Save();

    if (online || o.verbose) {
      auto [result, failed] = runDepsCheckCache(c, rootDirs, online, !o.dryRun && !o.noReport);
      if (failed) ui.Info(std::string(osv::kNoConnection));
      Merged merged = mergeMalware(std::move(list), result.hits);
      list = std::move(merged.all);
      for (const auto& f : merged.added) ui.Finding(f);
      if (o.verbose) printLockfileProblems(ui, result);
      depsMalware = !merged.added.empty();
      depsResult = std::move(result);
    }
    if (scanned > 0 && infected == 0 && !depsMalware) {
      ui.OK(fmt::format("{} repositories scanned, none infected", scanned));
      if (pastInfected > 0) {
        ui.Warn(fmt::format(
            "{} of them still have malware in old commits: safe to work in, but do not build or "
            "check out old commits",
            pastInfected));
      }
    }
  }

  if (!o.noSystem) {
    ui.Section("SYSTEM SCAN");
    auto sys = systemScan(c, ui, &clean, infected > 0 || depsMalware);
    std::set<std::string> seen;
    for (const auto& f : list) seen.insert(f.Key());
    std::vector<Finding> kept;
    for (auto& f : sys) {
      if (!seen.count(f.Key())) kept.push_back(std::move(f));
    }
    for (const auto& f : kept) {
      if (o.verbose || f.Severity > Severity::Info) ui.Finding(f);
    }
    if (!findings::AnyAtLeast(kept, Severity::High)) {
      ui.OK("No malicious processes, C2 connections, or RAT persistence found");
    }
    for (auto& f : kept) list.push_back(std::move(f));
  }

  // --fix with --no-prompt is the unattended form: act without asking.
  const bool fix = o.fix;
  const bool questions = !o.ci && !o.noPrompt && !o.fix && (o.gui || stdinIsTerminal());
  const bool calls = std::any_of(list.begin(), list.end(), callsForResponse);
  if (fix || o.dryRun || (questions && calls)) {
    ui.Section(o.dryRun ? "RESPONSE (dry run)" : "RESPONSE");
    protect::Protector p(c.P, c.I, c.DataDir, &ui, o.dryRun);
    p.AttachJournal(journal.get(), "scan");
    protect::DecideFn ask;
    if (!fix && !o.dryRun) {
      ask = [&](const Finding& f, const std::string& label) -> std::string {
        std::string answer =
            o.gui ? std::string(prompt::Ask(f, label, std::chrono::seconds(c.Cfg.PromptTimeout)))
                  : std::string(prompt::AskTerminal(f, label));
        journal::Event e;
        e.Ctx = "scan";
        e.Kind = "decision";
        e.Title = f.Title;
        e.Sev = findings::String(f.Severity);
        e.Category = f.Category;
        e.Path = f.Path;
        e.Key = f.Key();
        e.Action = answer;
        e.Note = "asked before acting: " + label;
        journal->Write(e);
        return answer;
      };
    }
    const auto acted = p.Respond(list, c.Cfg.AutoKill, fix || o.dryRun, ask);
    for (const auto& f : list) {
      if (!f.Action.empty()) ui.Finding(f);
    }
    if (!acted.empty()) {
      ui.Info(
          "Protection history: quorvalith history   (undo: quorvalith history --restore <path>)");
    } else {
      ui.Info("Nothing was changed.");
    }
  }

  findings::Stats stats;
  stats.ReposScanned = scanned;
  stats.ReposInfected = infected;
  stats.ReposPastInfected = static_cast<int>(pastInfected);
  stats.FilesChecked = static_cast<int>(files);
  stats.ScanDuration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stats.PlatformName = c.P.DisplayName();
  stats.ScanDirs = rootDirs;
  stats.StartTime = localClock(startWall);
  stats.Hostname = c.P.Hostname;
  stats.Count(list);

  for (const auto& f : list) journal->Finding("scan", sweep, f, findings::ThreatName(f));
  {
    journal::Event e;
    e.Ctx = "scan";
    e.Kind = "sweep";
    e.Title = "scan finished";
    e.Sweep = sweep;
    e.Data = Json{{"phase", "end"},
                  {"repos", scanned},
                  {"infected", infected},
                  {"files", files},
                  {"critical", stats.Critical},
                  {"high", stats.High},
                  {"warning", stats.Warning},
                  {"seconds", static_cast<int64_t>(stats.ScanDuration)}};
    journal->Write(e);
  }

  ui.Summary(stats);

  std::set<std::string> holeProjects;
  for (const auto& a : depsResult.advisories) holeProjects.insert(a.Project);
  if (holeProjects.size() == 1) {
    ui.Info("1 project has packages with serious known holes. Run quorvalith deps to see them.");
  } else if (holeProjects.size() > 1) {
    ui.Info(fmt::format(
        "{} projects have packages with serious known holes. Run quorvalith deps to see them.",
        holeProjects.size()));
  }
  if (mal && mal->Stale(std::chrono::system_clock::now())) {
    ui.Warn("The malicious-package list is out of date. Run quorvalith update-iocs to refresh it.");
  }
  if (!o.ci) ui.Remediation(list);

  auto rep = report::New(std::string(kVersion), c.I->Version, stats, list);
  rep.Advisories = depsResult.advisories;
  if (!o.json.empty()) {
    if (auto st = rep.WriteFile(o.json); !st) {
      ui.Err("Could not write JSON: " + st.error().Text());
      return 2;
    }
    ui.Info("JSON report written to " + o.json);
  }
  if (!o.noReport) (void)report::Save(c.DataDir, rep, c.Cfg.ReportKeep, "scan");

  if (o.notify && findings::AnyAtLeast(list, Severity::High)) {
    std::vector<Finding> batch;
    for (const auto& f : list)
      if (f.Severity > Severity::Info) batch.push_back(f);
    notify::New(c.P, &c.Cfg, c.DataDir).Alert(batch, "scan");
  }

  if (stats.Critical + stats.High > 0) return 1;
  if (o.noSystem && scanned == 0) {
    ui.Err("Nothing was scanned: no git repositories or projects found.");
    return 2;
  }
  int unfinished = 0;
  for (const auto& f : list) {
    unfinished += f.Category == "history_incomplete" || f.Category == "system_check_incomplete" ||
                  f.Category == "scan_incomplete";
  }
  if (unfinished > 0) {
    if (o.strict) {
      ui.Err(fmt::format(
          "{} check(s) could not finish (see the warnings above), so this scan cannot vouch for "
          "everything (--strict).",
          unfinished));
      return 2;
    }
    if (o.ci) {
      ui.Warn(fmt::format(
          "{} check(s) could not finish; the gate passes anyway. Add --strict to fail it instead.",
          unfinished));
    }
  }
  return 0;
}

int cmdScan(const std::vector<std::string>& args) {
  ScanOpts o;
  FlagSet fs("scan", "[options] [directories]");
  fs.Bool("home", &o.home, "also scan common project dirs under your home folder");
  fs.Bool("verbose", &o.verbose, "show every repo, including clean ones");
  fs.Bool("no-system", &o.noSystem, "skip host checks");
  fs.Bool("no-repos", &o.noRepos, "skip repository checks");
  fs.Bool("ci", &o.ci, "CI mode: no colour, compact, never prompt");
  fs.Bool("configs-only", &o.configsOnly, "only check known config/entry files (v4 scope)");
  fs.Bool("js-all", &o.jsAll, "accepted for v4 compatibility (now the default)");
  fs.Bool("deep", &o.deep, "also descend into node_modules / vendor");
  fs.Bool("history", &o.history,
          "also read every file version in git history (slower; finds payloads a later commit "
          "hid)");
  fs.Bool("fix", &o.fix, "act on CRITICAL findings without asking (quarantine/strip, reversible)");
  fs.Bool("dry-run", &o.dryRun, "show what --fix would do");
  fs.Bool("gui", &o.gui, "ask about each malicious file with a native dialog");
  fs.Bool("no-prompt", &o.noPrompt,
          "never ask; report only unless --fix is given too (then act without asking)");
  fs.Bool("notify", &o.notify, "send a desktop/webhook alert on HIGH+");
  fs.Bool("no-report", &o.noReport, "do not save a report under ~/.quorvalith/reports");
  fs.String("json", &o.json, "write a JSON report to `FILE`");
  fs.Bool("offline", &o.offline, "make no network requests: no list download, no OSV lookups");
  fs.Bool("online", &o.online,
          fmt::format("look up known security holes of public packages on {} for this run",
                      ui::kOSVName));
  fs.Bool("strict", &o.strict,
          "exit 2 when a check could not finish (git history, process list), for CI gates");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return 2;
  o.dirs = std::move(*pos);
  auto c = MustCtx();
  if (!c) return 2;
  return runScan(*c, o);
}

void registerScan() {
  Commands().push_back({"scan", "one-off scan of repos and this computer", cmdScan});
}

}  // namespace qv::cli
