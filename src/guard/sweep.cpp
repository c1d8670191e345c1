// The full sweep over every project folder and the machine, and the quick pass between
// sweeps that rechecks the machine and the tracked files.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/localtime.h"
#include "base/path.h"
#include "guard/guard.h"
#include "helpers/dirlist.h"
#include "report/report.h"
#include "scan/history_cache.h"
#include "scan/repo.h"
#include "scan/system.h"
#include "scan/workers.h"

namespace qv::guard {

namespace {

// Folders looked at ahead of a sweep's scans at a time.
constexpr size_t kPrepareAhead = 512;

const char* const kFontDirs[] = {"public/fonts", "public/font",      "static/fonts",
                                 "assets/fonts", "src/assets/fonts", "fonts"};

std::string nativeSeparators(std::string s, const platform::Info& p) {
  if (p.OS == "windows") {
    for (auto& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

}  // namespace

std::string sweepSummary(int folders, const findings::Stats& stats,
                         std::chrono::nanoseconds elapsed) {
  auto secs = std::chrono::round<std::chrono::seconds>(elapsed);
  std::string out = fmt::format("{} repositories in {}. ", folders, FormatDuration(secs));
  if (stats.Critical == 0 && stats.High == 0) return out + "Nothing found.";
  if (stats.Critical == 0) {
    return out + fmt::format("{} finding(s) need review: quorvalith alerts", stats.High);
  }
  return out + fmt::format("{} threat(s) handled, {} need review. Details: quorvalith alerts",
                           stats.Critical, stats.High);
}

void Guard::FullPass() {
  bool expected = false;
  if (!fullRunning.compare_exchange_strong(expected, true)) {
    Log("full pass skipped: one is already running");
    return;
  }
  struct reset {
    std::atomic<bool>& b;
    ~reset() { b.store(false); }
  } r{fullRunning};
  runFullPass();
}

void Guard::runFullPass() { fullPass(); }

void Guard::progress(int done, int total, const std::string& current) {
  std::string name = current.empty() ? "" : BaseName(current);
  TimePoint now = Now();
  bool beat = false;
  {
    std::lock_guard lock(mu);
    progDone = done;
    progTotal = total;
    progCurrent = name;
    // A folder often takes a millisecond: the file is rewritten at most once a second, and
    // at a target's first and last report.
    beat =
        done == 0 || done >= total || now - progBeat >= std::chrono::seconds(1) || now < progBeat;
    if (beat) progBeat = now;
  }
  if (Events) {
    Json d = Json::object();
    d["done"] = done;
    d["total"] = total;
    d["current"] = name;
    Events->Publish("scan.progress", d);
  }
  if (beat) heartbeat("full", {});
}

std::function<void()> Guard::sweepHeartbeat() {
  auto stop = std::make_shared<Signal>();
  spawn([this, stop] {
    while (!stop->WaitFor(std::chrono::seconds(60))) {
      if (Stopping()) return;
      heartbeat("full", {});
    }
  });
  return [stop] { stop->Set(); };
}

namespace {

// One root's part of a sweep: its scanner and the repository and project folders found.
struct target {
  scan::Repo r;
  std::vector<std::string> rp, pj;
};

// One full sweep as its steps share it. Made at the start (progress reset, heartbeat on);
// when it goes without having ended normally, the next sweep falls due an hour later, or
// sooner when sweeps come more often.
struct sweepRun {
  explicit sweepRun(Guard& guard) : g(guard), start(guard.Now()) {
    {
      std::shared_lock lock(g.cfgMu);
      cfg = g.Cfg;
    }
    {
      std::lock_guard lock(g.mu);
      g.progDone = 0;
      g.progTotal = 0;
      g.progCurrent.clear();
    }
    g.heartbeat("full", {});
    stopHB = g.sweepHeartbeat();
  }
  ~sweepRun() {
    stopHB();
    if (!normal) {
      auto fi = std::chrono::seconds(cfg.FullInterval);
      g.setLastFull(g.Now() + std::min<std::chrono::seconds>(fi, std::chrono::hours(1)) - fi);
    }
  }
  sweepRun(const sweepRun&) = delete;
  sweepRun& operator=(const sweepRun&) = delete;

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - steady).count();
  }

  Guard& g;
  TimePoint start;
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  config::Config cfg;
  std::function<void()> stopHB;
  bool normal = false;

  std::vector<std::string> roots;
  std::optional<scan::HistoryCache> hc;
  std::vector<target> targets;
  int grand = 0;
  std::string id;  // the sweep identifier

  std::vector<findings::Finding> all;
  std::vector<std::string> folders;
  int scanned = 0, infected = 0, past = 0;
  int64_t files = 0;
  findings::Stats stats;
};

// Each root's scanner, with the history cache (none in a dry run), and what it discovers.
void discoverTargets(sweepRun& s) {
  Guard& g = s.g;
  s.roots = g.roots();
  if (!g.DryRun) s.hc.emplace(scan::OpenHistoryCache(g.DataDir));
  for (const auto& root : s.roots) {
    auto r = scan::NewRepo(root, &g.UI, g.IOCs());
    r.HistoryCache = s.hc ? &*s.hc : nullptr;
    r.CleanFiles = &g.clean;
    r.Folders = &g.kept;
    // Counted once per sweep: asking the system costs a file read, once per folder otherwise.
    r.Threads = scan::onlineCores();
    r.Mal = g.Mal();
    r.Exclude = s.cfg.Exclude;
    r.JSAll = s.cfg.JSAll;
    r.Deep = s.cfg.Deep;
    r.RootAsProject = !s.cfg.ScanRoots.empty();
    auto [rp, pj] = r.Discover();
    s.grand += static_cast<int>(rp.size() + pj.size());
    s.targets.push_back({std::move(r), std::move(rp), std::move(pj)});
  }
}

// The sweep's identifier, its start in the journal and, outside once mode, its note.
void announceSweep(sweepRun& s) {
  Guard& g = s.g;
  s.id = FormatLocal(s.start, "%Y%m%d-%H%M%S");
  {
    std::lock_guard lock(g.mu);
    g.sweepID = s.id;
  }
  journal::Event ev;
  ev.Ctx = "guard-full";
  ev.Kind = "sweep";
  ev.Title = "full sweep started";
  ev.Sweep = s.id;
  ev.Data = Json::object();
  ev.Data["phase"] = "start";
  ev.Data["repos"] = s.grand;
  ev.Data["roots"] = s.roots.size();
  g.J.Write(ev);
  if (!g.Once) {
    g.note("QuorValith: full scan started",
           fmt::format("{} repositories in {} folders. Progress: quorvalith status", s.grand,
                       s.roots.size()),
           true);
  }
}

// Scans every target folder by folder with progress; false when the guard began to stop, so
// that the sweep ends between two folders.
bool scanTargets(sweepRun& s) {
  Guard& g = s.g;
  int before = 0;
  for (auto& t : s.targets) {
    std::vector<std::pair<std::string, bool>> work;
    for (const auto& f : t.rp) work.emplace_back(f, true);
    for (const auto& f : t.pj) work.emplace_back(f, false);
    int64_t filesBefore = t.r.FilesChecked;
    for (size_t i = 0; i < work.size(); i++) {
      if (g.Stopping()) {
        g.Log("full pass interrupted: the guard is stopping");
        return false;
      }
      // Folders are looked at ahead in groups, on several threads: whether a clean result
      // kept from the last sweep still holds, else the walk their scan will keep.
      if (i % kPrepareAhead == 0) {
        std::vector<std::string> next;
        for (size_t j = i; j < std::min(work.size(), i + kPrepareAhead); j++) {
          next.push_back(work[j].first);
        }
        t.r.PrepareFolders(next);
      }
      const auto& [folder, isRepo] = work[i];
      g.progress(before + static_cast<int>(i), s.grand, folder);
      auto res = isRepo ? t.r.ScanAll({folder}, {}) : t.r.ScanAll({}, {folder});
      s.all.insert(s.all.end(), res.Found.begin(), res.Found.end());
      s.scanned += res.Total;
      s.infected += res.Infected;
      if (g.act) {
        g.act->addFiles(static_cast<int>(t.r.FilesChecked - filesBefore));
        g.act->checked(folder);
      }
      filesBefore = t.r.FilesChecked;
    }
    before += static_cast<int>(work.size());
    g.progress(before, s.grand, "");
    for (const auto& [f, isRepo] : work) s.folders.push_back(f);
    s.files += t.r.FilesChecked;
    s.past += static_cast<int>(t.r.PastInfected);
  }
  return true;
}

// The history cache is saved, and the swept folders become the kept results' and the quick
// passes' targets.
void keepTargets(sweepRun& s) {
  Guard& g = s.g;
  if (s.hc) {
    if (auto st = s.hc->Save(); !st) g.Log("history cache not saved: " + st.error().Text());
  }
  g.kept.KeepOnly(s.folders);
  g.setTargets(s.folders);
}

// The full machine check, with the credential checks when a folder was infected.
void checkMachine(sweepRun& s) {
  Guard& g = s.g;
  std::vector<findings::Finding> machine;
  if (g.fullSystem) {
    machine = g.fullSystem(s.infected > 0);
  } else {
    scan::System sys;
    sys.P = &g.P;
    sys.UI = &g.UI;
    sys.I = g.IOCs();
    sys.CleanFiles = &g.clean;
    machine = sys.ScanAll(s.infected > 0);
  }
  s.all.insert(s.all.end(), machine.begin(), machine.end());
}

// The sweep's statistics and its saved report of kind "guard".
void saveSweepReport(sweepRun& s) {
  Guard& g = s.g;
  findings::Stats& st = s.stats;
  st.ReposScanned = s.scanned;
  st.ReposInfected = s.infected;
  st.ReposPastInfected = s.past;
  st.FilesChecked = static_cast<int>(s.files);
  st.ScanDuration = s.seconds();
  st.PlatformName = g.P.DisplayName();
  st.ScanDirs = s.roots;
  st.StartTime = FormatLocal(s.start, "%Y-%m-%d %H:%M:%S");
  st.Hostname = g.P.Hostname;
  st.Count(s.all);
  auto ind = g.IOCs();
  auto rep = report::New(g.Version, ind ? ind->Version : "", st, s.all);
  if (auto saved = report::Save(g.DataDir, rep, s.cfg.ReportKeep, "guard"); !saved) {
    g.Log("report not saved: " + saved.error().Text());
  }
}

// The normal end: the time of the sweep, its log line, heartbeat, activity, journal event,
// "scan.done" and, outside once mode, its note.
void endSweep(sweepRun& s) {
  Guard& g = s.g;
  const findings::Stats& st = s.stats;
  const double secs = st.ScanDuration;
  g.setLastFull(g.Now());
  s.normal = true;

  g.Log(fmt::format("full pass: {} repos, {} infected, {} critical, {} high in {:.1f}s", s.scanned,
                    s.infected, st.Critical, st.High, secs));
  s.stopHB();
  g.heartbeat("idle", {{"repos", s.scanned},
                       {"infected", s.infected},
                       {"critical", st.Critical},
                       {"high", st.High}});
  if (g.act) g.act->event("check", fmt::format("Full check finished: {} projects", s.scanned), "");
  journal::Event ev;
  ev.Ctx = "guard-full";
  ev.Kind = "sweep";
  ev.Title = "full sweep finished";
  ev.Sweep = s.id;
  ev.Data = Json::object();
  ev.Data["phase"] = "end";
  ev.Data["repos"] = s.scanned;
  ev.Data["infected"] = s.infected;
  ev.Data["files"] = s.files;
  ev.Data["critical"] = st.Critical;
  ev.Data["high"] = st.High;
  ev.Data["warning"] = st.Warning;
  ev.Data["seconds"] = static_cast<int64_t>(secs);
  g.J.Write(ev);
  if (g.Events) {
    Json d = Json::object();
    d["repos"] = s.scanned;
    d["critical"] = st.Critical;
    d["high"] = st.High;
    d["warning"] = st.Warning;
    g.Events->Publish("scan.done", d);
  }
  if (!g.Once) {
    g.note("QuorValith: full scan finished",
           sweepSummary(s.scanned, st, std::chrono::steady_clock::now() - s.steady), true);
  }
}

}  // namespace

void Guard::fullPass() {
  sweepRun s(*this);
  discoverTargets(s);
  announceSweep(s);
  if (!scanTargets(s)) return;
  keepTargets(s);
  checkMachine(s);
  Handle(s.all, "guard-full");
  saveSweepReport(s);
  endSweep(s);
}

std::vector<std::string> Guard::discover() {
  config::Config cfg;
  {
    std::shared_lock lock(cfgMu);
    cfg = Cfg;
  }
  std::vector<std::string> out;
  for (const auto& root : roots()) {
    auto r = scan::NewRepo(root, &UI, IOCs());
    r.Deep = cfg.Deep;
    r.Exclude = cfg.Exclude;
    r.RootAsProject = !cfg.ScanRoots.empty();
    auto [rp, pj] = r.Discover();
    out.insert(out.end(), rp.begin(), rp.end());
    out.insert(out.end(), pj.begin(), pj.end());
  }
  return out;
}

std::vector<std::string> Guard::trackedNames() {
  std::vector<std::string> out;
  auto I = IOCs();
  if (I) {
    for (const auto* list : {&I->ConfigFiles, &I->EntryFiles, &I->PropagationScripts}) {
      for (const auto& name : *list) out.push_back(nativeSeparators(name, P));
    }
  }
  out.push_back(nativeSeparators(".vscode/tasks.json", P));
  out.push_back(nativeSeparators(".vscode/settings.json", P));
  if (I) {
    for (const char* dir : kFontDirs) {
      for (const auto& name : I->FakeFontNames) {
        out.push_back(JoinPath(nativeSeparators(dir, P), name));
      }
    }
  }
  return out;
}

std::vector<std::string> Guard::trackedFor(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  auto names = trackedNames();
  for (const auto& f : folders) {
    for (const auto& n : names) out.push_back(JoinPath(f, n));
  }
  return out;
}

std::vector<std::string> Guard::refreshTracked(const TrackedFiles& t) {
  std::vector<std::string> changed;
  if (t.empty()) return changed;
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < t.Names.size(); i++) index.emplace(t.Names[i], i);
  auto looks = t.Look && t.Look->memos.size() == t.Folders.size()
                   ? t.Look
                   : std::make_shared<TrackedFiles::lookups>(t.Names, t.Folders.size());
  std::lock_guard pass(looks->mu);
  for (size_t f = 0; f < t.Folders.size(); f++) {
    const std::string& folder = t.Folders[f];
    // Examined outside the state lock; a folder whose listings cannot have changed since
    // the last pass is not read again.
    auto facts = looks->look.Stat(folder, &looks->memos[f]);
    std::lock_guard lock(mu);
    for (size_t i = 0; i < t.Names.size(); i++) {
      if (!facts[i]) continue;
      const TimePoint at = ModTime(*facts[i]);
      std::string path = JoinPath(folder, t.Names[i]);
      auto it = mtimes.find(path);
      if (it == mtimes.end() || it->second != at) {
        mtimes[path] = at;
        changed.push_back(std::move(path));
      }
    }
    // A tracked file that cannot be examined loses its entry; only entries below the folder
    // can be such files.
    std::string prefix = JoinPath(folder, "");
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (auto it = mtimes.lower_bound(prefix);
         it != mtimes.end() && it->first.starts_with(prefix);) {
      auto n = index.find(std::string_view(it->first).substr(prefix.size()));
      if (n != index.end() && !facts[n->second]) {
        it = mtimes.erase(it);
      } else {
        ++it;
      }
    }
  }
  return changed;
}

void Guard::setTargets(const std::vector<std::string>& folders) {
  if (act) act->noteRepos(folders);
  TrackedFiles t{folders, trackedNames(), nullptr};
  {
    std::lock_guard lock(mu);
    // The same targets keep what their listings showed: only folders that changed are read.
    if (tracked.Look && tracked.Folders == t.Folders && tracked.Names == t.Names) {
      t.Look = tracked.Look;
    } else {
      t.Look = std::make_shared<TrackedFiles::lookups>(t.Names, t.Folders.size());
    }
    repos = folders;
    tracked = t;
  }
  refreshTracked(t);
}

void Guard::QuickPass() {
  heartbeat(fullRunning.load() ? "full" : "quick", {});
  std::vector<findings::Finding> all;
  if (quickSystem) all = quickSystem();
  bool paused = PausedUntil() != TimePoint{};
  std::string be;
  {
    std::lock_guard lock(watchMu);
    be = backend;
  }
  TrackedFiles take;
  TimePoint now = Now();
  {
    std::lock_guard lock(mu);
    if (!paused && (be != "fsnotify" || now - trackedAt >= std::chrono::seconds(60))) {
      take = tracked;
      trackedAt = now;
    }
  }
  std::vector<std::string> changed = refreshTracked(take);
  std::vector<std::string> retried = paused ? std::vector<std::string>{} : dueRetries();
  std::vector<std::string> files = changed;
  for (const auto& p : retried) {
    if (std::find(changed.begin(), changed.end(), p) == changed.end()) files.push_back(p);
  }
  if (!files.empty()) {
    auto found = scanChanged(files);
    all.insert(all.end(), found.begin(), found.end());
    noteChecked(files);
  }
  if (!changed.empty())
    Log(fmt::format("quick pass: {} changed file(s) rescanned", changed.size()));
  if (!retried.empty()) {
    Log(fmt::format("quick pass: response retried for {} file(s)", retried.size()));
  }
  Handle(std::move(all), "guard-quick");
  settleRetries(retried);
}

std::vector<std::string> Guard::dueRetries() {
  std::vector<std::string> due;
  const TimePoint now = Now();
  std::lock_guard lock(mu);
  if (retry.empty()) return due;
  ++retryRound;
  for (const auto& [path, e] : retry) {
    if (e.due <= now) due.push_back(path);
  }
  return due;
}

void Guard::settleRetries(const std::vector<std::string>& tried) {
  if (tried.empty()) return;
  std::lock_guard lock(mu);
  for (const auto& path : tried) {
    auto it = retry.find(path);
    // One whose response failed again in this round waits for its next try.
    if (it != retry.end() && it->second.round < retryRound) retry.erase(it);
  }
}

}  // namespace qv::guard
