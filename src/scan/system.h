#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "findings/findings.h"
#include "iocs/iocs.h"
#include "platform/platform.h"
#include "scan/clean_cache.h"
#include "ui/ui.h"

// The machine scanner: running processes, live connections to known command-and-control
// servers and the start-up entries malware leaves behind. It only reads and reports.

namespace qv::scan {

using MachineFindings = std::vector<findings::Finding>;

// System is built by its caller for one sweep, pass or step. The hooks stand in for the
// platform operations of P when set; callers normally leave them unset.
struct System {
  const platform::Info* P = nullptr;
  ui::UI* UI = nullptr;
  iocs::IOCsPtr I;
  bool WaitForSource = false;
  std::function<platform::ProcIO(int)> procIO{};
  std::function<std::vector<platform::Conn>()> conns{};
  std::function<int64_t(int)> started{};
  std::function<std::string(int)> exe{};
  scan::CleanFiles* CleanFiles = nullptr;
  std::function<Result<std::vector<platform::Proc>>()> procList{};
  std::function<Result<std::vector<platform::Conn>>()> connList{};
  // The current user's "Run" key values (Windows); unset, there is no registry to read.
  std::function<std::map<std::string, std::string>()> runKeysFn{};
  // This program's executable; unset, platform::Exe().
  std::string ownExe{};

  // The full machine check; force raises the credential check as after an infection.
  MachineFindings ScanAll(bool force);
  // Processes and connections only.
  MachineFindings Quick();

  MachineFindings CheckProcesses();
  MachineFindings CheckNetwork();

  MachineFindings CheckCron();
  MachineFindings CheckSystemdUser();
  MachineFindings CheckXDGAutostart();
  MachineFindings CheckLaunchd();
  MachineFindings CheckWindowsTasks();
  MachineFindings CheckShellRC();
  std::map<std::string, std::string> runKeys() const;

  // Remote-access traces, credentials, editors, hosts file and portable runtimes.
  MachineFindings CheckRAT();
  MachineFindings CheckCredentials(bool infected);
  MachineFindings CheckEditorInjection();
  MachineFindings CheckHosts();
  MachineFindings CheckPortableRuntime();

  // Process matching shared with the process watch.
  using OwnTest =
      std::function<bool(int pid, int ppid, std::string_view name, std::string_view cmd)>;
  OwnTest isOwnProgram() const;
  // (indicator, kill indicator), each null when none matched.
  std::pair<const RE2*, const RE2*> matchProc(int pid, int ppid, std::string_view name,
                                              std::string_view cmd) const;
  std::pair<const RE2*, const RE2*> matchProcess(std::string_view name, std::string_view cmd) const;
  bool isRealGit(int pid) const;

  // The hooks, or the platform operations they stand in for (nothing without P).
  platform::ProcIO procIOOf(int pid) const;
  std::vector<platform::Conn> liveConns() const;
  int64_t startedOf(int pid) const;
  std::string exeOf(int pid) const;

  // Interactive Node.js shells hidden from the user, and the project scans they start.
  bool nodeREPLProc(const platform::Proc& p) const;
  MachineFindings checkHiddenNode(const std::vector<platform::Proc>& candidates,
                                  const std::vector<platform::Proc>& all);
  MachineFindings takePendingSources();

 private:
  Result<std::vector<platform::Proc>> listProcs() const;
  std::string os() const { return P ? P->OS : std::string(); }
  void progress(std::string_view msg) const;
  // Runs a listing program of the cron and systemd checks; the outcome says whether its
  // output is a full answer, nothing to check, or a failed check.
  struct listing {
    bool failed = false;
    std::string out;
    std::string reason;
  };
  listing runListing(std::string_view program, const std::vector<std::string>& args,
                     const std::vector<std::string_view>& nothingToCheck) const;
};

// The finding of a check that could not read what it checks (subject: "running processes",
// "network connections", ...).
findings::Finding incompleteFinding(std::string_view subject, std::string_view reason);

// The first n bytes of s (all of it when shorter); a cut may split a UTF-8 character.
inline std::string_view firstBytes(std::string_view s, size_t n) {
  return s.substr(0, std::min(n, s.size()));
}

// True when text holds any of the strings; an empty string matches every text.
bool containsAny(std::string_view text, const std::vector<std::string>& list);
bool containsAny(std::string_view text, std::initializer_list<std::string_view> list);

// The own set: this process, other running copies of this program and all they started.
std::set<int> ownProcessTree(const std::vector<platform::Proc>& list, int self,
                             const System::OwnTest& test);

// Command-line normalisation, applied before matching and when evidence is shown.
std::string stripAppImageMount(std::string_view cmd);
std::string stripSandboxMounts(std::string_view name, std::string_view cmd);
std::string stripGitPatterns(std::string_view name, std::string_view cmd);
std::string normaliseCmd(std::string_view name, std::string_view cmd);
bool isGitName(std::string_view name);
std::string stripGitPathspecs(std::string_view cmd);
// The first match of re in cmd (in the pathspec-free form for git), possibly empty.
std::string shownMatch(const RE2& re, std::string_view name, std::string_view cmd);

// Whether the folder is a FUSE mount point in the mount table text (/proc/self/mountinfo).
bool mountIsFuse(std::string_view mountinfo, std::string_view folder);
// Replaceable test; the default reads /proc/self/mountinfo.
extern std::function<bool(const std::string&)> isFuseMount;

findings::Finding processFinding(int pid, int ppid, std::string_view name, std::string_view cmd,
                                 const RE2* indicator, const RE2* kill, bool windows);
findings::Finding c2Finding(std::string_view ip, uint32_t port, int pid, std::string_view cmd,
                            std::string_view iocVersion, std::string_view os);

// The well-known locations of git.
extern const std::vector<std::string> genuineGitPaths;

// The cache of processes found clean, shared by every System and the process watch.
class procVerdictCache {
 public:
  bool has(const iocs::IOCsPtr& set, const std::string& key) const;
  void add(const iocs::IOCsPtr& set, const std::string& key);
  size_t size() const;
  static constexpr size_t kLimit = 5000;

 private:
  mutable std::mutex mu_;
  iocs::IOCsPtr set_;  // held, so a freed set's address cannot come back as a new one
  std::set<std::string, std::less<>> keys_;
};
extern procVerdictCache procVerdicts;

}  // namespace qv::scan
