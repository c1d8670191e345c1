#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "base/strings.h"
#include "protect/nofollow.h"
#include "remediate/remediate.h"

namespace qv::remediate {

namespace {

// env(1) drops the variables that would point git at another repository or slip settings
// in behind the command line; the working folder comes from -C alone.
constexpr const char* kEnvProgram = "/usr/bin/env";
const char* const kDroppedVars[] = {
    "GIT_DIR",          "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR",   "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",    "GIT_CONFIG",           "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT", "GIT_EXTERNAL_DIFF",    "GIT_PAGER"};

// The environment entry that marks the git child of one call, so a cancellation finds it.
constexpr const char* kCallVar = "QUORVALITH_REPAIR_CALL=";

// Kills the child of this process whose environment holds marker, with its process group
// (the runner makes every child lead its own group, so git's helpers go with it).
void killMarked(const std::string& marker) {
  const pid_t me = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = fmt::format("/proc/{}/", pid);
    std::string stat;
    std::getline(std::ifstream(base + "stat"), stat);
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid) != 1 || ppid != me) continue;
    std::ifstream env(base + "environ", std::ios::binary);
    for (std::string entry; std::getline(env, entry, '\0');) {
      if (entry != marker) continue;
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      break;
    }
  }
  ::closedir(d);
}

// While one git call runs, watches the run's cancellation and ends the call when it comes.
class CancelWatch {
 public:
  CancelWatch(const Context& ctx, std::string marker)
      : thread_([this, ctx, marker = std::move(marker)] {
          std::unique_lock<std::mutex> lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
            if (ctx.Done()) {
              killMarked(marker);
              return;
            }
          }
        }) {}
  ~CancelWatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::string noHooksDir() { return "/dev/null"; }

std::string limitText(std::chrono::seconds s) { return FormatDuration(s); }

std::string lastLines(std::string_view text, int n) {
  std::vector<std::string> lines;
  std::string_view t = TrimAsciiSpace(text);
  while (true) {
    size_t nl = t.find('\n');
    lines.emplace_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  if (static_cast<int>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
  return Join(lines, " | ");
}

std::string Remediator::mask(std::string text) const {
  const std::string& tok = Opts.Token;
  if (tok.empty()) return text;
  for (size_t at = text.find(tok); at != std::string::npos; at = text.find(tok, at + 3)) {
    text.replace(at, tok.size(), "***");
  }
  return text;
}

// The whole command line of one hardened git child; extra settings come before the
// operation.
static platform::Command gitCommand(const std::string& dir, std::chrono::seconds limit,
                                    const std::vector<std::string>& settings,
                                    const std::vector<std::string>& args) {
  platform::Command c;
  c.limit = limit;
  c.program = kEnvProgram;
  for (const char* v : kDroppedVars) {
    c.args.emplace_back("-u");
    c.args.emplace_back(v);
  }
  c.args.emplace_back("git");
  c.args.emplace_back("--no-pager");
  if (!dir.empty()) {
    c.args.emplace_back("-C");
    c.args.push_back(dir);
  }
  for (const std::string& s : settings) {
    c.args.emplace_back("-c");
    c.args.push_back(s);
  }
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C", "LANGUAGE=C"};
  return c;
}

GitOut Remediator::git(const Context& ctx, const std::string& dir, std::chrono::seconds limit,
                       const std::vector<std::string>& args) {
  GitOut res;
  if (ctx.Done()) {
    res.err = fmt::format("git {}: {}", args.empty() ? "" : args[0], ctx.Err());
    return res;
  }
  std::vector<std::string> settings = {"core.hooksPath=" + noHooksDir(), "core.fsmonitor=false",
                                       "protocol.ext.allow=never", "core.pager=cat"};
  if (!Opts.Token.empty()) settings.emplace_back("credential.helper=");
  platform::Command c = gitCommand(dir, limit, settings, args);
  if (!Opts.Token.empty() && !Opts.AskPass.empty()) {
    // The token travels only in the environment; the askpass mode answers only askHost_.
    c.env.push_back("GIT_ASKPASS=" + Opts.AskPass);
    c.env.push_back("QUORVALITH_GIT_TOKEN=" + Opts.Token);
    c.env.push_back("QUORVALITH_GIT_HOST=" + askHost_);
  }
  if (!Opts.SSHCommand.empty()) c.env.push_back("GIT_SSH_COMMAND=" + Opts.SSHCommand);
  const std::string marker = kCallVar + protect::randomSuffix();
  c.env.push_back(marker);
  const auto start = std::chrono::steady_clock::now();
  platform::RunResult r;
  {
    CancelWatch watch(ctx, marker);
    r = P.runner ? P.runner(c) : platform::RunCommand(c);
  }
  res.out = std::move(r.out);
  if (r.code == 0) return res;
  std::string cause;
  // A call ended by its limit or by the run's cancellation reads the same.
  if (ctx.Done() || (r.code == -1 && std::chrono::steady_clock::now() - start >= limit)) {
    cause = "timed out after " + limitText(limit);
  } else {
    cause = r.code == -1 ? "signal: killed" : fmt::format("exit status {}", r.code);
  }
  std::string errText = mask(std::string(TrimAsciiSpace(r.err)));
  res.err = fmt::format("git {}: {}", args.empty() ? "" : args[0],
                        lastLines(errText.empty() ? cause : errText, 3));
  return res;
}

std::optional<std::string> Remediator::commit(const std::string& wt, const std::string& message,
                                              const std::vector<std::string>& ident) {
  platform::Command c =
      gitCommand(wt, std::chrono::seconds(120),
                 {"core.hooksPath=" + noHooksDir(), "commit.gpgsign=false", "core.fsmonitor=false"},
                 {"commit", "--quiet", "--no-verify", "-F", "-"});
  c.env.insert(c.env.end(), ident.begin(), ident.end());
  c.input = message;
  platform::RunResult r = P.runner ? P.runner(c) : platform::RunCommand(c);
  if (r.code == 0) return std::nullopt;
  std::string text = mask(std::string(TrimAsciiSpace(r.err)));
  if (text.empty())
    text = r.code == -1 ? "timed out after 2m0s" : fmt::format("exit status {}", r.code);
  return "git commit: " + lastLines(text, 3);
}

}  // namespace qv::remediate
