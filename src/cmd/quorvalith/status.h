#pragma once

// The status page: how well this computer is protected, its DETAILS rows (which other
// commands extend through statusRows) and the one-line disk use of the data folder.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app.h"

namespace qv::cli {

using StatusRow = std::pair<std::string, std::string>;
using StatusRowsFn = std::function<std::vector<StatusRow>(const Ctx&)>;
// The leading DETAILS rows. Each contributing command wraps the value it finds at start-up;
// the initial value gives the single row ("Guard", "not available in this build").
extern StatusRowsFn statusRows;

// "12 MB (journal 3.0 MB, quarantine 9.0 MB). Limits and cleanup: quorvalith cleanup".
std::string diskSummary(const Ctx& c);

void registerStatus();
void registerCleanup();

}  // namespace qv::cli
