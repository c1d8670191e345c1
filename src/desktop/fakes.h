#pragma once

// Stand-ins for the controller's neighbours in tests and the benchmark: a clock moved by
// hand, a notifier that records, and an API whose answers and event stream the test holds.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "desktop/api.h"
#include "desktop/clock.h"
#include "desktop/notification.h"

namespace qv::desktop {

// FakeClock starts at an arbitrary point and moves only on Advance; the contexts of After
// end when it reaches their time.
class FakeClock final : public Clock {
 public:
  SteadyTime Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  Context After(std::chrono::nanoseconds d) override {
    std::lock_guard l(mu_);
    Context c;
    timers_.push_back({now_ + d, c});
    afters_.push_back(d);
    return c;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::vector<Context> due;
    {
      std::lock_guard l(mu_);
      now_ += std::chrono::duration_cast<SteadyTime::duration>(d);
      std::erase_if(timers_, [&](const timer& t) {
        if (t.at > now_) return false;
        due.push_back(t.ctx);
        return true;
      });
    }
    for (auto& c : due) c.Cancel();
  }
  // Every wait asked for, in order.
  std::vector<std::chrono::nanoseconds> Afters() {
    std::lock_guard l(mu_);
    return afters_;
  }

 private:
  struct timer {
    SteadyTime at;
    Context ctx;
  };
  std::mutex mu_;
  SteadyTime now_ = SteadyTime() + std::chrono::hours(1);
  std::vector<timer> timers_;
  std::vector<std::chrono::nanoseconds> afters_;
};

// FakeNotifier records what it was asked to show; it fails while fail is set.
class FakeNotifier final : public Notifier {
 public:
  qv::Status Show(const Notification& n) override {
    std::lock_guard l(mu_);
    if (fail) return Fail("notifications are turned off for QuorValith");
    shown_.push_back(n);
    return {};
  }
  bool SupportsActions() override { return actions; }
  std::vector<Notification> Shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

  std::atomic<bool> fail{false};
  std::atomic<bool> actions{true};

 private:
  std::mutex mu_;
  std::vector<Notification> shown_;
};

// FakeAPI answers from fields the test sets and hands out a fresh event queue per stream,
// which the test fills and closes. Calls are recorded as "Name arg".
class FakeAPI final : public API {
 public:
  qv::Status AckAlerts(const Context&, const std::string& batch) override {
    note("AckAlerts " + batch);
    return {};
  }
  Result<EventQueuePtr> Events(const Context& ctx) override {
    note("Events");
    std::lock_guard l(mu_);
    if (eventsErr) return Fail(*eventsErr);
    auto q = std::make_shared<localapi::EventQueue>();
    streams_.push_back(q);
    // Ending the stream's context ends it, as the real stream does.
    closers_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx.Token(), std::function<void()>([q] { q->Close(); })));
    return q;
  }
  Result<std::vector<localapi::Decision>> OpenDecisions(const Context&) override {
    note("OpenDecisions");
    std::lock_guard l(mu_);
    if (decisionsErr) return Fail(*decisionsErr);
    return decisions;
  }
  qv::Status SeenDecision(const Context&, const std::string& id) override {
    note("SeenDecision " + id);
    return {};
  }
  Result<Json> Status(const Context&) override {
    note("Status");
    std::lock_guard l(mu_);
    if (statusErr) return Fail(*statusErr);
    return status;
  }

  // The latest stream handed out; null before the first.
  EventQueuePtr Stream() {
    std::lock_guard l(mu_);
    return streams_.empty() ? nullptr : streams_.back();
  }
  int Streams() {
    std::lock_guard l(mu_);
    return static_cast<int>(streams_.size());
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  void Set(const std::function<void(FakeAPI&)>& f) {
    std::lock_guard l(mu_);
    f(*this);
  }

  // Guarded by the lock: change them through Set once the controller runs.
  Json status = Json::object();
  std::vector<localapi::Decision> decisions;
  std::optional<Error> eventsErr, statusErr, decisionsErr;

 private:
  void note(const std::string& call) {
    std::lock_guard l(mu_);
    calls_.push_back(call);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<EventQueuePtr> streams_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> closers_;
};

}  // namespace qv::desktop
