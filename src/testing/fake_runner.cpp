#include "testing/fake_runner.h"

namespace qv::testing {

void FakeRunner::On(std::string program, platform::RunResult result, Pred pred) {
  std::lock_guard lk(mu_);
  rules_.push_back({std::move(program), std::move(result), std::move(pred), false});
}

void FakeRunner::Once(std::string program, platform::RunResult result, Pred pred) {
  std::lock_guard lk(mu_);
  rules_.push_back({std::move(program), std::move(result), std::move(pred), true});
}

platform::RunResult FakeRunner::operator()(const platform::Command& cmd) {
  std::lock_guard lk(mu_);
  calls_.push_back(cmd);
  for (Rule& r : rules_) {
    if (r.used || r.program != cmd.program) continue;
    if (r.pred && !r.pred(cmd)) continue;
    if (r.once) r.used = true;
    return r.result;
  }
  return Default;
}

platform::Runner FakeRunner::AsRunner() {
  return [this](const platform::Command& c) { return (*this)(c); };
}

std::vector<platform::Command> FakeRunner::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::Lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

}  // namespace qv::testing
