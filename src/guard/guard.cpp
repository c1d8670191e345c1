/*
 * Builds the guard and holds what its tasks share: the stop signal, short-lived threads, log,
 * failure containment, dialog queue, pause and heartbeat. New loads the indicators first, takes a
 * bare guard from NewBare and then fills in settings, scanners, journal and saved state. State is
 * split over several mutexes, which the methods here take one at a time, copying values out before
 * slow work such as writing the heartbeat. Stopping goes two ways at once: a signal for threads
 * that wait, and a descriptor for code that polls.
 */
#include "guard/guard.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "atomicfile/atomicfile.h"
#include "base/localtime.h"
#include "base/path.h"
#include "base/quote.h"
#include "guard/api.h"
#include "helpers/helpers.h"
#include "scan/system.h"
#include "ui/text.h"

namespace qv::guard {

namespace {

double unixFrac(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Drops the fraction that unixFrac keeps: 1.5 s after the epoch gives 1 here and 1.5 there.
int64_t unixSecs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "seen.json" is a map of finding identities; it stays far below this.
constexpr int64_t kStateReadLimit = 64LL * 1024 * 1024;

}  // namespace

// The flag changes under the mutex so that a waiter cannot miss it between testing it and going to
// sleep. Nothing clears it, so setting it again is harmless.
void Signal::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Signal::IsSet() {
  std::lock_guard lock(mu_);
  return set_;
}

// The predicate returns at once when the flag is already set and sends a spurious wake-up back to
// waiting.
bool Signal::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return set_; });
}

// The counter starts at 0, so the descriptor becomes readable only when Stop adds to it.
Guard::Guard() : stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Stop comes first so that waiting tasks can see it and end; the joins below would otherwise last
// as long as their waits.
Guard::~Guard() {
  Stop();
  closeDialogs();
  if (dialogWorker.joinable()) dialogWorker.join();
  std::vector<task> tasks;
  {
    // The list is moved out because a running task may need this mutex to call spawn, which would
    // deadlock with a join made under it.
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Guard::Stop() {
  stop_->Set();
  uint64_t one = 1;
  // Without a valid descriptor the signal alone carries the stop.
  if (stopEvent_.Valid()) (void)!::write(stopEvent_.Get(), &one, sizeof one);
}

void Guard::spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  // Finished tasks are joined here so that a long-running guard does not keep their threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set after the task's work, so this join waits only for the thread to exit. A
    // task that calls spawn still has its own flag false and so never joins itself.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread and its list entry share the flag, since the vector may move the entry while the
  // thread runs. A task must not let an exception out: that would end the process.
  tasks_.push_back({std::thread([task = std::move(task), done] {
                      task();
                      done->store(true);
                    }),
                    done});
}

void Guard::Log(const std::string& message) {
  // Messages carry paths and texts from scanned trees: a line feed or an escape sequence in
  // a folder name must neither start a forged line nor reach the terminal.
  std::string line = FormatLocal(Now(), "%Y-%m-%d %H:%M:%S") + " " + Escape(message);
  if (!logPath_.empty()) {
    // Rotation comes before the open, so the line goes to the file that holds this name
    // afterwards.
    journal::RotateFile(logPath_, kLogLimit);
    // A symbolic link at this path is refused. When the open fails the line is missing from the
    // file but is still echoed below.
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // One write per line, so lines of different tasks never interleave.
      std::string out = line + "\n";
      (void)!::write(fd, out.data(), out.size());
      ::close(fd);
    }
  }
  if (!UI.Quiet) fmt::print("{}{}\n", ui::Prefix("shield"), line);
}

// A failing step is journalled and logged, then control returns to the caller as if it had ended;
// the step is not run again.
void Guard::safely(const std::string& name, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    journal::Event ev;
    ev.Ctx = "guard";
    ev.Kind = "error";
    ev.Title = name + " panicked";
    ev.Note = e.what();
    J.Write(ev);
    Log(fmt::format("{} error: {}", name, e.what()));
  } catch (...) {
    journal::Event ev;
    ev.Ctx = "guard";
    ev.Kind = "error";
    ev.Title = name + " panicked";
    ev.Note = "unknown failure";
    J.Write(ev);
    Log(fmt::format("{} error: unknown failure", name));
  }
}

void Guard::saveJSON(const std::string& path, const Json& value) {
  // Written whole beside the target, flushed and renamed; a failure is dropped.
  (void)atomicfile::WriteMode(path, DumpJson(value), 0600);
}

TimePoint Guard::lastFullAt() {
  std::lock_guard lock(mu);
  return lastFull;
}

void Guard::setLastFull(TimePoint t) {
  std::lock_guard lock(mu);
  lastFull = t;
}

std::vector<std::string> Guard::scanRoots() {
  std::shared_lock lock(cfgMu);
  return Cfg.ScanRoots;
}

// Works on a temporary config with only the scan roots, so cfgMu is not held while project folders
// are looked up.
std::vector<std::string> Guard::roots() {
  config::Config c;
  c.ScanRoots = scanRoots();
  return c.Roots([this] { return P.CommonProjectDirs(); });
}

// A missing list is normal and passes silently, while other errors are logged; both leave the
// current list in place.
void Guard::loadMal() {
  auto list = malpkgs::Load(DataDir);
  if (!list) {
    if (!list.error().Is(ErrNotFound)) {
      Log("malicious-package list not loaded: " + list.error().Text());
    }
    return;
  }
  // Swapped atomically: a reader that already called Mal() keeps its old list alive through its
  // own pointer.
  std::atomic_store(&mal_, std::make_shared<const malpkgs::List>(std::move(*list)));
}

TimePoint Guard::PausedUntil() {
  std::lock_guard lock(pauseMu);
  // A pause that has run out ends quietly here, with its file.
  if (pausedUntil_ != TimePoint{} && pausedUntil_ <= Now()) {
    pausedUntil_ = TimePoint{};
    ::unlink(JoinPath(stateDir_, "pause.json").c_str());
  }
  return pausedUntil_;
}

// Changes only the value in memory, not "pause.json".
void Guard::setPausedUntil(TimePoint t) {
  std::lock_guard lock(pauseMu);
  pausedUntil_ = t;
}

bool Guard::queueDialog(const findings::Finding& f) {
  {
    std::lock_guard lock(dialogMu_);
    // With 64 findings waiting, the next is refused. The log line is written after the lock is
    // released, so file work does not hold up the worker.
    if (dialogs_.size() < kDialogQueue) {
      dialogs_.push_back(f);
      dialogCv_.notify_one();
      return true;
    }
  }
  Log("dialog queue full; " + f.Path + " stays in quarantine");
  return false;
}

std::optional<findings::Finding> Guard::nextDialog() {
  std::lock_guard lock(dialogMu_);
  if (dialogs_.empty()) return std::nullopt;
  auto f = std::move(dialogs_.front());
  dialogs_.pop_front();
  return f;
}

void Guard::heartbeat(const std::string& phase, const std::map<std::string, int>& stats) {
  std::string be;
  {
    std::lock_guard lock(watchMu);
    be = backend;
  }
  double lf = 0;
  int done = 0, total = 0, nrepos = 0;
  std::string current;
  {
    std::lock_guard lock(mu);
    if (lastFull != TimePoint{}) lf = static_cast<double>(unixSecs(lastFull));
    done = progDone;
    total = progTotal;
    current = progCurrent;
    nrepos = static_cast<int>(repos.size());
  }
  // Progress belongs to a full sweep; other phases report none, even if the fields still hold old
  // values.
  if (phase != "full") {
    done = 0;
    total = 0;
    current.clear();
  }
  TimePoint pu = PausedUntil();
  int64_t paused = pu == TimePoint{} ? 0 : unixSecs(pu);

  // Progress is left out of the key, so a moving counter alone does not publish "status".
  statusKey key{phase, be.empty() ? "off" : be, nrepos, lf, paused};
  bool changed = false;
  bool skip = false;
  TimePoint now = Now();
  {
    std::lock_guard lock(mu);
    changed = !(key == lastStatus);
    lastStatus = key;
    // Quick passes come every few seconds; an unchanged one is rewritten once a minute.
    skip =
        !changed && phase == "quick" && hbPhase == "quick" && now - hbAt < std::chrono::seconds(60);
    if (!skip) {
      hbPhase = phase;
      hbAt = now;
    }
  }
  // Published after mu is released, so a handler that needs mu cannot deadlock here.
  if (changed && Events != nullptr) Events->Publish("status");
  if (skip) return;

  Heartbeat h;
  h.TS = unixFrac(Now());
  h.PID = static_cast<int>(::getpid());
  h.Phase = phase;
  h.Version = Version;
  auto ind = IOCs();
  h.IOCs = ind ? ind->Version : "";
  h.LastFull = lf;
  h.Repos = nrepos;
  h.Realtime = key.realtime;
  h.Action = Cfg.Action;
  h.Stats = stats;
  h.Done = done;
  h.Total = total;
  h.Current = current;
  h.PausedUntil = paused;
  saveJSON(JoinPath(stateDir_, "heartbeat.json"), ToJson(h));
}

namespace {

void readSeen(Guard& g) {
  auto text = helpers::ReadBytes(JoinPath(g.stateDir(), "seen.json"), kStateReadLimit);
  if (!text) return;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return;
  std::map<std::string, double> m;
  for (const auto& [k, v] : doc->items()) {
    // All or nothing: one value that is not a number discards the whole file and leaves seen as it
    // was.
    if (!v.is_number()) return;
    m[k] = v.get<double>();
  }
  std::lock_guard lock(g.mu);
  g.seen = std::move(m);
}

}  // namespace

std::unique_ptr<Guard> NewBare(const std::string& home) {
  auto g = std::make_unique<Guard>();
  g->DataDir = home;
  g->stateDir_ = JoinPath(home, "guard");
  g->logPath_ = JoinPath(home, "guard.log");
  g->reviewStore();
  g->ownHub_ = std::make_unique<localapi::Hub>();
  g->Events = g->ownHub_.get();
  g->Confirm = osConfirm;
  g->Notifier = notify::New(g->P, &g->Cfg, home);
  g->Notifier.Logf = [raw = g.get()](const std::string& m) { raw->Log(m); };
  // Both intervals ignore the settings. The app watch looks up watchApp at each run, so the
  // assignment below still takes effect.
  g->internal = {
      {"attention", [](const config::Config&) -> Duration { return std::chrono::hours(1); },
       [](Guard& x) { x.notifyAttention(x.Now()); }},
      {"app-watch", [](const config::Config&) -> Duration { return std::chrono::minutes(10); },
       [](Guard& x) {
         if (x.watchApp) x.watchApp(x);
       }},
  };
  g->watchApp = watchAppRemoved;
  (void)MkdirAll(g->stateDir_, 0700);
  return g;
}

Result<std::unique_ptr<Guard>> New(const platform::Info& p, const std::string& home,
                                   const std::string& version, bool once, bool dryRun,
                                   bool verbose) {
  // Loaded before anything is built, so a failure returns without creating the guard or its state
  // folder.
  auto ind = iocs::Load(home);
  if (!ind) return Fail(ind.error());

  auto g = NewBare(home);
  // Assigned in place, which keeps the address NewBare gave the notifier valid.
  g->Cfg = config::Read(home).first;
  g->UI = ui::UI::New(true, !verbose);
  g->P = p;
  g->Notifier.P = p;
  g->Prot = protect::New(p, *ind, home, &g->UI, dryRun);
  g->P = p;
  g->Version = version;
  g->Once = once;
  g->DryRun = dryRun;
  g->serveAPI = serveAPI;

  // The closures below keep this plain pointer. Returning the unique_ptr moves ownership, not the
  // object, so it holds for the guard's lifetime.
  Guard* raw = g.get();
  g->SetIOCs(*ind);
  g->loadMal();

  // Each pass builds a new scanner and so picks up replaced indicators, while the clean-file cache
  // carries over between passes.
  g->quickSystem = [raw] {
    scan::System s;
    s.P = &raw->P;
    s.UI = &raw->UI;
    s.I = raw->IOCs();
    s.CleanFiles = &raw->clean;
    return s.Quick();
  };

  g->newProcWatch = [raw]() -> std::unique_ptr<scan::ProcStepper> {
    return scan::NewProcWatch(&raw->P, [raw] {
      auto s = std::make_shared<scan::System>();
      s->P = &raw->P;
      s->UI = &raw->UI;
      s->I = raw->IOCs();
      s->CleanFiles = &raw->clean;
      return s;
    });
  };

  g->J.Dir = home;
  g->J.Ver = version;
  g->J.IOCs = (*ind)->Version;
  g->J.MaxSize = kJournalLimit;
  g->J.MinSeverity = findings::ParseSeverity(g->Cfg.JournalMinSeverity);
  g->J.Disabled = !g->Cfg.Journal;

  // Runs once the journal's folder, limits and filters are set, since it is handed that journal.
  protect::ImportHistory(&g->J, home);
  {
    std::lock_guard lock(g->mu);
    g->startedAt = g->Now();
  }
  g->act = std::make_unique<activity>(JoinPath(g->stateDir(), "stats.json"),
                                      [raw] { return raw->Now(); });
  g->act->seed(JoinPath(home, "journal.jsonl"), g->Notifier.AlertsPath());
  // Installed only after act exists, because the hook uses it; without a protector there is
  // nothing to hook.
  if (g->Prot) {
    // The journal link first, then the activity page's record of what was done.
    g->Prot->OnRecord = [raw](protect::Entry e) {
      raw->J.Write(protect::eventFor("guard", e));
      raw->act->recorded(e);
    };
  }
  readSeen(*g);
  g->loadPause();
  return g;
}

}  // namespace qv::guard
