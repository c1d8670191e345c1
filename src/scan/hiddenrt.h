#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "scan/system.h"

// Interactive Node.js shells with no script, fed from another program and detached from
// any person, and the project scans that look for the file that started them.

namespace qv::scan {

// The program and the rest of a command line; a quoted program keeps its blanks.
std::pair<std::string, std::string> argv0(std::string_view cmd);
// The lower-cased base name of a path written with "/" or "\".
std::string progName(std::string_view path);
// Whether the process is itself a script runtime (node or python).
bool runtimeParent(const platform::Proc& p);

using ProcIndex = std::unordered_map<int, const platform::Proc*>;

struct detachment {
  std::string reason;
  bool adopted = false;
};
// Why the shell is cut off from a person, or nothing when it is not.
std::optional<detachment> detachedReason(const platform::Proc& cand, const ProcIndex& byPID,
                                         bool sessionLeader);
std::optional<findings::Finding> hiddenNodeFinding(const platform::Proc& cand,
                                                   const ProcIndex& byPID, bool windows,
                                                   const platform::ProcIO& io);

// The nearest folder at or up to 7 levels above folder holding ".git" (ok), else folder.
std::pair<std::string, bool> projectRoot(const std::string& folder);
// The project folder worth scanning for a shell started in cwd; never the home or the
// temporary folder, nor a folder holding either.
std::optional<std::string> sourceRoot(const std::string& cwd, const std::string& home);

// A folder is scanned because of a hidden shell at most once per 6 hours.
bool claimSource(const std::string& folder);
void releaseSource(const std::string& folder);

// The HIGH and CRITICAL findings of a scan of the folder, git checks off.
MachineFindings scanSource(const std::string& folder, ui::UI* ui, const iocs::IOCsPtr& set);
// The same on a task of its own, one at a time; the findings wait for takePendingSources.
void scanSourceInBackground(const std::string& folder, iocs::IOCsPtr set);
// Waits until no background project scan is queued or running.
void waitSourceScans();

// The clock of the harmless-shell memory and the folder claims; replaceable in tests.
extern std::function<std::chrono::steady_clock::time_point()> hiddenClock;
// Forgets every harmless shell, folder claim and pending finding (tests).
void resetHiddenState();

}  // namespace qv::scan
