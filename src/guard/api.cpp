// The guard's side of the local API: what each request does to the running guard, the
// status snapshot with its cached system probe, and the server's start and stop.

#include "guard/api.h"

#include <fmt/chrono.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "harden/harden.h"
#include "localapi/errors.h"
#include "localapi/transport.h"
#include "notify/notify.h"
#include "protect/netblock.h"
#include "report/report.h"
#include "reviewed/reviewed.h"
#include "service/service.h"
#include "ui/text.h"

namespace qv::guard {

using localapi::ErrAlreadyRunning;
using localapi::ErrInvalid;
using localapi::ErrPaused;

std::function<std::string(const platform::Info&, const std::string&)> autostartStatus =
    [](const platform::Info& p, const std::string& home) { return service::New(p, home).Status(); };

std::function<std::string(const platform::Info&, iocs::IOCsPtr)> blockDescription =
    [](const platform::Info& p, iocs::IOCsPtr set) {
      protect::NetBlocker nb;
      nb.P = p;
      nb.I = std::move(set);
      return nb.Describe();
    };

std::function<std::string(const std::string&)> editorStatus = harden::EditorStatus;

std::function<std::string()> programPath = platform::Exe;

namespace {

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A value outside the name table reads as "INFO" instead of indexing past its end.
std::string severityName(findings::Severity s) {
  int v = static_cast<int>(s);
  if (v < 0 || v >= static_cast<int>(findings::kSeverityNames.size())) return "INFO";
  return std::string(findings::kSeverityNames[static_cast<size_t>(v)]);
}

// lstat does not follow links, so a symbolic link to a folder is not reported as a folder.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why a child program failed, in one line.
std::string childError(const platform::RunResult& r) {
  // Only the first line of the trimmed error output is used. Code 1 with "denied" gives "exit
  // status 1: denied"; code 127 with a message gives the message alone, and no message leaves just
  // the code.
  std::string_view err = TrimAsciiSpace(r.err);
  std::string first(err.substr(0, err.find('\n')));
  if (r.code == 127 && !first.empty()) return first;
  if (first.empty()) return fmt::format("exit status {}", r.code);
  return fmt::format("exit status {}: {}", r.code, first);
}

// The program folders the uninstaller must see as the guard does.
constexpr std::string_view kPassedEnv[] = {"QUORVALITH_INSTALL_DIR", "QUORVALITH_SYSTEM_DIR"};

}  // namespace

// Matches whole texts, so any new wording of the service status falls through to "unknown". Status
// raises the level only for "stopped" and "not_installed", so "unknown" does not raise it.
std::string serviceState(const std::string& autostart) {
  if (autostart == "scheduled task registered" || autostart == "startup launcher") return "running";
  if (autostart == "not installed") return "not_installed";
  if (autostart == "active" || autostart == "running" || autostart == "reloading" ||
      autostart == "activating") {
    return "running";
  }
  if (autostart == "failed" || autostart == "inactive" || autostart == "deactivating") {
    return "stopped";
  }
  return "unknown";
}

// The order of the tests matters. "RULES MISSING" has to win over a text that begins with
// "active", and the longer "not active (rules from a previous boot" has to come before the plain
// "not active", which would match it too and report "not_installed".
std::string firewallState(const std::string& description) {
  if (description.find("RULES MISSING") != std::string::npos) return "inactive";
  if (description.starts_with("active")) return "active";
  if (description.starts_with("not active (rules from a previous boot")) return "inactive";
  if (description.starts_with("not active")) return "not_installed";
  if (description.find("(not persistent)") != std::string::npos) return "active";
  return "unknown";
}

// This list decides which lengths are allowed: Pause turns an empty result into ErrInvalid before
// it asks the user. For 240 the text is 240 / 60 = 4, "4 hour(s)".
std::optional<std::string> pauseText(int64_t minutes) {
  if (minutes == 15) return "15 minutes";
  if (minutes == 60 || minutes == 240) return fmt::format("{} hour(s)", minutes / 60);
  return std::nullopt;
}

systemProbe probe(Guard& g) {
  systemProbe p;
  p.service = autostartStatus(g.P, g.DataDir);
  p.firewall = blockDescription(g.P, g.IOCs());
  for (const auto& [name, file] : g.P.EditorSettings()) p.editors[name] = editorStatus(file);
  return p;
}

systemProbe Guard::systemStatus() {
  // Held while probing, so that requests arriving meanwhile wait for this one probe.
  std::lock_guard lock(probeMu);
  // The time is read after the lock is taken, so a request that waited compares itself with the
  // probe that just finished. A default probeAt means nothing has been probed yet. The test now >=
  // probeAt drops the cached value when the clock was set back, which could otherwise keep it far
  // too long. With 15 seconds, a probe stamped 12:00:00 serves a request at 12:00:14 but not one
  // at 12:00:15.
  TimePoint now = Now();
  if (probeAt != TimePoint{} && now >= probeAt && now - probeAt < kProbeCache) return probeVal;
  probeVal = probe(*this);
  probeAt = now;
  return probeVal;
}

// The backend keeps a reference to this guard, so it must not outlive it.
std::unique_ptr<localapi::Backend> Guard::API() { return std::make_unique<apiBackend>(*this); }

qv::Status apiBackend::AckAlerts(const std::string& batch) { return g.AckAlerts(batch); }

Result<localapi::Activity> apiBackend::Activity() { return g.Activity(); }

// An empty alerts path gives an empty list, and a failed read is logged while whatever list came
// back is still used. The caller gets no error in either case.
std::vector<localapi::Alert> apiBackend::Alerts(int n) {
  std::vector<notify::Alert> read;
  const std::string& path = g.Notifier.AlertsPath();
  if (!path.empty()) {
    auto [list, st] = notify::ReadAlerts(path, n);
    if (!st) g.Log("local API: alerts not read: " + st.error().Text());
    read = std::move(list);
  }
  // Loaded once for the whole reply, so all alerts are judged against the same set of marks.
  reviewed::Marks marks = g.reviewStore().Load();
  std::vector<localapi::Alert> out;
  out.reserve(read.size());
  for (const auto& a : read) {
    localapi::Alert r;
    r.TS = reviewed::AlertTS(a.TS);
    r.Severity = severityName(a.Finding.Severity);
    r.Title = a.Finding.Title;
    r.Path = a.Finding.Path;
    r.Reason = notify::reason(a.Finding);
    r.Action = a.Finding.Action;
    r.Category = a.Finding.Category;
    r.Key = a.Finding.Key();
    // The mark is looked up with the converted time stored in the reply, not with the raw time of
    // the alert.
    r.Reviewed = marks.Reviewed(r.Key, r.TS);
    out.push_back(std::move(r));
  }
  return out;
}

// The path is compared exactly with the recorded original, with no cleaning, so a request can only
// name something the history holds. Restore and Allow call this before they show a dialog.
bool apiBackend::restorable(const std::string& path) {
  if (path.empty() || !g.Prot) return false;
  auto entries = g.Prot->Entries();
  auto ok =
      restorableAt(entries, [this](const std::string& p) { return g.Prot->QuarantinedCopy(p); });
  for (size_t i = 0; i < entries.size(); ++i) {
    if (ok[i] && entries[i].Original == path) return true;
  }
  return false;
}

// Asks nothing and does not test g.Prot. Callers must first have had true from restorable, which
// covers the null case, and the user's consent.
qv::Status apiBackend::restoreConfirmed(const std::string& path) {
  if (!g.Prot->Restore(path)) {
    g.Log("local API: restore of " + path + " failed");
    return Fail(errFailed);
  }
  return {};
}

// The order is check, ask, restore: an unknown path gets ErrNotFound without a dialog, and a
// refusal returns the status of confirm unchanged. ui::Clean is applied only to the text shown;
// the restore itself uses the path as given.
qv::Status apiBackend::Restore(const std::string& path) {
  if (!restorable(path)) return Fail(ErrNotFound);
  if (auto st = g.confirm("QuorValith: restore this file?",
                          ui::Clean(path) +
                              "\n\nIt was quarantined as a possible threat. Restore it only if "
                              "you trust it.",
                          "Restore");
      !st) {
    return st;
  }
  if (auto st = restoreConfirmed(path); !st) return st;
  g.Log("restored " + path + " (desktop app, confirmed)");
  g.notifyAlways("QuorValith: file restored", "A file was restored: " + BaseName(path));
  return {};
}

qv::Status apiBackend::Allow(const std::string& path) {
  if (!restorable(path)) return Fail(ErrNotFound);
  if (auto st = g.confirm("QuorValith: restore and allow this file?",
                          ui::Clean(path) +
                              "\n\nIt was quarantined as a possible threat. It will be put back "
                              "and this exact content will not be flagged again for 30 days.",
                          "Restore and allow");
      !st) {
    return st;
  }
  if (auto st = restoreConfirmed(path); !st) return st;
  // Comes after the restore has succeeded, so a failed restore leaves neither a remembered verdict
  // nor a feedback entry in the journal.
  g.Prot->Remember(path, "allowed by user", std::string(prompt::VerdictKeep));
  journal::Event ev;
  ev.Ctx = "app";
  ev.Kind = "feedback";
  ev.Title = "marked as a false positive";
  ev.Path = path;
  g.J.Write(ev);
  g.Log("restored and allowed " + path + " (desktop app, confirmed)");
  g.notifyAlways("QuorValith: file restored", "A file was restored and allowed: " + BaseName(path));
  return {};
}

qv::Status apiBackend::Decide(const std::string& id, const std::string& answer) {
  // Any answer other than the two verdicts is refused here and never reaches the guard.
  if (answer != prompt::VerdictKeep && answer != prompt::VerdictDelete) return Fail(ErrInvalid);
  return g.Decide(id, answer);
}

localapi::Hub& apiBackend::Events() { return *g.Events; }

Result<localapi::FilePreview> apiBackend::FilePreview(const std::string& source,
                                                      const std::string& path) {
  return g.FilePreview(source, path);
}

std::vector<localapi::HistoryEntry> apiBackend::History() {
  std::vector<localapi::HistoryEntry> out;
  if (!g.Prot) return out;
  auto entries = g.Prot->Entries();
  // The result runs parallel to entries: ok[i] belongs to entries[i], which the loop below depends
  // on.
  auto ok =
      restorableAt(entries, [this](const std::string& p) { return g.Prot->QuarantinedCopy(p); });
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const protect::Entry& e = entries[i];
    localapi::HistoryEntry h;
    // History times are local without a zone, as in the alerts log.
    h.TS = reviewed::AlertTS(e.TS);
    h.Type = e.Type;
    h.Original = e.Original;
    h.Title = e.Title;
    h.Restorable = ok[i];
    // Looks at the quarantined copy, not the original path, and only for entries that can be
    // restored; for the others the flag stays false without touching the disk.
    h.Folder = ok[i] && isDir(e.Copy);
    out.push_back(std::move(h));
  }
  return out;
}

Result<int> apiBackend::MarkReviewed(const std::vector<std::string>& keys, bool all) {
  return g.MarkReviewed(keys, all);
}

std::vector<localapi::Decision> apiBackend::OpenDecisions() { return g.OpenDecisions(); }

Result<localapi::Settings> apiBackend::PatchSettings(const localapi::SettingsPatch& patch) {
  return g.PatchSettings(patch);
}

// Checks the length, asks the user, then pauses. An unlisted length or a refusal returns before
// the guard's state is touched.
Result<int64_t> apiBackend::Pause(int64_t minutes) {
  auto text = pauseText(minutes);
  if (!text) return Fail(ErrInvalid);
  if (auto st = g.confirm("QuorValith: pause protection?",
                          "Real-time scanning and full scans stop for " + *text +
                              ". Process and network checks keep running.",
                          "Pause");
      !st) {
    return Fail(st.error());
  }
  // The end comes from the guard, so the notice, in local time, and the reply, in Unix seconds,
  // name the same moment.
  TimePoint end = g.Pause(std::chrono::minutes(minutes));
  g.notifyAlways(
      "QuorValith: protection paused",
      fmt::format("Protection was paused until {:%H:%M}.", fmt::localtime(Clock::to_time_t(end))));
  return unixSeconds(end);
}

Result<int> apiBackend::Remove(const std::string& path) {
  // An empty path or a guard without protection counts as zero copies and ends in ErrNotFound,
  // like a path with nothing to purge. Nothing is logged or journaled then.
  int count = path.empty() || !g.Prot ? 0 : g.Prot->Purge(path);
  if (count <= 0) return Fail(ErrNotFound);
  g.Log(fmt::format("removed {} quarantined cop(ies) of {} (desktop app)", count, path));
  // Deleting quarantined copies cannot be undone: the user's request is kept on record.
  journal::Event ev;
  ev.Ctx = "app";
  ev.Kind = "decision";
  ev.Action = "remove";
  ev.Title = "quarantined copies removed";
  ev.Path = path;
  ev.Data = Json::object();
  ev.Data["copies"] = count;
  g.J.Write(ev);
  return count;
}

qv::Status apiBackend::Resume() {
  g.Resume();
  return {};
}

qv::Status apiBackend::SeenDecision(const std::string& id) { return g.SeenDecision(id); }

localapi::Settings apiBackend::Settings() { return g.Settings(); }

// Returns as soon as the pass is handed to spawn; the result of the scan is not part of the reply.
qv::Status apiBackend::StartScan() {
  if (g.PausedUntil() != TimePoint{}) return Fail(ErrPaused);
  bool expected = false;
  // The exchange tests and sets the flag in one step, so of two requests arriving together one
  // starts the pass and the other gets ErrAlreadyRunning.
  if (!g.fullRunning.compare_exchange_strong(expected, true)) return Fail(ErrAlreadyRunning);
  // The task captures the guard rather than this backend, so it does not depend on the backend
  // still existing while the pass runs.
  Guard& guard = g;
  guard.spawn([&guard] {
    // Clears the flag when the task ends, also when an exception leaves it. A flag left set would
    // make each later request fail with ErrAlreadyRunning.
    struct reset {
      std::atomic<bool>& b;
      ~reset() { b.store(false); }
    } r{guard.fullRunning};
    guard.safely("full pass", [&guard] { guard.runFullPass(); });
  });
  return {};
}

// Gathers the snapshot from the heartbeat, the cached probe, the latest report, the reviewed marks
// and the guard's own state, then derives the level from them. Sources are read one after another,
// so the fields need not belong to a single instant.
localapi::Status apiBackend::Status() {
  localapi::Status s;
  s.Realtime = "off";
  s.Phase = "starting";
  s.Reviews = true;
  s.GuardVersion = g.Version;
  if (auto set = g.IOCs()) s.IOCsVersion = set->Version;

  TimePoint now = g.Now();
  // Without a heartbeat the defaults set above remain: "off" and "starting". An empty phase or
  // realtime text in the heartbeat does not replace them either.
  if (auto hb = ReadHeartbeat(g.DataDir, now); hb.HB) {
    if (!hb.HB->Phase.empty()) s.Phase = hb.HB->Phase;
    if (!hb.HB->Realtime.empty()) s.Realtime = hb.HB->Realtime;
    s.ScanDone = hb.HB->Done;
    s.ScanTotal = hb.HB->Total;
    s.ScanCurrent = hb.HB->Current;
    s.Repos = hb.HB->Repos;
    s.LastFull = static_cast<int64_t>(std::trunc(hb.HB->LastFull));
  }

  systemProbe pr = g.systemStatus();
  s.Service = pr.service;
  s.ServiceState = serviceState(pr.service);
  s.Firewall = pr.firewall;
  s.FirewallState = firewallState(pr.firewall);
  s.Editors = pr.editors;

  if (auto r = report::Latest(g.DataDir)) {
    s.HaveReport = true;
    s.Critical = r->Stats.Critical;
    s.High = r->Stats.High;
    s.Warning = r->Stats.Warning;
    // Counts what is left after the reviewed marks. The report's own numbers, copied above, stay
    // untouched, because the level is taken from those.
    auto left =
        reviewed::Counts(r->Stats, r->Findings, g.Notifier.AlertsPath(), g.reviewStore().Load());
    s.ToReview = left.Critical + left.High + left.Warning;
    s.ToReviewSevere = left.Critical + left.High;
  }

  TimePoint paused = g.PausedUntil();
  s.PausedUntil = paused == TimePoint{} ? 0 : unixSeconds(paused);
  s.Attention = g.attention(now);
  {
    // Cfg is shared with other threads, so the lock is held for this copy and released before the
    // level is worked out.
    std::shared_lock lock(g.cfgMu);
    s.ManagedBy = g.Cfg.ManagedBy;
  }

  // Reviewed marks lower what is left to review, never the level.
  if (s.Critical > 0 || s.High > 0) {
    // Tested first, so critical or high findings outrank a stopped service or an open attention
    // item.
    s.Level = "threat";
  } else if (!s.Attention.empty() || s.ServiceState == "stopped" ||
             s.ServiceState == "not_installed") {
    s.Level = "attention";
  } else {
    // Warnings alone do not raise the level: three warnings, an empty Attention and a service
    // state of "unknown" still end here.
    s.Level = "protected";
  }
  return s;
}

// On Linux the result reads systemd-run, its options, "--", then the program, "uninstall" and
// "--unblock". Elsewhere, or with "$" in the program path, it is the last three words alone.
// startUninstall relies on the program standing right before "uninstall".
std::vector<std::string> uninstallLine(const platform::Info& p, const std::string& exe,
                                       const std::string& home) {
  std::vector<std::string> tail{exe, "uninstall", "--unblock"};
  // The service manager expands "$" in a command line; such a program path is started
  // directly rather than changed on the way.
  if (!p.IsLinux() || exe.find('$') != std::string::npos) return tail;
  // A transient unit starts with the service manager's environment, not the guard's.
  std::vector<std::string> line{"systemd-run", "--user", "--quiet", "--collect",
                                "--setenv=QUORVALITH_HOME=" + home};
  for (std::string_view name : kPassedEnv) {
    const char* v = std::getenv(std::string(name).c_str());
    // An unset variable and an empty one are both left out.
    if (v != nullptr && *v != '\0') line.push_back(fmt::format("--setenv={}={}", name, v));
  }
  // Ends systemd-run's own options, so that what follows is taken as the command to run.
  line.emplace_back("--");
  line.insert(line.end(), tail.begin(), tail.end());
  return line;
}

qv::Status runSync(Guard& g, const std::string& program, const std::vector<std::string>& args) {
  auto r = g.P.RunRC(kSyncLimit, program, args);
  if (r.code != 0) return Fail(childError(r));
  return {};
}

// An empty line is refused because the first word is read next. That word selects the way:
// "systemd-run" is run to its end and its exit code checked, anything else is started detached at
// once.
qv::Status startUninstall(Guard& g, const std::vector<std::string>& line) {
  if (line.empty()) return Fail(ErrInvalid);
  if (line[0] != "systemd-run") {
    return service::StartDetached(line[0], std::vector<std::string>(line.begin() + 1, line.end()));
  }
  auto sync = runSync(g, line[0], std::vector<std::string>(line.begin() + 1, line.end()));
  if (sync) return {};
  g.Log("local API: systemd-run failed (" + sync.error().Text() +
        "); starting the uninstaller directly");
  // Finds the direct command inside the failed line. Starting at 1 keeps line[at - 1] within
  // range; that word is the program, and the arguments run from "uninstall" to the end. If the
  // word is absent, only the systemd-run error is returned.
  size_t at = 1;
  while (at < line.size() && line[at] != "uninstall") ++at;
  if (at >= line.size()) return Fail(Error("systemd-run: " + sync.error().Text()));
  auto direct =
      service::StartDetached(line[at - 1], std::vector<std::string>(line.begin() + at, line.end()));
  if (direct) return {};
  // Both ways failed, so the error carries both reasons.
  return Fail(
      Error(fmt::format("systemd-run: {}; direct start", sync.error().Text()), direct.error()));
}

// Success means that the uninstaller was started, not that it has finished. Failures after the
// confirmation reach the app as errFailed, with the details only in the guard's log.
qv::Status apiBackend::Uninstall() {
  if (auto st = g.confirm(
          "Uninstall QuorValith?",
          "Removes protection, the start-at-login entry and the malware-server block from this "
          "device.",
          "Uninstall");
      !st) {
    return st;
  }
  std::string exe = programPath();
  if (exe.empty()) {
    g.Log("local API: uninstall not started: program path unknown");
    return Fail(errFailed);
  }
  if (auto st = startUninstall(g, uninstallLine(g.P, exe, g.DataDir)); !st) {
    g.Log("local API: uninstall not started: " + st.error().Text());
    return Fail(errFailed);
  }
  g.Log("uninstall started from the desktop app (confirmed)");
  // Written only once the start has succeeded, so the journal does not show an uninstall that
  // never began.
  journal::Event ev;
  ev.Ctx = "app";
  ev.Kind = "decision";
  ev.Action = "uninstall";
  ev.Title = "uninstall started from the desktop app";
  g.J.Write(ev);
  return {};
}

std::string apiBackend::Version() { return g.Version; }

namespace {

// One running server with its backend and serving task; stopped once, by the first call
// of the stop function or when the last copy of it goes.
struct serving {
  // The server is built on the backend, so backend has to stay declared before server: members are
  // built in that order and destroyed in reverse, and the server goes first.
  explicit serving(Guard& g) : backend(g), server(localapi::NewServer(backend)) {}
  ~serving() { stop(); }

  void stop() {
    // call_once makes a second caller wait until the first has finished, so each return from stop
    // means that the serving thread has ended.
    std::call_once(once, [this] {
      // Set before Shutdown, so that the serving thread sees it when Serve fails because of this
      // stop and does not log an error.
      stopping = true;
      server->Shutdown(std::chrono::seconds(2));
      // The thread must be joined before it is destroyed, since destroying a joinable std::thread
      // ends the program. It is not joinable if it was never started.
      if (task.joinable()) task.join();
    });
  }

  apiBackend backend;
  std::unique_ptr<localapi::Server> server;
  std::thread task;
  std::atomic<bool> stopping{false};
  std::once_flag once;
};

}  // namespace

// Listening happens on the caller's thread, so a socket failure is known and logged before any
// server or thread is made.
std::function<void()> serveAPI(Guard& g) {
  auto listener = localapi::Listen(g.DataDir);
  if (!listener) {
    g.Log("local API not started: " + listener.error().Text());
    return [] {};
  }
  auto s = std::make_shared<serving>(g);
  // The thread gets a plain pointer on purpose. A shared one could make the thread drop the last
  // reference itself and then try to join itself. The pointer stays valid because the destructor
  // joins the thread before the members go.
  s->task = std::thread([sv = s.get(), l = std::move(*listener)]() mutable {
    auto st = sv->server->Serve(std::move(l));
    // Serve fails only when the stop came before it began.
    if (!st && !sv->stopping) sv->backend.g.Log("local API stopped: " + st.error().Text());
  });
  g.Log("local API listening");
  // The returned function holds the remaining reference, so the caller has to keep it: dropping
  // its last copy stops the server just as calling it does.
  return [s] { s->stop(); };
}

}  // namespace qv::guard
