#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::scan {

// The number of processors online, at least 1.
int onlineCores();

// A queue of jobs run by the caller's thread and up to threads-1 worker threads. Workers
// start only when jobs queue up, so a small folder never starts one. Jobs start in the order
// given; each runs once, and a job may queue more. A job gets the number of the thread running it
// (0 is the caller's, 1 to threads-1 the workers'), so that it can keep state per thread without
// locks.
class workPool {
 public:
  using Job = std::function<void(int thread)>;

  explicit workPool(int threads);
  ~workPool();
  workPool(const workPool&) = delete;
  workPool& operator=(const workPool&) = delete;

  int Threads() const { return max_; }
  // Queues a job, from any thread; with one thread the job runs at once on the caller's
  // thread. Jobs queued once the pool is ending are dropped.
  void Push(Job job);
  // Runs queued jobs on the caller's thread until none is left, waits for the workers' jobs,
  // then rethrows the first exception a job threw, if any.
  void Wait();

 private:
  // Jobs waiting beyond the idle workers before another worker starts.
  static constexpr size_t kBacklog = 4;

  void work(int id);
  bool runOne(std::unique_lock<std::mutex>& lock, int id);

  const int max_;
  std::mutex mu_;
  std::condition_variable ready_;  // a job was queued, or the pool is closing
  std::condition_variable idle_;   // the caller waiting in Wait has something to do
  std::deque<Job> queue_;
  size_t running_ = 0;
  size_t waiting_ = 0;  // workers waiting for a job
  bool callerWaiting_ = false;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::scan
