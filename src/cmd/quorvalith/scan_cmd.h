#pragma once

// The one-off sweep: repositories and projects, the optional dependency audit, the
// machine, the response to critical findings, the journal, the summary and the report.

#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "findings/findings.h"
#include "scan/clean_cache.h"

namespace qv::cli {

struct ScanOpts {
  bool home = false, verbose = false, noSystem = false, noRepos = false, ci = false;
  bool configsOnly = false, jsAll = false, deep = false, history = false, fix = false;
  bool dryRun = false, gui = false, noPrompt = false, notify = false, noReport = false;
  std::string json;
  bool offline = false, online = false, strict = false;
  std::vector<std::string> dirs;
};

// The machine scan of a sweep; tests put a fake in its place.
extern std::function<std::vector<findings::Finding>(const Ctx&, ui::UI&, scan::CleanFiles*,
                                                    bool force)>
    systemScan;

int cmdScan(const std::vector<std::string>& args);
int runScan(Ctx& c, const ScanOpts& o);

}  // namespace qv::cli
