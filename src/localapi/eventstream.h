#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "localapi/hub.h"

namespace qv::localapi {

// The client's side of the event stream: the queue one stream fills for its one consumer,
// and the pure parts of reading the stream's lines.

inline constexpr size_t kEventQueueSize = 16;
inline constexpr size_t kMaxEventLine = 1 << 20;
inline constexpr std::chrono::seconds kEventIdleLimit{45};
// Data that comes closer together than this is read in groups: the stream's reader pauses
// this long before it reads again, so one wake-up takes several events (a full sweep's
// progress comes many times a second). An event waits at most this much longer.
inline constexpr std::chrono::milliseconds kEventSettle{4};

// EventQueue holds a stream's events in order: written only by the stream's reader, which
// closes it when the stream ends; read by one consumer. A real stream's queue also owns
// its reader, which it stops and waits for when it goes.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kEventQueueSize) : capacity_(capacity) {}
  virtual ~EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Puts e at the end, waiting while the queue is full; false (e dropped) when ctx ends
  // first or the queue is closed.
  bool Push(Event e, const Context& ctx);
  // No more events will come; those queued are still handed out.
  void Close();

  enum class Wait { Event, Closed, Done };
  // The next event into *out; Closed once the queue is closed and empty; Done when ctx
  // ended first. A queued event is handed out even when ctx has ended.
  Wait Next(Event* out, const Context& ctx);

  size_t Size();
  bool IsClosed();

 private:
  // Waits until ready() holds (tested under the lock), ctx is stopped or its deadline
  // passes. Returns without the lock held.
  template <typename Pred>
  void waitFor(const Context& ctx, Pred ready);

  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

// The event of one stream line (its line end removed): a line beginning "data:" whose
// rest, trimmed, decodes as one event. Every other line (blank, a ": ping" comment, other
// fields) and data that does not decode give nothing.
std::optional<Event> ParseEventLine(std::string_view line);

// LineSplitter cuts a byte stream into lines at line feeds, dropping a carriage return
// before the feed. A line longer than the limit stops it for good.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = kMaxEventLine) : max_(maxLine) {}
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole line; nothing when none is complete yet or the limit was passed.
  std::optional<std::string> Next();
  bool TooLong() const { return tooLong_; }

 private:
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  bool tooLong_ = false;
};

}  // namespace qv::localapi
