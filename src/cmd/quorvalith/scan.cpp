#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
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

// A check that did not finish: it fails a run only under --strict.
bool unfinishedCheck(const Finding& f) {
  return f.Category == "history_incomplete" || f.Category == "system_check_incomplete" ||
         f.Category == "scan_incomplete";
}

std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// One sweep: its steps in the order they run, and what they hand on to the later ones.
class sweepRun {
 public:
  sweepRun(Ctx& c, const ScanOpts& o)
      : c_(c),
        o_(o),
        ui_(NewUI(o.ci, false)),
        startWall_(std::time(nullptr)),
        start_(std::chrono::steady_clock::now()),
        id_(runID(startWall_)) {}

  int Run() {
    if (!takeRoots()) return 2;
    if (!o_.ci) banner();
    decideOnline();
    startJournal();
    if (!o_.noRepos) scanRepositories();
    if (!o_.noSystem) scanSystem();
    respond();
    const findings::Stats st = stats();
    finishJournal(st);
    closingLines(st);
    if (!writeReports(st)) return 2;
    if (o_.notify) alert();
    return exitCode(st);
  }

 private:
  // Step 2: the folders to scan, each once, those given marked as projects; false (with the
  // error printed) when a folder argument is no folder.
  bool takeRoots() {
    auto dirs = AbsDirs(o_.dirs);
    if (!dirs) {
      ui_.Err(dirs.error().Text());
      return false;
    }
    for (auto& d : *dirs) addRoot(d, true);
    if (o_.home) {
      const bool configured = !c_.Cfg.ScanRoots.empty();
      for (auto& r : c_.Cfg.Roots([&] { return c_.P.CommonProjectDirs(); })) {
        addRoot(r, configured);
      }
    }
    if (roots_.empty() && !o_.noRepos) roots_.push_back({cwd(), false});
    for (const auto& r : roots_) rootDirs_.push_back(r.dir);
    return true;
  }

  void addRoot(const std::string& dir, bool project) {
    for (const auto& r : roots_) {
      if (r.dir == dir) return;
    }
    roots_.push_back({dir, project});
  }

  // Step 3.
  void banner() {
    ui_.Banner(kVersion, c_.I->Version);
    ui_.P("  {}", ui_.C("BOLD", "System"));
    auto row = [&](std::string_view label, const std::string& value) {
      ui_.P("    {:<22} {}", ui_.C("BOLD_CYAN", std::string(label) + ":"), ui::Clean(value));
    };
    row("Platform", c_.P.DisplayName());
    row("Hostname", c_.P.Hostname);
    row("Arch", c_.P.Arch);
    row("Scan dirs", Join(rootDirs_, ", "));
    row("Started", localClock(startWall_));
  }

  // Step 4: whether public packages are looked up online.
  void decideOnline() {
    if (o_.noRepos) return;
    const bool ask = !o_.ci && !o_.noPrompt && o_.json.empty() && !o_.notify && stdinIsTerminal();
    DepsOpts d;
    d.offline = o_.offline;
    d.online = o_.online;
    online_ = onlineAllowed(c_, d, ask);
  }

  // Step 5.
  void startJournal() {
    journal_ = OpenJournal(c_);
    if (o_.noReport) journal_->Disabled = true;
    journal::Event e;
    e.Ctx = "scan";
    e.Kind = "sweep";
    e.Title = "scan started";
    e.Sweep = id_;
    e.Data =
        Json{{"phase", "start"}, {"dirs", roots_.size()}, {"fix", o_.fix}, {"dry_run", o_.dryRun}};
    journal_->Write(e);
  }

  // Step 6: every root's repositories and projects, then the dependency audit.
  void scanRepositories() {
    ui_.Section("REPOSITORY SCAN");
    mal_ = loadMalpkgs(c_, ui_, o_.offline);
    std::optional<scan::HistoryCache> cache;
    if (!o_.dryRun && !o_.noReport) cache.emplace(scan::OpenHistoryCache(c_.DataDir));
    for (const auto& root : roots_) scanRoot(root, cache ? &*cache : nullptr);
    if (cache) (void)cache->Save();
    if (online_ || o_.verbose) auditDependencies();
    if (scanned_ > 0 && infected_ == 0 && !depsMalware_) {
      ui_.OK(fmt::format("{} repositories scanned, none infected", scanned_));
      if (pastInfected_ > 0) {
        ui_.Warn(fmt::format(
            "{} of them still have malware in old commits: safe to work in, but do not build or "
            "check out old commits",
            pastInfected_));
      }
    }
  }

  void scanRoot(const Root& root, scan::HistoryCache* cache) {
    scan::Repo repo = scan::NewRepo(root.dir, &ui_, c_.I);
    repo.HistoryCache = cache;
    repo.CleanFiles = &clean_;
    repo.JSAll = !o_.configsOnly;
    repo.Deep = o_.deep;
    repo.Verbose = o_.verbose;
    repo.Exclude = c_.Cfg.Exclude;
    repo.RootAsProject = root.project;
    repo.History = o_.history;
    repo.Mal = mal_;
    repo.OfferRemove = true;
    auto res = repo.ScanAll({}, {});
    for (auto& f : res.Found) list_.push_back(std::move(f));
    scanned_ += res.Total;
    infected_ += res.Infected;
    pastInfected_ += repo.PastInfected;
    files_ += repo.FilesChecked;
  }

  void auditDependencies() {
    auto [result, failed] = runDepsCheckCache(c_, rootDirs_, online_, !o_.dryRun && !o_.noReport);
    if (failed) ui_.Info(std::string(osv::kNoConnection));
    Merged merged = mergeMalware(std::move(list_), result.hits);
    list_ = std::move(merged.all);
    for (const auto& f : merged.added) ui_.Finding(f);
    if (o_.verbose) printLockfileProblems(ui_, result);
    depsMalware_ = !merged.added.empty();
    depsResult_ = std::move(result);
  }

  // Step 7: the machine, less what the repositories already reported.
  void scanSystem() {
    ui_.Section("SYSTEM SCAN");
    auto sys = systemScan(c_, ui_, &clean_, infected_ > 0 || depsMalware_);
    std::set<std::string> seen;
    for (const auto& f : list_) seen.insert(f.Key());
    std::vector<Finding> kept;
    for (auto& f : sys) {
      if (!seen.count(f.Key())) kept.push_back(std::move(f));
    }
    for (const auto& f : kept) {
      if (o_.verbose || f.Severity > Severity::Info) ui_.Finding(f);
    }
    if (!findings::AnyAtLeast(kept, Severity::High)) {
      ui_.OK("No malicious processes, C2 connections, or RAT persistence found");
    }
    for (auto& f : kept) list_.push_back(std::move(f));
  }

  // Step 8: the protector acts on critical findings, asking first when it may.
  void respond() {
    // --fix with --no-prompt is the unattended form: act without asking.
    const bool fix = o_.fix;
    const bool questions = !o_.ci && !o_.noPrompt && !o_.fix && (o_.gui || stdinIsTerminal());
    const bool calls = std::any_of(list_.begin(), list_.end(), callsForResponse);
    if (!fix && !o_.dryRun && !(questions && calls)) return;
    ui_.Section(o_.dryRun ? "RESPONSE (dry run)" : "RESPONSE");
    protect::Protector p(c_.P, c_.I, c_.DataDir, &ui_, o_.dryRun);
    p.AttachJournal(journal_.get(), "scan");
    protect::DecideFn ask;
    if (!fix && !o_.dryRun)
      ask = [this](const Finding& f, const std::string& l) { return decide(f, l); };
    const auto acted = p.Respond(list_, c_.Cfg.AutoKill, fix || o_.dryRun, ask);
    for (const auto& f : list_) {
      if (!f.Action.empty()) ui_.Finding(f);
    }
    if (!acted.empty()) {
      ui_.Info(
          "Protection history: quorvalith history   (undo: quorvalith history --restore <path>)");
    } else {
      ui_.Info("Nothing was changed.");
    }
  }

  // The question before acting, in a dialog or on the terminal; every answer is journaled.
  std::string decide(const Finding& f, const std::string& label) {
    std::string answer =
        o_.gui ? std::string(prompt::Ask(f, label, std::chrono::seconds(c_.Cfg.PromptTimeout)))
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
    journal_->Write(e);
    return answer;
  }

  // Step 9.
  findings::Stats stats() const {
    findings::Stats st;
    st.ReposScanned = scanned_;
    st.ReposInfected = infected_;
    st.ReposPastInfected = static_cast<int>(pastInfected_);
    st.FilesChecked = static_cast<int>(files_);
    st.ScanDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    st.PlatformName = c_.P.DisplayName();
    st.ScanDirs = rootDirs_;
    st.StartTime = localClock(startWall_);
    st.Hostname = c_.P.Hostname;
    st.Count(list_);
    return st;
  }

  // Step 10.
  void finishJournal(const findings::Stats& st) {
    for (const auto& f : list_) journal_->Finding("scan", id_, f, findings::ThreatName(f));
    journal::Event e;
    e.Ctx = "scan";
    e.Kind = "sweep";
    e.Title = "scan finished";
    e.Sweep = id_;
    e.Data = Json{{"phase", "end"},          {"repos", scanned_},
                  {"infected", infected_},   {"files", files_},
                  {"critical", st.Critical}, {"high", st.High},
                  {"warning", st.Warning},   {"seconds", static_cast<int64_t>(st.ScanDuration)}};
    journal_->Write(e);
  }

  // Steps 11 to 14: the summary, known holes, a stale package list and the remediation.
  void closingLines(const findings::Stats& st) {
    ui_.Summary(st);
    std::set<std::string> holeProjects;
    for (const auto& a : depsResult_.advisories) holeProjects.insert(a.Project);
    if (holeProjects.size() == 1) {
      ui_.Info("1 project has packages with serious known holes. Run quorvalith deps to see them.");
    } else if (holeProjects.size() > 1) {
      ui_.Info(fmt::format(
          "{} projects have packages with serious known holes. Run quorvalith deps to see them.",
          holeProjects.size()));
    }
    if (mal_ && mal_->Stale(std::chrono::system_clock::now())) {
      ui_.Warn(
          "The malicious-package list is out of date. Run quorvalith update-iocs to refresh it.");
    }
    if (!o_.ci) ui_.Remediation(list_);
  }

  // Step 15: the --json file and the saved report; false when the JSON file could not be
  // written (the saved report is then left out too).
  bool writeReports(const findings::Stats& st) {
    auto rep = report::New(std::string(kVersion), c_.I->Version, st, list_);
    rep.Advisories = depsResult_.advisories;
    if (!o_.json.empty()) {
      if (auto w = rep.WriteFile(o_.json); !w) {
        ui_.Err("Could not write JSON: " + w.error().Text());
        return false;
      }
      ui_.Info("JSON report written to " + o_.json);
    }
    if (!o_.noReport) (void)report::Save(c_.DataDir, rep, c_.Cfg.ReportKeep, "scan");
    return true;
  }

  // Step 16: findings above INFO go to the alerts log, desktop and webhook on HIGH or above.
  void alert() {
    if (!findings::AnyAtLeast(list_, Severity::High)) return;
    std::vector<Finding> batch;
    for (const auto& f : list_)
      if (f.Severity > Severity::Info) batch.push_back(f);
    notify::New(c_.P, &c_.Cfg, c_.DataDir).Alert(batch, "scan");
  }

  // Step 17.
  int exitCode(const findings::Stats& st) {
    if (st.Critical + st.High > 0) return 1;
    if (o_.noSystem && scanned_ == 0) {
      ui_.Err("Nothing was scanned: no git repositories or projects found.");
      return 2;
    }
    const auto unfinished = std::count_if(list_.begin(), list_.end(), unfinishedCheck);
    if (unfinished > 0 && o_.strict) {
      ui_.Err(fmt::format(
          "{} check(s) could not finish (see the warnings above), so this scan cannot vouch for "
          "everything (--strict).",
          unfinished));
      return 2;
    }
    if (unfinished > 0 && o_.ci) {
      ui_.Warn(fmt::format(
          "{} check(s) could not finish; the gate passes anyway. Add --strict to fail it instead.",
          unfinished));
    }
    return 0;
  }

  Ctx& c_;
  const ScanOpts& o_;
  ui::UI ui_;
  const time_t startWall_;
  const std::chrono::steady_clock::time_point start_;
  const std::string id_;  // the run id of the journal's sweep and finding events
  std::vector<Root> roots_;
  std::vector<std::string> rootDirs_;
  bool online_ = false;
  std::unique_ptr<journal::Journal> journal_;
  std::shared_ptr<const malpkgs::List> mal_;
  scan::CleanFiles clean_;
  // Repository findings, then merged dependency findings, then system findings.
  std::vector<Finding> list_;
  int scanned_ = 0, infected_ = 0;
  int64_t pastInfected_ = 0, files_ = 0;
  DepsResult depsResult_;
  bool depsMalware_ = false;
};

}  // namespace

int runScan(Ctx& c, const ScanOpts& o) { return sweepRun(c, o).Run(); }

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
