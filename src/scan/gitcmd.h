#pragma once

// Runs git on a scanned repository, which may be hostile: every run is hardened so that
// nothing the repository configures (hooks, fsmonitor, pagers, diff drivers, transports)
// can start a program, and every run is bounded in time.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/run.h"

namespace qv::scan {

// The outcome of one captured git run. err is empty when git succeeded or timed out.
struct GitResult {
  std::string out;
  bool timedOut = false;
  std::string err;
};

using GitRunner =
    std::function<GitResult(std::chrono::milliseconds limit, const std::string& folder,
                            const std::vector<std::string>& args)>;

// The hardened child-program form of `git -C folder <args>`: repository-locating variables
// of this process are dropped, no system config, no prompt, no lazy fetch, every transport
// refused, and command-line settings that override the repository's own.
platform::Command GitCommand(std::chrono::milliseconds limit, const std::string& folder,
                             const std::vector<std::string>& args);

// Runs git through runner (the real one when empty) and sorts the outcome into output,
// time-out and error (the first line of the error output, else the exit status).
GitResult RunGitWith(const platform::Runner& runner, std::chrono::milliseconds limit,
                     const std::string& folder, const std::vector<std::string>& args);

// The git runner of the history checks; tests put another in its place before any scan.
extern GitRunner runGit;

// git's error output reduced to its first line without surrounding blanks; fallback when
// that line is empty.
std::string firstErrLine(std::string_view errOut, std::string_view fallback);

// One hardened git child with pipes, for output too large to capture whole. It leads its
// own process group; at the deadline a watchdog kills the group, which ends every read
// and write on its pipes.
class GitProcess {
 public:
  GitProcess() = default;
  ~GitProcess();
  GitProcess(const GitProcess&) = delete;
  GitProcess& operator=(const GitProcess&) = delete;

  // Starts git; withInput gives it a pipe on standard input instead of /dev/null.
  Status Start(const std::string& folder, const std::vector<std::string>& args,
               std::chrono::steady_clock::time_point deadline, bool withInput);
  int In() const { return in_; }  // write end of its standard input; -1 when none
  int Out() const { return out_; }
  void CloseIn();
  // Hands the write end of its standard input to the caller, who closes it.
  int TakeIn() {
    int fd = in_;
    in_ = -1;
    return fd;
  }
  // Kills the group (when still running), reaps the child and returns its exit code
  // (-1 when killed or lost). Safe to call more than once.
  int Wait(bool kill);
  bool DeadlinePassed() const { return timedOut_.load(); }
  // The first line of its error output (read after Wait).
  std::string ErrLine(std::string_view fallback) const;

 private:
  void stopWatchdog();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int code_ = -1;
  bool reaped_ = false;
  std::atomic<bool> timedOut_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

}  // namespace qv::scan
