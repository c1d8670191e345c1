/*
 * Drives the notifier against a fake service and checks the exact calls, hook events and log lines
 * that come out. The fake records each call as text before it can block, Recorder does the same
 * for the hooks, and Fixture ties both to one notifier. Show and the service calls run on
 * different threads, so the shared lists have their own locks. Most tests compare whole lists,
 * which makes an extra or repeated call fail as surely as a missing one.
 */
#include "desktop/toolkit_notifier.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// A notification service whose answers the test sets; calls are recorded as text. While
// `hold` is set, permission questions and sends wait until it is cleared.
class FakeService final : public NotificationService {
 public:
  qv::Status Startup(const Context&) override {
    note("Startup");
    if (startErr) return Fail(*startErr);
    return {};
  }
  void Shutdown() override { note("Shutdown"); }
  // Not recorded, so the expected call lists go straight from "Startup" to the permission
  // question.
  bool Actions() override { return actions; }
  Result<bool> CheckAuthorization() override {
    note("Check");
    // The wait comes after the note, so a held call already shows in Calls.
    waitHold();
    return allowed;
  }
  Result<bool> RequestAuthorization() override {
    note("Request");
    waitHold();
    return allowed;
  }
  qv::Status RegisterCategory(const std::string& id,
                              const std::vector<NotificationButton>& buttons) override {
    std::string b;
    for (const auto& x : buttons)
      b += fmt::format(" {}:{}{}", x.ID, x.Title, x.Destructive ? "!" : "");
    note("Register " + id + b);
    if (registerErr) return Fail(*registerErr);
    return {};
  }
  qv::Status Send(const std::string& id, const std::string& title,
                  const std::string& body) override {
    note(fmt::format("Send {} | {} | {}", id, title, body));
    waitHold();
    return {};
  }
  qv::Status SendWithCategory(const std::string& id, const std::string& title,
                              const std::string& body, const std::string& cat) override {
    note(fmt::format("Send {} | {} | {} | {}", id, title, body, cat));
    waitHold();
    return {};
  }
  void OnResponse(std::function<void(const NotificationResponse&)> fn) override {
    std::lock_guard l(mu_);
    respond_ = std::move(fn);
  }

  void Click(const NotificationResponse& r) {
    std::function<void(const NotificationResponse&)> fn;
    {
      std::lock_guard l(mu_);
      fn = respond_;
    }
    // Called on a copy and without mu_, so the callback is free to call back into this fake.
    fn(r);
  }
  void Hold() {
    std::lock_guard l(mu_);
    hold = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    hold = false;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  std::optional<std::string> startErr, registerErr;
  bool actions = true;
  Result<bool> allowed = true;
  bool hold = false;

 private:
  void note(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  void waitHold() {
    std::unique_lock l(mu_);
    // Release must follow every Hold before the notifier is destroyed, since its destructor joins
    // the task blocked here.
    cv_.wait(l, [&] { return !hold; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::function<void(const NotificationResponse&)> respond_;
};

// Records the hooks' calls in order, as text. The hooks keep a pointer to this object, so it must
// outlive the notifier that holds them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::string decideAnswer;

  void add(std::string s) {
    std::lock_guard l(mu);
    events.push_back(std::move(s));
    cv.notify_all();
  }
  NotifierHooks hooks() {
    return {[this](const std::string& id, const std::string& answer) {
              // The call is recorded before the answer goes back, so "decide" comes ahead of the
              // "show" and "toast" that the answer causes.
              add("decide " + id + " " + answer);
              return decideAnswer;
            },
            [this] { add("show"); }, [this](const std::string& p) { add("navigate " + p); },
            [this](const std::string& t) { add("toast " + t); }};
  }
  // Waits for at least n events and returns whatever has come. After the time limit the list may
  // be shorter, and the caller's comparison then fails instead of hanging.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 60s, [&] { return events.size() >= n; });
    return events;
  }
};

// One notifier with its fake service, recorder and log.
struct Fixture {
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  Recorder rec;
  std::vector<std::string> logs;
  std::mutex logMu;
  // Declared last and so destroyed first: its tasks are joined while the recorder, the log and its
  // lock still exist.
  std::unique_ptr<ToolkitNotifier> n;

  // The long default keeps a slow machine from turning an ordinary test into a timeout; only the
  // test of the limits passes a short one.
  explicit Fixture(std::chrono::milliseconds wait = 30s) {
    n = std::make_unique<ToolkitNotifier>(
        svc, rec.hooks(),
        [this](const std::string& l) {
          std::lock_guard g(logMu);
          logs.push_back(l);
        },
        wait);
  }
  std::vector<std::string> Logs() {
    std::lock_guard g(logMu);
    return logs;
  }
};

// A question with the two buttons whose set is registered as "qv-keep-delete".
Notification decision(const std::string& id) {
  return {"decision-" + id,
          "Suspicious file",
          "Remove it?",
          {{"keep", "Keep it"}, {"delete", "Remove it"}}};
}

// Without start, Show fails before it reaches the service, and stop has nothing to shut down.
TEST(ToolkitNotifier, NotStarted) {
  Fixture f;
  EXPECT_FALSE(f.n->SupportsActions());
  auto s = f.n->Show({"alert-a", "T", "B", {}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "notifications are not available");
  f.n->stop();
  EXPECT_TRUE(f.svc->Calls().empty());
}

TEST(ToolkitNotifier, StartFails) {
  Fixture f;
  f.svc->startErr = "no notification server";
  f.n->start(Context());
  // The second start neither calls the service nor logs again, even though the first one failed.
  f.n->start(Context());
  EXPECT_EQ(f.svc->Calls(), std::vector<std::string>{"Startup"});
  EXPECT_EQ(f.Logs(), std::vector<std::string>{"notifications disabled: no notification server"});
  EXPECT_FALSE(f.n->SupportsActions());
  EXPECT_EQ(f.n->Show({"alert-a", "T", "B", {}}).error().Text(), "notifications are not available");
  f.n->stop();
  EXPECT_EQ(f.svc->Calls().size(), 1u);  // no shutdown of a service that never started
}

TEST(ToolkitNotifier, ShowsWithButtonSetsRegisteredOnce) {
  Fixture f;
  f.n->start(Context());
  EXPECT_TRUE(f.n->SupportsActions());
  ASSERT_TRUE(f.n->Show(decision("d1")));
  ASSERT_TRUE(f.n->Show(decision("d2")));
  ASSERT_TRUE(f.n->Show({"alert-b1", "QuorValith found a threat", "x.js", {}}));
  // Three Shows need one permission request and one registration. The alert has no buttons, so it
  // goes out through the plain Send, without a set's id at its end.
  EXPECT_EQ(f.svc->Calls(),
            (std::vector<std::string>{
                "Startup", "Request", "Register qv-keep-delete keep:Keep it delete:Remove it!",
                "Send decision-d1 | Suspicious file | Remove it? | qv-keep-delete",
                "Send decision-d2 | Suspicious file | Remove it? | qv-keep-delete",
                "Send alert-b1 | QuorValith found a threat | x.js"}));
  f.n->stop();
  EXPECT_EQ(f.svc->Calls().back(), "Shutdown");
}

TEST(ToolkitNotifier, NoButtonsWithoutActionsOrRegistration) {
  Fixture f;
  f.svc->actions = false;
  f.n->start(Context());
  EXPECT_FALSE(f.n->SupportsActions());
  ASSERT_TRUE(f.n->Show(decision("d1")));
  // A server without buttons still gets the notification, sent plainly.
  EXPECT_EQ(f.svc->Calls().back(), "Send decision-d1 | Suspicious file | Remove it?");

  // A refused registration costs only the buttons: the text is sent all the same and the failure
  // is logged.
  Fixture g;
  g.svc->registerErr = "refused";
  g.n->start(Context());
  ASSERT_TRUE(g.n->Show(decision("d1")));
  EXPECT_EQ(g.svc->Calls().back(), "Send decision-d1 | Suspicious file | Remove it?");
  EXPECT_EQ(g.Logs(), std::vector<std::string>{"notification buttons: refused"});
}

TEST(ToolkitNotifier, FallbackID) {
  Fixture f;
  f.n->start(Context());
  ASSERT_TRUE(f.n->Show({"", "Hello", "there", {}}));
  const std::string last = f.svc->Calls().back();
  // "Send " takes 5 characters, so the id starts at index 5 and the next space is at 5 + 27 = 32.
  EXPECT_TRUE(last.starts_with("Send qv-")) << last;
  // "qv-" + 14 digits, a point and 9 digits.
  EXPECT_EQ(last.find(' ', 5), 5u + 3 + 14 + 1 + 9) << last;
}

// Only a yes is remembered. The first question is a request and later ones are checks, until one
// is answered with yes.
TEST(ToolkitNotifier, PermissionRefusedIsAskedAgain) {
  Fixture f;
  f.svc->allowed = false;
  f.n->start(Context());
  EXPECT_EQ(f.n->Show({"alert-a", "T", "B", {}}).error().Text(),
            "notifications are turned off for QuorValith");
  f.svc->allowed = Result<bool>(tl::unexpect, Error("portal gone"));
  // A failed check counts as a no for this Show and is also logged.
  EXPECT_FALSE(f.n->Show({"alert-a", "T", "B", {}}));
  f.svc->allowed = true;
  ASSERT_TRUE(f.n->Show({"alert-a", "T", "B", {}}));
  ASSERT_TRUE(f.n->Show({"alert-b", "T", "B", {}}));
  // The Show of "alert-b" adds no question, because the yes given for "alert-a" still holds.
  EXPECT_EQ(f.svc->Calls(),
            (std::vector<std::string>{"Startup", "Request", "Check", "Check",
                                      "Send alert-a | T | B", "Send alert-b | T | B"}));
  EXPECT_EQ(f.Logs(), std::vector<std::string>{"notification permission: portal gone"});
}

TEST(ToolkitNotifier, WaitsAreBounded) {
  Fixture f(200ms);
  f.n->start(Context());
  // A permission question nobody answers: no, and a later Show waits on the same question.
  f.svc->Hold();
  EXPECT_EQ(f.n->Show({"alert-a", "T", "B", {}}).error().Text(),
            "notifications are turned off for QuorValith");
  EXPECT_FALSE(f.n->Show({"alert-a", "T", "B", {}}));
  f.svc->Release();
  // The held request now ends with a yes. Whether this Show comes before or after that answer, it
  // starts no question of its own, hence the counts of 1 and 0 below.
  ASSERT_TRUE(f.n->Show({"alert-a", "T", "B", {}}));
  // A service that takes the notification but does not answer.
  f.svc->Hold();
  EXPECT_EQ(f.n->Show({"alert-b", "T", "B", {}}).error().Text(),
            "the notification service did not answer");
  // Lets the abandoned send end, or the notifier's destructor would wait for its task without
  // limit.
  f.svc->Release();
  auto calls = f.svc->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Request"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Check"), 0);
}

// "keep" shows the window and the hint before the answer goes to the guard, while "delete" stays
// silent unless decide returns a sentence. The id "d/2" shows that all after the prefix is passed
// on unchanged.
TEST(ToolkitNotifier, Clicks) {
  struct {
    std::string name;
    NotificationResponse r;
    std::string decideAnswer;
    std::vector<std::string> want;
  } cases[] = {
      {"remove it", {"decision-d1", "delete", "qv-keep-delete", {}}, "", {"decide d1 delete"}},
      {"remove it fails",
       {"decision-d1", "delete", "qv-keep-delete", {}},
       "That item is no longer there.",
       {"decide d1 delete", "show", "toast That item is no longer there."}},
      {"keep it",
       {"decision-d/2", "keep", "qv-keep-delete", {}},
       "",
       {"show", "toast Confirm in the QuorValith dialog…", "decide d/2 keep"}},
      {"keep it declined",
       {"decision-d1", "keep", "qv-keep-delete", {}},
       "You chose not to go ahead.",
       {"show", "toast Confirm in the QuorValith dialog…", "decide d1 keep", "show",
        "toast You chose not to go ahead."}},
      {"alert body", {"alert-b1", "default", "", {}}, "", {"show", "navigate alerts"}},
      {"decision body", {"decision-d1", "default", "", {}}, "", {"show"}},
      {"decision without id", {"decision-", "delete", "", {}}, "", {"show"}},
      {"note body", {"note-b2", "default", "", {}}, "", {"show"}},
      {"other button", {"decision-d1", "quarantine", "", {}}, "", {"show"}},
      {"error", {"alert-b1", "default", "", Error("bus gone")}, "", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.rec.decideAnswer = c.decideAnswer;
    // Called directly, so it has finished on return and the events can be compared without
    // waiting. No start is needed, since handling a response does not use the service.
    f.n->handleResponse(c.r);
    EXPECT_EQ(f.rec.events, c.want) << c.name;
    if (c.r.Err) {
      EXPECT_EQ(f.Logs(), std::vector<std::string>{"notification response: bus gone"});
    }
  }
}

TEST(ToolkitNotifier, ClicksArriveThroughTheService) {
  Fixture f;
  f.n->start(Context());
  f.svc->Click({"alert-b1", "default", "", {}});
  // Here the click is handled on a task after Click returns, so the test must wait for both
  // events.
  EXPECT_EQ(f.rec.waitFor(2), (std::vector<std::string>{"show", "navigate alerts"}));
}

}  // namespace
}  // namespace qv::desktop
