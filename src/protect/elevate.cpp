/*
 * Runs a program with administrator rights through the tools the platform offers for that. Elevate
 * first respects the environment switches, then lets ElevateCommand make an ordered list of
 * candidates, and tries them until one exits with 0. A candidate that prompts on the terminal goes
 * through runAttached; the others go through the platform runner with a time limit.
 */
#include "protect/elevate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/quote.h"
#include "base/strings.h"

extern char** environ;

namespace qv::protect {

namespace {

constexpr std::string_view kDisabled = "elevation disabled (QUORVALITH_NO_BLOCK or CI set)";
constexpr std::string_view kNoWay =
    "no way to ask for administrator rights here (no pkexec, sudo or terminal)";
// sudo fills in %u; the prompt says who is asking.
constexpr std::string_view kSudoPrompt = "[quorvalith] administrator password for %u: ";

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty both come back as "", so callers need only test for emptiness.
  return v ? std::string(v) : std::string();
}

std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside PowerShell single quotes nothing is expanded, and a quote is written twice: it's
    // becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// An AppleScript string literal holding text.
std::string appleString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash needs escaping too: a text ending in one would otherwise take the closing
    // quote with it.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

platform::RunResult spawnAttached(const platform::Command& cmd) {
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> ptrs;
  // The pointers lead into the strings of argv, so argv must not change from here until the spawn.
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  // With no file actions the child inherits this process's standard streams, so sudo can prompt
  // and its output is not captured. posix_spawnp returns the error number itself, hence
  // strerror(rc) and not errno.
  int rc = posix_spawnp(&pid, cmd.program.c_str(), nullptr, nullptr, ptrs.data(), environ);
  if (rc != 0) return {127, "", std::strerror(rc)};
  int status = 0;
  // A signal to this process can interrupt the wait while the child still runs, so EINTR means
  // wait again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {-1, "", std::strerror(errno)};
  }
  if (WIFEXITED(status)) return {WEXITSTATUS(status), "", ""};
  return {-1, "", "terminated by a signal"};
}

}  // namespace

std::function<std::string(const std::string&)> elevateLookPath = platform::LookPath;
// Empty by default; Elevate then asks haveTTY.
std::function<bool()> elevateTTY;
std::function<platform::RunResult(const platform::Command&)> runAttached = spawnAttached;

// The value does not matter as long as it is not empty: CI=0 disables elevation as well.
bool ElevationDisabled() { return !envOr("QUORVALITH_NO_BLOCK").empty() || !envOr("CI").empty(); }

std::string lastLine(std::string_view text) {
  // Without this first trim, a text ending in a line feed would yield an empty last line. "a\n
  // b\n" gives "b".
  text = TrimAsciiSpace(text);
  auto nl = text.rfind('\n');
  if (nl != std::string_view::npos) text = text.substr(nl + 1);
  return std::string(TrimAsciiSpace(text));
}

bool haveTTY(const platform::Info& p) {
  if (p.IsWindows()) return false;
  // Opening /dev/tty works only with a controlling terminal, and it works even when standard input
  // is redirected.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::vector<ElevateCandidate> ElevateCommand(
    const platform::Info& p, const std::string& exe, const std::vector<std::string>& args,
    bool preferGUI, const std::function<std::string(const std::string&)>& lookPath,
    const std::function<std::string(const std::string&)>& getenv, bool tty) {
  if (p.IsWindows()) {
    std::vector<std::string> quoted;
    for (const auto& a : args) quoted.push_back(psQuote(a));
    std::string script =
        fmt::format("Start-Process -FilePath {} -ArgumentList {} -Verb RunAs -Wait", psQuote(exe),
                    Join(quoted, ","));
    return {{"powershell", "powershell", {"-NoProfile", "-NonInteractive", "-Command", script}}};
  }
  if (p.IsMac()) {
    // Two layers of quoting, in this order: each word is quoted for the shell, then the whole
    // command for AppleScript, which is read first when it runs.
    std::string cmd = ShellQuote(exe);
    for (const auto& a : args) {
      cmd += ' ';
      cmd += ShellQuote(a);
    }
    return {{"osascript",
             "osascript",
             {"-e", "do shell script " + appleString(cmd) + " with administrator privileges"}}};
  }
  // "--" ends sudo's own options, so no path or argument is read as one.
  std::vector<std::string> tail{exe};
  tail.insert(tail.end(), args.begin(), args.end());
  std::vector<ElevateCandidate> out;
  std::optional<ElevateCandidate> pk;
  if (std::string path = lookPath("pkexec"); !path.empty()) {
    pk = ElevateCandidate{"pkexec", path, tail};
  }
  bool display = !getenv("DISPLAY").empty() || !getenv("WAYLAND_DISPLAY").empty();
  // With a display and preferGUI the order is pkexec, sudo -n, sudo with a prompt; otherwise
  // pkexec comes last.
  bool pkFirst = preferGUI && display;
  if (pk && pkFirst) out.push_back(*pk);
  if (std::string sudo = lookPath("sudo"); !sudo.empty()) {
    // With -n sudo fails instead of asking for a password, so this form can run without a terminal
    // and comes before the one that prompts.
    std::vector<std::string> quiet{"-n", "--"};
    quiet.insert(quiet.end(), tail.begin(), tail.end());
    out.push_back({"sudo", sudo, quiet});
    if (tty) {
      std::vector<std::string> ask{"-p", std::string(kSudoPrompt), "--"};
      ask.insert(ask.end(), tail.begin(), tail.end());
      out.push_back({"sudo", sudo, ask, true});
    }
  }
  if (pk && !pkFirst) out.push_back(*pk);
  return out;
}

ElevateResult Elevate(const platform::Info& p, const std::string& exe,
                      const std::vector<std::string>& args, bool preferGUI) {
  if (ElevationDisabled()) return {125, std::string(kDisabled)};
  bool tty = elevateTTY ? elevateTTY() : haveTTY(p);
  auto env = [](const std::string& n) { return envOr(n.c_str()); };
  auto list = ElevateCommand(p, exe, args, preferGUI, elevateLookPath, env, tty);
  if (list.empty()) return {127, std::string(kNoWay)};
  std::string last;
  for (const auto& c : list) {
    platform::RunResult r;
    if (c.terminal) {
      r = runAttached(platform::Command{.program = c.program, .args = c.args});
    } else {
      r = p.RunEnv(kElevateLimit, {}, c.program, c.args);
    }
    // A non-zero code counts as failure whether it comes from the tool or from exe itself. The
    // next candidate may therefore start exe again, so exe must tolerate being run more than once.
    if (r.code == 0) return {0, c.name};
    last = fmt::format("{} exited {}: {}", c.name, r.code, lastLine(r.err));
  }
  // Only the last candidate's failure is reported; each earlier one has been overwritten.
  return {1, last};
}

}  // namespace qv::protect
