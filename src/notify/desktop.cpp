#include <libnotify/notify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "notify/mac.h"
#include "notify/notify.h"
#include "ui/text.h"

namespace qv::notify {

namespace {

using namespace std::chrono_literals;

// A notification service that does not answer within this is given up on.
constexpr auto kNoticeWait = 5s;

std::string env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr ? v : "";
}

bool sessionBus() {
  if (!env("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (runtime.empty()) return false;
  struct stat st {};
  return ::stat(JoinPath(runtime, "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool showNotice(const std::string& title, const std::string& text) {
  if (!notify_is_initted() && !notify_init("QuorValith")) return false;
  // Notification servers read the body as markup; texts from findings must stay text.
  gchar* body = g_markup_escape_text(text.c_str(), -1);
  NotifyNotification* n = notify_notification_new(title.c_str(), body, "dialog-warning");
  g_free(body);
  if (n == nullptr) return false;
  GError* err = nullptr;
  const bool ok = notify_notification_show(n, &err) != FALSE;
  if (err != nullptr) g_error_free(err);
  g_object_unref(n);
  return ok;
}

}  // namespace

Status SystemNotice(const std::string& title, const std::string& text) {
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) {
    return Fail("unavailable: no display");
  }
  if (!sessionBus()) return Fail("unavailable: no session bus");
  // One notice at a time; while a service that hangs holds the last one, others give up.
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) return Fail("unavailable: the notification service is busy");
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  auto out = std::make_shared<Outcome>();
  std::thread([out, title, text] {
    const bool ok = showNotice(title, text);
    busy = false;
    std::lock_guard lock(out->mu);
    out->done = true;
    out->ok = ok;
    out->cv.notify_all();
  }).detach();
  std::unique_lock lock(out->mu);
  if (!out->cv.wait_for(lock, kNoticeWait, [&] { return out->done; })) {
    return Fail("unavailable: the notification service did not answer");
  }
  if (!out->ok) return Fail("unavailable: no notification service");
  return {};
}

void Notifier::Desktop(const std::string& title, const std::string& body) const {
  const std::string t = ui::Clean(title);
  const std::string b = ui::CleanEachLine(body);
  if (P.IsMac()) {
    const std::string applet = JoinPath(P.InstallDir(), kNotifierApp);
    struct stat st {};
    if (::stat(applet.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto [subtitle, text] = macArgs(t, b);
      std::vector<std::string> args = {"-a", applet, "--args", t, subtitle};
      if (!text.empty()) args.push_back(text);
      if (P.RunRC(std::chrono::seconds(15), "open", args).code == 0) return;
    }
  }
  if (Notice) (void)Notice(t, b);
}

void Notifier::DesktopAlert(const std::vector<findings::Finding>& batch) const {
  if (batch.empty() || Cfg == nullptr || !Cfg->NotifyDesktop) return;
  if (static_cast<int>(internal::highest(batch)) <
      static_cast<int>(findings::ParseSeverity(Cfg->NotifyMinSeverity))) {
    return;
  }
  auto [title, body] = BuildAlert(batch);
  Desktop(title, body);
}

}  // namespace qv::notify
