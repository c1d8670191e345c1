#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/notifier.h"

namespace qv::realtime::testing {

// A notifier driven by the test: it watches nothing on disk, records the folders it was
// asked to watch and hands out what the test pushes.
class FakeNotifier : public Notifier {
 public:
  struct State {
    std::mutex mu;
    std::deque<NotifyItem> queue;
    std::vector<std::string> added;
    // Decides each Add; success when absent.
    std::function<Status(const std::string&)> onAdd;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool closed = false;
    bool created = false;

    ~State() { ::close(fd); }
    void Push(NotifyItem item) {
      {
        std::lock_guard<std::mutex> lk(mu);
        queue.push_back(std::move(item));
      }
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
    void PushEvent(const std::string& path, uint32_t ops) {
      Push({NotifyItem::Event, path, ops, {}});
    }
    // Several events read at once, as the kernel hands them over.
    void PushEvents(const std::vector<std::pair<std::string, uint32_t>>& events) {
      {
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& [p, ops] : events) queue.push_back({NotifyItem::Event, p, ops, {}});
      }
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
    std::vector<std::string> Added() {
      std::lock_guard<std::mutex> lk(mu);
      return added;
    }
    bool Closed() {
      std::lock_guard<std::mutex> lk(mu);
      return closed;
    }
  };

  explicit FakeNotifier(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Status Add(const std::string& dir, bool) override {
    std::function<Status(const std::string&)> decide;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      decide = s_->onAdd;
    }
    Status st = decide ? decide(dir) : Status{};
    if (st) {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->added.push_back(dir);
    }
    return st;
  }
  int Fd() const override { return s_->fd; }
  std::vector<NotifyItem> Read() override {
    uint64_t v = 0;
    (void)!::read(s_->fd, &v, sizeof v);
    std::lock_guard<std::mutex> lk(s_->mu);
    std::vector<NotifyItem> out(s_->queue.begin(), s_->queue.end());
    s_->queue.clear();
    return out;
  }
  void Close() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->closed = true;
  }

  // A factory that hands out a notifier on this state.
  static NotifierFactory Factory(std::shared_ptr<State> s) {
    return [s]() -> Result<std::unique_ptr<Notifier>> {
      {
        std::lock_guard<std::mutex> lk(s->mu);
        s->created = true;
      }
      return std::unique_ptr<Notifier>(new FakeNotifier(s));
    };
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::realtime::testing
