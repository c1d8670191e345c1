/*
 * Reads environment variables and works out the user's configuration folder through a lookup
 * passed in, so the folder rules don't depend on the real environment.
 */
#include "desktop/env.h"

#include <cstdlib>

#include "base/path.h"

namespace qv::desktop {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<std::string> UserConfigDir(const EnvLookup& env) {
  // Set but empty counts as unset, so HOME=/home/u then gives /home/u/.config.
  std::string dir = env("XDG_CONFIG_HOME").value_or("");
  if (!dir.empty()) {
    if (dir[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = env("HOME").value_or("");
  if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return JoinPath(home, ".config");
}

}  // namespace qv::desktop
