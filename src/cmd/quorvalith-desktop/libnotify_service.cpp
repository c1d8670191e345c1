/*
 * Shows desktop notifications through libnotify on a dedicated thread and carries clicks back to
 * one callback. Callers hand closures to onThread, which queues them on a private main context and
 * blocks until they return, so the open notifications and capability flags belong to that thread,
 * while the button sets and the callback sit behind a mutex. Startup has to come before any send,
 * and Shutdown ends the thread. Each shown notification has a kept record that lives until it
 * closes or the service shuts down.
 */
#include "libnotify_service.h"

#include <fmt/format.h>

#include <future>
#include <memory>

#include "mainloop.h"
#include "ui/text.h"

namespace qv::desktopapp {

// What a shown notification carries for its clicks.
struct LibnotifyService::kept {
  LibnotifyService* svc;
  std::string id;
  std::string category;
};

LibnotifyService::LibnotifyService(std::string icon) : icon_(std::move(icon)) {}

LibnotifyService::~LibnotifyService() { Shutdown(); }

qv::Status LibnotifyService::onThread(std::function<qv::Status()> fn) {
  // std::function needs a copyable closure and a promise can only be moved, so the promise is held
  // through a shared_ptr.
  auto p = std::make_shared<std::promise<qv::Status>>();
  auto f = p->get_future();
  auto* heap = new std::function<void()>([p, fn = std::move(fn)] { p->set_value(fn()); });
  // Called from the notification thread itself, for example if the response callback sends a
  // notification, this runs the closure at once, so the wait below does not block the loop it
  // depends on.
  g_main_context_invoke_full(
      ctx_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return f.get();
}

qv::Status LibnotifyService::Startup(const Context&) {
  if (thread_.joinable()) return Fail("the notification service was started before");
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] {
    // libnotify's connection is made on first use: here, so its signals come to this loop.
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  // A failure in here leaves the thread running with started_ false: sends are then refused, a
  // second Startup fails, and Shutdown still has a thread to join.
  return onThread([this]() -> qv::Status {
    if (!notify_init("QuorValith")) return Fail("libnotify could not start");
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &protocol)) {
      notify_uninit();
      return Fail("no notification server answers on the session bus");
    }
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(protocol);
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c != nullptr; c = c->next) {
      const std::string cap = static_cast<const char*>(c->data);
      if (cap == "actions") actions_ = true;
      if (cap == "body-markup") markup_ = true;
    }
    g_list_free_full(caps, g_free);
    started_ = true;
    return {};
  });
}

void LibnotifyService::Shutdown() {
  // After the join below the thread is no longer joinable, so a second call, such as the
  // destructor's, ends here.
  if (!thread_.joinable()) return;
  (void)onThread([this]() -> qv::Status {
    for (auto& [n, k] : open_) {
      g_signal_handlers_disconnect_by_data(n, k);
      g_object_unref(n);
      delete k;
    }
    open_.clear();
    if (started_) notify_uninit();
    started_ = false;
    // Quitting from inside the loop lets this closure finish and release the waiting caller first;
    // the thread ends after that, and the loop and context are freed only once it is joined.
    g_main_loop_quit(loop_);
    return {};
  });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
  loop_ = nullptr;
  ctx_ = nullptr;
}

bool LibnotifyService::Actions() {
  bool a = false;
  (void)onThread([&]() -> qv::Status {
    a = actions_;
    return {};
  });
  return a;
}

qv::Status LibnotifyService::RegisterCategory(
    const std::string& id, const std::vector<desktop::NotificationButton>& buttons) {
  std::lock_guard lock(mu_);
  categories_[id] = buttons;
  return {};
}

void LibnotifyService::OnResponse(std::function<void(const desktop::NotificationResponse&)> fn) {
  std::lock_guard lock(mu_);
  respond_ = std::move(fn);
}

void LibnotifyService::respond(const desktop::NotificationResponse& r) {
  // The callback is copied and called without the lock, so it may itself call OnResponse or
  // RegisterCategory. It runs on the notification thread.
  std::function<void(const desktop::NotificationResponse&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = respond_;
  }
  if (fn) fn(r);
}

qv::Status LibnotifyService::Send(const std::string& id, const std::string& title,
                                  const std::string& body) {
  return send(id, title, body, nullptr, "");
}

qv::Status LibnotifyService::SendWithCategory(const std::string& id, const std::string& title,
                                              const std::string& body,
                                              const std::string& category) {
  // A copy, because the lock is dropped before send and another thread may replace the set
  // meanwhile. The pointer to it stays valid, as send waits for its closure.
  std::vector<desktop::NotificationButton> buttons;
  {
    std::lock_guard lock(mu_);
    auto it = categories_.find(category);
    if (it == categories_.end()) return Fail(fmt::format("unknown button set {}", category));
    buttons = it->second;
  }
  return send(id, title, body, &buttons, category);
}

void LibnotifyService::onAction(NotifyNotification*, char* action, gpointer data) {
  auto* k = static_cast<kept*>(data);
  // The action is "default" for a click on the body, otherwise the pressed button's ID. The record
  // is not freed here but in onClosed.
  k->svc->respond({k->id, action != nullptr ? action : "", k->category, std::nullopt});
}

void LibnotifyService::onClosed(NotifyNotification* n, gpointer data) {
  auto* k = static_cast<kept*>(data);
  // Taken out first, since k is deleted before the service is used for the last time.
  LibnotifyService* svc = k->svc;
  svc->open_.erase(n);
  g_signal_handlers_disconnect_by_data(n, k);
  delete k;
  // Let go of it from the loop's next turn: libnotify is still using it here.
  GSource* later = g_idle_source_new();
  // The callback only ends the source; the unref is its destroy notify, so it runs when the source
  // is removed.
  g_source_set_callback(
      later, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, n, g_object_unref);
  g_source_attach(later, svc->ctx_);
  g_source_unref(later);
}

qv::Status LibnotifyService::send(const std::string& id, const std::string& title,
                                  const std::string& body,
                                  const std::vector<desktop::NotificationButton>* buttons,
                                  const std::string& category) {
  if (!thread_.joinable()) return Fail("notifications are not available");
  return onThread([&]() -> qv::Status {
    if (!started_) return Fail("notifications are not available");
    // Texts from the guard name files: no control characters, and no markup where the server
    // reads the body as markup.
    const std::string summary = ui::Clean(title);
    std::string text = ui::CleanEachLine(body);
    if (markup_) {
      // With markup on, a body of "a<b" becomes "a&lt;b", which the server shows as typed.
      std::unique_ptr<char, GFreeDeleter> escaped(g_markup_escape_text(text.c_str(), -1));
      text = escaped.get();
    }
    NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(),
                                                    icon_.empty() ? nullptr : icon_.c_str());
    auto* k = new kept{this, id, category};
    if (actions_) {
      notify_notification_add_action(n, "default", "Open QuorValith", onAction, k, nullptr);
      if (buttons != nullptr) {
        for (const auto& b : *buttons) {
          notify_notification_add_action(n, b.ID.c_str(), b.Title.c_str(), onAction, k, nullptr);
        }
      }
    }
    g_signal_connect(n, "closed", G_CALLBACK(onClosed), k);
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      std::string why = err != nullptr ? err->message : "the notification was not shown";
      if (err != nullptr) g_error_free(err);
      // This notification never entered open_, so its record and reference are released here.
      g_signal_handlers_disconnect_by_data(n, k);
      g_object_unref(n);
      delete k;
      return Fail(why);
    }
    open_[n] = k;
    return {};
  });
}

}  // namespace qv::desktopapp
