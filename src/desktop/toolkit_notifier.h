#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/log.h"
#include "desktop/notification.h"
#include "desktop/tasks.h"

namespace qv::desktop {

// A button of a registered button set.
struct NotificationButton {
  std::string ID;
  std::string Title;
  bool Destructive = false;
};

// A click on a notification: its id, the button's id ("default" for the body), the button
// set's id; Err when the service reports a failure instead.
struct NotificationResponse {
  std::string NotificationID;
  std::string ActionID;
  std::string CategoryID;
  std::optional<Error> Err;
};

// The desktop's notification service as the notifier uses it; the native shell implements
// it over libnotify, tests with a fake. Calls may come from any thread.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Fails when no notification server answers.
  virtual qv::Status Startup(const Context& ctx) = 0;
  virtual void Shutdown() = 0;
  // Whether the server shows buttons; asked after a successful start.
  virtual bool Actions() = 0;
  virtual Result<bool> CheckAuthorization() = 0;
  virtual Result<bool> RequestAuthorization() = 0;
  virtual qv::Status RegisterCategory(const std::string& id,
                                      const std::vector<NotificationButton>& buttons) = 0;
  virtual qv::Status Send(const std::string& id, const std::string& title,
                          const std::string& body) = 0;
  virtual qv::Status SendWithCategory(const std::string& id, const std::string& title,
                                      const std::string& body, const std::string& category) = 0;
  // The one callback for clicks, called on the service's own thread.
  virtual void OnResponse(std::function<void(const NotificationResponse&)> fn) = 0;
};

// What a click can do in the app.
struct NotifierHooks {
  // Answers a question of the guard; a sentence for the user, or empty.
  std::function<std::string(const std::string& id, const std::string& answer)> decide;
  std::function<void()> showMain;
  std::function<void(const std::string& page)> navigate;
  std::function<void(const std::string& text)> toast;
};

inline constexpr std::string_view kConfirmHint = "Confirm in the QuorValith dialog…";

// ToolkitNotifier is the app's Notifier over the desktop's notification service: it starts
// the service once, asks for permission (waiting at most `wait` for an answer), registers
// each button set once, sends (waiting at most `wait` for the service) and routes clicks:
// a decision's buttons answer the guard, any other click shows the window, an alert's also
// opens the alerts page.
class ToolkitNotifier final : public Notifier {
 public:
  ToolkitNotifier(std::shared_ptr<NotificationService> ns, NotifierHooks hooks, LogFn log,
                  std::chrono::milliseconds wait = std::chrono::seconds(2));
  ~ToolkitNotifier() override;

  // Starts the service, once; a failure is logged and leaves the notifier unusable.
  void start(const Context& ctx);
  // Shuts the service down when it started, then waits a little for clicks under way.
  void stop();

  qv::Status Show(const Notification& n) override;
  bool SupportsActions() override;

  // What a click does; called on a task of its own for every response.
  void handleResponse(const NotificationResponse& r);

 private:
  bool authorize();
  std::string category(const std::vector<Action>& actions);
  void onResponse(const NotificationResponse& r);

  std::shared_ptr<NotificationService> ns_;
  NotifierHooks hooks_;
  LogFn log_;
  std::chrono::milliseconds wait_;
  std::once_flag startOnce_;
  std::atomic<bool> ok_{false};
  std::atomic<bool> actions_{false};
  // The permission question: asked once with a request, later only checked; one pending
  // at a time, and every Show waits on the same one.
  std::mutex authMu_;
  std::condition_variable authCv_;
  bool authAsked_ = false;
  bool authOK_ = false;
  bool authPending_ = false;
  uint64_t authQuestions_ = 0;  // questions started
  uint64_t authAnswers_ = 0;    // questions answered
  std::mutex mu_;
  std::set<std::string> categories_;
  Tasks tasks_;  // last: waited for before the rest goes
};

}  // namespace qv::desktop
