#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/service.h"
#include "desktop/tasks.h"

namespace qv::desktopapp {

// Page hosts the front end in a WebKit view: served from the secure qv://app/ scheme out of
// the compiled-in resources, its calls taken through the "qvcall" handler and answered
// later from a task, its events through "qv", and events handed down to it. Navigation stays
// inside qv://app/, new windows are refused, and the bridge answers only the app's page.
// Everything but Emit runs on the GTK thread.
class Page {
 public:
  struct Options {
    std::string version;
    std::string os;
    bool debug = false;   // the inspector and the page's context menu
    bool sandbox = true;  // the web process sandbox
    std::string dataDir;  // the page's storage (its colour theme)
    std::string cacheDir;
  };
  // closeWindow runs the window's closing hook.
  Page(GtkWindow* window, desktop::DesktopService& svc, Options opts,
       std::function<void()> closeWindow);
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page();

  GtkWidget* Widget() const { return GTK_WIDGET(view_); }

  // Hands an event to the page; from any thread.
  void Emit(std::string_view event, const Json& data);

  // Ends the calls under way (the service's requests end with it) and waits for them.
  void Shutdown();

  // Runs a function body in the page (it may await); done gets what it returns as JSON text,
  // or nothing on failure.
  void Evaluate(const std::string& body, std::function<void(std::optional<std::string>)> done);

 private:
  static gboolean onCall(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self);
  static void onEvent(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                           gpointer self);
  static void onScheme(WebKitURISchemeRequest* req, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer self);
  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  bool fromApp() const;
  Json windowOperation(const std::string& op);

  GtkWindow* window_;
  desktop::DesktopService& svc_;
  Options opts_;
  std::function<void()> closeWindow_;
  WebKitWebView* view_ = nullptr;
  // Shared with replies and events queued for the GTK thread: false once the view is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  // The last button press in the page, for a drag the page asks for.
  guint pressButton_ = 1;
  gdouble pressX_ = 0, pressY_ = 0;
  guint32 pressTime_ = GDK_CURRENT_TIME;
  std::vector<std::chrono::steady_clock::time_point> ended_;  // when the web process ended
  desktop::Tasks calls_;
};

}  // namespace qv::desktopapp
