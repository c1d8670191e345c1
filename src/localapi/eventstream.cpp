#include "localapi/eventstream.h"

#include "base/strings.h"
#include "localapi/readers.h"

namespace qv::localapi {

bool EventQueue::Push(Event e, const Context& ctx) {
  std::unique_lock lock(mu_);
  auto room = [this] { return closed_ || events_.size() < capacity_; };
  bool ready = ctx.Deadline() ? cv_.wait_until(lock, ctx.Token(), *ctx.Deadline(), room)
                              : cv_.wait(lock, ctx.Token(), room);
  if (!ready || closed_) return false;
  events_.push_back(std::move(e));
  cv_.notify_all();
  return true;
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

EventQueue::Wait EventQueue::Next(Event* out, const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return closed_ || !events_.empty(); };
  if (ctx.Deadline()) {
    cv_.wait_until(lock, ctx.Token(), *ctx.Deadline(), ready);
  } else {
    cv_.wait(lock, ctx.Token(), ready);
  }
  if (!events_.empty()) {
    *out = std::move(events_.front());
    events_.pop_front();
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
