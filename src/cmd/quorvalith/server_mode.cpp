// The server profile that `install --server` applies: a machine without a desktop gets no
// dialogs or desktop notices, and its usual server folders are watched when none are set.

#include <sys/stat.h>

#include "base/strings.h"
#include "protection_cmd.h"

namespace qv::cli {

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> applyServerProfile(config::Config& c, bool reportOnly, bool rootsGiven,
                                            const std::function<bool(const std::string&)>& isDir) {
  c.Prompt = false;
  c.NotifyDesktop = false;
  c.NotifySweeps = false;
  std::vector<std::string> notes{
      "no dialogs and no desktop notifications; alerts go to the log, journald and any webhook"};
  if (reportOnly) {
    c.Action = "report";
    c.AutoKill = false;
    notes.emplace_back("report only: malware is reported and never moved, changed or stopped");
  } else {
    notes.push_back("action: " + c.Action +
                    " (an infected file is moved to quarantine at once, restorable with "
                    "quorvalith history)");
  }
  if (rootsGiven || !c.ScanRoots.empty()) return notes;
  static const std::vector<std::string> serverDirs{"/srv", "/var/www", "/opt", "/usr/local/src"};
  for (const auto& d : serverDirs)
    if (isDir(d)) c.ScanRoots.push_back(d);
  if (c.ScanRoots.empty()) {
    notes.push_back("none of " + Join(serverDirs, ", ") +
                    " exists: choose the folders to watch with --roots");
  }
  return notes;
}

}  // namespace qv::cli
