// Payloads injected into editor extensions and Electron apps, compromised global npm
// packages and a backdoored global npm.
#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "deps/deps.h"
#include "deps/npmrc.h"
#include "helpers/helpers.h"
#include "scan/system.h"
#include "scan/traces.h"

namespace qv::scan {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kReadCap = 5 * 1024 * 1024;

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

std::function<std::string(const std::string&)> lookProgram = platform::LookPath;

// npm reads its prefix from the environment, then the user's settings, then the global
// settings; without one the prefix is the folder above node's (node's own on Windows).
std::string npmGlobalRoot(const platform::Info& info) {
  auto env = deps::npmEnv();
  std::string user;
  if (auto it = env.find("userconfig"); it != env.end() && !it->second.empty()) {
    user = it->second;
  } else if (auto home = deps::Facts().HomeDir(); home && !home->empty()) {
    user = JoinPath(*home, ".npmrc");
  }
  std::map<std::string, std::string> conf;
  if (std::string global = deps::npmGlobalConfig(env, user); !global.empty()) {
    for (auto& [k, v] : deps::npmrcLines(global)) conf[k] = v;
  }
  if (!user.empty()) {
    for (auto& [k, v] : deps::npmrcLines(user)) conf[k] = v;
  }
  for (const auto& [k, v] : env) conf[k] = v;
  std::string prefix = conf["prefix"];
  if (prefix.empty()) prefix = deps::getenv("PREFIX");
  if (prefix.empty()) {
    auto node = deps::Facts().LookNode();
    if (!node || node->empty()) return "";
    if (info.IsWindows()) {
      size_t sep = node->find_last_of("/\\");
      prefix = sep == std::string::npos ? std::string() : node->substr(0, sep);
    } else {
      prefix = DirName(DirName(resolved(*node)));
    }
    if (prefix.empty()) return "";
  }
  if (prefix.starts_with("~/")) {
    auto home = deps::Facts().HomeDir();
    if (!home || home->empty()) return "";
    prefix = JoinPath(*home, prefix.substr(2));
  }
  return info.IsWindows() ? info.Join({prefix, "node_modules"})
                          : info.Join({prefix, "lib", "node_modules"});
}

MachineFindings System::CheckEditorInjection() {
  progress("Checking editor and app injection points");
  MachineFindings out;
  if (P == nullptr || !I) return out;
  auto infectedText = [this](std::string_view text) {
    return (!text.empty() && I->MatchMarker(text)) || containsAny(text, I->XorKeys) ||
           containsAny(text, I->TronWallets);
  };
  for (const std::string& root : P->EditorDirs()) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      fs::file_type type = it->symlink_status(tec).type();
      if (type == fs::file_type::directory) {
        if (it->path().filename() == "node_modules") it.disable_recursion_pending();
        continue;
      }
      std::string path = it->path().string();
      std::string ext = helpers::Ext(path);
      if (ext != ".js" && ext != ".mjs" && ext != ".cjs") continue;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (Clean(CleanFiles, I, path, "editor", st)) continue;
      auto text = helpers::head(path, kReadCap);
      if (!text) continue;
      if (!infectedText(*text)) {
        Remember(CleanFiles, I, path, "editor", st);
        continue;
      }
      findings::Finding f;
      f.Severity = findings::Severity::Critical;
      f.Category = "editor_injection";
      f.Title = "Injected payload in editor/app file: " + BaseName(path);
      f.Path = path;
      f.Details = "Joyfill variant injects into VS Code, Cursor, Discord, GitHub Desktop.";
      f.Remediation = fmt::format("Reinstall the affected app; delete {}.", path);
      out.push_back(std::move(f));
    }
  }

  // The global npm is never run here: it may be the backdoored copy this check looks for.
  if (lookProgram(P->IsWindows() ? "npm.cmd" : "npm").empty()) return out;
  std::string root = npmGlobalRoot(*P);
  if (root.empty()) return out;
  for (const auto& [name, versions] : I->CompromisedNPM) {
    std::error_code ec;
    std::string dir = P->Join({root, name});
    if (name.empty() || !fs::is_directory(dir, ec)) continue;
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "compromised_package";
    f.Title = "Compromised package installed globally: " + name;
    f.Path = dir;
    f.Remediation = "npm uninstall -g " + name;
    out.push_back(std::move(f));
  }
  std::string cli = P->Join({root, "npm", "lib", "cli.js"});
  struct stat st {};
  if (::stat(cli.c_str(), &st) != 0) return out;
  auto text = helpers::head(cli, kReadCap);
  std::string_view body = text ? std::string_view(*text) : std::string_view();
  bool backdoored = I->MatchMarker(body) || containsAny(body, I->XorKeys) ||
                    containsAny(body, {"C260521A", "RS260605"});
  auto size = static_cast<int64_t>(st.st_size);
  if (backdoored) {
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "editor_injection";
    f.Title = "Global npm CLI is backdoored";
    f.Path = cli;
    f.Details = fmt::format("size {} bytes", size);
    f.Remediation = "Reinstall Node/npm from nodejs.org; do not use the current npm to do it.";
    out.push_back(std::move(f));
  } else if (size > 8192) {
    findings::Finding f;
    f.Severity = findings::Severity::High;
    f.Category = "editor_injection";
    f.Title = fmt::format("Global npm cli.js is unusually large ({} bytes)", size);
    f.Path = cli;
    f.Details =
        "npm's lib/cli.js is normally a few hundred bytes; infected copies are 280 KB to 1 MB.";
    f.Remediation = "Compare with a fresh npm tarball; reinstall Node/npm if it differs.";
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qv::scan
