#pragma once

#include <thread>

#include "base/context.h"

namespace qv::cli {

// While it lives, the interrupt signal (Ctrl-C) cancels Ctx() instead of ending the
// program; the earlier handling comes back when it goes. One at a time.
class InterruptContext {
 public:
  InterruptContext();
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const Context& Ctx() const { return ctx_; }

 private:
  Context ctx_;
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  std::thread watch_;
};

}  // namespace qv::cli
