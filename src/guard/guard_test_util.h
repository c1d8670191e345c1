#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guard/guard.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace qv::guard::testutil {

// A wall clock that moves only when the test moves it.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : t_(t) {}
  TimePoint Now() {
    std::function<TimePoint()> once;
    {
      std::lock_guard lock(mu_);
      if (!once_) return t_;
      once.swap(once_);
    }
    return once();
  }
  // The next reading of the clock, by whichever task, comes from f.
  void Once(std::function<TimePoint()> f) {
    std::lock_guard lock(mu_);
    once_ = std::move(f);
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  std::mutex mu_;
  TimePoint t_;
  std::function<TimePoint()> once_;
};

// Desktop notices the notifier would have shown.
struct Notices {
  std::mutex mu;
  std::vector<std::string> titles;
  int Count() {
    std::lock_guard lock(mu);
    return static_cast<int>(titles.size());
  }
};

// A bare guard on a temporary home with a fake clock, fast polling and fake notices.
struct Fixture {
  testing::TempDir dir;
  FakeClock clock{TimePoint(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  std::unique_ptr<Guard> g;

  Fixture() {
    g = NewBare(dir.Path().string());
    g->Now = [this] { return clock.Now(); };
    g->Poll = std::chrono::milliseconds(5);
    g->Confirm = nullptr;
    auto n = notices;
    g->Notifier.Notice = [n](const std::string& title, const std::string&) -> Status {
      std::lock_guard lock(n->mu);
      n->titles.push_back(title);
      return {};
    };
  }
  std::string home() const { return dir.Path().string(); }
};

using qv::testing::Eventually;

// The events queued for a subscriber so far.
inline std::vector<localapi::Event> Drain(localapi::Queue& q) {
  std::vector<localapi::Event> out;
  localapi::Event e;
  while (q.Next(&e, std::chrono::steady_clock::now()) == localapi::Queue::Wait::Event) {
    out.push_back(e);
  }
  return out;
}

inline std::vector<std::string> Types(const std::vector<localapi::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Type);
  return out;
}

}  // namespace qv::guard::testutil
