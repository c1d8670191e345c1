#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/platform.h"

// The two macOS applets: the notifier that shows notices under the program's own name and
// opens the alerts when clicked, and the launcher in ~/Applications that opens the guided
// screens in Terminal. On any other system the builders answer "macOS only".
namespace qv::notify {

inline constexpr std::string_view kNotifierApp = "QuorValith Notifier.app";
inline constexpr std::string_view kLauncherApp = "QuorValith.app";
inline constexpr std::string_view kNotifierID = "com.quorvalith.notifier";
inline constexpr std::string_view kLauncherID = "com.quorvalith.launcher";

// The AppleScript of the notifier: three arguments are title, subtitle and text, two are
// title and text; fewer, or a reopen (a click on a notice), run `alerts --gui`.
std::string NotifierScript(const std::string& exe);
// The AppleScript of the launcher: Terminal runs the program's `ui --pause`.
std::string LauncherScript(const std::string& exe);

// Subtitle and text for the notifier: the body's first line and the rest, each trimmed.
std::pair<std::string, std::string> macArgs(std::string_view title, std::string_view body);

// Build the applets; a dry run only says what it would build. Each returns its message.
Result<std::string> InstallMacNotifier(const platform::Info& p, const std::string& installDir,
                                       const std::string& exe, bool dryRun);
Result<std::string> InstallMacLauncher(const platform::Info& p, const std::string& home,
                                       const std::string& exe, bool dryRun);
// Removal never fails; the launcher goes only when it is the program's own.
void RemoveMacNotifier(const std::string& installDir);
void RemoveMacLauncher(const std::string& home);

// Whether the applet's property list names the launcher's bundle identifier.
bool isMacLauncher(const std::string& appletPath);

}  // namespace qv::notify
