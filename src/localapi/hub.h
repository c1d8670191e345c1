#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/json.h"

namespace qv::localapi {

// One published event and one message of the event stream.
struct Event {
  std::string Type;
  // Absent for events that carry no record; shared by every subscriber and never changed.
  std::shared_ptr<const Json> Data;
};

// The event as the stream writes it: {"type":...,"data":...}, data left out when absent.
Json ToJson(const Event& e);

// Queue is one subscriber's bounded queue. Publishers never wait on it: a full queue
// misses the event.
class Queue {
 public:
  static constexpr size_t kCapacity = 64;

  enum class Wait { Event, Timeout, Closed };
  // Waits until an event is queued (moved into *out), the queue is closed and empty, or
  // the deadline passes. Queued events are still handed out after close.
  Wait Next(Event* out, std::chrono::steady_clock::time_point deadline);

 private:
  friend class Hub;
  bool tryPut(const Event& e);
  void close();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

// Hub fans events out to every subscriber's queue; the guard keeps one for its life.
class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The receive side of a new queue and its cancel function; cancel removes and closes
  // the queue once and may be called any number of times.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();
  void Publish(const std::string& type, std::optional<Json> data = std::nullopt);
  // True only when at least one subscriber is connected and every one took the event.
  bool PublishAll(const std::string& type, std::optional<Json> data = std::nullopt);
  int Subscribers();

 private:
  bool offer(const std::string& type, std::optional<Json> data);

  std::mutex mu_;
  std::set<std::shared_ptr<Queue>> subs_;
};

}  // namespace qv::localapi
