// Real-time rescans of changed files, the real-time watcher's start and restarts, the
// process watch and the protection pause.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/duration.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/localtime.h"
#include "base/path.h"
#include "base/strings.h"
#include "guard/guard.h"
#include "helpers/helpers.h"
#include "scan/repo.h"

namespace qv::guard {

namespace {

// Rounds toward zero to whole seconds, the unit in which the pause deadline is stored.
int64_t unixSecs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Modification time of a regular file, not following a final link.
std::optional<TimePoint> regularMTime(const std::string& path, bool* isDir = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Set only when lstat succeeds. A directory still yields a time, so callers that want files must
  // look at this flag.
  if (isDir) *isDir = S_ISDIR(st.st_mode);
  return ModTime(st);
}

// A changed file can be read now: opened without following links and without blocking
// (a FIFO named like a script must not hang the guard) and found to be a regular file.
bool openable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return false;
  struct stat st {};
  return ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares whole path components, split at either slash: "/p/vendor/go.sum" matches,
// "/p/vendor-tools/go.sum" does not.
bool hasDepFolder(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "node_modules" || part == "vendor") return true;
    start = end + 1;
  }
  return false;
}

const helpers::NameSet kLockfiles{
    "package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml", "yarn.lock",
    "bun.lock",          "bun.lockb",           "composer.lock",  "uv.lock",
    "poetry.lock",       "Pipfile.lock",        "go.mod",         "go.sum"};

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& x : list) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace

// True when the full wait has passed, false when the guard began stopping; callers give up their
// work on false.
bool Guard::sleepUnlessStopping(Duration d) { return !stop_->WaitFor(d); }

// In deep mode the two dependency folders are entered although they may be on the general skip
// list; other names follow that list.
bool Guard::SkipDir(const std::string& name) {
  bool deep;
  {
    std::shared_lock lock(cfgMu);
    deep = Cfg.Deep;
  }
  if (deep && (name == "node_modules" || name == "vendor")) return false;
  return helpers::SkipDirs.count(name) > 0;
}

void Guard::OnEvents(const std::vector<std::string>& paths) {
  // Events that arrive during a pause are dropped here, not queued for later.
  if (PausedUntil() != TimePoint{}) return;
  onEvents(paths, 0);
}

std::vector<findings::Finding> Guard::scanChanged(const std::vector<std::string>& files) {
  if (scanFiles) return scanFiles(files);
  std::vector<findings::Finding> out;
  if (files.empty()) return out;
  // Built anew for each call, so the current indicators, depth and exclusions apply without a
  // restart.
  auto r = scan::NewRepo(DataDir, &UI, IOCs());
  {
    std::shared_lock lock(cfgMu);
    r.Deep = Cfg.Deep;
    r.Exclude = Cfg.Exclude;
  }
  r.Mal = Mal();
  for (const auto& f : files) {
    auto list = r.ScanFile(f);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

void Guard::onEvents(const std::vector<std::string>& in, int attempt) {
  // Only first tries are throttled. A retry concerns paths that throttle has just stamped, so
  // passing them through again could defer them as scanned too recently.
  std::vector<std::string> paths = attempt == 0 ? throttle(in) : in;
  // This local retry hides the guard's member of the same name, which holds the failed responses;
  // here it lists files that could not be opened.
  std::vector<std::string> retry, scanned;
  std::vector<std::pair<std::string, TimePoint>> times;
  for (const auto& p : paths) {
    bool isDir = false;
    auto mt = regularMTime(p, &isDir);
    if (!mt || isDir || !interesting(p)) continue;
    if (!openable(p)) {
      retry.push_back(p);
      continue;
    }
    scanned.push_back(p);
    // The time was read before the scan. A write during the scan therefore leaves the file newer
    // than the recorded time, instead of passing as already checked.
    times.emplace_back(p, *mt);
  }
  auto found = scanChanged(scanned);
  {
    std::lock_guard lock(mu);
    for (const auto& [p, t] : times) mtimes[p] = t;
  }
  noteChecked(scanned);
  // Attempts 0, 1 and 2 each schedule another, so a file that stays unreadable is tried four times
  // in all and then given up here.
  if (!retry.empty() && attempt < 3) {
    spawn([this, retry, attempt] {
      if (!sleepUnlessStopping(RetryWait)) return;
      try {
        onEvents(retry, attempt + 1);
      } catch (const std::exception& e) {
        Log(fmt::format("realtime retry error: {}", e.what()));
      }
    });
  }
  if (!found.empty()) {
    Log(fmt::format("realtime: {} file(s) scanned, {} finding(s)", scanned.size(), found.size()));
  }
  Handle(std::move(found), "realtime");
}

// Splits paths into those to scan now and those scanned less than 5 s ago, which get one rescan
// after RescanWait. With a scan at 0 s and events at 2 s and 3 s, the first event schedules the
// rescan and the second is absorbed by it, so the last write is still covered.
std::vector<std::string> Guard::throttle(const std::vector<std::string>& paths) {
  std::vector<std::string> now, deferred;
  TimePoint t = Now();
  {
    std::lock_guard lock(mu);
    for (auto it = lastScan.begin(); it != lastScan.end();) {
      // Entries over a minute old no longer hold anything back; dropping them keeps the map from
      // growing with every path ever changed.
      if (t - it->second > std::chrono::seconds(60)) {
        it = lastScan.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& p : paths) {
      auto it = lastScan.find(p);
      if (it != lastScan.end() && t - it->second < std::chrono::seconds(5)) {
        if (!later[p]) {
          later[p] = true;
          deferred.push_back(p);
        }
        continue;
      }
      lastScan[p] = t;
      now.push_back(p);
    }
  }
  if (!deferred.empty()) {
    spawn([this, deferred] {
      bool waited = sleepUnlessStopping(RescanWait);
      {
        std::lock_guard lock(mu);
        for (const auto& p : deferred) {
          // Both marks go, even when stopping. Without clearing later, the path could never be
          // deferred again; without clearing lastScan, the rescan might be throttled once more.
          later.erase(p);
          lastScan.erase(p);
        }
      }
      if (!waited) return;
      try {
        onEvents(deferred, 0);
      } catch (const std::exception& e) {
        Log(fmt::format("realtime rescan error: {}", e.what()));
      }
    });
  }
  return now;
}

bool Guard::interesting(const std::string& path) {
  bool deep;
  std::vector<std::string> exclude;
  {
    std::shared_lock lock(cfgMu);
    deep = Cfg.Deep;
    exclude = Cfg.Exclude;
  }
  // The guard's own data folder and the excluded paths are ruled out before any name is looked at,
  // so no rule below can bring them back.
  std::vector<std::string> home{DataDir};
  if (!DataDir.empty() && helpers::IsUnder(path, home, P.OS)) return false;
  if (!exclude.empty() && helpers::IsUnder(path, exclude, P.OS)) return false;

  std::string base = BaseName(path);
  std::string parent = BaseName(DirName(path));
  if (kLockfiles.count(base) > 0 || (base.starts_with("requirements") && base.ends_with(".txt"))) {
    // A lockfile is decided here for good: "/p/node_modules/x/yarn.lock" counts only in deep mode,
    // "/p/yarn.lock" in both.
    return deep || !hasDepFolder(path);
  }
  if ((base == "tasks.json" || base == "settings.json") && parent == ".vscode") return true;
  if (parent == ".husky") return true;
  if (auto I = IOCs()) {
    if (contains(I->PropagationScripts, base) || contains(I->FakeFontNames, base)) return true;
  }
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  // The extension keeps its dot and is lower-cased, so "A.JS" is looked up as ".js"; a name like
  // ".env" is all extension.
  std::string ext = AsciiLower(std::string_view(base).substr(dot));
  return helpers::TextExts.count(ext) > 0 || helpers::AssetMagic.count(ext) > 0 ||
         helpers::DictExts.count(ext) > 0;
}

void Guard::startRealtime() {
  bool none;
  {
    std::lock_guard lock(watchMu);
    none = !stopWatch;
  }
  // Called after watchMu is released, because restartRealtime takes that lock itself.
  if (none) restartRealtime();
}

void Guard::restartRealtime() {
  // Held for the whole restart, so two restarts cannot overlap and each replace the other's
  // watcher.
  std::lock_guard rlock(restartMu);
  if (Stopping()) return;
  auto rs = roots();
  bool on;
  {
    std::shared_lock lock(cfgMu);
    on = Cfg.Realtime;
  }
  std::string be;
  Hooks::StopFn stop;
  // With real-time off, no backend or no roots, stop stays empty and the rest of the method merely
  // shuts down the old watcher.
  if (on && Hooks.StartRealtime && !rs.empty()) {
    auto started = Hooks.StartRealtime(
        rs, [this](const std::string& name) { return SkipDir(name); },
        [this](const std::vector<std::string>& paths) { OnEvents(paths); },
        [this](const std::string& line) { Log(line); });
    be = started.first;
    stop = started.second;
    journal::Event ev;
    ev.Ctx = "guard";
    ev.Kind = "guard";
    ev.Title = "real-time watcher started";
    ev.Data = Json::object();
    ev.Data["backend"] = be;
    ev.Data["roots"] = rs.size();
    J.Write(ev);
    if (stop && act) act->event("watch", "Real-time watch started", "");
  }
  Hooks::StopFn old;
  {
    std::lock_guard lock(watchMu);
    old = std::move(stopWatch);
    backend = be;
    stopWatch = stop;
  }
  // The old watcher ends only after the new one has started, so no change falls into a gap between
  // them. It is stopped outside watchMu, so the lock is not held for as long as that takes.
  if (old) old();
  // The guard may have begun stopping while the new watcher was starting; without this second look
  // it would be left running.
  if (Stopping()) stopRealtime();
}

void Guard::stopRealtime() {
  Hooks::StopFn stop;
  {
    std::lock_guard lock(watchMu);
    stop = std::move(stopWatch);
    // A moved-from callable is not guaranteed to be empty, and startRealtime relies on that test.
    stopWatch = nullptr;
    backend.clear();
  }
  if (stop) stop();
}

// Allows one restart per 30 s and folds the requests in between into one. If the last was at 100
// s, a request at 110 s waits 20 s, and others arriving meanwhile return at once because that
// restart will serve them too.
void Guard::requestRealtimeRestart() {
  TimePoint t = Now();
  Duration wait{};
  {
    std::lock_guard lock(rsMu);
    if (restartPending) return;
    wait = std::chrono::duration_cast<Duration>(lastRestart + std::chrono::seconds(30) - t);
    if (wait <= Duration::zero()) {
      lastRestart = t;
    } else {
      restartPending = true;
    }
  }
  if (wait <= Duration::zero()) {
    safely("realtime restart", [this] { restartRealtime(); });
    return;
  }
  spawn([this, wait] {
    bool waited = sleepUnlessStopping(wait);
    {
      std::lock_guard lock(rsMu);
      // Cleared before the restart runs, so a request that arrives during it schedules a further
      // one and is not lost.
      restartPending = false;
      lastRestart = Now();
    }
    if (waited) safely("realtime restart", [this] { restartRealtime(); });
  });
}

void Guard::watchProcesses(std::chrono::milliseconds interval) {
  if (!newProcWatch) return;
  auto w = newProcWatch();
  if (!w) return;
  Log("process watch: looking for new processes every " + FormatDuration(interval));
  while (sleepUnlessStopping(interval)) {
    safely("process watch", [&] {
      auto found = w->Step();
      // The quick-pass context keeps a process that is reported again from raising a new alert
      // each time.
      if (!found.empty()) Handle(std::move(found), "guard-quick");
    });
  }
}

std::string Guard::pauseFile() const { return JoinPath(stateDir_, "pause.json"); }

void Guard::loadPause() {
  auto text = helpers::ReadBytes(pauseFile(), 4096);
  if (!text) return;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object() || !doc->contains("until")) return;
  auto read = JsonInt((*doc)["until"], "until", INT64_MIN, kMaxStoredSeconds);
  if (!read) return;
  const int64_t until = *read;
  if (until <= 0) return;
  int64_t now = unixSecs(Now());
  // 14460 s is four hours and one minute. A deadline beyond that is deleted and ignored, so an
  // altered file or a clock set back cannot keep protection off for long; exactly 14460 s ahead is
  // still accepted.
  if (until > now + 14460) {
    ::unlink(pauseFile().c_str());
    Log("pause file ignored: deadline too far away");
    journal::Event ev;
    ev.Ctx = "guard";
    ev.Kind = "guard";
    ev.Title = "pause file ignored";
    J.Write(ev);
    return;
  }
  if (until > now) {
    TimePoint end{std::chrono::seconds(until)};
    setPausedUntil(end);
    Log("protection pause restored after restart (until " + FormatLocal(end, "%Y-%m-%d %H:%M") +
        ")");
    journal::Event ev;
    ev.Ctx = "guard";
    ev.Kind = "guard";
    ev.Title = "protection pause restored after restart";
    ev.Data = Json::object();
    ev.Data["until"] = until;
    J.Write(ev);
    notifyAlways(
        "QuorValith: protection is paused",
        "Protection is paused until " + FormatLocal(end, "%H:%M") + ". It resumes on its own.");
    return;
  }
  ::unlink(pauseFile().c_str());
}

TimePoint Guard::Pause(std::chrono::seconds d) {
  // Cut to whole seconds so that the deadline in memory equals the one read back from the file.
  TimePoint end{std::chrono::seconds(unixSecs(Now() + d))};
  {
    // The lock covers both the memory and the file, so a simultaneous Resume cannot leave one
    // saying paused and the other not.
    std::lock_guard lock(pauseMu);
    pausedUntil_ = end;
    Json j = Json::object();
    j["until"] = unixSecs(end);
    saveJSON(pauseFile(), j);
  }
  std::string title = "protection paused until " + FormatLocal(end, "%Y-%m-%d %H:%M");
  Log(title);
  journal::Event ev;
  ev.Ctx = "guard";
  ev.Kind = "guard";
  ev.Title = title;
  J.Write(ev);
  if (act) act->event("pause", "Protection paused until " + FormatLocal(end, "%H:%M"), "");
  if (Events) Events->Publish("status");
  return end;
}

void Guard::Resume() {
  bool was;
  {
    std::lock_guard lock(pauseMu);
    was = pausedUntil_ != TimePoint{};
    pausedUntil_ = TimePoint{};
    ::unlink(pauseFile().c_str());
  }
  // The file is removed either way, but a Resume without a pause in memory writes no log line,
  // journal entry or event.
  if (!was) return;
  Log("protection resumed");
  journal::Event ev;
  ev.Ctx = "guard";
  ev.Kind = "guard";
  ev.Title = "protection resumed";
  J.Write(ev);
  if (act) act->event("pause", "Protection resumed", "");
  if (Events) Events->Publish("status");
}

}  // namespace qv::guard
