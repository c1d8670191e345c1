#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::desktop {

// Looks an environment variable up; nothing when it is not set. Tests hand in a table.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();

// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config. A relative
// $XDG_CONFIG_HOME, or neither variable set, is an error.
Result<std::string> UserConfigDir(const EnvLookup& env);

}  // namespace qv::desktop
