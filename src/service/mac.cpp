#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/strings.h"
#include "service/service.h"

namespace qv::service {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kChildLimit{60};
constexpr size_t kErrBytes = 200;

std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string domain() { return "gui/" + std::to_string(::getuid()); }
std::string service() { return domain() + "/" + std::string(kAgentLabel); }

platform::RunResult launchctl(const Manager& m, std::vector<std::string> args) {
  return m.P.RunEnv(kChildLimit, {}, "launchctl", std::move(args));
}

}  // namespace

std::string AgentPath(std::string_view current) {
  std::vector<std::string> out;
  auto add = [&](std::string_view dir) {
    if (dir.empty()) return;
    for (const auto& d : out) {
      if (d == dir) return;
    }
    out.emplace_back(dir);
  };
  size_t start = 0;
  while (start <= current.size()) {
    size_t colon = current.find(':', start);
    if (colon == std::string_view::npos) colon = current.size();
    add(current.substr(start, colon - start));
    start = colon + 1;
  }
  for (const char* d :
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    add(d);
  }
  return Join(out, ":");
}

std::string LaunchAgent(const std::vector<std::string>& command, const std::string& log,
                        const std::string& path) {
  std::string args;
  for (const auto& w : command) args += "    <string>" + xmlText(w) + "</string>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         xmlText(kAgentLabel) +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n" +
         args +
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>KeepAlive</key>\n"
         "  <true/>\n"
         "  <key>ThrottleInterval</key>\n"
         "  <integer>10</integer>\n"
         "  <key>ProcessType</key>\n"
         "  <string>Background</string>\n"
         "  <key>LowPriorityIO</key>\n"
         "  <true/>\n"
         "  <key>Nice</key>\n"
         "  <integer>10</integer>\n"
         "  <key>StandardOutPath</key>\n"
         "  <string>" +
         xmlText(log) +
         "</string>\n"
         "  <key>StandardErrorPath</key>\n"
         "  <string>" +
         xmlText(log) +
         "</string>\n"
         "  <key>EnvironmentVariables</key>\n"
         "  <dict>\n"
         "    <key>PATH</key>\n"
         "    <string>" +
         xmlText(path) +
         "</string>\n"
         "  </dict>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string Manager::agentText() const {
  const char* path = std::getenv("PATH");
  return LaunchAgent(Command(), Log, AgentPath(path ? path : ""));
}

Outcome Manager::installMac() const {
  const std::string plist = UnitPath();
  if (auto mk = MkdirAll(DirName(plist), 0755); !mk) return {false, mk.error().Text()};
  if (auto w = atomicfile::WriteMode(plist, agentText(), 0644); !w) {
    return {false, w.error().Text()};
  }
  (void)launchctl(*this, {"bootout", service()});
  auto r = launchctl(*this, {"bootstrap", domain(), plist});
  if (r.code != 0) r = launchctl(*this, {"load", "-w", plist});
  if (r.code != 0) {
    std::string err(TrimAsciiSpace(r.err));
    if (err.size() > kErrBytes) err.resize(kErrBytes);
    return {false, "launchctl failed: " + err};
  }
  return {true, "LaunchAgent installed and started: " + plist};
}

Outcome Manager::uninstallMac() const {
  const std::string plist = UnitPath();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(plist, ec))) return {true, "LaunchAgent not installed"};
  (void)launchctl(*this, {"bootout", service()});
  fs::remove(plist, ec);
  if (ec) return {false, "could not remove " + plist + ": " + ec.message()};
  return {true, "LaunchAgent removed"};
}

std::string Manager::statusMac() const {
  if (launchctl(*this, {"print", service()}).code == 0) return "running";
  std::error_code ec;
  return fs::exists(fs::symlink_status(UnitPath(), ec)) ? "installed, not running"
                                                        : "not installed";
}

Outcome Manager::restartMac() const {
  auto r = launchctl(*this, {"kickstart", "-k", service()});
  if (r.code == 0) return {true, "guard restarted"};
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(UnitPath(), ec)))
    return {false, "guard service not installed"};
  std::string err(TrimAsciiSpace(r.err));
  if (err.size() > kErrBytes) err.resize(kErrBytes);
  return {false, "launchctl failed: " + err};
}

}  // namespace qv::service
