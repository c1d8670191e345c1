// The full sweep over every project folder and the machine, and the quick pass between
// sweeps that rechecks the machine and the tracked files.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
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

void Guard::fullPass() {
  TimePoint start = Now();
  auto steady = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    progDone = 0;
    progTotal = 0;
    progCurrent.clear();
  }
  heartbeat("full", {});
  auto stopHB = sweepHeartbeat();
  bool normal = false;
  int64_t fullInterval;
  config::Config cfg;
  {
    std::shared_lock lock(cfgMu);
    cfg = Cfg;
  }
  fullInterval = cfg.FullInterval;
  struct onExit {
    std::function<void()> f;
    ~onExit() { f(); }
  } guardExit{[&] {
    stopHB();
    if (!normal) {
      // The next sweep falls due an hour from now, or sooner when sweeps come more often.
      auto fi = std::chrono::seconds(fullInterval);
      setLastFull(Now() + std::min<std::chrono::seconds>(fi, std::chrono::hours(1)) - fi);
    }
  }};

  auto rs = roots();
  std::optional<scan::HistoryCache> hc;
  if (!DryRun) hc.emplace(scan::OpenHistoryCache(DataDir));

  struct target {
    scan::Repo r;
    std::vector<std::string> rp, pj;
  };
  std::vector<target> targets;
  int grand = 0;
  for (const auto& root : rs) {
    auto r = scan::NewRepo(root, &UI, IOCs());
    r.HistoryCache = hc ? &*hc : nullptr;
    r.CleanFiles = &clean;
    r.Folders = &kept;
    // Counted once per sweep: asking the system costs a file read, once per folder otherwise.
    r.Threads = scan::onlineCores();
    r.Mal = Mal();
    r.Exclude = cfg.Exclude;
    r.JSAll = cfg.JSAll;
    r.Deep = cfg.Deep;
    r.RootAsProject = !cfg.ScanRoots.empty();
    auto [rp, pj] = r.Discover();
    grand += static_cast<int>(rp.size() + pj.size());
    targets.push_back({std::move(r), std::move(rp), std::move(pj)});
  }
  std::string sweep = FormatLocal(start, "%Y%m%d-%H%M%S");
  {
    std::lock_guard lock(mu);
    sweepID = sweep;
  }
  {
    journal::Event ev;
    ev.Ctx = "guard-full";
    ev.Kind = "sweep";
    ev.Title = "full sweep started";
    ev.Sweep = sweep;
    ev.Data = Json::object();
    ev.Data["phase"] = "start";
    ev.Data["repos"] = grand;
    ev.Data["roots"] = rs.size();
    J.Write(ev);
  }
  if (!Once) {
    note(
        "QuorValith: full scan started",
        fmt::format("{} repositories in {} folders. Progress: quorvalith status", grand, rs.size()),
        true);
  }

  std::vector<findings::Finding> all;
  std::vector<std::string> folders;
  int scanned = 0, infected = 0, past = 0;
  int64_t files = 0;
  int before = 0;
  for (auto& t : targets) {
    // Folder by folder, so that a stopping guard leaves the sweep between two folders.
    std::vector<std::pair<std::string, bool>> work;
    for (const auto& f : t.rp) work.emplace_back(f, true);
    for (const auto& f : t.pj) work.emplace_back(f, false);
    int64_t filesBefore = t.r.FilesChecked;
    for (size_t i = 0; i < work.size(); i++) {
      if (Stopping()) {
        Log("full pass interrupted: the guard is stopping");
        return;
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
      progress(before + static_cast<int>(i), grand, folder);
      auto res = isRepo ? t.r.ScanAll({folder}, {}) : t.r.ScanAll({}, {folder});
      all.insert(all.end(), res.Found.begin(), res.Found.end());
      scanned += res.Total;
      infected += res.Infected;
      if (act) {
        act->addFiles(static_cast<int>(t.r.FilesChecked - filesBefore));
        act->checked(folder);
      }
      filesBefore = t.r.FilesChecked;
    }
    before += static_cast<int>(work.size());
    progress(before, grand, "");
    for (const auto& [f, isRepo] : work) folders.push_back(f);
    files += t.r.FilesChecked;
    past += static_cast<int>(t.r.PastInfected);
  }
  if (hc) {
    if (auto st = hc->Save(); !st) Log("history cache not saved: " + st.error().Text());
  }
  kept.KeepOnly(folders);
  setTargets(folders);

  std::vector<findings::Finding> machine;
  if (fullSystem) {
    machine = fullSystem(infected > 0);
  } else {
    scan::System s;
    s.P = &P;
    s.UI = &UI;
    s.I = IOCs();
    s.CleanFiles = &clean;
    machine = s.ScanAll(infected > 0);
  }
  all.insert(all.end(), machine.begin(), machine.end());
  Handle(all, "guard-full");

  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - steady).count();
  findings::Stats st;
  st.ReposScanned = scanned;
  st.ReposInfected = infected;
  st.ReposPastInfected = past;
  st.FilesChecked = static_cast<int>(files);
  st.ScanDuration = secs;
  st.PlatformName = P.DisplayName();
  st.ScanDirs = rs;
  st.StartTime = FormatLocal(start, "%Y-%m-%d %H:%M:%S");
  st.Hostname = P.Hostname;
  st.Count(all);
  auto ind = IOCs();
  auto rep = report::New(Version, ind ? ind->Version : "", st, all);
  if (auto saved = report::Save(DataDir, rep, cfg.ReportKeep, "guard"); !saved) {
    Log("report not saved: " + saved.error().Text());
  }
  setLastFull(Now());
  normal = true;

  Log(fmt::format("full pass: {} repos, {} infected, {} critical, {} high in {:.1f}s", scanned,
                  infected, st.Critical, st.High, secs));
  stopHB();
  heartbeat(
      "idle",
      {{"repos", scanned}, {"infected", infected}, {"critical", st.Critical}, {"high", st.High}});
  if (act) act->event("check", fmt::format("Full check finished: {} projects", scanned), "");
  {
    journal::Event ev;
    ev.Ctx = "guard-full";
    ev.Kind = "sweep";
    ev.Title = "full sweep finished";
    ev.Sweep = sweep;
    ev.Data = Json::object();
    ev.Data["phase"] = "end";
    ev.Data["repos"] = scanned;
    ev.Data["infected"] = infected;
    ev.Data["files"] = files;
    ev.Data["critical"] = st.Critical;
    ev.Data["high"] = st.High;
    ev.Data["warning"] = st.Warning;
    ev.Data["seconds"] = static_cast<int64_t>(secs);
    J.Write(ev);
  }
  if (Events) {
    Json d = Json::object();
    d["repos"] = scanned;
    d["critical"] = st.Critical;
    d["high"] = st.High;
    d["warning"] = st.Warning;
    Events->Publish("scan.done", d);
  }
  if (!Once) {
    note("QuorValith: full scan finished",
         sweepSummary(scanned, st, std::chrono::steady_clock::now() - steady), true);
  }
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
