#include "platform/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "base/fd.h"
#include "platform/platform.h"

extern char** environ;

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int e) { return std::strerror(e); }

// Finds program the way a shell would, in the PATH of this process. Folders of PATH
// that are empty or relative are skipped, so a program is never picked up from the
// current folder by accident.
bool lookPath(const std::string& program, std::string& path, std::string& err) {
  if (program.empty()) {
    err = "exec: no command";
    return false;
  }
  if (program.find('/') != std::string::npos) {
    path = program;
    return true;
  }
  const char* envPath = std::getenv("PATH");
  std::string_view dirs = envPath ? envPath : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string cand = fmt::format("{}/{}", dir, program);
      struct stat st {};
      if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        path = std::move(cand);
        return true;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  err = fmt::format("exec: \"{}\": executable file not found in $PATH", program);
  return false;
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with the extra entries over it; the last entry of a name wins.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::map<std::string_view, size_t> lastExtra;
  for (size_t i = 0; i < extra.size(); ++i) lastExtra[envName(extra[i])] = i;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!lastExtra.count(envName(entry))) out.emplace_back(entry);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    if (lastExtra[envName(extra[i])] == i) out.push_back(extra[i]);
  }
  return out;
}

using Fd = UniqueFd;

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.Reset(p[0]);
  w.Reset(p[1]);
  return true;
}

// Blocks SIGPIPE on this thread while input is written to a child that may have gone,
// and swallows the signal such a write raises; the write itself reports EPIPE.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~PipeSignalGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        struct timespec zero {};
        sigtimedwait(&only, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

// Each captured stream keeps at most this many bytes; the rest is read and dropped.
constexpr size_t kMaxCapture = 16u << 20;
// How long output is still read after the child has exited.
constexpr std::chrono::milliseconds kExitGrace{200};
// How long a killed child may take to go before the run gives up on its exit state.
constexpr std::chrono::milliseconds kKillWait{5000};

// Reaps the child. One seen to have exited is a zombie and is reaped at once; one that was
// just killed gets kKillWait to go, after which it is left behind rather than hang the
// caller. False when it could not be reaped (also when reaped elsewhere).
bool reap(pid_t pid, const Fd& pidfd, bool seenExit, int& status) {
  if (seenExit) {
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return w == pid;
  }
  const Clock::time_point until = Clock::now() + kKillWait;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) return true;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    if (pidfd.Valid()) {
      struct pollfd p {
        pidfd.Get(), POLLIN, 0
      };
      poll(&p, 1, static_cast<int>(left));
    } else {
      struct timespec ts {
        0, 10'000'000
      };
      nanosleep(&ts, nullptr);
    }
  }
}

RunResult startFailure(std::string text) {
  RunResult r;
  r.code = 127;
  r.notStarted = true;
  r.err = std::move(text);
  return r;
}

}  // namespace

RunResult RunCommand(const Command& cmd) {
  std::string path, lookErr;
  if (!lookPath(cmd.program, path, lookErr)) return startFailure(lookErr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** childEnvp = environ;
  if (!cmd.env.empty()) {
    envStore = childEnv(cmd.env);
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    childEnvp = envp.data();
  }
  std::vector<std::string> argStore;
  argStore.reserve(cmd.args.size() + 1);
  argStore.push_back(cmd.program);
  for (const std::string& a : cmd.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd outR, outW, errR, errW, inR, inW;
  const bool feed = cmd.input.has_value();
  const bool toFile = cmd.outputFd >= 0;
  const bool toSink = !toFile && static_cast<bool>(cmd.outputSink);
  // A sink gets both streams through one pipe, so their lines stay in the order written.
  const bool ownPipes = !toFile;
  if ((ownPipes && !makePipe(outR, outW)) || (ownPipes && !toSink && !makePipe(errR, errW)) ||
      (feed && !makePipe(inR, inW))) {
    return startFailure(fmt::format("pipe: {}", errnoText(errno)));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed) {
    posix_spawn_file_actions_adddup2(&fa, inR.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  const int outTo = toFile ? cmd.outputFd : outW.Get();
  posix_spawn_file_actions_adddup2(&fa, outTo, 1);
  posix_spawn_file_actions_adddup2(&fa, toFile || toSink ? outTo : errW.Get(), 2);

  // The child leads its own process group (or session), so a time limit can end everything
  // it started; it starts with no blocked signals and default dispositions whatever this
  // process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= cmd.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), childEnvp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outW.Close();
  errW.Close();
  inR.Close();
  if (rc != 0) return startFailure(fmt::format("fork/exec {}: {}", path, errnoText(rc)));

  PipeSignalGuard pipeGuard;
  RunResult res;
  const bool limited = cmd.limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + cmd.limit;
  // The pid's file descriptor tells when the child ends; without one, poll in short steps.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  std::string_view input = feed ? std::string_view(*cmd.input) : std::string_view{};
  if (feed && input.empty()) inW.Close();
  if (inW.Valid()) fcntl(inW.Get(), F_SETFL, fcntl(inW.Get(), F_GETFL) | O_NONBLOCK);

  const std::chrono::milliseconds grace = cmd.waitDelay.count() > 0 ? cmd.waitDelay : kExitGrace;
  bool exited = false;
  bool stopping = false;  // told to end: SIGTERM sent, SIGKILL due at killAt
  bool lost = false;
  Clock::time_point killAt = Clock::time_point::max();
  // Once the child has gone, its own output is in the pipes; a background process it left
  // holding them open gets the grace before the run stops listening.
  Clock::time_point readUntil = Clock::time_point::max();
  char buf[65536];
  while (outR.Valid() || errR.Valid() || !exited) {
    const Clock::time_point now = Clock::now();
    if (!stopping) {
      if (limited && now >= deadline) {
        res.timedOut = true;
      } else if (cmd.cancel && cmd.cancel->Done()) {
        res.canceled = true;
      }
      if (res.timedOut || res.canceled) {
        if (cmd.waitDelay.count() <= 0) break;
        stopping = true;
        kill(-pid, SIGTERM);
        killAt = now + cmd.waitDelay;
      }
    }
    if (stopping && now >= killAt) break;
    if (exited && now >= readUntil) {
      res.outputHeld = true;
      break;
    }
    int timeout = -1;
    auto until = [&](Clock::time_point t) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      int ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (limited && !stopping) until(deadline);
    if (stopping) until(killAt);
    if (exited) until(readUntil);
    if (!exited && !pidfd.Valid()) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    // A cancellation is looked at in short steps.
    if (cmd.cancel && !stopping) timeout = timeout < 0 ? 50 : std::min(timeout, 50);

    struct pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1, iCancel = -1;
    if (outR.Valid()) fds[iOut = n++] = {outR.Get(), POLLIN, 0};
    if (errR.Valid()) fds[iErr = n++] = {errR.Get(), POLLIN, 0};
    if (inW.Valid()) fds[iIn = n++] = {inW.Get(), POLLOUT, 0};
    if (!exited && pidfd.Valid()) fds[iPid = n++] = {pidfd.Get(), POLLIN, 0};
    if (!exited && cmd.cancelFd >= 0) fds[iCancel = n++] = {cmd.cancelFd, POLLIN, 0};
    int pr = poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) {
      res.timedOut = true;  // cannot wait any more: end the child rather than hang
      break;
    }
    if (pr > 0 && iCancel >= 0 && fds[iCancel].revents != 0) {
      res.timedOut = true;  // called off: ended as at the time limit
      break;
    }
    // Past the cap a stream is still read, so the child never stalls on a full pipe, but
    // what it says is dropped.
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got > 0) {
        if (toSink) {
          cmd.outputSink(std::string_view(buf, static_cast<size_t>(got)));
          return;
        }
        size_t keep = std::min(static_cast<size_t>(got), kMaxCapture - into.size());
        into.append(buf, keep);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    if (pr > 0) {
      drain(iOut, outR, res.out);
      drain(iErr, errR, res.err);
      if (iIn >= 0 && fds[iIn].revents != 0) {
        ssize_t put = ::write(inW.Get(), input.data(), input.size());
        if (put > 0) {
          input.remove_prefix(static_cast<size_t>(put));
          if (input.empty()) inW.Close();
        } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
          inW.Close();  // the child stopped reading
        }
      }
    }
    if (!exited && (iPid < 0 || (pr > 0 && fds[iPid].revents != 0))) {
      // Look without reaping: the zombie keeps the pid and its group from being reused.
      siginfo_t info{};
      int w = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && info.si_pid == pid) {
        exited = true;
      } else if (w < 0 && errno == ECHILD) {
        // Reaped elsewhere (SIGCHLD ignored by this process): no exit state to report.
        exited = true;
        lost = true;
      }
      if (exited) readUntil = Clock::now() + grace;
    }
  }
  inW.Close();
  outR.Close();
  errR.Close();
  const bool ended = res.timedOut || res.canceled;
  if (ended) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  int status = 0;
  if (!reap(pid, pidfd, exited, status)) lost = true;
  if (!lost && WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  if (ended || lost) {
    res.code = -1;
  } else if (WIFEXITED(status)) {
    res.code = WEXITSTATUS(status);
  } else {
    res.code = -1;
  }
  return res;
}

std::string LookPath(const std::string& program) {
  std::string path, err;
  return lookPath(program, path, err) ? path : std::string();
}

RunResult Info::RunEnv(std::chrono::milliseconds limit, std::vector<std::string> env,
                       std::string program, std::vector<std::string> args) const {
  Command cmd;
  cmd.limit = limit;
  cmd.env = std::move(env);
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return runner ? runner(cmd) : RunCommand(cmd);
}

std::string Info::Run(std::chrono::milliseconds limit, std::string program,
                      std::vector<std::string> args) const {
  return RunEnv(limit, {}, std::move(program), std::move(args)).out;
}

RunResult Info::RunRC(std::chrono::milliseconds limit, std::string program,
                      std::vector<std::string> args) const {
  return RunEnv(limit, {}, std::move(program), std::move(args));
}

InputResult Info::RunInput(std::chrono::milliseconds limit, std::string input, std::string program,
                           std::vector<std::string> args) const {
  Command cmd;
  cmd.limit = limit;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.input = std::move(input);
  RunResult r = runner ? runner(cmd) : RunCommand(cmd);
  if (r.code == 0) return {};
  return {r.code, std::move(r.err)};
}

}  // namespace qv::platform
