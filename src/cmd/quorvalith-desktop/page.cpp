/*
 * Hosts the app's page in a WebKit view and bridges its scripts to the desktop service. The
 * constructor sets up the scheme, message handlers and globals before the first load, and onScheme
 * then serves the compiled-in files. Calls arrive in onCall: window operations are answered at
 * once, others run as tasks whose replies come back through the GTK thread, while Emit sends
 * events the other way as scripts. The shared alive_ flag, cleared by Shutdown or the view's
 * destruction, makes late replies and events drop out. Messages are acted on only while the view
 * shows the app's own page.
 */
#include "page.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "desktop/bridge.h"
#include "mainloop.h"

namespace qv::desktopapp {

namespace {

constexpr std::string_view kResourceRoot = "/com/quorvalith/desktop/app";
// The page is loaded again after its process ended, at most this often in this window.
constexpr size_t kRestarts = 3;
constexpr auto kRestartWindow = std::chrono::minutes(1);

// The type a file of the page is served with.
const char* contentType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  // The match is by exact suffix, so an upper-case ".PNG" ends up here too.
  return "application/octet-stream";
}

std::string jsonText(JSCValue* value) {
  // WebKit gives null for a value JSON cannot hold, such as undefined; the text "null" then stands
  // in, so the parser gets valid JSON.
  std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_json(value, 0));
  return text ? text.get() : "null";
}

// A reply the page waits for, kept until a task has the answer.
struct pendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes its own references, because WebKit's are good only while the signal handler runs and a
  // task may answer much later.
  pendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~pendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // A copy would drop the same two references twice; sharing goes through a shared_ptr instead.
  pendingReply(const pendingReply&) = delete;
  pendingReply& operator=(const pendingReply&) = delete;

  void answer(const Result<Json>& r) {
    if (!r) {
      // The page sees this as a rejected promise carrying the error's text.
      webkit_script_message_reply_return_error_message(reply, r.error().Text().c_str());
      return;
    }
    const std::string text = DumpJson(*r);
    JSCValue* v = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

}  // namespace

Page::Page(GtkWindow* window, desktop::DesktopService& svc, Options opts,
           std::function<void()> closeWindow)
    : window_(window), svc_(svc), opts_(std::move(opts)), closeWindow_(std::move(closeWindow)) {
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", opts_.dataDir.c_str(),
                                      "base-cache-directory", opts_.cacheDir.c_str(), nullptr);
  WebKitWebContext* ctx = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  // The context holds its own reference from here on; the same goes for the view and the settings,
  // content manager and context released after it is made.
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(ctx, opts_.sandbox);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, std::string(desktop::kAppScheme).c_str(), onScheme,
                                         this, nullptr);
  // Secure, so the page is a secure context; CORS-enabled, so its module scripts load.
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm,
                                                        std::string(desktop::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      sm, std::string(desktop::kAppScheme).c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string call(desktop::kCallHandler), event(desktop::kEventHandler);
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  g_signal_connect(ucm, ("script-message-with-reply-received::" + call).c_str(), G_CALLBACK(onCall),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, call.c_str(),
                                                                         nullptr);
  g_signal_connect(ucm, ("script-message-received::" + event).c_str(), G_CALLBACK(onEvent), this);
  webkit_user_content_manager_register_script_message_handler(ucm, event.c_str());
  const std::string globals = desktop::PageGlobalsScript(opts_.version, opts_.os);
  // Injected at document start, so the globals exist before the page's own scripts run, and into
  // the top frame only.
  WebKitUserScript* script =
      webkit_user_script_new(globals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, opts_.debug);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                       "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(ctx);
  // Channels run from 0 to 1, so 7 of 255 becomes about 0.027. The colour shows where the page has
  // painted nothing yet.
  const GdkRGBA background{7 / 255.0, 9 / 255.0, 12 / 255.0, 1};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPress), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onTerminated), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(onDestroy), this);
  // Loaded last, when the handlers above are already connected and can judge this first navigation
  // too.
  webkit_web_view_load_uri(view_, std::string(desktop::kAppOrigin).c_str());
}

Page::~Page() {
  Shutdown();
  if (alive_->load() && view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
}

void Page::Shutdown() {
  // The flag goes first, so replies already queued for the GTK thread are dropped. The wait is for
  // running tasks, which still use this object; its limit lies above the 30 minutes an update may
  // take.
  alive_->store(false);
  calls_.Wait(std::chrono::hours(1));
}

bool Page::fromApp() const {
  // This is the view's address at the moment of asking; a view that has none yet counts as not
  // being the app.
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && desktop::FromAppPage(uri);
}

void Page::onDestroy(GtkWidget*, gpointer self) {
  auto* p = static_cast<Page*>(self);
  // GTK can destroy the view before this object goes, and from then on view_ must not be used.
  p->alive_->store(false);
}

void Page::onScheme(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* rawPath = webkit_uri_scheme_request_get_path(req);
  std::string path = rawPath != nullptr ? rawPath : "";
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes = nullptr;
  // Only the app's host, and only files of the compiled-in page.
  if (uri != nullptr && desktop::FromAppPage(uri) && path.find("/..") == std::string::npos) {
    // The root has no trailing slash and the path begins with one: "/app.js" is looked up as
    // "/com/quorvalith/desktop/app/app.js".
    bytes = g_resources_lookup_data((std::string(kResourceRoot) + path).c_str(),
                                    G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (bytes == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, contentType(path));
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Every message is answered here or later from a task: TRUE tells WebKit the reply is ours.
gboolean Page::onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer self) {
  auto* p = static_cast<Page*>(self);
  auto refuse = [&](const std::string& why) {
    Log(fmt::format("bridge: {}", why));
    webkit_script_message_reply_return_error_message(reply, why.c_str());
  };
  if (!p->fromApp()) {
    const char* uri = webkit_web_view_get_uri(p->view_);
    refuse(fmt::format("call from {} refused", desktop::PageLine(Json(uri != nullptr ? uri : ""))));
    return TRUE;
  }
  auto parsed = ParseJson(jsonText(value));
  if (!parsed) {
    refuse(parsed.error().Text());
    return TRUE;
  }
  auto msg = desktop::ParseCallMessage(*parsed);
  if (!msg) {
    refuse(msg.error().Text());
    return TRUE;
  }
  // These run right here because GTK calls belong on this thread and finish quickly. The temporary
  // reply object takes and drops its own references.
  if (auto* w = std::get_if<desktop::WindowMessage>(&*msg)) {
    pendingReply(reply, jsc_value_get_context(value)).answer(p->windowOperation(w->Operation));
    return TRUE;
  }
  auto call = std::get<desktop::CallMessage>(*msg);
  auto pending = std::make_shared<pendingReply>(reply, jsc_value_get_context(value));
  // A copy of the shared flag, so the closure that ends up on the GTK thread can check it without
  // touching the page object.
  auto alive = p->alive_;
  // Guard requests take up to 75 s (an update up to 30 minutes): never on the GTK thread.
  p->calls_.Go([p, call, pending, alive] {
    Result<Json> r = p->svc_.Call(call.Method, call.Args);
    if (!r) Log(fmt::format("bridge: {}", r.error()));
    // WebKit objects are used on the GTK thread only, so the task passes its result back instead
    // of answering itself.
    OnMain([pending, alive, r = std::move(r)] {
      if (alive->load()) pending->answer(r);
    });
  });
  return TRUE;
}

void Page::onEvent(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* p = static_cast<Page*>(self);
  if (!p->fromApp()) return;
  auto parsed = ParseJson(jsonText(webkit_javascript_result_get_js_value(result)));
  if (!parsed) return;
  auto ev = desktop::ParseEventMessage(*parsed);
  if (!ev) {
    Log(fmt::format("bridge: {}", ev.error()));
    return;
  }
  // Other event names are parsed and then ignored.
  if (ev->Name == "qv:csp") Log(fmt::format("csp violation: {}", desktop::PageLine(ev->Data)));
}

Json Page::windowOperation(const std::string& op) {
  if (opts_.debug) Log(fmt::format("window operation: {}", op));
  if (op == "drag") {
    // A script message carries no pointer event, while GTK needs the button, position and time of
    // the press that starts a drag; they come from the last press onButtonPress stored.
    gtk_window_begin_move_drag(window_, static_cast<gint>(pressButton_), static_cast<gint>(pressX_),
                               static_cast<gint>(pressY_), pressTime_);
  } else if (op == "minimise") {
    gtk_window_iconify(window_);
  } else if (op == "toggleMaximise") {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  } else if (op == "isMaximised") {
    return gtk_window_is_maximized(window_) != FALSE;
  } else if (op == "close") {
    closeWindow_();
  }
  // Null is the answer for every operation but isMaximised, including a name not listed above.
  return nullptr;
}

gboolean Page::onButtonPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* p = static_cast<Page*>(self);
  p->pressButton_ = e->button;
  // Root coordinates, since the window drag expects a position on the screen and not in the view.
  p->pressX_ = e->x_root;
  p->pressY_ = e->y_root;
  p->pressTime_ = e->time;
  // FALSE lets the press go on to the page.
  return FALSE;
}

gboolean Page::onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                        gpointer) {
  // Responses are left to WebKit's default. This check must stay ahead of the cast below, which is
  // valid only for the navigation and new-window types.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string shown = desktop::PageLine(Json(uri != nullptr ? uri : ""));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    Log(fmt::format("new window refused: {}", shown));
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (uri != nullptr && desktop::FromAppPage(uri)) {
    webkit_policy_decision_use(d);
  } else {
    Log(fmt::format("navigation refused: {}", shown));
    webkit_policy_decision_ignore(d);
  }
  // TRUE says the decision was made here, by use or by ignore.
  return TRUE;
}

gboolean Page::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer self) {
  // Reload, back and the inspector stay out of the app's window unless debugging.
  return static_cast<Page*>(self)->opts_.debug ? FALSE : TRUE;
}

void Page::onTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                        gpointer self) {
  auto* p = static_cast<Page*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                         : "ended";
  // A page that cannot run (its process cannot start at all) is not started over and over.
  const auto now = std::chrono::steady_clock::now();
  // With ends at 0, 10 and 20 seconds the page is loaded again each time; a fourth at 30 makes
  // four entries, more than kRestarts, and loading stops. Had the fourth come at 65, the entry
  // from 0 would be dropped, leaving three, and the page would load again.
  std::erase_if(p->ended_, [&](auto t) { return now - t > kRestartWindow; });
  p->ended_.push_back(now);
  if (p->ended_.size() > kRestarts) {
    Log(fmt::format("web process {} again; the page is not loaded any more", why));
    return;
  }
  Log(fmt::format("web process {}; loading the page again", why));
  webkit_web_view_load_uri(view, std::string(desktop::kAppOrigin).c_str());
}

void Page::Emit(std::string_view event, const Json& data) {
  std::string script = desktop::EventScript(event, data);
  OnMain([this, alive = alive_, script = std::move(script), name = std::string(event)] {
    // The flag is tested before fromApp, which reads the view. An event that arrives while the
    // page is gone or elsewhere is dropped, not queued.
    if (!alive->load() || !fromApp()) return;
    GAsyncReadyCallback delivered = nullptr;
    gpointer what = nullptr;
#ifdef QV_DESKTOP_TEST_HOOKS
    // The benchmark's clock: each event the page took.
    if (const char* on = std::getenv("QUORVALITH_DESKTOP_TEST_EVENTS");
        on != nullptr && std::string(on) == "1") {
      delivered = [](GObject* src, GAsyncResult* res, gpointer data) {
        // Takes ownership first, so the name is freed on the early return as well.
        std::unique_ptr<std::string> name(static_cast<std::string*>(data));
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v == nullptr) return;
        g_object_unref(v);
        Log(fmt::format("page took {}", *name));
      };
      what = new std::string(name);
    }
#endif
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        delivered, what);
  });
}

void Page::Evaluate(const std::string& body, std::function<void(std::optional<std::string>)> done) {
  // done is called once on each path: with nullopt when the view is gone or the script failed,
  // otherwise with the result as JSON text. The body runs as an async function's body, so it hands
  // back its value with return, and a returned promise is awaited.
  if (!alive_->load()) {
    done(std::nullopt);
    return;
  }
  // WebKit's callback is a plain function pointer, so the closure travels as its data pointer; the
  // callback takes ownership and frees it.
  auto* heap = new std::function<void(std::optional<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<std::string>)>> fn(
            static_cast<std::function<void(std::optional<std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v == nullptr) {
          if (err != nullptr) g_error_free(err);
          (*fn)(std::nullopt);
          return;
        }
        (*fn)(jsonText(v));
        g_object_unref(v);
      },
      heap);
}

}  // namespace qv::desktopapp
