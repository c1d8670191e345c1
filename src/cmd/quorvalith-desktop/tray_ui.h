#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "desktop/service.h"
#include "desktop/tasks.h"
#include "desktop/tray.h"

namespace qv::desktopapp {

// TrayUI owns the tray icon (an ayatana app indicator): its tooltip, its icon for the
// guard's colour and its menu, rebuilt only when what it shows changes. Menu actions that
// reach the guard run on tasks of their own, never on the GTK loop. Without a tray (no
// StatusNotifierWatcher on the session bus and no XEmbed tray) it reports a tray error.
class TrayUI {
 public:
  // id names the indicator (the app's identifier); iconDir holds the tray's icon files.
  TrayUI(std::string id, desktop::DesktopService& svc, std::function<void()> showMain,
         std::function<void()> quit, std::function<void(const Error&)> reportError,
         std::string iconDir);
  TrayUI(const TrayUI&) = delete;
  TrayUI& operator=(const TrayUI&) = delete;
  ~TrayUI();

  // Makes the tray, once; on the GTK thread after the application started.
  void start();
  // The State's tray; from any thread.
  void update(const desktop::State& s);
  // Waits for the menu's tasks.
  void Shutdown();

 private:
  static void onItem(GtkMenuItem*, gpointer data);
  void apply(const desktop::TrayChange& c);
  void act(desktop::TrayAction a);
  void pause(int minutes);
  bool hostPresent(std::string* why);

  std::string id_;
  desktop::DesktopService& svc_;
  std::function<void()> showMain_, quit_;
  std::function<void(const Error&)> reportError_;
  std::string iconDir_;
  AppIndicator* indicator_ = nullptr;
  desktop::TrayModel model_;
  desktop::Tasks tasks_;
};

}  // namespace qv::desktopapp
