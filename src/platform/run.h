#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
};

struct RunResult {
  int code = 0;  // 127 when the program could not be started; -1 when the system gives none
  std::string out;
  std::string err;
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
