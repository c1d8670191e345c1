#pragma once

// The commands that look after the installed program: update, update-iocs, history,
// restore and config, with the seams their tests replace.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/error.h"
#include "config/config.h"
#include "protect/protect.h"
#include "service/service.h"

namespace qv::cli {

// config: applies one "key=value" item to c; the error's text is the line for the user.
Status applySetting(config::Config& c, std::string_view item);

// The quarantine history as a table, with the evidence behind each entry when details.
std::string formatHistory(const std::vector<protect::Entry>& entries, bool details);

// The running program's path, links resolved.
extern std::function<std::string()> selfExe;
// The path of the installed program and the background guard's restart.
extern std::function<std::string(const Ctx&)> installedExe;
extern std::function<service::Outcome(const Ctx&)> restartGuard;

void registerUpdate();
void registerHistory();
void registerConfig();

}  // namespace qv::cli
