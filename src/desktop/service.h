#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/appconfig.h"
#include "desktop/appupdate.h"
#include "desktop/clock.h"
#include "desktop/controller.h"
#include "desktop/errors.h"
#include "desktop/guardapi.h"
#include "desktop/location.h"
#include "desktop/log.h"
#include "desktop/selfupdate.h"
#include "desktop/state.h"
#include "desktop/tasks.h"
#include "desktop/toolkit_notifier.h"
#include "localapi/records.h"

namespace qv::desktop {

// The vendor's download page, opened for a build that cannot replace itself.
inline constexpr std::string_view kDownloadPage = "https://quorvalith.com/#install";

// The page's events.
inline constexpr std::string_view kEventState = "qv:state";
inline constexpr std::string_view kEventNavigate = "qv:navigate";
inline constexpr std::string_view kEventToast = "qv:toast";

// The app's updater as the service uses it: the newest release's version (none when nothing
// is newer), the install of what the last check found (ErrNoPendingRelease when none), the
// restart into it, and whether the app can replace itself at all.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual Result<std::optional<std::string>> Check(const Context& ctx) = 0;
  virtual qv::Status Install(const Context& ctx) = 0;
  virtual qv::Status Restart() = 0;
  virtual bool CanInstall() = 0;
};

// Updater over the app's own AppUpdater.
class AppUpdaterService final : public Updater {
 public:
  explicit AppUpdaterService(AppUpdater& u) : u_(u) {}
  Result<std::optional<std::string>> Check(const Context& ctx) override;
  qv::Status Install(const Context& ctx) override { return u_.Install(ctx, nullptr); }
  qv::Status Restart() override { return u_.Restart(); }
  bool CanInstall() override { return CanSelfUpdate(u_.Target); }

 private:
  AppUpdater& u_;
};

inline constexpr std::string_view kTestBuildNoUpdates = "This test build doesn't update itself.";
inline constexpr std::string_view kInstallFailed =
    "QuorValith couldn't install the update. You're still on the current version.";
// The daily check: first 3 minutes after the start, then every 24 hours.
inline constexpr std::chrono::minutes kFirstUpdateCheck{3};
inline constexpr std::chrono::hours kUpdateCheckEvery{24};

// What the service needs of the native shell. Every hook may be called from any thread.
struct ServiceHooks {
  std::function<void()> showMain;
  std::function<void()> quit;
  std::function<void()> beforeRestart;
  std::function<void(const State&)> onState;
  // Sends an event with its data to the page.
  std::function<void(std::string_view event, const Json& data)> emit;
  // The folder picker; the chosen folder, or empty for cancel and any failure.
  std::function<std::string()> chooseFolder;
  // Opens an https address in the user's browser.
  std::function<qv::Status(const std::string& url)> openURL;
  // Start at login.
  std::function<qv::Status()> enableAutostart;
  std::function<qv::Status()> disableAutostart;
  std::function<Result<bool>()> autostartEnabled;
  std::function<desktop::AppLocation()> appLocation;
  std::function<Result<std::string>()> appConfigPath;
  // Turns protection on with the console program the app carries.
  std::function<qv::Status(const Context&)> turnOn;
  // Writes the console program the app carries beside the app (at the start).
  std::function<qv::Status()> ensureCLI;
  // The take-over and refresh checks, given every State with the pump's context.
  std::function<void(const Context&, const State&)> considerAdopt;
  std::function<void(const Context&, const State&)> considerRefresh;
  // Starts and stops the notifier (at the start and stop of the service).
  std::function<void(const Context&)> startNotifier;
  std::function<void()> stopNotifier;
  // The first run's step, on a task of its own that the stop does not wait for.
  std::function<void()> firstRun;
};

// DesktopService is the one service the app binds to its page: every button ends in one of
// its methods, each a guard request (or another step) under a time limit of its own whose
// failure becomes one sentence for the user, and every change of the app's view of the guard
// reaches the page through its events. It also runs the app's background loops: the state
// pump that feeds the page, the tray and the take-over checks.
class DesktopService {
 public:
  DesktopService(GuardAPI& api, Controller& ctrl, GuardProbe probe, std::string version, LogFn log,
                 Clock& clock = RealClock());
  DesktopService(const DesktopService&) = delete;
  DesktopService& operator=(const DesktopService&) = delete;
  ~DesktopService();

  // A call from the page by method number, its arguments as JSON: the result as JSON (a
  // list of value and error text for two results). Unknown numbers and arguments of the
  // wrong count or kind are errors; a method itself never fails.
  Result<Json> Call(uint32_t number, const Json& args);

  // The bound methods, in the binding table's order.
  std::pair<localapi::Activity, std::string> Activity();
  std::pair<std::vector<localapi::Alert>, std::string> Alerts(int n);
  std::string Allow(const std::string& path);
  desktop::AppLocation AppLocation();
  UpdateInfo CheckForUpdates();
  std::string ChooseFolder();
  std::string Decide(const std::string& id, const std::string& answer);
  std::pair<localapi::FilePreview, std::string> FilePreview(const std::string& source,
                                                            const std::string& path);
  bool GuardInstalled();
  std::pair<std::vector<localapi::HistoryEntry>, std::string> History();
  std::string InstallUpdate();
  std::string MarkReviewed(const std::vector<std::string>& keys, bool all);
  void OpenDownloadPage();
  std::string Pause(int minutes);
  void Quit();
  std::string Remove(const std::string& path);
  std::string Restore(const std::string& path);
  std::string Resume();
  std::string Scan();
  std::string SetNotifyMode(const std::string& mode);
  std::string SetScanRoots(const std::vector<std::string>& roots);
  std::string SetStartAtLogin(bool on);
  std::pair<localapi::Settings, std::string> Settings();
  bool StartAtLogin();
  desktop::State State();
  TurnOnResult TurnOn();
  std::string Uninstall();
  UpdateInfo UpdateStatus();
  std::string Version();
  std::string WindowStyle();

  // The tray's operations.
  void scanFromTray();
  void pauseFromTray(int minutes);
  void resumeFromTray();
  void toast(const std::string& text);
  // "qv:navigate" with a page key.
  void navigate(const std::string& page);

  // Start and stop of the service with the application. Start begins the notifier, the
  // controller's run and the state pump on tasks the stop waits for at most 3 s.
  void ServiceStartup(const Context& appCtx);
  void ServiceShutdown();

  // The state pump: hands every State of sub to the page, the take-over checks and the
  // tray, and the tray the last State again every minute; returns when ctx ends or sub
  // closes.
  void pump(const Context& ctx, const std::shared_ptr<StateQueue>& sub);

  // One update check: asks the updater (60 s) and keeps the answer; a test build answers
  // "off" without asking and keeps nothing.
  UpdateInfo checkUpdates(const Context& ctx);
  // The daily check: a toast for each newer version, once per run of the app.
  void dailyUpdateCheck(const Context& ctx);

  // One guard request under a fresh limit: empty on success, else the user's sentence.
  std::string act(std::chrono::nanoseconds limit,
                  const std::function<qv::Status(const Context&)>& call);

  ServiceHooks hooks;
  // None for a build that does not update itself.
  std::unique_ptr<Updater> updater;
  bool debug = false;
  std::string windowStyle = "native";

 private:
  // A context for one request: the limit, ended early when the service stops.
  Context requestContext(std::chrono::nanoseconds limit) const;
  // Records the version of a build that updates itself as the last one started.
  void noteVersion();
  void log(const std::string& line) const;

  GuardAPI& api_;
  Controller& ctrl_;
  GuardProbe probe_;
  std::string version_;
  LogFn log_;
  Clock& clock_;

  CancelScope calls_;  // ends every request under way when the service stops
  std::mutex cancelMu_;
  std::optional<CancelScope> run_;  // the background tasks' context
  std::atomic<bool> stopped_{false};
  std::mutex updMu_;
  UpdateInfo upd_;         // the last check's answer; all empty before the first
  std::string announced_;  // the newest version the daily check told of
  Tasks wg_;               // controller run and state pump
  Tasks detached_;         // quit requests, not waited for at the stop
};

}  // namespace qv::desktop
