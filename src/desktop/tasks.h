#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qv::desktop {

// Tasks runs functions on threads of their own and waits for them, as a wait group does:
// Wait gives up after a limit, and the destructor waits for every task, so no task outlives
// what it uses.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

  void Go(std::function<void()> fn);
  // True when every task ended within limit.
  bool Wait(std::chrono::nanoseconds limit);

 private:
  struct task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<task> tasks_;
  int running_ = 0;
};

}  // namespace qv::desktop
