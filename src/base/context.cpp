#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace qv {

struct Context::links {
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  std::shared_ptr<links> parents[2];  // the parents' own links stay alive with the child
};

bool Context::Done() const {
  if (src_.stop_requested()) return true;
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

std::string Context::Err() const {
  if (!src_.stop_requested() && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    return std::string(ErrDeadlineExceeded.text);
  }
  return std::string(ErrCanceled.text);
}

Error Context::Reason() const {
  if (!src_.stop_requested() && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    return Error(ErrDeadlineExceeded);
  }
  return Error(ErrCanceled);
}

bool Context::Wait(std::chrono::nanoseconds d) const {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  WithDeadline(until).Wait();
  return Done();
}

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto never = [] { return false; };
  if (deadline_) {
    cv.wait_until(lock, src_.get_token(), *deadline_, never);
  } else {
    cv.wait(lock, src_.get_token(), never);
  }
}

Context Context::WithTimeout(std::chrono::nanoseconds limit) const {
  if (limit.count() <= 0) return *this;
  return WithDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

Context Context::WithDeadline(SteadyTime d) const {
  Context c = *this;
  if (!c.deadline_ || d < *c.deadline_) c.deadline_ = d;
  return c;
}

Context Context::Child() const { return Either(Context()); }

Context Context::Either(const Context& other) const {
  Context c;
  c.deadline_ = deadline_;
  if (other.deadline_ && (!c.deadline_ || *other.deadline_ < *c.deadline_)) {
    c.deadline_ = other.deadline_;
  }
  c.links_ = std::make_shared<links>();
  c.links_->parents[0] = links_;
  c.links_->parents[1] = other.links_;
  // The callbacks hold the child's stop source, not the child, so they stay valid whatever
  // becomes of the Context objects.
  std::stop_source child = c.src_;
  for (const Context* parent : {this, &other}) {
    c.links_->callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        parent->src_.get_token(),
        std::function<void()>([child]() mutable { child.request_stop(); })));
  }
  return c;
}

}  // namespace qv
