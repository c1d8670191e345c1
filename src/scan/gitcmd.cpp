#include "scan/gitcmd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace qv::scan {

namespace {

using Clock = std::chrono::steady_clock;

// env(1) drops the variables that would point git at another repository or add settings
// behind our back; the repository folder then comes from -C alone.
constexpr const char* kEnvProgram = "/usr/bin/env";
const char* const kDroppedVars[] = {"GIT_DIR",
                                    "GIT_WORK_TREE",
                                    "GIT_INDEX_FILE",
                                    "GIT_COMMON_DIR",
                                    "GIT_OBJECT_DIRECTORY",
                                    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                    "GIT_NAMESPACE",
                                    "GIT_CONFIG",
                                    "GIT_CONFIG_PARAMETERS",
                                    "GIT_CONFIG_COUNT",
                                    "GIT_EXTERNAL_DIFF",
                                    "GIT_PAGER",
                                    "GIT_REPLACE_REF_BASE"};
// An empty protocol allow-list refuses every transport, so a partial clone cannot fetch
// (and so run an ssh command of its choosing) while its objects are read. Replacement refs
// are ignored so that history cannot be papered over. Messages stay untranslated, as the
// error checks read them.
const char* const kSetVars[] = {"GIT_TERMINAL_PROMPT=0",
                                "GIT_CONFIG_NOSYSTEM=1",
                                "GIT_ALLOW_PROTOCOL=",
                                "GIT_NO_LAZY_FETCH=1",
                                "GIT_OPTIONAL_LOCKS=0",
                                "GIT_NO_REPLACE_OBJECTS=1",
                                "LC_ALL=C",
                                "LANGUAGE=C"};
// Command-line settings win over the repository's configuration.
const char* const kSettings[] = {"core.fsmonitor=false", "core.hooksPath=/dev/null",
                                 "core.pager=cat",       "protocol.ext.allow=never",
                                 "protocol.allow=never", "log.showSignature=false",
                                 "color.ui=false",       "i18n.logOutputEncoding=UTF-8"};

std::vector<std::string> envArgs(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const char* v : kDroppedVars) {
    out.emplace_back("-u");
    out.emplace_back(v);
  }
  for (const char* v : kSetVars) out.emplace_back(v);
  out.emplace_back("git");
  out.emplace_back("--no-pager");
  out.emplace_back("-C");
  out.push_back(folder);
  for (const char* s : kSettings) {
    out.emplace_back("-c");
    out.emplace_back(s);
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

platform::Command GitCommand(std::chrono::milliseconds limit, const std::string& folder,
                             const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.limit = limit;
  cmd.program = kEnvProgram;
  cmd.args = envArgs(folder, args);
  return cmd;
}

std::string firstErrLine(std::string_view errOut, std::string_view fallback) {
  std::string_view line = TrimAsciiSpace(errOut.substr(0, errOut.find('\n')));
  return std::string(line.empty() ? fallback : line);
}

GitResult RunGitWith(const platform::Runner& runner, std::chrono::milliseconds limit,
                     const std::string& folder, const std::vector<std::string>& args) {
  const Clock::time_point start = Clock::now();
  platform::Command cmd = GitCommand(limit, folder, args);
  platform::RunResult r = runner ? runner(cmd) : platform::RunCommand(cmd);
  GitResult g;
  g.out = std::move(r.out);
  // The runner kills a child at its limit and then reports no exit status.
  if (r.code == -1 && limit.count() > 0 && Clock::now() - start >= limit) {
    g.timedOut = true;
    return g;
  }
  if (r.code != 0) {
    g.err = firstErrLine(r.err,
                         r.code == -1 ? "signal: killed" : fmt::format("exit status {}", r.code));
  }
  return g;
}

GitRunner runGit = [](std::chrono::milliseconds limit, const std::string& folder,
                      const std::vector<std::string>& args) {
  return RunGitWith(nullptr, limit, folder, args);
};

GitProcess::~GitProcess() {
  if (pid_ > 0 && !reaped_) Wait(true);
  stopWatchdog();
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

Status GitProcess::Start(const std::string& folder, const std::vector<std::string>& args,
                         Clock::time_point deadline, bool withInput) {
  std::vector<std::string> store = envArgs(folder, args);
  store.insert(store.begin(), kEnvProgram);
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outP[2] = {-1, -1}, inP[2] = {-1, -1};
  if (pipe2(outP, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  if (withInput && pipe2(inP, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outP[0]);
    ::close(outP[1]);
    return Fail(SysError("pipe", e));
  }
  // A larger pipe lets git write ahead with fewer wake-ups of the reader (best effort).
  fcntl(outP[0], F_SETPIPE_SZ, 1 << 20);
  // Error output goes to an anonymous file, read after the end: it never fills a pipe.
  err_ = memfd_create("git-stderr", MFD_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (withInput) {
    posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  if (err_ >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err_, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kEnvProgram, &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outP[1]);
  if (withInput) ::close(inP[0]);
  if (rc != 0) {
    ::close(outP[0]);
    if (withInput) ::close(inP[1]);
    return Fail(SysError(fmt::format("fork/exec {}", kEnvProgram), rc));
  }
  pid_ = pid;
  out_ = outP[0];
  in_ = withInput ? inP[1] : -1;
  watchdog_ = std::thread([this, deadline] {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
      timedOut_ = true;
      ::kill(-pid_, SIGKILL);
    }
  });
  return {};
}

void GitProcess::CloseIn() { closeFd(in_); }

void GitProcess::stopWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

int GitProcess::Wait(bool kill) {
  if (pid_ <= 0 || reaped_) return code_;
  closeFd(in_);
  if (kill) ::kill(-pid_, SIGKILL);
  // Wait for the end without reaping, so the watchdog never signals a reused pid; then
  // stop the watchdog and reap.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  stopWatchdog();
  int status = 0;
  pid_t w;
  while ((w = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  code_ = (w == pid_ && WIFEXITED(status) && !timedOut_) ? WEXITSTATUS(status) : -1;
  return code_;
}

std::string GitProcess::ErrLine(std::string_view fallback) const {
  if (err_ < 0) return std::string(fallback);
  char buf[4096];
  ssize_t n = pread(err_, buf, sizeof buf, 0);
  if (n <= 0) return std::string(fallback);
  return firstErrLine(std::string_view(buf, static_cast<size_t>(n)), fallback);
}

}  // namespace qv::scan
