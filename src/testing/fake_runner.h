#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/run.h"

namespace qv::testing {

// FakeRunner stands in for the platform runner: it records every command and answers
// from a script. Rules are tried in the order they were added; the first whose program
// matches (and whose predicate, if any, accepts the command) answers. A rule added with
// Once answers one time only. With no matching rule the answer is Default.
class FakeRunner {
 public:
  using Pred = std::function<bool(const platform::Command&)>;

  void On(std::string program, platform::RunResult result, Pred pred = nullptr);
  void Once(std::string program, platform::RunResult result, Pred pred = nullptr);
  platform::RunResult Default{127, "", "not found"};

  platform::RunResult operator()(const platform::Command& cmd);
  platform::Runner AsRunner();  // a copyable runner bound to this object

  std::vector<platform::Command> Calls() const;
  // Each recorded call as "program arg1 arg2 ...".
  std::vector<std::string> Lines() const;

 private:
  struct Rule {
    std::string program;
    platform::RunResult result;
    Pred pred;
    bool once;
    bool used = false;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<platform::Command> calls_;
};

}  // namespace qv::testing
