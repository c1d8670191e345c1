/*
 * Decides what the desktop app does as it starts, from its arguments, its environment and where it
 * is installed. Environment lookup, enable action and log come in as parameters, so a caller can
 * substitute its own.
 */
#include "desktop/startup.h"

#include <fmt/format.h>

#include "desktop/appconfig.h"

namespace qv::desktop {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  if (args.size() == 2 && args[1] == "--version") {
    c.PrintVersion = true;
    return c;
  }
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--hidden") c.Hidden = true;
  }
  return c;
}

std::string VersionLine(std::string_view version) {
  return fmt::format("QuorValith {}\n", version);
}

bool SwitchOn(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  return v && *v == "1";
}

void firstRun(const desktop::AppLocation& where, const Result<std::string>& configPath,
              const std::function<qv::Status()>& enable, const LogFn& log) {
  // A run from a permanent place comes later; that one turns start at login on.
  if (where.Temporary) return;
  if (!configPath) {
    log(fmt::format("first run: {}", configPath.error()));
    return;
  }
  // Err is true on success, so the negated test below is the failure branch. A successful call
  // with Ran false logs nothing.
  FirstRunOutcome out = FirstRun(*configPath, enable);
  if (!out.Err) {
    log(fmt::format("first run: {}", out.Err.error()));
  } else if (out.Ran) {
    log("start at login turned on");
  }
}

}  // namespace qv::desktop
