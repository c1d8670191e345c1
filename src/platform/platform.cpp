#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "platform/host.h"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kShellRCFiles = {
    ".bashrc",
    ".bash_profile",
    ".profile",
    ".zshrc",
    ".zprofile",
    ".zshenv",
    ".config/fish/config.fish",
    "Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1",
    "Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
};

constexpr std::array<std::string_view, 12> kCredentialFiles = {
    ".npmrc",
    ".git-credentials",
    ".netrc",
    "_netrc",
    ".config/gh/hosts.yml",
    ".config/hub",
    ".docker/config.json",
    ".aws/credentials",
    ".yarnrc",
    ".yarnrc.yml",
    ".pypirc",
    // dropped by the remote-access tool the malware installs
    ".config/runtimedev-link/agent.env",
};

constexpr std::array<std::string_view, 4> kEditorExtensionDirs = {
    ".vscode/extensions",
    ".cursor/extensions",
    ".vscode-oss/extensions",
    ".windsurf/extensions",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEditors = {{
    {"VS Code", "Code"},
    {"VS Code Insiders", "Code - Insiders"},
    {"VSCodium", "VSCodium"},
    {"Cursor", "Cursor"},
    {"Windsurf", "Windsurf"},
    {"Positron", "Positron"},
}};

constexpr std::array<std::string_view, 26> kProjectDirs = {
    "projects",
    "Projects",
    "dev",
    "Dev",
    "code",
    "Code",
    "work",
    "src",
    "repos",
    "Documents/projects",
    "Documents/dev",
    "Documents/code",
    "Documents/GitHub",
    "Desktop/projects",
    "Desktop/dev",
    "Developer",
    "Coding",
    "workspace",
    "www",
    "sites",
    "source",
    "source/repos",
    "git",
    "GitHub",
    "Downloads",
    "Desktop",
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Existence tests follow symbolic links.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p), ec);
}

bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(fs::path(p), ec);
}

}  // namespace

std::string Info::Join(std::initializer_list<std::string_view> parts) const {
  const bool win = IsWindows();
  auto isSep = [win](char c) { return c == '/' || (win && c == '\\'); };
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    // The leading part is a folder the system gave us (Home, an environment value) and is
    // kept as it is; the parts after it are written with "/".
    bool convert = win && !first;
    first = false;
    if (part.empty()) continue;
    std::string p(part);
    if (convert) std::replace(p.begin(), p.end(), '/', '\\');
    if (out.empty()) {
      out = std::move(p);
      continue;
    }
    size_t b = 0;
    while (b < p.size() && isSep(p[b])) ++b;
    // Keep a root such as "/" whole; drop other trailing separators before adding one.
    while (out.size() > 1 && isSep(out.back()) && !(win && out.size() == 3 && out[1] == ':')) {
      out.pop_back();
    }
    if (!isSep(out.back())) out += Sep();
    out.append(p, b, std::string::npos);
  }
  return out;
}

std::string Info::DisplayName() const { return DisplayNameFor(OS, ReadHostFacts()); }

bool Info::SystemInstalled() const {
  if (!IsLinux()) return false;
  std::string unit =
      SysRoot.empty() ? std::string(kSystemUnit) : SysRoot + std::string(kSystemUnit);
  std::error_code ec;
  fs::file_status st = fs::status(unit, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string Info::DataDir() const {
  if (std::string h = env("QUORVALITH_HOME"); !h.empty()) return h;
  if (EffectiveUID && EffectiveUID() == 0 && SystemInstalled()) {
    std::string sys = env("QUORVALITH_SYSTEM_DIR");
    return sys.empty() ? std::string(kSystemDataDir) : sys;
  }
  std::string dir = Join({Home, ".quorvalith"});
  if (isDir(dir)) return dir;
  // The folder name of an earlier release, still honoured.
  std::string old = Join({Home, ".draskovine"});
  if (isDir(old)) return old;
  return dir;
}

std::string Info::InstallDir() const {
  if (std::string d = env("QUORVALITH_INSTALL_DIR"); !d.empty()) return d;
  if (IsWindows()) return Join({LocalAppData(), "Programs", "QuorValith"});
  if (IsMac()) return Join({Home, "Library", "Application Support", "QuorValith"});
  return Join({Home, ".local", "share", "quorvalith"});
}

std::string Info::ExeName() const { return IsWindows() ? "quorvalith.exe" : "quorvalith"; }

std::string Info::LocalAppData() const {
  if (std::string d = env("LOCALAPPDATA"); !d.empty()) return d;
  return Join({Home, "AppData", "Local"});
}

std::string Info::AppData() const {
  if (std::string d = env("APPDATA"); !d.empty()) return d;
  return Join({Home, "AppData", "Roaming"});
}

std::string Info::LocalShare() const {
  if (IsWindows()) return LocalAppData();
  if (IsMac()) return Join({Home, "Library", "Application Support"});
  return Join({Home, ".local", "share"});
}

std::string Info::ConfigDir() const {
  if (IsWindows()) return AppData();
  return Join({Home, ".config"});
}

std::string Info::HostsFile() const {
  if (!IsWindows()) return "/etc/hosts";
  std::string root = env("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return Join({root, "System32", "drivers", "etc", "hosts"});
}

std::vector<std::string> Info::ShellRCFiles() const {
  std::vector<std::string> out;
  for (std::string_view rel : kShellRCFiles) {
    std::string p = Join({Home, rel});
    if (exists(p)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> Info::CredentialFiles() const {
  std::vector<std::string> out;
  for (std::string_view rel : kCredentialFiles) {
    std::string p = Join({Home, rel});
    if (exists(p)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> Info::EditorDirs() const {
  std::vector<std::string> candidates;
  for (std::string_view rel : kEditorExtensionDirs) candidates.push_back(Join({Home, rel}));
  // Desktop applications the malware also injects into: Discord and GitHub Desktop.
  if (IsWindows()) {
    candidates.push_back(Join({AppData(), "discord"}));
    candidates.push_back(Join({LocalAppData(), "GitHubDesktop"}));
  } else if (IsMac()) {
    candidates.push_back(Join({LocalShare(), "discord"}));
    candidates.push_back(Join({LocalShare(), "GitHub Desktop"}));
  } else {
    candidates.push_back(Join({Home, ".config/discord"}));
    candidates.push_back(Join({Home, ".config/GitHub Desktop"}));
  }
  std::vector<std::string> out;
  for (std::string& c : candidates) {
    if (isDir(c)) out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::string> Info::EditorSettings() const {
  std::string root;
  if (IsWindows()) {
    root = AppData();
  } else if (IsMac()) {
    root = Join({Home, "Library", "Application Support"});
  } else {
    root = Join({Home, ".config"});
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, folder] : kEditors) {
    std::string base = Join({root, folder});
    if (isDir(base)) out[std::string(name)] = Join({base, "User", "settings.json"});
  }
  return out;
}

std::vector<std::string> Info::CommonProjectDirs() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view rel : kProjectDirs) {
    std::string p = Join({Home, rel});
    if (!isDir(p)) continue;
    // One root per real folder: a link and its target count once, and so do
    // "projects" and "Projects" on Windows, where names ignore case.
    std::error_code ec;
    std::string id = fs::canonical(fs::path(p), ec).string();
    if (ec || id.empty()) id = p;
    if (IsWindows()) id = AsciiLower(id);
    if (!seen.insert(id).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qv::platform
