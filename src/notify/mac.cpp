#include "notify/mac.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "helpers/helpers.h"
#include "platform/run.h"

namespace qv::notify {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kScriptName = ".quorvalith-applet.applescript";
constexpr int64_t kPlistLimit = 1024 * 1024;

struct PlistKey {
  std::string key;
  std::string value;
  bool boolean = false;
};

// The program's path as one shell word, written inside an AppleScript string literal (where
// backslashes and double quotes need their own escapes).
std::string scriptWord(const std::string& exe) {
  std::string out;
  for (char c : ShellQuote(exe)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string trimmed(const std::string& s) { return std::string(utf8::TrimSpace(s)); }

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status buildApplet(const platform::Info& p, const std::string& applet, const std::string& script,
                   const std::vector<PlistKey>& keys) {
  for (const char* tool : {"osacompile", "plutil"}) {
    if (platform::LookPath(tool).empty()) return Fail(Errorf("{} not found", tool));
  }
  const std::string parent = DirName(applet);
  if (auto st = MkdirAll(parent, 0755); !st) return Fail(st.error());
  const std::string scriptPath = JoinPath(parent, kScriptName);
  if (auto st = atomicfile::WriteMode(scriptPath, script, 0644); !st) return Fail(st.error());
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{scriptPath};

  std::error_code ec;
  fs::remove_all(applet, ec);
  auto r = p.RunRC(60s, "osacompile", {"-o", applet, scriptPath});
  if (r.code != 0) return Fail("osacompile failed: " + trimmed(r.err));
  const std::string plist = JoinPath(JoinPath(applet, "Contents"), "Info.plist");
  for (const PlistKey& k : keys) {
    r = p.RunRC(20s, "plutil",
                {"-replace", k.key, k.boolean ? "-bool" : "-string", k.value, plist});
    if (r.code != 0) return Fail("plutil failed: " + trimmed(r.err));
  }
  // Ad hoc signature, so the system shows notices under the applet's name; optional.
  (void)p.RunRC(60s, "codesign", {"-s", "-", "-f", "--deep", applet});
  return {};
}

std::vector<PlistKey> commonKeys(std::string_view id) {
  return {{"CFBundleIdentifier", std::string(id)},
          {"CFBundleName", "QuorValith"},
          {"CFBundleDisplayName", "QuorValith"}};
}

}  // namespace

std::string NotifierScript(const std::string& exe) {
  return fmt::format(
      "on run argv\n"
      "\tset n to count of argv\n"
      "\tif n >= 3 then\n"
      "\t\tdisplay notification (item 3 of argv) with title (item 1 of argv) subtitle (item 2 "
      "of argv)\n"
      "\telse if n = 2 then\n"
      "\t\tdisplay notification (item 2 of argv) with title (item 1 of argv)\n"
      "\telse\n"
      "\t\topenAlerts()\n"
      "\tend if\n"
      "end run\n"
      "\n"
      "on reopen\n"
      "\topenAlerts()\n"
      "end reopen\n"
      "\n"
      "on openAlerts()\n"
      "\tdo shell script \"{} alerts --gui > /dev/null 2>&1 &\"\n"
      "end openAlerts\n",
      scriptWord(exe));
}

std::string LauncherScript(const std::string& exe) {
  return fmt::format(
      "tell application \"Terminal\"\n"
      "\tactivate\n"
      "\tdo script \"exec {} ui --pause\"\n"
      "end tell\n",
      scriptWord(exe));
}

std::pair<std::string, std::string> macArgs(std::string_view, std::string_view body) {
  std::string_view b = utf8::TrimSpace(body);
  size_t nl = b.find('\n');
  if (nl == std::string_view::npos) return {std::string(b), ""};
  return {std::string(utf8::TrimSpace(b.substr(0, nl))),
          std::string(utf8::TrimSpace(b.substr(nl + 1)))};
}

Result<std::string> InstallMacNotifier(const platform::Info& p, const std::string& installDir,
                                       const std::string& exe, bool dryRun) {
  const std::string applet = JoinPath(installDir, kNotifierApp);
  if (dryRun)
    return fmt::format("would build {} (osacompile) with bundle id {}", applet, kNotifierID);
  if (!p.IsMac()) return Fail("macOS only");
  auto keys = commonKeys(kNotifierID);
  keys.push_back({"LSUIElement", "true", true});
  if (auto st = buildApplet(p, applet, NotifierScript(exe), keys); !st) return Fail(st.error());
  return "built " + applet;
}

Result<std::string> InstallMacLauncher(const platform::Info& p, const std::string& home,
                                       const std::string& exe, bool dryRun) {
  const std::string applet = JoinPath(JoinPath(home, "Applications"), kLauncherApp);
  if (dryRun) return fmt::format("would build {} (opens `quorvalith ui` in Terminal)", applet);
  if (!p.IsMac()) return Fail("macOS only");
  if (present(applet) && !isMacLauncher(applet)) {
    return Fail(applet + " exists and is not QuorValith's");
  }
  if (auto st = buildApplet(p, applet, LauncherScript(exe), commonKeys(kLauncherID)); !st) {
    return Fail(st.error());
  }
  return "built " + applet;
}

bool isMacLauncher(const std::string& appletPath) {
  auto plist =
      helpers::ReadBytes(JoinPath(JoinPath(appletPath, "Contents"), "Info.plist"), kPlistLimit);
  return plist && plist->find(kLauncherID) != std::string::npos;
}

void RemoveMacNotifier(const std::string& installDir) {
  std::error_code ec;
  fs::remove_all(JoinPath(installDir, kNotifierApp), ec);
}

void RemoveMacLauncher(const std::string& home) {
  const std::string applet = JoinPath(JoinPath(home, "Applications"), kLauncherApp);
  if (!isMacLauncher(applet)) return;
  std::error_code ec;
  fs::remove_all(applet, ec);
}

}  // namespace qv::notify
