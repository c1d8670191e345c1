#pragma once

// The status page: how well this computer is protected, its DETAILS rows (which other
// commands extend through statusRows) and the one-line disk use of the data folder.

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "status_score.h"

namespace qv::cli {

using StatusRow = std::pair<std::string, std::string>;
using StatusRowsFn = std::function<std::vector<StatusRow>(const Ctx&)>;
// The leading DETAILS rows. Each contributing command wraps the value it finds at start-up;
// the initial value gives the single row ("Guard", "not available in this build").
extern StatusRowsFn statusRows;

// rows with extra placed right behind the first row labelled "Guard", or in front of all
// rows when there is none.
std::vector<StatusRow> insertBehindGuard(std::vector<StatusRow> rows,
                                         const std::vector<StatusRow>& extra);

// "12 MB (journal 3.0 MB, quarantine 9.0 MB). Limits and cleanup: quorvalith cleanup".
std::string diskSummary(const Ctx& c);

// The clock of the status page; tests fix it.
extern std::function<time_t()> statusClock;

// Everything the page scores, gathered once.
health readHealth(const Ctx& c, time_t now);

// The malicious-package list's row and whether it is out of date (older than 14 days).
std::pair<std::string, bool> malpkgsStatus(const std::string& dataDir, time_t now);
// The same for a loaded list of this version generated at this Unix time.
std::pair<std::string, bool> malpkgsAge(const std::string& version, int64_t generated, time_t now);

void registerStatus();
void registerCleanup();

}  // namespace qv::cli
