#include "scan/workers.h"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace qv::scan {

int onlineCores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

workPool::workPool(int threads) : max_(threads < 1 ? 1 : threads) {}

workPool::~workPool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void workPool::Push(Job job) {
  if (max_ == 1) {
    job(0);
    return;
  }
  std::unique_lock lock(mu_);
  if (closing_) return;
  queue_.push_back(std::move(job));
  if (callerWaiting_) idle_.notify_one();
  if (waiting_ > 0) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  if (queue_.size() < kBacklog || static_cast<int>(threads_.size()) + 1 >= max_) return;
  try {
    const int id = static_cast<int>(threads_.size()) + 1;
    threads_.emplace_back([this, id] { work(id); });
  } catch (const std::system_error&) {
    // No thread to be had: the caller's own thread runs the jobs in Wait.
  }
}

bool workPool::runOne(std::unique_lock<std::mutex>& lock, int id) {
  if (queue_.empty()) return false;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  ++running_;
  lock.unlock();
  std::exception_ptr thrown;
  try {
    job(id);
  } catch (...) {
    thrown = std::current_exception();
  }
  job = nullptr;  // whatever the job holds goes before the pool hears it finished
  lock.lock();
  if (thrown && !failure_) failure_ = thrown;
  --running_;
  if (running_ == 0 && queue_.empty()) idle_.notify_all();
  return true;
}

void workPool::work(int id) {
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (runOne(lock, id)) continue;
    ++waiting_;
    ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --waiting_;
  }
}

void workPool::Wait() {
  std::unique_lock lock(mu_);
  // Running jobs may queue more, which the caller then helps with too.
  for (;;) {
    if (runOne(lock, 0)) continue;
    if (running_ == 0) break;
    callerWaiting_ = true;
    idle_.wait(lock, [this] { return !queue_.empty() || running_ == 0; });
    callerWaiting_ = false;
  }
  if (failure_) {
    std::exception_ptr e = std::exchange(failure_, nullptr);
    std::rethrow_exception(e);
  }
}

}  // namespace qv::scan
