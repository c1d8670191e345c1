#pragma once

// The app's updater: it checks the release feed, keeps the release found, installs its
// verified download over the app file and restarts into it. On Linux only an app run from
// an AppImage replaces itself; any other app offers the download page instead.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/env.h"
#include "desktop/selfupdate.h"

namespace qv::desktop {

// An install asked for before any check found a release.
inline constexpr Sentinel ErrNoPendingRelease{"no update is pending"};

// The file an update replaces: Windows the executable, macOS the enclosing ".app" bundle,
// Linux the AppImage the app runs from; empty for any other app and system.
std::string selfUpdateTarget(std::string_view os, const std::string& exe, const EnvLookup& env);
// The same for the running system and environment.
std::string SelfUpdateTarget(const std::string& exe);
// The same for the running executable; empty when its path cannot be found.
std::string updateTarget();

// Builds that update themselves: the version is neither empty nor "dev".
bool updatesOn(std::string_view version);

// What the process becomes after an update: the new file with the same arguments.
struct RestartRequest {
  std::string Path;
  std::vector<std::string> Argv;  // Argv[0] is Path
};

class AppUpdater {
 public:
  Feed Releases;
  std::string Current;  // the app's version
  std::string OS;
  std::string Arch;
  std::string Target;             // the file an install replaces
  std::vector<std::string> Args;  // the app's arguments after the program name
  // Asks the application to quit normally; the process's entry then releases the
  // application and its bus connection and runs TakeRestart through ExecRestart.
  std::function<void()> Quit;

  // The newest release (Feed::Latest), kept as the pending one; none when there is none.
  Result<std::optional<DesktopRelease>> Check(const Context& ctx);
  std::optional<DesktopRelease> Pending() const;

  // Downloads the pending release, verified, into a temporary file beside Target (synced,
  // mode 0755) and renames it over Target; nothing is written over the app before the
  // download passed every check. ErrNoPendingRelease when no check found one.
  Status Install(const Context& ctx, const ProgressFn& progress);

  // Asks to restart into Target with the same arguments: the request is kept and the
  // application asked to quit. Fails, changing nothing, when Target cannot be run.
  Status Restart();
  // The request Restart kept, once.
  std::optional<RestartRequest> TakeRestart();

 private:
  mutable std::mutex mu_;
  std::optional<DesktopRelease> pending_;
  std::optional<RestartRequest> restart_;
};

// The app's updater for a build that updates itself (the release feed of the vendor, this
// system, the running app's update target); none for a test build.
std::unique_ptr<AppUpdater> NewAppUpdater(std::string_view version, std::vector<std::string> args,
                                          std::function<void()> quit);

// Replaces the process with the request's program (execv); returns only on failure. Tests
// hand in their own exec.
using ExecFn = std::function<Status(const std::string& path, const std::vector<std::string>& argv)>;
Status ExecRestart(const RestartRequest& r, const ExecFn& exec = nullptr);

}  // namespace qv::desktop
