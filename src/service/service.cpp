/*
 * Installs, previews, removes, queries and restarts the background guard as a service, with the
 * systemd work done here and the Windows and macOS work handed to other Manager methods. New fixes
 * the paths and the system or user mode, and Exe, Command and UnitPath derive everything else from
 * those fields. Install places the program before registering it, because the unit names that
 * program. On Linux the unit file must be on disk before systemctl is called, and Uninstall first
 * checks that the unit is this installer's own. Outcomes carry text for the user, and a failed
 * systemctl call becomes one line of it.
 */
#include "service/service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/strings.h"
#include "helpers/helpers.h"

namespace qv::service {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kChildLimit{60};
constexpr size_t kErrBytes = 200;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Uses lstat, so a link whose target is gone still counts as present and is not mistaken for a
// missing unit.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Goes by the effective user id; USER is consulted only when the account lookup gives no name, and
// the result is empty when that is unset too.
std::string userName() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) {
    return res->pw_name;
  }
  return env("USER");
}

// The manager's systemctl words: "--user" for the per-user unit.
std::vector<std::string> ctlArgs(bool system, std::initializer_list<std::string> words) {
  std::vector<std::string> args;
  if (!system) args.emplace_back("--user");
  args.insert(args.end(), words);
  return args;
}

}  // namespace

// The system mode is detected here once and then steers paths, command and systemctl scope alike.
// Version and Env stay unset for the caller to fill.
Manager New(const platform::Info& p, const std::string& dataDir) {
  Manager m;
  m.P = p;
  m.DataDir = dataDir;
  m.Log = JoinPath(dataDir, "guard.log");
  m.Src = platform::Exe();
  m.System = p.IsLinux() && p.SystemInstalled();
  return m;
}

std::string Manager::Exe() const {
  if (System) {
    // The same system copy the persistent network block runs; the system folder's variable
    // does not move it (tests set the system root).
    return P.SysRoot + std::string(kSystemExe);
  }
  return P.Join({P.InstallDir(), P.ExeName()});
}

std::vector<std::string> Manager::Command() const {
  std::vector<std::string> cmd{Exe(), "guard"};
  if (System) cmd.emplace_back("--verbose");
  return cmd;
}

// On Windows this is the Startup script, the fallback to the scheduled task, rather than the main
// registration.
std::string Manager::UnitPath() const {
  if (P.IsLinux()) {
    if (System) return P.SysRoot + std::string(platform::kSystemUnit);
    return P.Join({P.Home, ".config", "systemd", "user", kUnitName});
  }
  if (P.IsMac()) {
    return P.Join({P.Home, "Library", "LaunchAgents", std::string(kAgentLabel) + ".plist"});
  }
  return P.Join({P.AppData(), "Microsoft", "Windows", "Start Menu", "Programs", "Startup",
                 "QuorValithGuard.vbs"});
}

namespace {

// The user unit depends on QUORVALITH_HOME at the time of the call, so ownUnit's text comparison
// matches only under the same value as at install.
Result<std::string> unitText(const Manager& m) {
  if (m.System) return SystemUnit(m.Command(), m.DataDir);
  return UserUnit(m.Command(), m.Log, env("QUORVALITH_HOME"));
}

// Runs systemctl; "" on success, else "<words> failed: <error output>".
std::string systemctl(const Manager& m, const std::vector<std::string>& args) {
  auto r = m.P.RunEnv(kChildLimit, {}, "systemctl", args);
  if (r.code == 0) return "";
  std::string err(TrimAsciiSpace(r.err));
  // Cut after trimming, so leading blanks do not use up the 200 bytes.
  if (err.size() > kErrBytes) err.resize(kErrBytes);
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  return Join(words, " ") + " failed: " + err;
}

Outcome installLinux(const Manager& m) {
  if (m.System && !platform::IsAdmin()) {
    return {false, "installing the system service needs administrator rights: run it with sudo"};
  }
  auto text = unitText(m);
  if (!text) return {false, "cannot write the unit: " + text.error().Text()};
  const std::string unit = m.UnitPath();
  if (auto mk = MkdirAll(DirName(unit), 0755); !mk) return {false, mk.error().Text()};
  // RecordUnit hashes what is on disk, so it has to follow this write. Its failure is ignored,
  // since ownUnit can still compare the text.
  if (auto w = atomicfile::WriteMode(unit, *text, 0644); !w) return {false, w.error().Text()};
  (void)RecordUnit(m.DataDir, unit);
  if (m.System) {
    const std::string envFile = m.P.SysRoot + std::string(kSystemEnvFile);
    // Written only when missing, so settings an administrator put there survive a reinstall.
    if (!exists(envFile)) {
      if (auto mk = MkdirAll(DirName(envFile), 0755); !mk) return {false, mk.error().Text()};
      if (auto w = atomicfile::WriteMode(envFile, kSystemEnvText, 0600); !w) {
        return {false, w.error().Text()};
      }
    }
  }
  // The order matters: systemd must reload to see the new file before it can enable it, and
  // restart, unlike start, also replaces a guard that is already running. The first failure ends
  // the sequence.
  for (const auto& step : {std::vector<std::string>{"daemon-reload"},
                           std::vector<std::string>{"enable", std::string(kUnitName)},
                           std::vector<std::string>{"restart", std::string(kUnitName)}}) {
    std::vector<std::string> args;
    if (!m.System) args.emplace_back("--user");
    args.insert(args.end(), step.begin(), step.end());
    if (auto failed = systemctl(m, args); !failed.empty()) return {false, failed};
  }
  if (!m.System) {
    // Keeps the user's manager, and so the guard, running without an open session; a
    // system without loginctl answers 127 and is left as it is.
    (void)m.P.RunEnv(kChildLimit, {}, "loginctl", {"enable-linger", userName()});
    return {true, "systemd --user unit installed and started: " + unit};
  }
  return {true, "systemd system service installed and started: " + unit};
}

// Whether the unit at the path is one this installer wrote: its content is the recorded
// one, or the very text it writes (a unit of an earlier release, before units were
// recorded, may lack the descriptor limit line). A unit the user wrote is left alone.
bool ownUnit(const Manager& m, const std::string& unit) {
  // The record is tried first because it still matches when the text this version would write has
  // changed.
  if (IsRecordedUnit(m.DataDir, unit)) return true;
  auto want = unitText(m);
  auto have = helpers::ReadWhole(unit, 1 << 20);
  // A unit that cannot be read or rebuilt counts as foreign, which leaves it in place.
  if (!want || !have) return false;
  if (*have == *want) return true;
  std::string older = *want;
  // Drops the whole line with its line feed. With at = 10 and "LimitNOFILE=16384" at 11 to 27, the
  // line feed is at 28, so 28 - 10 = 18 characters go from 11 on.
  if (size_t at = older.find("\nLimitNOFILE="); at != std::string::npos) {
    older.erase(at + 1, older.find('\n', at + 1) - at);
  }
  return *have == older;
}

}  // namespace

std::string Manager::Preview() const {
  std::string out = "would copy " + Src + " -> " + Exe() + "\n";
  if (P.IsLinux()) {
    auto text = unitText(*this);
    if (!text) return out + "cannot write the unit: " + text.error().Text() + "\n";
    return out + "would write " + UnitPath() + ":\n" + *text;
  }
  if (P.IsMac()) return out + "would write " + UnitPath() + ":\n" + agentText();
  if (P.IsWindows()) {
    return out + "would register scheduled task '" + std::string(kTaskName) +
           "' running: " + TaskRun(Command()) + "\n  fallback: " + UnitPath() + "\n";
  }
  return out + "unsupported platform " + P.OS + "\n";
}

Outcome Manager::Install() const {
  if (auto mk = MkdirAll(DataDir, 0700); !mk) return {false, mk.error().Text()};
  if (P.IsLinux() && System && !platform::IsAdmin()) {
    return {false, "installing the system service needs administrator rights: run it with sudo"};
  }
  if (!P.IsLinux() && !P.IsWindows() && !P.IsMac()) return {false, "unsupported platform"};
  // Windows does not let a running program's file be overwritten, so the guard stops before the
  // copy.
  if (P.IsWindows()) stopWindows();
  std::string first;
  auto placed = PlaceBinary();
  if (!placed) {
    // A newer installed copy is no failure: it stays, and the service is registered for it all the
    // same. Any other error ends here, before a unit could point at a missing program.
    if (!placed.error().Is(ErrNewerInstalled)) {
      return {false, "could not copy the program to " + Exe() + ": " + placed.error().Text()};
    }
    first = "kept " + Exe() + ": " + placed.error().Text() + "\n";
  } else {
    if (!placed->note.empty()) first += placed->note + "\n";
    if (placed->copied) first += "installed " + Exe() + "\n";
  }
  Outcome reg = P.IsWindows() ? installWindows() : P.IsMac() ? installMac() : installLinux(*this);
  // The notes about the copy are kept even when the registration fails, as the program has been
  // placed by then.
  return {reg.ok, first + reg.message};
}

Outcome Manager::Uninstall() const {
  if (P.IsWindows()) return uninstallWindows();
  if (P.IsMac()) return uninstallMac();
  if (!P.IsLinux()) return {false, "unsupported platform"};
  if (System && !platform::IsAdmin()) {
    return {false, "removing the system service needs administrator rights: run it with sudo"};
  }
  const std::string unit = UnitPath();
  // An absent unit is a success, so uninstalling twice does no harm and systemctl is not called.
  if (!exists(unit)) {
    return {true, System ? "systemd system service not installed" : "systemd unit not installed"};
  }
  // Must come before disable, otherwise a service the user wrote would be stopped.
  if (!ownUnit(*this, unit)) {
    return {false, "kept " + unit + ": it was not written by quorvalith install"};
  }
  // Each step is reported as it went: a failed disable can leave the guard running.
  std::vector<std::string> lines;
  bool ok = true;
  if (auto failed = systemctl(*this, ctlArgs(System, {"disable", "--now", std::string(kUnitName)}));
      !failed.empty()) {
    lines.push_back(failed);
    ok = false;
  }
  std::error_code ec;
  fs::remove(unit, ec);
  if (ec) {
    lines.push_back("could not remove " + unit + ": " + ec.message());
    // Without the removal there is nothing for systemd to reload, so this returns early.
    return {false, Join(lines, "\n")};
  }
  if (auto failed = systemctl(*this, ctlArgs(System, {"daemon-reload"})); !failed.empty()) {
    lines.push_back(failed);
    ok = false;
  }
  lines.emplace_back(System ? "systemd system service removed" : "systemd unit removed");
  return {ok, Join(lines, "\n")};
}

std::string Manager::Status() const {
  if (P.IsWindows()) return statusWindows();
  if (P.IsMac()) return statusMac();
  if (!P.IsLinux()) return "unknown";
  // The exit code is ignored because is-active exits non-zero for an inactive unit while still
  // printing its state.
  auto r = P.RunEnv(kChildLimit, {}, "systemctl",
                    ctlArgs(System, {"is-active", std::string(kUnitName)}));
  std::string state(TrimAsciiSpace(r.out));
  // "inactive" is also printed for an unknown unit; the missing file tells the two apart.
  if ((state.empty() || state == "inactive") && !exists(UnitPath())) return "not installed";
  return state.empty() ? "unknown" : state;
}

Outcome Manager::Restart() const {
  if (P.IsWindows()) return restartWindows();
  if (P.IsMac()) return restartMac();
  if (!P.IsLinux()) return {false, "unsupported platform"};
  if (!exists(UnitPath())) return {false, "guard service not installed"};
  // --no-block: the guard may be asking for its own restart and must not wait for it.
  auto failed =
      systemctl(*this, ctlArgs(System, {"--no-block", "restart", std::string(kUnitName)}));
  if (!failed.empty()) return {false, failed};
  return {true, "guard restarted"};
}

::qv::Status Manager::RestartFromGuard(const std::string& program) const {
  bool managed = false;
  // systemd sets INVOCATION_ID for the processes of a unit, and launchd puts the job label in
  // XPC_SERVICE_NAME. On Windows managed stays false, so the program is started detached.
  if (P.IsLinux()) managed = !env("INVOCATION_ID").empty();
  if (P.IsMac()) managed = env("XPC_SERVICE_NAME") == kAgentLabel;
  if (managed) {
    Outcome r = Restart();
    // A failed service restart is returned and not followed by a detached start.
    if (!r.ok) return Fail(r.message);
    return {};
  }
  return StartDetached(program, {"guard"});
}

}  // namespace qv::service
