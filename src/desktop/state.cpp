#include "desktop/state.h"

namespace qv::desktop {

std::shared_ptr<const Json> State::ZeroStatus() {
  static const auto zero = std::make_shared<const Json>(localapi::ToJson(localapi::Status{}));
  return zero;
}

Json ToJson(const State& s) {
  Json decisions = nullptr;
  if (s.Connected) decisions = localapi::ToJson(s.Decisions);
  Json scan = nullptr;
  if (s.Scan)
    scan = Json{{"Done", s.Scan->Done}, {"Total", s.Scan->Total}, {"Current", s.Scan->Current}};
  return Json{{"Connected", s.Connected}, {"Status", *s.Status},
              {"Decisions", decisions},   {"Scan", scan},
              {"LastError", s.LastError}, {"ActivitySeq", s.ActivitySeq}};
}

void StateQueue::Offer(State s) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    slot_ = std::move(s);
  }
  cv_.notify_all();  // with the lock free, the woken reader does not block on it again
}

void StateQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<State> StateQueue::Next(const Context& ctx) {
  auto ready = [&] { return closed_ || slot_.has_value() || ctx.Token().stop_requested(); };
  {
    std::unique_lock lock(mu_);
    if (ready()) return take();
  }
  // Registered and removed without the lock held: it runs at once when the stop came
  // first, and removing it waits for a running call.
  std::stop_callback wake(ctx.Token(), [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (ctx.Deadline()) {
    cv_.wait_until(lock, *ctx.Deadline(), ready);
  } else {
    cv_.wait(lock, ready);
  }
  auto out = take();
  lock.unlock();  // before the callback goes
  return out;
}

std::optional<State> StateQueue::take() {
  std::optional<State> out = std::move(slot_);
  slot_.reset();
  return out;
}

std::optional<State> StateQueue::TryNext() {
  std::lock_guard lock(mu_);
  return take();
}

}  // namespace qv::desktop
