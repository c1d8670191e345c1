#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace qv::platform {

// One child program to run.
struct Command {
  std::chrono::milliseconds limit{0};  // killed with its process group when it passes; 0: none
  std::vector<std::string> env{};      // extra "NAME=value" entries over the inherited environment
  std::string program{};
  std::vector<std::string> args{};
  std::optional<std::string> input{};  // fed on standard input; none means empty input
  // Once this descriptor is readable the child is ended with its process group, as at its
  // time limit; -1: none. A guard that stops closes the questions it has on screen.
  int cancelFd = -1;
  // Both output streams go to this open file instead of being captured; the child gets
  // its own copies of the descriptor (open it with O_CLOEXEC). -1: captured.
  int outputFd = -1;
  // Both output streams go, in the order they arrive, to this function instead of being
  // captured.
  std::function<void(std::string_view)> outputSink{};
  // When it ends (cancelled, or past its deadline) the run is ended as at the time limit.
  std::optional<Context> cancel{};
  // After the child exits, how long output is still read while something it started holds
  // the streams open (0: 200 ms). When the run is ended early, how long the child's process
  // group has between SIGTERM and SIGKILL (0: SIGKILL at once).
  std::chrono::milliseconds waitDelay{0};
  // The child starts a session of its own (and so leads its own process group).
  bool newSession = false;
};

struct RunResult {
  int code = 0;  // 127 when the program could not be started; -1 when the system gives none
  std::string out;
  std::string err;
  bool notStarted = false;  // the program could not be started (code 127, reason in err)
  bool timedOut = false;    // ended at the time limit
  bool canceled = false;    // ended because cancel ended
  int signal = 0;           // the signal that ended the child, when one did
  bool outputHeld = false;  // the child exited, but its output was still held open after it
};

// A runner never fails: a start failure is code 127 with the reason as error output,
// and a child killed at its time limit ends with a non-zero code.
using Runner = std::function<RunResult(const Command&)>;

// The real runner (no shell; arguments are passed as they are).
RunResult RunCommand(const Command& cmd);

// The path the real runner would start for program: a name with a "/" as it is, else the
// first executable regular file of that name in an absolute folder of PATH; empty when none.
std::string LookPath(const std::string& program);

}  // namespace qv::platform
