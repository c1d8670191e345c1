#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "app.h"
#include "guard/guard.h"
#include "update/updater.h"

namespace qv::cli {

// The layers above the guard core that the guard command copies into every guard it builds:
// the real-time watcher, the threat-data updaters and the periodic tasks after the guard's
// own two (housekeeping, netblock-check, update-confirm, self-update, in that order).
const guard::Hooks& guardHooks();

// Called by the guard command before the guard runs; true when the command must end at once.
using RollbackFn = std::function<bool(const Ctx&, guard::Guard&)>;
extern RollbackFn rollbackHook;

// The guard's self-updater, built afresh for every use.
update::Updater guardUpdater(guard::Guard& g);
// The version and time of the guard's last heartbeat; empty and the epoch when unreadable.
std::pair<std::string, guard::TimePoint> lastHeartbeat(const std::string& dataDir);

bool rollbackIfFailed(const Ctx& c, guard::Guard& g);
void confirmUpdate(guard::Guard& g);
void selfUpdate(guard::Guard& g);
// Whether "self-update" runs for these settings and program version.
std::chrono::seconds selfUpdateInterval(const config::Config& cfg, std::string_view version);

// Test seams: starting a guard from a program file, and the running program's path.
extern std::function<Status(const platform::Info&, const std::string& dataDir,
                            const std::string& program)>
    restartFromGuard;

}  // namespace qv::cli
