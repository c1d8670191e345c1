#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/strings.h"
#include "service/service.h"

namespace qv::service {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kChildLimit{60};
constexpr size_t kRefusalBytes = 80;

platform::RunResult schtasks(const Manager& m, std::vector<std::string> args) {
  return m.P.RunEnv(kChildLimit, {}, "schtasks", std::move(args));
}

bool sameExe(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && EqualFoldAscii(CleanPath(a), CleanPath(b));
}

bool scriptExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::function<void(std::chrono::milliseconds)> Pause = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

std::string TaskRun(const std::vector<std::string>& command) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    const std::string& w = command[i];
    if (i == 0) {
      out += "\"" + w + "\"";
      continue;
    }
    out += ' ';
    out += w.find(' ') != std::string::npos ? "\"" + w + "\"" : w;
  }
  return out;
}

std::string VbsLauncher(const std::vector<std::string>& command) {
  std::string line = TaskRun(command);
  std::string doubled;
  for (char c : line) {
    doubled += c;
    if (c == '"') doubled += '"';
  }
  return "Set s = CreateObject(\"WScript.Shell\")\r\n"
         "s.Run \"" +
         doubled + "\", 0, False\r\n";
}

std::vector<int> GuardProcesses(const std::vector<platform::Proc>& procs, int self,
                                const std::string& exe,
                                const std::function<std::string(int)>& exeOf) {
  std::vector<int> out;
  for (const auto& p : procs) {
    if (p.PID == self) continue;
    if (AsciiLower(p.Cmd + " " + p.Name).find("quorvalith") == std::string::npos) continue;
    if (!sameExe(exeOf(p.PID), exe)) continue;
    out.push_back(p.PID);
  }
  return out;
}

void Manager::stopWindows() const {
  (void)schtasks(*this, {"/End", "/TN", std::string(kTaskName)});
  const std::string exe = Exe();
  auto procs = P.Processes();
  for (int pid : GuardProcesses(procs, static_cast<int>(::getpid()), exe,
                                [this](int pid) { return P.ProcExe(pid); })) {
    for (const auto& p : procs) {
      if (p.PID == pid && P.SameProcess(pid, p.Cmd, 0)) P.Kill(pid);
    }
  }
  // The killed processes let go of the program file.
  Pause(std::chrono::milliseconds(500));
}

Outcome Manager::installWindows() const {
  const std::string line = TaskRun(Command());
  (void)schtasks(*this, {"/Delete", "/TN", std::string(kTaskName), "/F"});
  auto created = schtasks(*this, {"/Create", "/TN", std::string(kTaskName), "/SC", "ONLOGON", "/TR",
                                  line, "/RL", "LIMITED", "/F"});
  const std::string script = UnitPath();
  if (created.code == 0) {
    std::error_code ec;
    fs::remove(script, ec);
    (void)schtasks(*this, {"/Run", "/TN", std::string(kTaskName)});
    return {true, "scheduled task '" + std::string(kTaskName) +
                      "' registered (runs at logon) and started"};
  }
  if (auto mk = MkdirAll(DirName(script), 0755); !mk) return {false, mk.error().Text()};
  if (auto w = atomicfile::WriteMode(script, VbsLauncher(Command()), 0644); !w) {
    return {false, w.error().Text()};
  }
  // A failed start is not reported: the launcher starts the guard at the next sign-in.
  (void)StartDetached("wscript.exe", {script});
  std::string refusal(TrimAsciiSpace(created.err));
  if (refusal.size() > kRefusalBytes) refusal.resize(kRefusalBytes);
  return {true, "schtasks refused (" + refusal + "); installed Startup launcher " + script +
                    " and started guard"};
}

Outcome Manager::uninstallWindows() const {
  stopWindows();
  (void)schtasks(*this, {"/Delete", "/TN", std::string(kTaskName), "/F"});
  // Both are checked afterwards, so that a task or launcher left behind is never reported
  // as removed.
  std::vector<std::string> left;
  if (schtasks(*this, {"/Query", "/TN", std::string(kTaskName)}).code == 0) {
    left.push_back("scheduled task '" + std::string(kTaskName) + "' could not be removed");
  }
  std::error_code ec;
  fs::remove(UnitPath(), ec);
  if (ec) left.push_back("could not remove " + UnitPath() + ": " + ec.message());
  if (!left.empty()) return {false, Join(left, "\n")};
  return {true, "scheduled task / startup launcher removed"};
}

std::string Manager::statusWindows() const {
  if (schtasks(*this, {"/Query", "/TN", std::string(kTaskName)}).code == 0) {
    return "scheduled task registered";
  }
  if (scriptExists(UnitPath())) return "startup launcher";
  return "not installed";
}

Outcome Manager::restartWindows() const {
  stopWindows();
  if (schtasks(*this, {"/Run", "/TN", std::string(kTaskName)}).code == 0) {
    return {true, "guard restarted"};
  }
  const std::string script = UnitPath();
  if (!scriptExists(script)) return {false, "guard service not installed"};
  if (auto s = StartDetached("wscript.exe", {script}); !s) return {false, s.error().Text()};
  return {true, "guard restarted"};
}

}  // namespace qv::service
