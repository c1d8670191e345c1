#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "desktop/api.h"
#include "desktop/clock.h"
#include "desktop/notification.h"
#include "desktop/state.h"

namespace qv::desktop {

// Waits between connection attempts: doubling from 1 s up to 30 s while attempts fail, and
// 1 s after a connection that lasted 10 s or more.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kLongConnection{10};
// Alerts of one batch are gathered this long from the batch's first alert.
inline constexpr std::chrono::milliseconds kBatchWindow{300};
// Each call to the guard the controller makes.
inline constexpr std::chrono::seconds kCallLimit{10};

// Controller keeps the app connected to the guard for as long as the app runs. It owns the
// State, keeps it current from the guard's event stream, turns alert batches, notes and
// questions into notifications and acknowledges them to the guard, so the guard does not
// show its own notice or dialog for them. Everything a connection does happens on the
// thread that calls Run, one event after another; State, Subscribe and SetLastError may be
// called from any thread.
class Controller {
 public:
  Controller(API& api, Notifier& n, Clock& clock = RealClock()) : api_(api), n_(n), clock_(clock) {}
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Connects again and again, with the waits above, until ctx ends; then marks the state
  // not connected and returns.
  void Run(const Context& ctx);

  // A copy of the current state.
  desktop::State State() const;

  // A new queue holding the current state, offered every newer state, and its cancel
  // operation (which closes the queue; running it more than once is harmless). Cancel
  // every subscription before the controller goes.
  std::pair<std::shared_ptr<StateQueue>, std::function<void()>> Subscribe();

  // Sets LastError (nothing in the controller clears it) and tells the subscribers.
  void SetLastError(const std::string& text);

 private:
  struct pending {
    std::string batch;
    std::vector<localapi::Alert> alerts;
    std::optional<localapi::Note> note;
  };

  std::chrono::nanoseconds session(const Context& ctx);
  void pump(const Context& ctx, localapi::EventQueue& q);
  void handle(const Context& ctx, const localapi::Event& ev);
  void refreshStatus(const Context& ctx);
  void show(const Context& ctx, const pending& p);
  void showDecision(const Context& ctx, const localapi::Decision& d);
  void disconnect();
  // Applies change to the state and offers a copy to every subscriber, all under mu_.
  void update(const std::function<void(desktop::State&)>& change);

  API& api_;
  Notifier& n_;
  Clock& clock_;
  mutable std::mutex mu_;
  desktop::State state_;
  std::map<int, std::shared_ptr<StateQueue>> subs_;
  int nextSub_ = 0;
};

// The scan progress a status shows: its "scan_done", "scan_total" and "scan_current" when
// its "phase" is "full", none otherwise.
std::optional<ScanProgress> ScanFromStatus(const Json& status);

}  // namespace qv::desktop
