#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/service.h"
#include "desktop/startup.h"
#include "page.h"
#include "tray_ui.h"

namespace qv::desktopapp {

// Runs the desktop app until the user quits; the process's exit status.
// args are the arguments after the program's name (an update restarts with them).
int RunApp(const char* argv0, const desktop::CommandLine& cmd,
           const std::vector<std::string>& args);

// Shell is the app's toolkit side: one GtkApplication (the single-instance lock under the
// app's identifier), one undecorated main window hosting the page, the tray, and the hooks
// the service calls. A close of the window hides it, or quits when there is no tray.
class Shell {
 public:
  struct Options {
    std::string appID;
    std::string version;
    bool hidden = false;
    Page::Options page;
    std::string iconDir;  // the icon files, for the tray
  };
  Shell(desktop::DesktopService& svc, Options opts);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  // Runs the application with only the program's name as its command line.
  int Run(const char* argv0);

  // The hooks; from any thread.
  void showMain();
  void quit();
  void beforeRestart() { quitting_ = true; }
  void reportError(const Error& e);
  void emit(std::string_view event, const Json& data);
  std::string chooseFolder();
  void updateTray(const desktop::State& s);
  // Asks the window to close, through its closing hook.
  void requestClose();

  GtkApplication* App() const { return app_; }
  // Hands the application's reference to the caller (after the run, before a restart).
  GtkApplication* ReleaseApp();
  GtkWindow* Window() const { return window_; }
  Page* page() const { return page_.get(); }

 private:
  static void onStartup(GApplication*, gpointer self);
  static void onActivate(GApplication*, gpointer self);
  static void onShutdown(GApplication*, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean quitLater(gpointer self);
  static gboolean quitOnSignal(gpointer self);
  static void onDialogGone(GtkWidget*, gpointer self);
  static void onWindowGone(GtkWidget*, gpointer self);
  void createWindow();

  desktop::DesktopService& svc_;
  Options opts_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkWidget* dialog_ = nullptr;  // the open folder picker
  std::unique_ptr<Page> page_;
  std::unique_ptr<TrayUI> tray_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> noTray_{false};
  bool activated_ = false;
  CancelScope appCtx_;
};

// Test builds only: the switches a window test uses (the page's visible text written to a
// file every second, a close through the closing hook, a script run in the page).
void InstallTestHooks(Shell& shell);

}  // namespace qv::desktopapp
