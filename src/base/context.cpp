#include "base/context.h"

namespace qv {

void Context::Cancel() const {
  {
    std::lock_guard lock(s_->mu);
    s_->done.store(true);
  }
  s_->cv.notify_all();
}

bool Context::Wait(std::chrono::nanoseconds d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [this] { return s_->done.load(); });
}

}  // namespace qv
