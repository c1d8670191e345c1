#pragma once

// The app's child programs: each starts in a session of its own, is ended with its whole
// process group (SIGTERM, then SIGKILL) when its context ends, and is otherwise left alone
// with whatever it started (the guard an install starts lives on). Install runs keep their
// output in "setup.log", or in memory when there is no configuration folder.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/env.h"
#include "platform/run.h"

namespace qv::desktop {

// Output kept in memory, and the part of the setup log read back.
inline constexpr size_t kTailBytes = 65536;
// Lines of output an install run answers with.
inline constexpr int kAnswerLines = 20;
// How long an install run's output may stay open after it exits, and how long its group
// has between SIGTERM and SIGKILL; the same for a version query.
inline constexpr std::chrono::seconds kRunWaitDelay{5};
inline constexpr std::chrono::seconds kQueryWaitDelay{2};

// Keeps only the last kTailBytes written to it; a write always takes the whole piece.
class memTail {
 public:
  size_t Write(std::string_view p);
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The last n lines of text, trailing carriage returns and line feeds removed first,
// joined with line feeds.
std::string lastLines(std::string_view text, int n);
// The last n lines of the file's last kTailBytes; empty when it cannot be read.
std::string tailFile(const std::string& path, int n);

// The answer of a runner: the output it kept (the last lines) and the run's error.
struct RunAnswer {
  std::string Output;
  Status Err;
};
// Runs program with args until it ends or ctx does.
using CmdRunner = std::function<RunAnswer(const Context& ctx, const std::string& program,
                                          const std::vector<std::string>& args)>;

// Runs cmd as an install run: its own session, kRunWaitDelay, ended with its group when
// ctx ends. A child that exited 0 while something it started still holds its output counts
// as a success after the delay. Errors read "exit status 3", "signal: killed", the start
// failure, or ctx's reason ("context deadline exceeded", "context canceled").
Status runCmd(const Context& ctx, platform::Command cmd);

// "setup.log" beside "desktop.json"; empty when the configuration folder cannot be told.
std::string SetupLogPath(const EnvLookup& env = ProcessEnv());

// Install runs: the output goes to the log at logPath (empty: SetupLogPath), truncated and
// made 0600 for each run, and the answer is its last 20 lines; with no path at all the
// output is kept in a memTail.
CmdRunner logRunner(std::string logPath);

// Version queries: standard output and error together (at most 16 MiB kept), with
// kQueryWaitDelay.
RunAnswer outputRunner(const Context& ctx, const std::string& program,
                       const std::vector<std::string>& args);

}  // namespace qv::desktop
