#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/env.h"

namespace qv::desktop {

// Start at login on Linux is the desktop entry <app id>.desktop in the autostart folder of
// the user's configuration folder; it runs the app's stable path with "--hidden". It is on
// while the file exists and is not marked hidden.

// <configuration folder>/autostart/<appID>.desktop
Result<std::string> AutostartPath(std::string_view appID, const EnvLookup& env = ProcessEnv());

// The Exec value that runs program with args: each argument in double quotes with '"',
// '`', '$' and '\' escaped by a backslash, then every '\' of the value doubled as a string
// value needs it and every '%' written "%%", so no character of a path can change the
// command. A control character cannot be written in an entry and is an error.
Result<std::string> DesktopExec(const std::string& program, const std::vector<std::string>& args);

// The whole entry that starts program at login with "--hidden".
Result<std::string> AutostartEntry(const std::string& program);

// Whether an entry's text marks it hidden ("Hidden=true" in its [Desktop Entry] group).
bool EntryHidden(std::string_view text);

// Turns start at login on for the running executable exe: refused with the temporary-place
// error when the app runs from a temporary place (nothing is written); otherwise the entry
// for exe's stable path is written to a temporary file, synced and renamed over entryPath.
qv::Status EnableAutostart(const std::string& entryPath, const std::string& exe,
                           const EnvLookup& env = ProcessEnv());
// Removes the entry; one already gone is fine.
qv::Status DisableAutostart(const std::string& entryPath);
// On while the entry exists and is not hidden.
Result<bool> AutostartEnabled(const std::string& entryPath);

}  // namespace qv::desktop
