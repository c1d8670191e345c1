#pragma once

// Test support: a keychain in memory for the tests of the store and of the commands.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ghauth/store.h"

namespace qv::ghauth {

// A keychain in memory. Each operation may be given an error to answer with, and the ring
// may hang until released.
class FakeRing : public Ring {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<Error> getErr, setErr, deleteErr;
  int deletes = 0;

  void Hang() {
    std::lock_guard l(mu_);
    hang_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    hang_ = false;
    cv_.notify_all();
  }

  Status Delete(const std::string& service, const std::string& account) override {
    wait();
    std::lock_guard l(mu_);
    ++deletes;
    if (deleteErr) return Fail(*deleteErr);
    items.erase({service, account});
    return {};
  }
  Result<std::string> Get(const std::string& service, const std::string& account) override {
    wait();
    std::lock_guard l(mu_);
    if (getErr) return Fail(*getErr);
    auto it = items.find({service, account});
    if (it == items.end()) return Fail(ErrNotFound);
    return it->second;
  }
  Status Set(const std::string& service, const std::string& account,
             const std::string& secret) override {
    wait();
    std::lock_guard l(mu_);
    if (setErr) return Fail(*setErr);
    items[{service, account}] = secret;
    return {};
  }

 private:
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return !hang_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
};

}  // namespace qv::ghauth
