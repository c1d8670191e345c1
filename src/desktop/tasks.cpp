/*
 * Runs each function on its own thread; mu_ guards the list and the running count, and finished
 * threads are joined at the next Go or at destruction.
 */
#include "desktop/tasks.h"

namespace qv::desktop {

Tasks::~Tasks() {
  std::list<task> all;
  {
    std::lock_guard lock(mu_);
    // The joins below must run without mu_, since each task takes it to record its end.
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.join();
}

void Tasks::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  running_++;
  // A list keeps this entry's address valid for the thread while other entries come and go.
  auto& t = tasks_.emplace_back();
  t.thread = std::thread([this, &t, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(mu_);
    t.done = true;
    running_--;
    cv_.notify_all();
  });
}

bool Tasks::Wait(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void Tasks::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_.erase(it);
  }
}

}  // namespace qv::desktop
