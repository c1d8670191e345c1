#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace qv {

// A cancellation shared between the caller and the work it starts; copies share the flag.
class Context {
 public:
  Context() : s_(std::make_shared<Shared>()) {}
  void Cancel() const;
  bool Done() const { return s_->done.load(); }
  std::string Err() const { return "context canceled"; }
  // Blocks for d or until the context is cancelled; true when it was cancelled.
  bool Wait(std::chrono::nanoseconds d) const;

 private:
  struct Shared {
    std::atomic<bool> done{false};
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace qv
