#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/env.h"

namespace qv::desktop {

// Where the app runs from, for the front end: a temporary place (an AppImage started from
// the temporary folder) is told to the user, who should move the file first.
struct AppLocation {
  bool Temporary = false;
  std::string Message;  // empty unless Temporary
};
// {"temporary", "message"}
Json ToJson(const AppLocation& l);

inline constexpr std::string_view kTemporaryLocationMessage =
    "Keep the QuorValith file somewhere permanent, like your home folder, then open it from "
    "there.";

// The path that stays valid for the running executable exe and whether it lies in a
// temporary place, on the system os ("linux", "darwin", "windows"):
// - Linux: the AppImage file ($APPIMAGE) when $APPIMAGE and $APPDIR are both set, exe lies
//   inside $APPDIR and $APPIMAGE is a regular file; it is temporary under the temporary
//   folder ($TMPDIR) or /tmp. Otherwise exe with links resolved, not temporary.
// - macOS: the enclosing ".app" bundle of exe (links resolved) when exe sits in its
//   Contents/MacOS folder; temporary when translocated or on a mounted volume.
// - anywhere else: exe with links resolved, never temporary.
struct StablePath {
  std::string Path;
  bool Temporary = false;
};
StablePath StableAppPath(const std::string& exe, const EnvLookup& env, std::string_view os);

// The location record for a temporary flag.
AppLocation LocationFor(bool temporary);

// The stable path and location of the executable exe on this system.
struct CurrentPlace {
  std::string Path;
  AppLocation Location;
};
CurrentPlace CurrentLocation(const std::string& exe, const EnvLookup& env = ProcessEnv());

// The location of the running program; not temporary when its path cannot be found.
AppLocation RunningLocation();

}  // namespace qv::desktop
