// Start-up and persistence entries: scheduled tasks, the Startup folder and Run key,
// shell start-up files, cron, systemd user units, XDG autostart and launch agents.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/system.h"

namespace qv::scan {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kUnitLimit = 1 << 20;
constexpr int64_t kShellLimit = 5 << 20;

// This program's own start-up entries, exempted by their exact names only: an entry that
// merely carries the product word in its name is judged like any other.
constexpr std::string_view kOwnUnit = "quorvalith-guard.service";
constexpr std::string_view kOwnLaunchAgent = "com.quorvalith.guard.plist";
constexpr std::string_view kOwnStartupScript = "quorvalithguard.vbs";  // compared lower-cased
const std::vector<std::string_view> kOwnTasks = {"quorvalith guard", "quorvalith netblock"};

struct dirEntry {
  std::string name;
  std::string path;  // as listed; a Windows path joined on this system names no file
  bool dir = false;
};

// The folder's entries by name; nothing when it cannot be read.
std::vector<dirEntry> listDir(const std::string& dir) {
  std::vector<dirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    out.push_back({it->path().filename().string(), it->path().string(), it->is_directory(sec)});
  }
  std::sort(out.begin(), out.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string readHead(const std::string& path, int64_t limit) {
  return helpers::head(path, limit).value_or(std::string());
}

std::string baseOf(std::string_view path, bool windows) {
  size_t slash = windows ? path.find_last_of("/\\") : path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const RE2& taskNameRe() {
  static const RE2 re(R"re(^"[^"]*","([^"]+)")re");
  return re;
}

}  // namespace

std::map<std::string, std::string> System::runKeys() const {
  if (runKeysFn) return runKeysFn();
  return {};  // no registry on this system
}

MachineFindings System::CheckWindowsTasks() {
  if (os() != "windows" || P == nullptr) return {};
  MachineFindings out;
  std::string csv = P->Run(40s, "schtasks", {"/query", "/fo", "CSV", "/v"});
  for (std::string_view line : lines(csv)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string lower = AsciiLower(line);
    if (!containsAny(lower, {"runtimedev", "vscodeupdater", "microsoftclroptimization",
                             "svchostupdate", "wscript.exe //b", "node -e", "python -c"})) {
      continue;
    }
    std::string name;
    RE2::PartialMatch(line, taskNameRe(), &name);
    std::string bare = AsciiLower(name);
    if (!bare.empty() && bare.front() == '\\') bare.erase(0, 1);
    if (std::find(kOwnTasks.begin(), kOwnTasks.end(), bare) != kOwnTasks.end()) continue;
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "persistence_schtasks";
    f.Title = "RAT scheduled task";
    f.Details = std::string(firstBytes(line, 200));
    f.Remediation = fmt::format("schtasks /Delete /TN \"{}\" /F", name);
    f.Meta.Schtask = name;
    out.push_back(std::move(f));
  }

  std::string startup =
      P->Join({P->AppData(), "Microsoft", "Windows", "Start Menu", "Programs", "Startup"});
  for (const dirEntry& e : listDir(startup)) {
    if (e.dir) continue;
    std::string lower = AsciiLower(e.name);
    if (lower == kOwnStartupScript) continue;
    if (!containsAny(lower, {"runtimedev", "vscode", "updater", "svchost", "clroptim"})) continue;
    findings::Finding f;
    f.Severity = findings::Severity::High;
    f.Category = "persistence_startup";
    f.Title = "Suspicious Startup item: " + e.name;
    f.Path = P->Join({startup, e.name});
    f.Remediation = fmt::format("del \"{}\"", f.Path);
    out.push_back(std::move(f));
  }

  for (const auto& [name, value] : runKeys()) {
    std::string lower = AsciiLower(value);
    if (!containsAny(lower, {"runtimedev", "vscodeupdater", "microsoftclroptimization",
                             "svchostupdate", "node -e", "python -c", ".woff2"})) {
      continue;
    }
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "persistence_registry";
    f.Title = "Suspicious HKCU Run key: " + name;
    f.Details = std::string(firstBytes(value, 200));
    // A value name may hold a double quote, which would end the quoted name in a copied
    // command and run the rest; such a name is only pointed at.
    bool plain = std::none_of(name.begin(), name.end(), [](char c) {
      return c == '"' || static_cast<unsigned char>(c) < 0x20;
    });
    f.Remediation =
        plain ? fmt::format(
                    "reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" "
                    "/v \"{}\" /f",
                    name)
              : fmt::format(
                    "Remove the value {} from HKCU\\Software\\Microsoft\\Windows\\"
                    "CurrentVersion\\Run in the Registry Editor.",
                    Quote(name));
    out.push_back(std::move(f));
  }
  return out;
}

MachineFindings System::CheckShellRC() {
  if (P == nullptr || !I) return {};
  MachineFindings out;
  const bool windows = os() == "windows";
  for (const std::string& file : P->ShellRCFiles()) {
    std::string text = readHead(file, kShellLimit);
    for (const auto& re : I->Shell) {
      re2::StringPiece m;
      if (!re || !re->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) continue;
      findings::Finding f;
      f.Severity = findings::Severity::High;
      f.Category = "shell_injection";
      f.Title = "Suspicious code in " + baseOf(file, windows);
      f.Path = file;
      f.Details = std::string(firstBytes(std::string_view(m.data(), m.size()), 120));
      f.Remediation = fmt::format("Edit {}; remove anything you didn't add.",
                                  windows ? file : ShellQuote(file));
      out.push_back(std::move(f));
      break;
    }
  }
  return out;
}

MachineFindings System::CheckCron() {
  if (os() == "windows" || P == nullptr || !I) return {};
  MachineFindings out;
  listing l = runListing("crontab", {"-l"}, {"no crontab for"});
  for (std::string_view raw : lines(l.out)) {
    std::string_view line = TrimAsciiSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::string lower = AsciiLower(line);
    if (!containsAny(lower, I->ScheduledTaskKeywords) &&
        lower.find("@reboot") == std::string::npos) {
      continue;
    }
    findings::Finding f;
    bool critical = containsAny(lower, I->ScheduledTaskCritical);
    f.Severity = critical ? findings::Severity::Critical : findings::Severity::Warning;
    f.Category = "persistence_cron";
    f.Title = "Suspicious crontab entry";
    f.Details = std::string(firstBytes(line, 160));
    f.Remediation = "crontab -e   # remove the line you didn't add";
    if (critical) f.Meta.CronLine = std::string(raw);
    out.push_back(std::move(f));
  }
  if (l.failed) out.push_back(incompleteFinding("crontab entries", l.reason));

  for (const char* dir : {"/etc/cron.d", "/etc/cron.daily", "/etc/cron.hourly"}) {
    std::string folder = P->SysRoot + dir;
    for (const dirEntry& e : listDir(folder)) {
      if (e.dir) continue;
      std::string path = JoinPath(folder, e.name);
      std::string lower = AsciiLower(readHead(path, kUnitLimit));
      if (!containsAny(lower, {"runtimedev", "vscodeupdater", "node -e", "curl", "wget"})) continue;
      findings::Finding f;
      f.Severity = findings::Severity::High;
      f.Category = "persistence_cron";
      f.Title = "Suspicious system cron file: " + e.name;
      f.Path = path;
      f.Remediation = "sudo rm " + ShellQuote(path);
      out.push_back(std::move(f));
    }
  }
  return out;
}

MachineFindings System::CheckSystemdUser() {
  if (os() != "linux" || P == nullptr || !I) return {};
  MachineFindings out;
  std::string root = P->Join({P->Home, ".config", "systemd", "user"});
  std::vector<std::string> units;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string path = it->path().string();
    if (std::string_view(path).ends_with(".service")) units.push_back(path);
  }
  std::sort(units.begin(), units.end());
  for (const std::string& path : units) {
    std::string name = BaseName(path);
    if (name == kOwnUnit) continue;
    std::error_code xec;
    if (!fs::exists(path, xec)) continue;
    std::string text = readHead(path, kUnitLimit);
    if (!containsAny(name, I->RATServiceNames) &&
        !containsAny(text, {"VSCodeUpdater", "runtimedev", "node -e", "start.sh", "SSTAR_",
                            "SvcHostUpdate"})) {
      continue;
    }
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "persistence_systemd";
    f.Title = "RAT systemd --user unit: " + name;
    f.Path = path;
    f.Details = std::string(firstBytes(text, 300));
    f.Remediation =
        fmt::format("systemctl --user disable --now {}\n  rm {}\n  systemctl --user daemon-reload",
                    ShellQuote(name), ShellQuote(path));
    f.Meta.Quarantine = true;
    f.Meta.SystemdUnit = name;
    f.Meta.Evidence = {"unit references RAT indicators"};
    out.push_back(std::move(f));
  }

  listing l = runListing("systemctl", {"--user", "list-units", "--all", "--no-pager", "--plain"},
                         {"Failed to connect to bus", "System has not been booted with systemd"});
  for (std::string_view line : lines(l.out)) {
    if (!containsAny(line, I->RATServiceNames)) continue;
    std::string_view trimmed = TrimAsciiSpace(line);
    // The first field names the loaded unit; the hint disables that very unit.
    std::string_view unit = trimmed.substr(0, trimmed.find_first_of(" \t"));
    std::string hint =
        containsAny(unit, I->RATServiceNames) ? ShellQuote(unit) : "runtimedev-link.service";
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "persistence_systemd";
    f.Title = "RAT unit loaded in systemd --user";
    f.Details = std::string(trimmed);
    f.Remediation = "systemctl --user disable --now " + hint;
    out.push_back(std::move(f));
  }
  if (l.failed) out.push_back(incompleteFinding("systemd user units", l.reason));
  return out;
}

MachineFindings System::CheckXDGAutostart() {
  if (P == nullptr) return {};
  MachineFindings out;
  std::string dir = P->Join({P->Home, ".config", "autostart"});
  for (const dirEntry& e : listDir(dir)) {
    if (!std::string_view(e.name).ends_with(".desktop")) continue;
    std::string path = P->Join({dir, e.name});
    std::string text = readHead(e.path, kUnitLimit);
    if (!containsAny(text, {"runtimedev", "VSCodeUpdater", "node -e", "RuntimeDev", "start.sh",
                            "SvcHostUpdate"})) {
      continue;
    }
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "persistence_autostart";
    f.Title = "RAT XDG autostart: " + e.name;
    f.Path = path;
    f.Details = std::string(firstBytes(text, 200));
    f.Remediation = "rm " + ShellQuote(path);
    f.Meta.Quarantine = true;
    out.push_back(std::move(f));
  }
  return out;
}

MachineFindings System::CheckLaunchd() {
  if (os() != "darwin" || P == nullptr || !I) return {};
  MachineFindings out;
  for (const std::string& dir :
       {P->Join({P->Home, "Library", "LaunchAgents"}), P->SysRoot + "/Library/LaunchAgents",
        P->SysRoot + "/Library/LaunchDaemons"}) {
    for (const dirEntry& e : listDir(dir)) {
      if (!std::string_view(e.name).ends_with(".plist") || e.name == kOwnLaunchAgent) continue;
      std::string path = JoinPath(dir, e.name);
      std::string text = readHead(path, kUnitLimit);
      if (!containsAny(e.name, I->RATServiceNames) &&
          !containsAny(text, {"runtimedev", "VSCodeUpdater", "SSTAR_", "node -e", "SvcHostUpdate",
                              ".woff2"})) {
        continue;
      }
      findings::Finding f;
      f.Severity = findings::Severity::Critical;
      f.Category = "persistence_launchd";
      f.Title = "RAT LaunchAgent: " + e.name;
      f.Path = path;
      f.Details = std::string(firstBytes(text, 200));
      f.Remediation = fmt::format("launchctl bootout gui/$(id -u) {}\n  rm {}", ShellQuote(path),
                                  ShellQuote(path));
      f.Meta.Quarantine = true;
      f.Meta.LaunchdPlist = path;
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace qv::scan
