// The guard's life after construction: side tasks, the start-up sweep or light start, the
// ticks with their periodic tasks, threat-data updates and the orderly way out.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <ctime>

#include "base/duration.h"
#include "base/path.h"
#include "base/strings.h"
#include "guard/guard.h"
#include "helpers/helpers.h"
#include "report/report.h"

namespace qv::guard {

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// Reads "2026-12-05T14:03:09" as local time.
std::optional<TimePoint> parseLocal(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(t);
}

}  // namespace

TimePoint Guard::lastIOCCheck() {
  auto text = helpers::ReadBytes(JoinPath(DataDir, "ioc-last-check"), 4096);
  if (!text) return TimePoint{};
  std::string s(TrimAsciiSpace(*text));
  int64_t secs = 0;
  try {
    size_t used = 0;
    double v = std::stod(s, &used);
    if (used == s.size()) secs = static_cast<int64_t>(v);
  } catch (...) {
    secs = 0;
  }
  return TimePoint{std::chrono::seconds(secs)};
}

void Guard::maybeUpdateIOCs() {
  bool on;
  int64_t interval;
  {
    std::shared_lock lock(cfgMu);
    on = Cfg.IOCUpdate;
    interval = Cfg.IOCUpdateInterval;
  }
  if (!on || (!Hooks.UpdateIOCs && !Hooks.UpdateMalpkgs)) return;
  if (Now() - lastIOCCheck() >= std::chrono::seconds(interval)) {
    updateIOCs();
    updateMal();
  }
}

void Guard::updateIOCs() {
  if (!Hooks.UpdateIOCs) return;
  config::Config cfg;
  {
    std::shared_lock lock(cfgMu);
    cfg = Cfg;
  }
  auto cur = IOCs();
  auto [updated, msg] = Hooks.UpdateIOCs(DataDir, cur ? cur->Version : "", cfg);
  Log("ioc update: " + msg);
  journal::Event ev;
  ev.Ctx = "update";
  ev.Kind = "update";
  ev.Title = "indicator update: " + msg;
  ev.Data = Json::object();
  ev.Data["updated"] = updated;
  J.Write(ev);
  if (!updated) return;
  auto ind = iocs::Load(DataDir);
  if (!ind) return;
  SetIOCs(*ind);
  if (Prot) Prot->SetIOCs(*ind);
  if (act) act->iocsUpdated((*ind)->Version);
  note("QuorValith: indicators updated", (*ind)->Version, true);
  if (Events) {
    Json d = Json::object();
    d["version"] = (*ind)->Version;
    Events->Publish("iocs.updated", d);
  }
}

void Guard::updateMal() {
  if (!Hooks.UpdateMalpkgs) return;
  config::Config cfg;
  {
    std::shared_lock lock(cfgMu);
    cfg = Cfg;
  }
  auto cur = Mal();
  auto [updated, msg] = Hooks.UpdateMalpkgs(DataDir, cur ? cur->Version() : "", cfg);
  Log("malicious-package list update: " + msg);
  journal::Event ev;
  ev.Ctx = "update";
  ev.Kind = "update";
  ev.Title = "malicious-package list update: " + msg;
  ev.Data = Json::object();
  ev.Data["updated"] = updated;
  J.Write(ev);
  if (updated) loadMal();
}

std::pair<std::chrono::nanoseconds, bool> Guard::recentReport() {
  auto r = report::Latest(DataDir);
  if (!r || r->Stats.ReposScanned == 0) return {{}, false};
  auto at = parseLocal(r->Generated);
  if (!at) return {{}, false};
  auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - *at);
  return {age, age >= std::chrono::nanoseconds::zero() && age < std::chrono::minutes(15)};
}

void Guard::lightStart() {
  auto folders = discover();
  setTargets(folders);
  auto [age, recent] = recentReport();
  setLastFull(Now() - std::chrono::duration_cast<Clock::duration>(age));
  heartbeat("idle", {{"repos", static_cast<int>(folders.size())}});
  journal::Event ev;
  ev.Ctx = "guard";
  ev.Kind = "guard";
  ev.Title = "start-up sweep skipped: a recent scan report exists";
  ev.Data = Json::object();
  ev.Data["repos"] = folders.size();
  ev.Data["report_age_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  J.Write(ev);
}

std::chrono::seconds tickInterval(const std::string& os, int64_t quick) {
  auto floor = os == "windows" ? std::chrono::seconds(15) : std::chrono::seconds(2);
  return std::max(std::chrono::seconds(quick), floor);
}

void Guard::tick(std::map<std::string, TimePoint>& lastRun) {
  int64_t fullInterval;
  {
    std::shared_lock lock(cfgMu);
    fullInterval = Cfg.FullInterval;
  }
  bool due = !fullRunning.load() && Now() - lastFullAt() >= std::chrono::seconds(fullInterval);
  if (!due || PausedUntil() != TimePoint{}) {
    safely("quick pass", [this] { QuickPass(); });
  } else {
    safely("ioc update", [this] { maybeUpdateIOCs(); });
    safely("full pass", [this] { FullPass(); });
    malloc_trim(0);
  }
  std::vector<PeriodicTask> tasks = internal;
  tasks.insert(tasks.end(), Hooks.Periodic.begin(), Hooks.Periodic.end());
  for (const auto& t : tasks) {
    Duration every;
    {
      std::shared_lock lock(cfgMu);
      every = t.Interval ? t.Interval(Cfg) : Duration::zero();
    }
    if (every <= Duration::zero()) continue;
    TimePoint now = Now();
    auto it = lastRun.find(t.Name);
    if (it != lastRun.end() && now - it->second < every) continue;
    lastRun[t.Name] = now;
    safely(t.Name, [&] { t.Run(*this); });
  }
}

int Guard::Run() {
  // Interrupt and termination are taken by a task of our own instead of ending the process;
  // every task started from here on inherits the block.
  sigset_t sigs, old;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, &old);
  std::thread signals([this, sigs] {
    timespec wait{0, 200'000'000};
    while (!Stopping()) {
      if (sigtimedwait(&sigs, nullptr, &wait) > 0) Stop();
    }
  });

  config::Config cfg;
  {
    std::shared_lock lock(cfgMu);
    cfg = Cfg;
  }
  auto ind = IOCs();
  Log(
      fmt::format("guard v{} starting (iocs {}, action={}, auto_kill={}, prompt={}, deep={}, "
                  "dry_run={})",
                  Version, ind ? ind->Version : "", cfg.Action, boolText(cfg.AutoKill),
                  boolText(cfg.Prompt), boolText(cfg.Deep), boolText(DryRun)));
  {
    journal::Event ev;
    ev.Ctx = "guard";
    ev.Kind = "guard";
    ev.Title = "guard started";
    ev.Data = Json::object();
    ev.Data["action"] = cfg.Action;
    ev.Data["auto_kill"] = cfg.AutoKill;
    ev.Data["prompt"] = cfg.Prompt;
    ev.Data["deep"] = cfg.Deep;
    ev.Data["dry_run"] = DryRun;
    ev.Data["once"] = Once;
    ev.Data["os"] = P.OS;
    ev.Data["roots"] = roots().size();
    J.Write(ev);
  }
  {
    std::lock_guard lock(mu);
    startedAt = Now();
  }
  if (act) act->event("watch", "Protection started", "");

  std::thread activityTask;
  if (!Once && act) activityTask = std::thread([this] { runActivity(); });
  startDialogWorker();
  std::function<void()> stopAPI;
  if (!Once && serveAPI) stopAPI = serveAPI(*this);

  safely("ioc update", [this] { maybeUpdateIOCs(); });
  auto [age, recent] = recentReport();
  if (Once || !recent) {
    safely("full pass", [this] { FullPass(); });
  } else {
    auto next = std::chrono::seconds(cfg.FullInterval) - age;
    Log(fmt::format("full scan report from {} ago found; next sweep in {}",
                    FormatDuration(std::chrono::round<std::chrono::seconds>(age)),
                    FormatDuration(std::chrono::round<std::chrono::minutes>(next))));
    safely("discovery", [this] { lightStart(); });
  }

  std::thread procTask;
  if (!Once) {
    safely("realtime start", [this] { startRealtime(); });
    if (cfg.ProcessWatchMS > 0) {
      auto every = std::chrono::milliseconds(std::max<int64_t>(cfg.ProcessWatchMS, 100));
      procTask = std::thread([this, every] { watchProcesses(every); });
    }
    std::map<std::string, TimePoint> lastRun;
    auto next = std::chrono::steady_clock::now();
    while (true) {
      int64_t quick;
      {
        std::shared_lock lock(cfgMu);
        quick = Cfg.QuickInterval;
      }
      next += tickInterval(P.OS, quick);
      auto now = std::chrono::steady_clock::now();
      // A tick that fell due during the last one runs at once; any further are dropped.
      if (next < now) next = now;
      if (!sleepUnlessStopping(next - now)) break;
      tick(lastRun);
    }
    stopRealtime();
    Log("guard stopped");
    journal::Event ev;
    ev.Ctx = "guard";
    ev.Kind = "guard";
    ev.Title = "guard stopped";
    J.Write(ev);
  }

  if (stopAPI) stopAPI();
  closeDialogs();
  if (dialogWorker.joinable()) dialogWorker.join();
  Stop();
  if (activityTask.joinable()) activityTask.join();
  if (Once && act) (void)act->save(true);
  if (procTask.joinable()) procTask.join();
  signals.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return 0;
}

}  // namespace qv::guard
