#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "desktop/env.h"

namespace qv::desktop {

// The app's own settings file, "desktop.json" in the QuorValith folder of the user's
// configuration folder, apart from the guard's settings.
struct AppConfig {
  bool FirstRunDone = false;    // the first-run action succeeded once
  std::string LastVersion;      // app version that last started (recorded only)
  std::string RefreshedFor;     // app version whose guard refresh was handled
  std::string RefreshRetryFor;  // app version whose one refresh retry was granted
};

// The file's object: "first_run_done" always, the texts only when not empty, in that order.
Json ToJson(const AppConfig& c);
// Other keys are ignored; a value of the wrong kind is an error.
Result<AppConfig> AppConfigFromJson(const Json& j);

// <configuration folder>/QuorValith/desktop.json; the folder's error when it cannot be told.
Result<std::string> AppConfigPath(const EnvLookup& env = ProcessEnv());

// A missing file reads as the defaults; a file that cannot be read or is not the record's
// JSON is an error (callers go on with the defaults).
Result<AppConfig> ReadAppConfig(const std::string& path);

// Writes the record indented by two spaces with a final line feed: the folder is created
// with mode 0700, the data goes to a temporary file of mode 0600 beside the target, is
// synced and renamed over it, so a failure leaves the previous file as it was.
qv::Status WriteAppConfig(const std::string& path, const AppConfig& c);

// Read, change and write the file as one step against every other change of it in this
// process. A read error is returned and nothing is written.
qv::Status updateAppConfig(const std::string& path, const std::function<void(AppConfig&)>& change);

// Records version as "last_version" unless it is there already.
qv::Status NoteAppVersion(const std::string& path, const std::string& version);

// Runs action once per user: unless the file says the first run was done. A read error
// stops it before the action (Ran false); a failing action leaves the file alone so the
// next start tries again (Ran true with the action's error); after success the file is
// written with "first_run_done" true (Ran true with the write's error, if any). The whole
// run holds the file's lock.
struct FirstRunOutcome {
  bool Ran = false;
  qv::Status Err;
};
FirstRunOutcome FirstRun(const std::string& path, const std::function<qv::Status()>& action);

// After an uninstall: turns start at login off and deletes the settings file (one already
// gone is fine); both are tried and both failures reported.
qv::Status RemoveAppLeftovers(const std::string& path, const std::function<qv::Status()>& turnOff);

// How the app tells that a guard is installed for a data folder: its local API socket
// exists, or else the installer's status text says so.
struct GuardProbe {
  std::string SocketPath;
  std::function<std::string()> ServiceStatus;
  // Installed unless the socket is missing and the status text, trimmed, is empty,
  // "not installed" or "unknown".
  bool Installed() const;
};
GuardProbe NewGuardProbe(const std::string& dataDir);

// Whether an error means that no tray icon can be made: its text begins with
// "systray error:" and names a failure to register or to reach the session bus.
bool TrayFailed(const Error& e);

// The app's identifier (single instance, start-at-login entry, application id):
// "com.quorvalith.desktop", with ".dev" appended for test builds (version empty or "dev").
bool IsTestBuild(std::string_view version);
std::string AppID(std::string_view version);

}  // namespace qv::desktop
