#include "localapi/eventstream.h"

#include "base/strings.h"
#include "localapi/readers.h"

namespace qv::localapi {

template <typename Pred>
void EventQueue::waitFor(const Context& ctx, Pred ready) {
  auto done = [&] { return ready() || ctx.Token().stop_requested(); };
  {
    std::lock_guard lock(mu_);
    if (done()) return;
  }
  // A stop request wakes the waiter. The callback takes the lock, so it cannot slip in
  // between the waiter's test and its sleep; it is registered and goes without the lock
  // held, as it runs at once when the stop came first and its end waits for a running call.
  std::stop_callback wake(ctx.Token(), [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (ctx.Deadline()) {
    cv_.wait_until(lock, *ctx.Deadline(), done);
  } else {
    cv_.wait(lock, done);
  }
}

bool EventQueue::Push(Event e, const Context& ctx) {
  waitFor(ctx, [this] { return closed_ || events_.size() < capacity_; });
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= capacity_ || ctx.Token().stop_requested()) return false;
    events_.push_back(std::move(e));
  }
  // Woken after the lock is free, the consumer does not block on it again at once.
  cv_.notify_all();
  return true;
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

EventQueue::Wait EventQueue::Next(Event* out, const Context& ctx) {
  waitFor(ctx, [this] { return closed_ || !events_.empty(); });
  std::unique_lock lock(mu_);
  if (!events_.empty()) {
    *out = std::move(events_.front());
    events_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return Wait::Event;
  }
  return closed_ ? Wait::Closed : Wait::Done;
}

size_t EventQueue::Size() {
  std::lock_guard lock(mu_);
  return events_.size();
}

bool EventQueue::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<Event> ParseEventLine(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  auto j = ParseJson(TrimAsciiSpace(line.substr(5)));
  if (!j) return std::nullopt;
  auto ev = EventFromJson(*j);
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

std::optional<std::string> LineSplitter::Next() {
  if (tooLong_) return std::nullopt;
  size_t nl = buf_.find('\n', start_);
  if (nl == std::string::npos) {
    if (buf_.size() - start_ > max_) tooLong_ = true;
    // Keep only the unfinished line.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  size_t end = nl;
  if (end > start_ && buf_[end - 1] == '\r') --end;
  if (end - start_ > max_) {
    tooLong_ = true;
    return std::nullopt;
  }
  std::string line = buf_.substr(start_, end - start_);
  start_ = nl + 1;
  return line;
}

}  // namespace qv::localapi
