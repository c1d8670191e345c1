#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/env.h"
#include "desktop/location.h"
#include "desktop/toolkit_notifier.h"

namespace qv::desktop {

// What the command line asks of the app: only the version (exactly one argument,
// "--version"), and whether the window starts hidden ("--hidden" anywhere after the program
// name). Everything else is ignored.
struct CommandLine {
  bool PrintVersion = false;
  bool Hidden = false;
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// "QuorValith <version>\n"
std::string VersionLine(std::string_view version);

// An environment switch is on only when its value is exactly "1".
bool SwitchOn(const EnvLookup& env, const std::string& name);

inline constexpr std::string_view kSwitchDebug = "QUORVALITH_DESKTOP_DEBUG";
inline constexpr std::string_view kSwitchSquare = "QUORVALITH_DESKTOP_SQUARE";
inline constexpr std::string_view kSwitchNoAdopt = "QUORVALITH_DESKTOP_NO_ADOPT";
// Turns the web page's process sandbox off (for systems where it cannot start).
inline constexpr std::string_view kSwitchNoSandbox = "QUORVALITH_DESKTOP_NO_SANDBOX";

// The first run of an app kept in a permanent place turns start at login on, once: nothing
// happens from a temporary place; otherwise FirstRun with enable as its action, logged.
void firstRun(const desktop::AppLocation& where, const Result<std::string>& configPath,
              const std::function<qv::Status()>& enable, const LogFn& log);

}  // namespace qv::desktop
