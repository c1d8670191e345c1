#include "localapi/hub.h"

namespace qv::localapi {

Json ToJson(const Event& e) {
  Json j{{"type", e.Type}};
  if (e.Data) j["data"] = *e.Data;
  return j;
}

Queue::Wait Queue::Next(Event* out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !events_.empty() || closed_; });
  if (!events_.empty()) {
    *out = std::move(events_.front());
    events_.pop_front();
    return Wait::Event;
  }
  return closed_ ? Wait::Closed : Wait::Timeout;
}

bool Queue::tryPut(const Event& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= kCapacity) return false;
    events_.push_back(e);
  }
  cv_.notify_one();
  return true;
}

void Queue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::pair<std::shared_ptr<Queue>, std::function<void()>> Hub::Subscribe() {
  auto q = std::make_shared<Queue>();
  {
    std::lock_guard lock(mu_);
    subs_.insert(q);
  }
  std::weak_ptr<Queue> weak = q;
  auto cancel = [this, weak] {
    auto q = weak.lock();
    if (!q) return;
    std::lock_guard lock(mu_);
    if (subs_.erase(q) > 0) q->close();
  };
  return {q, cancel};
}

bool Hub::offer(const std::string& type, std::optional<Json> data) {
  Event e{type, data ? std::make_shared<const Json>(std::move(*data)) : nullptr};
  std::lock_guard lock(mu_);
  bool all = !subs_.empty();
  for (const auto& q : subs_) {
    if (!q->tryPut(e)) all = false;
  }
  return all;
}

void Hub::Publish(const std::string& type, std::optional<Json> data) {
  offer(type, std::move(data));
}

bool Hub::PublishAll(const std::string& type, std::optional<Json> data) {
  return offer(type, std::move(data));
}

int Hub::Subscribers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(subs_.size());
}

}  // namespace qv::localapi
