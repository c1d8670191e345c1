/*
 * Turns page calls and tray actions into guard requests, shell hooks or updater calls, and turns
 * their failures into short texts for the user or log lines. Guard requests run through act or
 * value on the caller's thread, under contexts taken from calls_, so one cancel at the stop
 * reaches them. ServiceStartup puts the controller's run, the state pump and the daily update
 * check on wg_ under run_; ServiceShutdown cancels both scopes first and waits after that. Page
 * calls and the daily task share upd_ under updMu_. Hooks are read without a lock, so they must be
 * set before ServiceStartup.
 */
#include "desktop/service.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "desktop/bridge.h"
#include "desktop/tray.h"
#include "localapi/readers.h"

namespace qv::desktop {

using namespace std::chrono_literals;
namespace la = localapi;

namespace {

// Also the answer when no updater is set. It is built afresh on each call and never stored in
// upd_.
UpdateInfo testBuildInfo() {
  return UpdateInfo{"off", "", false, std::string(kTestBuildNoUpdates)};
}

// Background tasks get this long to end at the stop.
constexpr auto kStopWait = 3s;
// The tray's relative times move on with this tick.
constexpr auto kTrayTick = 60s;

const char* const kSettingNotChanged = "QuorValith couldn't change this setting. Please try again.";

}  // namespace

// Keeps three outcomes apart: an error, a success with no value when nothing is newer, and a
// success with the release's version.
Result<std::optional<std::string>> AppUpdaterService::Check(const Context& ctx) {
  auto r = u_.Check(ctx);
  if (!r) return Fail(r.error());
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>((*r)->Version);
}

DesktopService::DesktopService(GuardAPI& api, Controller& ctrl, GuardProbe probe,
                               std::string version, LogFn log, Clock& clock)
    : api_(api),
      ctrl_(ctrl),
      probe_(std::move(probe)),
      version_(std::move(version)),
      log_(std::move(log)),
      clock_(clock) {}

// The background tasks hold this, so the stop has to run before the members go. After an earlier
// stop the call returns at once.
DesktopService::~DesktopService() { ServiceShutdown(); }

void DesktopService::log(const std::string& line) const {
  if (log_) log_(line);
}

Context DesktopService::requestContext(std::chrono::nanoseconds limit) const {
  return calls_.Get().Child().WithTimeout(limit);
}

std::string DesktopService::act(std::chrono::nanoseconds limit,
                                const std::function<qv::Status(const Context&)>& call) {
  // Runs on the caller's thread and returns only when call does, so the limit works only if call
  // heeds the context it is given.
  if (auto s = call(requestContext(limit)); !s) return FriendlyError(s.error());
  return "";
}

namespace {

// A value method: the value and the empty text, or the zero value and the sentence.
template <typename T, typename F>
std::pair<T, std::string> value(const Context& ctx, F call,
                                std::string (*sentence)(const Error&) = FriendlyError) {
  // T must be default-constructible: a failure still gives the page a whole value, such as an
  // Activity with FilesToday 0 beside the sentence.
  Result<T> r = call(ctx);
  if (!r) return {T{}, sentence(r.error())};
  return {std::move(*r), ""};
}

}  // namespace

std::pair<la::Activity, std::string> DesktopService::Activity() {
  // The limit is found by the method's name as text, so the text has to follow a rename of the
  // method.
  return value<la::Activity>(requestContext(MethodLimit("Activity")),
                             [&](const Context& c) { return api_.Activity(c); });
}

std::pair<std::vector<la::Alert>, std::string> DesktopService::Alerts(int n) {
  return value<std::vector<la::Alert>>(requestContext(MethodLimit("Alerts")),
                                       [&](const Context& c) { return api_.Alerts(c, n); });
}

std::string DesktopService::Allow(const std::string& path) {
  return act(MethodLimit("Allow"), [&](const Context& c) { return api_.Allow(c, path); });
}

desktop::AppLocation DesktopService::AppLocation() {
  return hooks.appLocation ? hooks.appLocation() : desktop::AppLocation{};
}

std::string DesktopService::ChooseFolder() {
  return hooks.chooseFolder ? hooks.chooseFolder() : "";
}

std::string DesktopService::Decide(const std::string& id, const std::string& answer) {
  // The limit depends on the answer: the tests see 10 s for "delete" and 75 s for "keep" and
  // "quarantine".
  return act(DecideLimit(answer), [&](const Context& c) { return api_.Decide(c, id, answer); });
}

std::pair<la::FilePreview, std::string> DesktopService::FilePreview(const std::string& source,
                                                                    const std::string& path) {
  // Uses FilePreviewError in place of the default, because one error can need another sentence
  // here than in the other methods.
  return value<la::FilePreview>(
      requestContext(MethodLimit("FilePreview")),
      [&](const Context& c) { return api_.FilePreview(c, source, path); }, FilePreviewError);
}

bool DesktopService::GuardInstalled() { return probe_.Installed(); }

std::pair<std::vector<la::HistoryEntry>, std::string> DesktopService::History() {
  return value<std::vector<la::HistoryEntry>>(requestContext(MethodLimit("History")),
                                              [&](const Context& c) { return api_.History(c); });
}

std::string DesktopService::MarkReviewed(const std::vector<std::string>& keys, bool all) {
  return act(MethodLimit("MarkReviewed"), [&](const Context& c) -> qv::Status {
    // The guard's count is dropped: act takes a plain status, and the page learns only success or
    // the sentence.
    if (auto r = api_.MarkReviewed(c, keys, all); !r) return Fail(r.error());
    return {};
  });
}

void DesktopService::OpenDownloadPage() {
  const std::string url(kDownloadPage);
  // An unset hook counts as a failure. The method returns nothing, so the log is the one place
  // where a failure shows.
  qv::Status s = hooks.openURL ? hooks.openURL(url) : Fail("no browser");
  if (!s) log(fmt::format("open {}: {}", url, s.error()));
}

std::string DesktopService::Pause(int minutes) {
  return act(MethodLimit("Pause"), [&](const Context& c) -> qv::Status {
    if (auto r = api_.Pause(c, minutes); !r) return Fail(r.error());
    return {};
  });
}

void DesktopService::Quit() {
  // Not on wg_: a quit hook that leads to ServiceShutdown would there wait for its own task until
  // kStopWait ran out.
  detached_.Go([this] {
    if (hooks.quit) hooks.quit();
  });
}

std::string DesktopService::Remove(const std::string& path) {
  return act(MethodLimit("Remove"), [&](const Context& c) -> qv::Status {
    if (auto r = api_.Remove(c, path); !r) return Fail(r.error());
    return {};
  });
}

std::string DesktopService::Restore(const std::string& path) {
  return act(MethodLimit("Restore"), [&](const Context& c) { return api_.Restore(c, path); });
}

std::string DesktopService::Resume() {
  return act(MethodLimit("Resume"), [&](const Context& c) { return api_.Resume(c); });
}

std::string DesktopService::Scan() {
  return act(MethodLimit("Scan"), [&](const Context& c) -> qv::Status {
    if (auto r = api_.Scan(c); !r) return Fail(r.error());
    return {};
  });
}

std::string DesktopService::SetNotifyMode(const std::string& mode) {
  return act(MethodLimit("SetNotifyMode"), [&](const Context& c) -> qv::Status {
    la::SettingsPatch p;
    // Fields left unset stay out of the patch: "threats" goes out as {"notify_mode":"threats"},
    // with no scan_roots key.
    p.NotifyMode = mode;
    if (auto r = api_.PatchSettings(c, p); !r) return Fail(r.error());
    return {};
  });
}

std::string DesktopService::SetScanRoots(const std::vector<std::string>& roots) {
  return act(MethodLimit("SetScanRoots"), [&](const Context& c) -> qv::Status {
    // Always sent, an empty list included, so no list clears the roots.
    la::SettingsPatch p;
    p.ScanRoots = roots;
    if (auto r = api_.PatchSettings(c, p); !r) return Fail(r.error());
    return {};
  });
}

std::string DesktopService::SetStartAtLogin(bool on) {
  const auto& change = on ? hooks.enableAutostart : hooks.disableAutostart;
  qv::Status s = change ? change() : Fail("start at login is not available");
  if (s) return "";
  // This error has a sentence of its own that tells the user what is wrong, so it is shown and not
  // logged. Other errors go to the log in full and the user reads the general sentence.
  if (As<ErrTemporaryLocation>(s.error()) != nullptr) return FriendlyError(s.error());
  log(fmt::format("start at login: {}", s.error()));
  return kSettingNotChanged;
}

std::pair<la::Settings, std::string> DesktopService::Settings() {
  return value<la::Settings>(requestContext(MethodLimit("Settings")),
                             [&](const Context& c) { return api_.Settings(c); });
}

bool DesktopService::StartAtLogin() {
  if (!hooks.autostartEnabled) return false;
  // An unset hook and a state that can't be read both show as off, without a log line.
  auto r = hooks.autostartEnabled();
  return r && *r;
}

desktop::State DesktopService::State() {
  if (debug) log("frontend asked for state");
  return ctrl_.State();
}

TurnOnResult DesktopService::TurnOn() {
  // Takes the scope's context as it is, with no time limit added here; the stop can still end it
  // through calls_.
  qv::Status s = hooks.turnOn ? hooks.turnOn(calls_.Get()) : Fail(ErrCLIMissing);
  if (!s) log(fmt::format("turn on: {}", s.error()));
  return TurnOnOutcome(s);
}

std::string DesktopService::Uninstall() {
  std::string text =
      act(MethodLimit("Uninstall"), [&](const Context& c) { return api_.Uninstall(c); });
  // The guard is asked first, and its refusal returns here, before the app's settings file or its
  // start at login is touched.
  if (!text.empty()) return text;
  // The guard is going; what the app left behind goes too. Failures are only logged.
  auto path = hooks.appConfigPath ? hooks.appConfigPath() : Result<std::string>(Fail("no path"));
  qv::Status s = path ? RemoveAppLeftovers(*path,
                                           [&]() -> qv::Status {
                                             // Without the hook there is no entry to take away, so
                                             // this step counts as done.
                                             if (!hooks.disableAutostart) return {};
                                             return hooks.disableAutostart();
                                           })
                      : qv::Status(Fail(path.error()));
  if (!s) log(fmt::format("remove app leftovers: {}", s.error()));
  // The guard has already agreed by now, so a failed clean-up must not read as a failed uninstall.
  return "";
}

UpdateInfo DesktopService::CheckForUpdates() {
  return checkUpdates(requestContext(MethodLimit("CheckForUpdates")));
}

UpdateInfo DesktopService::UpdateStatus() {
  if (IsTestBuild(version_)) return testBuildInfo();
  std::lock_guard lock(updMu_);
  return upd_;
}

UpdateInfo DesktopService::checkUpdates(const Context& ctx) {
  if (IsTestBuild(version_) || !updater) return testBuildInfo();
  std::optional<Error> err;
  std::string newer;
  // The limit is set here because the callers differ: the daily check passes the run's context as
  // it is, and InstallUpdate one with the install's limit.
  auto r = updater->Check(ctx.WithTimeout(MethodLimit("CheckForUpdates")));
  if (!r) {
    log(fmt::format("update check: {}", r.error()));
    err = r.error();
  } else {
    newer = r->value_or("");
  }
  UpdateInfo info = UpdateCheckInfo(newer, err, updater->CanInstall());
  // Locked only after the updater has answered, so UpdateStatus never waits for a check under way.
  // A failed check is stored too and replaces an earlier "available".
  std::lock_guard lock(updMu_);
  upd_ = info;
  return info;
}

std::string DesktopService::InstallUpdate() {
  if (IsTestBuild(version_) || !updater) return std::string(kTestBuildNoUpdates);
  if (!updater->CanInstall()) return std::string(kInstallFailed);
  // One context for the whole method: the first install, the check and the second install share a
  // single limit.
  const Context ctx = requestContext(MethodLimit("InstallUpdate"));
  qv::Status s = updater->Install(ctx);
  if (!s && s.error().Is(ErrNoPendingRelease)) {
    // Nothing checked yet in this run (or nothing found): check now, and install only what
    // that check finds.
    UpdateInfo info = checkUpdates(ctx);
    // The message may say that the app is up to date or that the check failed; either tells the
    // user more than an install error.
    if (info.State != "available") return info.Message;
    s = updater->Install(ctx);
  }
  if (!s) {
    log(fmt::format("update install: {}", s.error()));
    return InstallErrorText(s.error());
  }
  // Runs only once an install has succeeded, and before Restart, which may end the process.
  if (hooks.beforeRestart) hooks.beforeRestart();
  if (auto r = updater->Restart(); !r) {
    log(fmt::format("update restart: {}", r.error()));
    return std::string(kInstallFailed);
  }
  return "";
}

void DesktopService::dailyUpdateCheck(const Context& ctx) {
  auto wait = [&](std::chrono::nanoseconds d) {
    // Wakes on the clock or on the end of ctx, whichever is first; the Done test then tells them
    // apart, so a stop cuts a 24-hour wait short.
    ctx.Either(clock_.After(d)).Wait();
    return !ctx.Done();
  };
  if (!wait(kFirstUpdateCheck)) return;
  while (true) {
    UpdateInfo info = checkUpdates(ctx);
    bool tell = false;
    {
      std::lock_guard lock(updMu_);
      // With 0.9.0 found on two days running, only the first tells; 0.9.1 on the next day tells
      // again. A failed check leaves announced_ alone, so finding 0.9.0 again afterwards stays
      // quiet.
      if (info.State == "available" && info.Version != announced_) {
        announced_ = info.Version;
        tell = true;
      }
    }
    // Sent after updMu_ is released: the hook is shell code, and a call back into UpdateStatus on
    // this thread would lock the mutex twice.
    if (tell) toast(info.Message + " Open Settings to get it.");
    if (!wait(kUpdateCheckEvery)) return;
  }
}

std::string DesktopService::Version() { return version_; }

std::string DesktopService::WindowStyle() { return windowStyle; }

void DesktopService::toast(const std::string& text) {
  if (hooks.emit) hooks.emit(kEventToast, text);
}

void DesktopService::navigate(const std::string& page) {
  if (hooks.emit) hooks.emit(kEventNavigate, page);
}

void DesktopService::scanFromTray() {
  const std::string text = Scan();
  // Success is silent; the window comes up only when there is a sentence to read.
  if (text.empty()) return;
  if (hooks.showMain) hooks.showMain();
  toast(text);
}

void DesktopService::pauseFromTray(int minutes) {
  if (hooks.showMain) hooks.showMain();
  // The guard asks the user first; the toast comes before the request.
  toast(std::string(kConfirmHint));
  if (const std::string text = Pause(minutes); !text.empty()) toast(text);
}

void DesktopService::resumeFromTray() {
  const std::string text = Resume();
  if (text.empty()) return;
  if (hooks.showMain) hooks.showMain();
  toast(text);
}

void DesktopService::ServiceStartup(const Context& appCtx) {
  Context ctx;
  {
    // The stop may come from another thread, so run_ is set under the lock. The copy in ctx serves
    // the rest of the start without it.
    std::lock_guard lock(cancelMu_);
    run_.emplace(appCtx);
    ctx = run_->Get();
  }
  if (hooks.startNotifier) hooks.startNotifier(ctx);
  if (hooks.ensureCLI) {
    if (auto s = hooks.ensureCLI(); !s) log(fmt::format("bundled CLI: {}", s.error()));
  }
  if (hooks.firstRun) detached_.Go(hooks.firstRun);
  if (!IsTestBuild(version_)) {
    noteVersion();
    wg_.Go([this, ctx] { dailyUpdateCheck(ctx); });
  }
  // Subscribed before Run starts, so the pump's queue is in place for the controller's first
  // change.
  auto subscription = ctrl_.Subscribe();
  wg_.Go([this, ctx] { ctrl_.Run(ctx); });
  wg_.Go([this, ctx, subscription] {
    pump(ctx, subscription.first);
    subscription.second();
  });
}

void DesktopService::noteVersion() {
  auto path =
      hooks.appConfigPath ? hooks.appConfigPath() : Result<std::string>(Fail("no settings file"));
  qv::Status s = path ? NoteAppVersion(*path, version_) : qv::Status(Fail(path.error()));
  if (!s) log(fmt::format("app config: {}", s.error()));
}

void DesktopService::ServiceShutdown() {
  // Only the first caller does the work; a later one returns at once, even while the first still
  // waits.
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(cancelMu_);
    if (run_) run_->Cancel();
  }
  // Both scopes are cancelled before the wait, or the tasks would have no reason to end and the
  // full 3 s would pass. The notifier stops last, after the tasks that may still use it had their
  // time.
  calls_.Cancel();
  if (!wg_.Wait(kStopWait)) log("background tasks did not stop in time");
  if (hooks.stopNotifier) hooks.stopNotifier();
}

void DesktopService::pump(const Context& ctx, const std::shared_ptr<StateQueue>& sub) {
  // Gives the tick something to hand on even if no State has come from the queue yet.
  desktop::State last = ctrl_.State();
  Context tick = clock_.After(kTrayTick);
  while (!ctx.Done()) {
    // The tick is not restarted by a State: one that arrives after 50 s leaves the tick due 10 s
    // later.
    std::optional<desktop::State> s = sub->Next(ctx.Either(tick));
    if (ctx.Done()) return;
    if (!s) {
      // With ctx still live, an empty result means either the tick or a closed queue; a tick that
      // isn't due leaves only the closed queue.
      if (!tick.Done()) return;  // the subscription closed
      // Armed before onState, so whoever sees the hook run can count on the next tick being set.
      // The stress on order matters to the StatePump test, which moves its clock on that sign.
      tick = clock_.After(kTrayTick);
      if (hooks.onState) hooks.onState(last);
      continue;
    }
    last = *s;
    if (debug) {
      // The status is decoded only for the log line; one that can't be decoded is logged with zero
      // values.
      auto st = la::StatusFromJson(*last.Status);
      const la::Status status = st ? *st : la::Status{};
      const TrayState t = Tray(std::chrono::system_clock::now(), last);
      log(fmt::format(
          "state: connected={} level={} paused_until={} decisions={} scanning={} tray={} {}",
          last.Connected, Quote(status.Level), status.PausedUntil, last.Decisions.size(),
          last.Scan.has_value(), t.Colour, Quote(t.StatusLine)));
    }
    // The page comes first and the tray last, an order the tests check. The hooks run on this
    // task, so a slow one holds up the next State.
    if (hooks.emit) hooks.emit(kEventState, ToJson(last));
    if (hooks.considerAdopt) hooks.considerAdopt(ctx, last);
    if (hooks.considerRefresh) hooks.considerRefresh(ctx, last);
    if (hooks.onState) hooks.onState(last);
  }
}

}  // namespace qv::desktop
