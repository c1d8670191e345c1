#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scan/system.h"

// The process watch: between the guard's passes it looks only at processes that appeared
// since its last step, and at young ones whose command line changed, and reports those that
// match an indicator.

namespace qv::scan {

// What the guard's process-watch task calls on its ticker.
class ProcStepper {
 public:
  virtual ~ProcStepper() = default;
  virtual MachineFindings Step() = 0;
};

class ProcWatch : public ProcStepper {
 public:
  using Time = std::chrono::system_clock::time_point;

  std::function<std::shared_ptr<System>()> sys;
  std::function<Result<std::vector<int>>()> pids;
  std::function<Result<platform::Proc>(int)> info;
  std::function<Result<std::vector<platform::Proc>>()> list;
  std::function<Time()> now;

  MachineFindings Step() override;
  bool Primed() const { return primed_; }

 private:
  struct youngProc {
    Time since;
    std::string cmd;
  };

  void prime();

  bool primed_ = false;
  std::unordered_set<int> known_;
  std::unordered_set<int> next_;
  std::unordered_set<int> own_;  // this program's process tree as far as the watch knows it
  std::unordered_map<int, youngProc> young_;
};

// A watch over the processes of P; sys gives the scanner to match with at each step.
std::unique_ptr<ProcWatch> NewProcWatch(const platform::Info* P,
                                        std::function<std::shared_ptr<System>()> sys);

}  // namespace qv::scan
