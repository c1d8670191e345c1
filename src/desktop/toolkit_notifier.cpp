/*
 * Puts notifications on the desktop and turns clicks into calls on the app's hooks. Show needs a
 * successful start and then takes two steps, permission and sending; each runs on a task, so a
 * slow service holds the caller for at most about wait_ per step. Clicks arrive through the
 * service's callback and move to a task before a hook runs. authMu_ guards the permission question
 * and mu_ the registered button sets, so neither waits on the other.
 */
#include "desktop/toolkit_notifier.h"

#include <fmt/format.h>

namespace qv::desktop {

ToolkitNotifier::ToolkitNotifier(std::shared_ptr<NotificationService> ns, NotifierHooks hooks,
                                 LogFn log, std::chrono::milliseconds wait)
    : ns_(std::move(ns)), hooks_(std::move(hooks)), log_(std::move(log)), wait_(wait) {}

ToolkitNotifier::~ToolkitNotifier() = default;

void ToolkitNotifier::start(const Context& ctx) {
  std::call_once(startOnce_, [&] {
    if (auto s = ns_->Startup(ctx); !s) {
      log_(fmt::format("notifications disabled: {}", s.error()));
      return;
    }
    actions_ = ns_->Actions();
    // Set after actions_, so a thread that sees ok_ also sees the server's answer about buttons.
    ok_ = true;
    ns_->OnResponse([this](const NotificationResponse& r) { onResponse(r); });
  });
}

void ToolkitNotifier::stop() {
  if (!ok_) return;
  ns_->Shutdown();
  // Clicks under way end before what they call goes.
  tasks_.Wait(std::chrono::seconds(10));
}

bool ToolkitNotifier::SupportsActions() { return ok_ && actions_; }

bool ToolkitNotifier::authorize() {
  std::unique_lock lock(authMu_);
  if (authOK_) return true;
  if (!authPending_) {
    authPending_ = true;
    authQuestions_++;
    const bool request = !authAsked_;
    authAsked_ = true;
    tasks_.Go([this, request] {
      Result<bool> r = request ? ns_->RequestAuthorization() : ns_->CheckAuthorization();
      if (!r) log_(fmt::format("notification permission: {}", r.error()));
      std::lock_guard lock(authMu_);
      authOK_ = r && *r;
      authPending_ = false;
      authAnswers_++;
      authCv_.notify_all();
    });
  }
  // The first Show starts question 1 and waits until one answer is counted; a second Show
  // meanwhile finds it pending, starts nothing and waits for the same count.
  const uint64_t question = authQuestions_;
  // After a timeout the task goes on, so a late yes still sets authOK_ for the next Show.
  if (!authCv_.wait_for(lock, wait_, [&] { return authAnswers_ >= question; })) return false;
  return authOK_;
}

std::string ToolkitNotifier::category(const std::vector<Action>& actions) {
  const std::string id = ActionCategory(actions);
  if (id.empty() || !ok_ || !actions_) return "";
  // Held across the registration, so two tasks with the same buttons cannot both register them. A
  // refused set is not remembered and is tried again next time.
  std::lock_guard lock(mu_);
  if (categories_.contains(id)) return id;
  std::vector<NotificationButton> buttons;
  for (const auto& a : actions) buttons.push_back({a.ID, a.Label, a.ID == "delete"});
  if (auto s = ns_->RegisterCategory(id, buttons); !s) {
    log_(fmt::format("notification buttons: {}", s.error()));
    return "";
  }
  categories_.insert(id);
  return id;
}

qv::Status ToolkitNotifier::Show(const Notification& n) {
  if (!ok_) return Fail("notifications are not available");
  if (!authorize()) return Fail("notifications are turned off for QuorValith");
  Notification out = n;
  if (out.ID.empty()) out.ID = FallbackNotificationID(std::chrono::system_clock::now());

  // The answer travels through a slot the task fills; a late answer is dropped.
  struct answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<qv::Status> result;
  };
  // Shared with the task, which may still write here after Show has given up and returned.
  auto slot = std::make_shared<answer>();
  tasks_.Go([this, out, slot] {
    const std::string cat = category(out.Actions);
    qv::Status r = cat.empty() ? ns_->Send(out.ID, out.Title, out.Body)
                               : ns_->SendWithCategory(out.ID, out.Title, out.Body, cat);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, wait_, [&] { return slot->result.has_value(); })) {
    return Fail("the notification service did not answer");
  }
  return *slot->result;
}

void ToolkitNotifier::onResponse(const NotificationResponse& r) {
  tasks_.Go([this, r] { handleResponse(r); });
}

void ToolkitNotifier::handleResponse(const NotificationResponse& r) {
  if (r.Err) {
    log_(fmt::format("notification response: {}", *r.Err));
    return;
  }
  constexpr std::string_view decision = "decision-";
  const std::string_view id = r.NotificationID;
  // "decision-d1" with "delete" answers question "d1"; a bare "decision-" or another button falls
  // through and only shows the window.
  if (id.starts_with(decision) && id.size() > decision.size() &&
      (r.ActionID == "delete" || r.ActionID == "keep")) {
    if (r.ActionID == "keep") {
      // The guard confirms every answer but "delete" in a dialog of its own.
      hooks_.showMain();
      hooks_.toast(std::string(kConfirmHint));
    }
    const std::string text = hooks_.decide(std::string(id.substr(decision.size())), r.ActionID);
    if (!text.empty()) {
      hooks_.showMain();
      hooks_.toast(text);
    }
    return;
  }
  hooks_.showMain();
  if (id.starts_with("alert-")) hooks_.navigate("alerts");
}

}  // namespace qv::desktop
