#pragma once

// The commands that turn protection on and off and hand information back to the user:
// harden, protect, install, uninstall, alerts, report and feedback, with the seams their
// tests replace so nothing real on the machine is touched.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "feedback/feedback.h"
#include "platform/platform.h"
#include "protect/elevate.h"
#include "protect/netblock.h"
#include "service/service.h"
#include "ui/ui.h"

namespace qv::cli {

// Hardens every editor found and handles npm's ignore-scripts.
void doHarden(const platform::Info& p, ui::UI& u, bool npm, bool dryRun);
// The text as an ok line when ok, else as an error line.
void say(ui::UI& u, bool ok, std::string_view text);
// Re-runs the program elevated with args (the first being "protect"); the exit code.
int elevateOrHint(ui::UI& u, const platform::Info& p, const std::vector<std::string>& args);

// The running program's path, links resolved.
extern std::function<std::string()> programPath;
// Seams: this machine's facts, the network blocker, the administrator test and elevation.
extern std::function<platform::Info()> machineInfo;
extern std::function<protect::NetBlocker(const platform::Info&, iocs::IOCsPtr, ui::UI*)> newBlocker;
extern std::function<bool()> isAdmin;
extern std::function<protect::ElevateResult(const platform::Info&, const std::string& exe,
                                            const std::vector<std::string>& args, bool preferGUI)>
    elevate;

// install and uninstall.
struct InstallResult {
  bool installed = false;
  std::string message;      // one or more lines
  std::string pathMessage;  // what putting the command on the PATH did
};
struct ScanOpts;
// The server profile: no dialogs or notices, report-only on request, server folders as
// roots when none are set; the lines that say what it did.
std::vector<std::string> applyServerProfile(config::Config& c, bool reportOnly, bool rootsGiven,
                                            const std::function<bool(const std::string&)>& isDir);
// The folder test install hands the profile: the path exists and is a folder.
bool dirExists(const std::string& path);
void installBlock(ui::UI& u, const Ctx& c, const std::string& exe, bool dryRun, bool unattended);
void removeC2Block(const Ctx& c, ui::UI& u);
extern std::function<service::Manager(const Ctx&)> newManager;
extern std::function<InstallResult(const Ctx&, const service::Manager&)> installService;
extern std::function<int(Ctx&, const ScanOpts&)> sweep;
extern std::function<bool(protect::NetBlocker&)> c2BlockPresent;
// Starts the program detached and unwaited; the child's id when known, else -1.
extern std::function<Result<int>(const std::string& program, const std::vector<std::string>& args)>
    startDetached;
extern std::function<void(const Ctx&, const std::string& title, const std::string& text)>
    desktopNotice;
// One answer line from standard input.
extern std::function<std::string()> readAnswer;

// report: the redactor for this user, and the masking of evidence and paths.
feedback::Redactor redactorFor(const std::string& home, const std::string& host);
std::string reportClean(const feedback::Redactor& r, std::string_view evidence);
std::string displayPath(const feedback::Redactor& r, std::string_view path, std::string_view root);
std::string pathClean(const feedback::Redactor& r, std::string_view text);
// "running (last seen 61s ago)", "stopped (last seen 2h3m0s ago)" or "not running".
std::string reportGuardText(bool found, double ageSeconds, bool fresh);
std::string buildReport(const Ctx& c, const std::string& path);
// The address of the project's page for a new issue.
inline constexpr std::string_view kNewIssueURL =
    "https://github.com/quorvalith/quorvalith/issues/new";

// alerts: the cut of dialog texts and the dialog's lock file.
std::string clip(std::string_view s, size_t n);
class DialogLock {
 public:
  DialogLock() = default;
  DialogLock(const DialogLock&) = delete;
  DialogLock& operator=(const DialogLock&) = delete;
  ~DialogLock();
  // False when another alerts dialog holds the lock.
  bool Take(const std::string& dataDir, time_t now);

 private:
  std::string path_;
};
// feedback: summary.txt of the bundle.
std::string feedbackSummary(const Ctx& c);

// The text's lines without their line feeds; trailing line feeds make no empty lines.
std::vector<std::string> textLines(std::string_view text);

void registerHardenProtect();
void registerInstall();
void registerAlerts();
void registerReport();
void registerFeedback();

}  // namespace qv::cli
