#pragma once

// The background guard: one resident service per guard process with its settings, the
// layers it works through, its state files and log, the questions it puts to the user
// (through the desktop app first, native dialogs second) and its alert batches and notes.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "config/config.h"
#include "findings/findings.h"
#include "guard/activity.h"
#include "guard/preview.h"
#include "helpers/dirlist.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "localapi/hub.h"
#include "localapi/records.h"
#include "malpkgs/malpkgs.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "prompt/prompt.h"
#include "protect/protect.h"
#include "reviewed/reviewed.h"
#include "scan/clean_cache.h"
#include "scan/folder_cache.h"
#include "scan/watch.h"
#include "ui/ui.h"

namespace qv::localapi {
class Backend;
}

namespace qv::guard {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// A file's modification time from its status.
inline TimePoint ModTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// An action the user confirmed could not be carried out.
inline constexpr Sentinel errFailed{"failed"};

// A heartbeat younger than this says the guard is alive.
inline constexpr std::chrono::seconds kFresh{600};
// "guard.log" is archived at 5 MiB.
inline constexpr int64_t kLogLimit = 5LL * 1024 * 1024;
// The journal rotates at 10 MiB.
inline constexpr int64_t kJournalLimit = 10LL * 1024 * 1024;
// Work queued for the dialog worker.
inline constexpr size_t kDialogQueue = 64;
// The app must report a question as shown within this time, and acknowledge a batch.
inline constexpr std::chrono::seconds kSeenGrace{5};
inline constexpr std::chrono::seconds kAckWait{5};
// Quiet time after the user declines a confirmation, and a confirmation's time limit.
inline constexpr std::chrono::seconds kConfirmQuiet{10};
inline constexpr std::chrono::seconds kConfirmLimit{60};
// A reminder about one attention item at most this often.
inline constexpr int64_t kRemindEvery = 86400;
// Indicators older than this are stale.
inline constexpr int64_t kStaleAfter = 7 * 86400;

class Guard;

// The native confirmation: no error means the user confirmed.
using Confirmer = std::function<Status(const std::string& title, const std::string& message,
                                       const std::string& ok)>;

using Duration = std::chrono::steady_clock::duration;

// One periodic task; an interval of zero or less switches it off.
struct PeriodicTask {
  std::string Name;
  std::function<Duration(const config::Config&)> Interval;
  std::function<void(Guard&)> Run;
};

// Layers the guard command fills at start-up and copies into the guard before it runs.
struct Hooks {
  using StopFn = std::function<void()>;
  using StartRealtimeFn = std::function<std::pair<std::string, StopFn>(
      const std::vector<std::string>& roots, std::function<bool(const std::string&)> skip,
      std::function<void(const std::vector<std::string>&)> batch,
      std::function<void(const std::string&)> log)>;
  using UpdateFn = std::function<std::pair<bool, std::string>(
      const std::string& home, const std::string& current, const config::Config& cfg)>;

  StartRealtimeFn StartRealtime;
  UpdateFn UpdateIOCs;
  UpdateFn UpdateMalpkgs;
  std::vector<PeriodicTask> Periodic;
};

// "heartbeat.json": the guard's liveness file, read across the whole system.
struct Heartbeat {
  double TS = 0;
  int PID = 0;
  std::string Phase;  // "idle", "quick" or "full"
  std::string Version;
  std::string IOCs;
  double LastFull = 0;
  int Repos = 0;
  std::string Realtime;
  std::string Action;
  std::map<std::string, int> Stats;  // "last_full_stats", only when not empty
  int Done = 0;
  int Total = 0;
  std::string Current;
  int64_t PausedUntil = 0;
};

Json ToJson(const Heartbeat& h);
Result<Heartbeat> DecodeHeartbeat(std::string_view text);

struct HeartbeatRead {
  std::optional<Heartbeat> HB;
  std::chrono::duration<double> Age{0};  // negative when "ts" lies ahead
  bool Fresh = false;
};
HeartbeatRead ReadHeartbeat(const std::string& home, TimePoint now = Clock::now());

// A one-shot event that tasks can wait on or test without waiting.
class Signal {
 public:
  void Set();
  bool IsSet();
  // True when set within the wait.
  bool WaitFor(std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};
using SignalPtr = std::shared_ptr<Signal>;

// The part of a heartbeat whose change is announced as "status".
struct statusKey {
  std::string phase;
  std::string realtime;
  int repos = 0;
  double lastFull = 0;
  int64_t paused = 0;
  bool operator==(const statusKey&) const = default;
};

// A file whose response failed and that the next quick passes scan again: how often it
// failed, the quick pass that saw it last fail, and when it is tried next.
struct retryEntry {
  int attempts = 0;
  uint64_t round = 0;
  TimePoint due{};
};

// The native confirmation an answer other than "delete" needs.
struct confirmText {
  std::string title;
  std::string message;
  std::string ok;
};

struct pendingDecision {
  localapi::Decision d;
  std::vector<prompt::Verdict> options;
  uint64_t seq = 0;
  TimePoint deadline;
  std::optional<prompt::Verdict> answer;  // room for one value
  bool answered = false;
  SignalPtr seen;
  bool isSeen = false;
  confirmText keep;
};

// The local question asked in a native dialog, with the time that is left.
using LocalQuestion = std::function<prompt::Verdict(std::chrono::seconds limit)>;

// 32 lower-case hex digits from 16 random bytes.
std::string newDecisionID();
// The date an indicator version begins with ("2026.12.05.1"), midnight UTC.
std::optional<TimePoint> iocDate(std::string_view version);
// Roots with "~" expanded, made absolute and cleaned; order kept.
std::vector<std::string> cleanRoots(const std::vector<std::string>& list);
bool sameSet(std::vector<std::string> a, std::vector<std::string> b);
// A drive root or the user's home folder.
bool wholeFolder(const std::string& path, const platform::Info& p);
// The app watch: hands self-updates back to the guard once the managing app is gone.
void watchAppRemoved(Guard& g);
// The time between ticks: the quick interval, at least 15 s on Windows and 2 s elsewhere.
std::chrono::seconds tickInterval(const std::string& os, int64_t quick);
// The body of the "full scan finished" note.
std::string sweepSummary(int folders, const findings::Stats& stats,
                         std::chrono::nanoseconds elapsed);
// The native confirmation through the prompt module's dialog.
Status osConfirm(const std::string& title, const std::string& message, const std::string& ok);

// What the status route reports of the system: the autostart entry's status text, the
// command-and-control block's description and, per editor, its automatic-tasks setting.
struct systemProbe {
  std::string service;
  std::string firewall;
  std::map<std::string, std::string> editors;
};

// The tracked files: every name below every folder. Kept apart, the list costs a few strings
// per folder rather than a path per file (over a hundred names per folder).
struct TrackedFiles {
  std::vector<std::string> Folders;
  std::vector<std::string> Names;
  // The lookup of Names and, per folder, what its listings showed, so that a pass reads
  // again only folders that changed; shared by the copies the passes take, one pass at a time.
  struct lookups {
    explicit lookups(std::vector<std::string> names, size_t folders)
        : look(std::move(names)), memos(folders) {}
    helpers::NameLookup look;
    std::mutex mu;
    std::vector<helpers::NameLookup::Memo> memos;
  };
  std::shared_ptr<lookups> Look;
  bool empty() const { return Folders.empty() || Names.empty(); }
};

class Guard {
 public:
  Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Stops the guard and waits for its short tasks.
  ~Guard();

  platform::Info P;
  std::string DataDir;
  config::Config Cfg;
  std::string Version;
  bool Once = false;
  bool DryRun = false;
  guard::Hooks Hooks;
  ui::UI UI = ui::UI::New(true, true);
  notify::Notifier Notifier;
  std::unique_ptr<protect::Protector> Prot;
  journal::Journal J;
  Confirmer Confirm;
  localapi::Hub* Events = nullptr;

  // Test seams: the wall clock, and how often waits look at it again.
  std::function<TimePoint()> Now = Clock::now;
  std::chrono::milliseconds Poll{200};

  iocs::IOCsPtr IOCs() const { return std::atomic_load(&ind_); }
  std::shared_ptr<const malpkgs::List> Mal() const { return std::atomic_load(&mal_); }
  void SetIOCs(iocs::IOCsPtr p) { std::atomic_store(&ind_, std::move(p)); }

  // One line into "guard.log", echoed unless the printer is quiet.
  void Log(const std::string& message);
  void Stop();
  bool Stopping() { return stop_->IsSet(); }
  // Readable once the guard stops: native questions asked under it are closed then.
  int stopDescriptor() const { return stopEvent_.Get(); }

  // Decisions and confirmations.
  prompt::Verdict askWith(const findings::Finding& f, const std::string& question,
                          std::vector<prompt::Verdict> options, const LocalQuestion& local,
                          const confirmText& keep);
  // The two questions of the finding handler: before acting, and after a quarantine.
  prompt::Verdict askBeforeActing(const findings::Finding& f, const std::string& actionLabel);
  prompt::Verdict askQuarantined(const findings::Finding& f);
  Status Decide(const std::string& id, const prompt::Verdict& answer);
  Status SeenDecision(const std::string& id);
  std::vector<localapi::Decision> OpenDecisions();
  Status confirm(const std::string& title, const std::string& message, const std::string& ok);

  // Alert batches and notes.
  std::pair<std::string, SignalPtr> newBatch();
  void dropBatch(const std::string& id);
  Status AckAlerts(const std::string& id);
  void showUnlessAcked(const std::string& id, SignalPtr acked, std::function<void()> show);
  void note(const std::string& title, const std::string& body, bool good);
  void notifyAlways(const std::string& title, const std::string& body);
  bool sweepNotes();
  std::vector<std::string> attention(TimePoint now);
  void notifyAttention(TimePoint now);

  // The finding handler: responds, suppresses repeats, journals, alerts and queues the
  // question after a quarantine. Contexts: "guard-full", "guard-quick", "realtime".
  void Handle(std::vector<findings::Finding> list, const std::string& context);
  prompt::Verdict decide(const findings::Finding& f, const std::string& label);
  void afterQuarantine(const findings::Finding& f);
  // The handler's steps: the response by the action setting, the journal and log lines of
  // what is not quiet, the alert batch of what was notified, then, once these were done, the
  // seen-memory's file and the retry list; last the questions after a quarantine.
  std::vector<findings::Finding> respondTo(std::vector<findings::Finding>& list,
                                           const std::string& action);
  void journalAndLog(const std::vector<findings::Finding>& list, const std::vector<bool>& quiet,
                     const std::string& context, const std::string& sweep);
  std::vector<findings::Finding> raiseAlerts(const std::vector<findings::Finding>& list,
                                             const std::vector<size_t>& notified,
                                             const std::string& context);
  void noteHandled(const std::vector<findings::Finding>& list, bool seenChanged);
  void queueQuestions(const std::vector<findings::Finding>& responded, const std::string& action);
  // How findings are responded to; the protector's Respond unless a test replaces it.
  std::function<std::vector<findings::Finding>(std::vector<findings::Finding>&, bool kill,
                                               bool autoAct, const protect::DecideFn&)>
      respond;
  // The single dialog worker; closeDialogs lets it finish the queue and end.
  void startDialogWorker();
  void closeDialogs();

  // File previews for the app: a file this guard alerted in this run, or the quarantine
  // copy of one; the source is "alert" or "quarantine".
  Result<localapi::FilePreview> FilePreview(const std::string& source, const std::string& path);
  Result<localapi::FilePreview> previewAlerted(const std::string& path);
  Result<localapi::FilePreview> previewCopy(const std::string& path, const std::string& reason,
                                            const std::vector<std::string>& evidence,
                                            const protect::Entry& entry);
  Result<localapi::FilePreview> finishPreview(const std::string& path, const std::string& reason,
                                              const std::vector<std::string>& evidence,
                                              Result<previewRead> read);
  std::vector<std::string> previewHomes();
  bool previewOffLimits(const std::string& path);
  alertedFiles alerted;

  // Activity statistics.
  void noteChecked(const std::vector<std::string>& paths);
  void countStopped(const std::vector<findings::Finding>& responded,
                    const std::vector<findings::Finding>& alertList);
  localapi::Activity Activity();
  // The activity task: announces changes as "activity.updated", saves at most once a
  // minute, and saves once more when the guard stops.
  void runActivity(std::chrono::milliseconds tick = std::chrono::seconds(5));

  // Reviewed marks.
  reviewed::Store& reviewStore();
  Result<int> MarkReviewed(const std::vector<std::string>& keys, bool all);

  // State, heartbeat and helpers shared by the guard's tasks.
  void heartbeat(const std::string& phase, const std::map<std::string, int>& stats);
  TimePoint lastFullAt();
  void setLastFull(TimePoint t);
  std::vector<std::string> scanRoots();
  std::vector<std::string> roots();
  void loadMal();
  void saveJSON(const std::string& path, const Json& value);
  // Runs a step and contains an unexpected failure inside it.
  void safely(const std::string& name, const std::function<void()>& step);
  // End of the protection pause; the epoch when not paused.
  TimePoint PausedUntil();
  void setPausedUntil(TimePoint t);
  // Starts a short task that the guard waits for when it is destroyed.
  void spawn(std::function<void()> task);
  // Waits, unless the guard stops first; true when the whole wait passed.
  bool sleepUnlessStopping(Duration d);

  // Real-time rescans (live.cpp).
  bool SkipDir(const std::string& name);
  void OnEvents(const std::vector<std::string>& paths);
  void onEvents(const std::vector<std::string>& paths, int attempt);
  std::vector<std::string> throttle(const std::vector<std::string>& paths);
  bool interesting(const std::string& path);
  void startRealtime();
  void stopRealtime();
  void restartRealtime();
  void requestRealtimeRestart();
  void watchProcesses(std::chrono::milliseconds interval);
  // Scans changed files and returns their findings; the repository scanner unless a test
  // replaces it.
  std::function<std::vector<findings::Finding>(const std::vector<std::string>& files)> scanFiles;
  std::vector<findings::Finding> scanChanged(const std::vector<std::string>& files);
  // Real-time waits: a locked file is tried again after RetryWait, a file changed again
  // within the throttle window after RescanWait.
  Duration RetryWait = std::chrono::seconds(2);
  Duration RescanWait = std::chrono::seconds(5);

  // The guard's life until it is stopped; always 0 (loop.cpp).
  int Run();
  void tick(std::map<std::string, TimePoint>& lastRun);
  void maybeUpdateIOCs();
  void updateIOCs();
  void updateMal();
  TimePoint lastIOCCheck();
  // The age of the latest scan report, and whether it counts as recent.
  std::pair<std::chrono::nanoseconds, bool> recentReport();
  void lightStart();
  // Starts the local API for this guard and returns its stop function; unset, none runs.
  std::function<std::function<void()>(Guard&)> serveAPI;
  // The local API's backend over this guard (api.cpp), and the system probe of its status,
  // taken at most every 15 s.
  std::unique_ptr<localapi::Backend> API();
  systemProbe systemStatus();
  std::mutex probeMu;
  TimePoint probeAt{};  // under probeMu, as probeVal
  systemProbe probeVal;

  // Settings the desktop app may read and change (settings.cpp).
  localapi::Settings Settings();
  Result<localapi::Settings> PatchSettings(const localapi::SettingsPatch& patch);
  // Rewrites "config.json" from its current content with the change; the caller holds the
  // write lock of cfgMu.
  Status saveConfigLocked(const std::function<void(config::Config&)>& change);

  // Full sweeps and quick passes (sweep.cpp).
  void FullPass();
  void runFullPass();
  void fullPass();
  void QuickPass();
  // The quick pass's retry of responses that failed: the files due now (a new round of the
  // retry list), and, after their findings were handled, the list without those whose
  // response did not fail again.
  std::vector<std::string> dueRetries();
  void settleRetries(const std::vector<std::string>& tried);
  void progress(int done, int total, const std::string& current);
  std::vector<std::string> discover();
  void setTargets(const std::vector<std::string>& folders);
  std::vector<std::string> trackedFor(const std::vector<std::string>& folders);
  // The names below each folder that are tracked, in the order of trackedFor.
  std::vector<std::string> trackedNames();
  // Brings mtimes up to date for the tracked files of these folders (under mu); returns the
  // files whose time differs from their entry.
  std::vector<std::string> refreshTracked(const TrackedFiles& t);
  std::function<void()> sweepHeartbeat();
  // The full machine check; a test may replace it.
  std::function<std::vector<findings::Finding>(bool force)> fullSystem;

  // The protection pause, kept in "pause.json" while in force.
  TimePoint Pause(std::chrono::seconds d);
  void Resume();
  void loadPause();
  std::string pauseFile() const;

  const std::string& stateDir() const { return stateDir_; }
  const std::string& logPath() const { return logPath_; }

 private:
  friend Result<std::unique_ptr<Guard>> New(const platform::Info& p, const std::string& home,
                                            const std::string& version, bool once, bool dryRun,
                                            bool verbose);
  friend std::unique_ptr<Guard> NewBare(const std::string& home);
  void closeDecision(const std::string& id, const std::shared_ptr<pendingDecision>& pd,
                     bool* closed, std::optional<prompt::Verdict>* out);
  std::shared_ptr<pendingDecision> openDecision(const std::string& id);
  void markSeen(const std::shared_ptr<pendingDecision>& pd);

 public:
  // Fields under mu (main state lock).
  std::mutex mu;
  std::string sweepID;
  std::map<std::string, double> seen;
  std::map<std::string, TimePoint> mtimes;
  std::vector<std::string> repos;
  TrackedFiles tracked;
  TimePoint lastFull{};
  TimePoint trackedAt{};
  std::map<std::string, TimePoint> lastScan;
  std::map<std::string, bool> later;
  std::string hbPhase;
  TimePoint hbAt{};
  int progDone = 0;
  int progTotal = 0;
  std::string progCurrent;
  TimePoint progBeat{};  // when progress last wrote the heartbeat
  statusKey lastStatus;
  TimePoint startedAt{};
  // Files whose response failed, by path, and the count of quick passes that retried.
  std::map<std::string, retryEntry> retry;
  uint64_t retryRound = 0;

  // Fields under watchMu.
  std::mutex watchMu;
  std::string backend;
  std::function<void()> stopWatch;

  std::mutex pauseMu;
  std::shared_mutex cfgMu;
  std::mutex settingsMu;
  std::mutex restartMu;
  std::mutex rsMu;
  TimePoint lastRestart{};  // under rsMu
  bool restartPending = false;

  scan::CleanFiles clean;
  // Project folders found clean by a sweep, passed over by the next while unchanged.
  scan::FolderResults kept;
  std::atomic<bool> fullRunning{false};
  std::function<std::vector<findings::Finding>()> quickSystem;
  // Makes the incremental process watcher; each step matches with the current indicators.
  std::function<std::unique_ptr<scan::ProcStepper>()> newProcWatch;
  std::vector<PeriodicTask> internal;
  // The activity statistics; absent until construction makes them.
  std::unique_ptr<activity> act;
  std::thread dialogWorker;
  // Watches whether the desktop app is still installed; set with the settings routes.
  std::function<void(Guard&)> watchApp;

  // The dialog worker's queue: findings whose quarantined copy awaits the user's choice.
  // A full queue refuses the finding, which stays in quarantine; the overflow is logged.
  bool queueDialog(const findings::Finding& f);
  std::optional<findings::Finding> nextDialog();

 private:
  std::string stateDir_;
  std::string logPath_;
  iocs::IOCsPtr ind_;
  std::shared_ptr<const malpkgs::List> mal_;
  SignalPtr stop_ = std::make_shared<Signal>();
  UniqueFd stopEvent_;
  std::unique_ptr<reviewed::Store> reviewed_;
  std::unique_ptr<localapi::Hub> ownHub_;

  TimePoint pausedUntil_{};  // under pauseMu

  std::mutex confirmMu_;
  bool confirmOpen_ = false;
  TimePoint confirmQuietUntil_{};

  std::mutex ackMu_;
  std::map<std::string, SignalPtr> acks_;

  std::mutex decMu_;
  std::map<std::string, std::shared_ptr<pendingDecision>> pending_;
  uint64_t decSeq_ = 0;
  std::condition_variable decCv_;  // wakes an asker when its answer arrives

  std::mutex dialogMu_;
  std::deque<findings::Finding> dialogs_;
  std::condition_variable dialogCv_;
  bool dialogsClosed_ = false;
  // Blocks for the next queued finding; nothing once the queue is closed and empty.
  std::optional<findings::Finding> waitDialog();

  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<task> tasks_;
};

// Builds the guard; the only error is that of loading the indicator set.
Result<std::unique_ptr<Guard>> New(const platform::Info& p, const std::string& home,
                                   const std::string& version, bool once, bool dryRun,
                                   bool verbose);

// A guard on the home folder with defaults and no protector, for the parts that need only
// its state files, hub and dialogs (and for tests).
std::unique_ptr<Guard> NewBare(const std::string& home);

}  // namespace qv::guard
