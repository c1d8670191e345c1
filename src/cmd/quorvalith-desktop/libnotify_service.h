#pragma once

#include <libnotify/notify.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/toolkit_notifier.h"

namespace qv::desktopapp {

// The desktop's notification service over libnotify. Every libnotify call runs on a thread
// of its own with its own main loop, where the server's clicks arrive too, so a slow server
// never holds the window. Permission is always granted; button sets are kept here and put on
// each notification that uses one; the body click is the "default" action. Each notification
// is kept until the server closes it, so its clicks still arrive.
class LibnotifyService final : public desktop::NotificationService {
 public:
  // icon: the file shown with each notification.
  explicit LibnotifyService(std::string icon);
  ~LibnotifyService() override;

  qv::Status Startup(const Context& ctx) override;
  void Shutdown() override;
  bool Actions() override;
  Result<bool> CheckAuthorization() override { return true; }
  Result<bool> RequestAuthorization() override { return true; }
  qv::Status RegisterCategory(const std::string& id,
                              const std::vector<desktop::NotificationButton>& buttons) override;
  qv::Status Send(const std::string& id, const std::string& title,
                  const std::string& body) override;
  qv::Status SendWithCategory(const std::string& id, const std::string& title,
                              const std::string& body, const std::string& category) override;
  void OnResponse(std::function<void(const desktop::NotificationResponse&)> fn) override;

 private:
  struct kept;
  // Runs fn on the notification thread and waits for it.
  qv::Status onThread(std::function<qv::Status()> fn);
  qv::Status send(const std::string& id, const std::string& title, const std::string& body,
                  const std::vector<desktop::NotificationButton>* buttons,
                  const std::string& category);
  void respond(const desktop::NotificationResponse& r);
  static void onAction(NotifyNotification* n, char* action, gpointer data);
  static void onClosed(NotifyNotification* n, gpointer data);

  std::string icon_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool started_ = false;  // on the notification thread only, after Startup
  bool actions_ = false;
  bool markup_ = false;
  std::mutex mu_;
  std::map<std::string, std::vector<desktop::NotificationButton>> categories_;
  std::function<void(const desktop::NotificationResponse&)> respond_;
  std::map<NotifyNotification*, kept*> open_;  // notification thread only
};

}  // namespace qv::desktopapp
