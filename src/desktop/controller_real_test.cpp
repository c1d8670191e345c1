// The controller over the real local API client: against the real server over its fake
// backend (counts and order only, on the real clock), and against a stand-in guard whose
// event stream falls silent.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/api.h"
#include "desktop/controller.h"
#include "desktop/fakes.h"
#include "localapi/fake_backend.h"
#include "localapi/server.h"
#include "localapi/transport.h"
#include "testing/socket_server.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
namespace la = localapi;

// The real server for a home folder over a fake backend, serving until the object goes.
class Guard {
 public:
  // Listen runs here and not in the thread, so a failure throws to the test before a thread
  // exists, and the listener is there by the time the constructor returns. The thread then owns
  // it.
  Guard(const std::string& home, la::FakeBackend& b) : srv(b) {
    auto l = la::Listen(home);
    if (!l) throw std::runtime_error(l.error().Text());
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
  }
  // Shutdown has to come before the join, because the thread ends only when Serve returns.
  ~Guard() {
    srv.Shutdown(200ms);
    thread.join();
  }
  // Declared before thread, so it is built first and destroyed last; Serve runs on it from that
  // thread.
  la::Server srv;
  std::thread thread;
};

// Holds the backend's mutex, because the server side records calls while the test polls.
bool called(la::FakeBackend& b, const std::string& call) {
  std::lock_guard l(b.mu);
  return std::find(b.calls.begin(), b.calls.end(), call) != b.calls.end();
}

int count(la::FakeBackend& b, const std::string& call) {
  std::lock_guard l(b.mu);
  return static_cast<int>(std::count(b.calls.begin(), b.calls.end(), call));
}

la::Alert alert(const std::string& path, const std::string& batch) {
  la::Alert a;
  a.Severity = "CRITICAL";
  a.Title = "Malicious script";
  a.Path = path;
  a.Batch = batch;
  return a;
}

TEST(ControllerWithRealServer, EventsBecomeStateNotificationsAndAcknowledgements) {
  testing::TempDir dir;
  const std::string home = (dir.Path() / "home").string();
  la::FakeBackend backend;
  backend.status.Phase = "idle";
  backend.status.GuardVersion = "0.8.0";
  // d1 is open before the controller connects, so it arrives with the decisions read and not as an
  // event.
  backend.decisions = {
      la::Decision{"d1", "/w/a.js", "Suspicious", "HIGH", "Keep?", {"keep", "delete"}}};
  // Held by pointer so that the test can stop this guard and start another on the same home and
  // backend.
  auto guard = std::make_unique<Guard>(home, backend);

  la::Client client(home);
  ClientAPI api(client);
  FakeNotifier notifier;
  Controller ctrl(api, notifier);
  CancelScope scope;
  std::thread run([&] { ctrl.Run(scope.Get()); });

  ASSERT_TRUE(testing::Eventually([&] { return ctrl.State().Connected; }));
  EXPECT_EQ((*ctrl.State().Status)["guard_version"], "0.8.0");
  ASSERT_TRUE(testing::Eventually([&] { return called(backend, "SeenDecision d1"); }));
  ASSERT_EQ(notifier.Shown().size(), 1u);
  EXPECT_EQ(notifier.Shown()[0].ID, "decision-d1");
  // Checked before anything is published, so that the events below have a subscriber to reach.
  ASSERT_EQ(backend.hub.Subscribers(), 1);

  // One batch of three alerts: one notification, one acknowledgement.
  for (const char* p : {"/w/one.js", "/w/two.js", "/w/three.js"}) {
    EXPECT_TRUE(backend.hub.PublishAll("alert", la::ToJson(alert(p, "batch-1"))));
  }
  backend.hub.Publish("scan.progress", Json{{"current", "app"}, {"done", 2}, {"total", 5}});
  backend.hub.Publish("activity.updated");
  // Published after the alerts: the checks below expect their notification at index 1 and this one
  // at index 2.
  backend.hub.Publish("decision.needed",
                      la::ToJson(la::Decision{"d2", "/w/b.js", "T", "HIGH", "", {"delete"}}));
  backend.hub.Publish("decision.closed", Json{{"id", "d1"}});
  ASSERT_TRUE(testing::Eventually([&] { return called(backend, "SeenDecision d2"); }));
  ASSERT_TRUE(testing::Eventually([&] { return called(backend, "AckAlerts batch-1"); }));
  // Both acknowledgements have been seen by now. Each follows its notification, so this copy holds
  // all three: d1, the batch and d2.
  auto shown = notifier.Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].ID, "alert-batch-1");
  EXPECT_EQ(shown[1].Body, "one.js\ntwo.js\nthree.js");
  EXPECT_EQ(shown[2].ID, "decision-d2");
  EXPECT_EQ(count(backend, "AckAlerts batch-1"), 1);
  // decision.closed comes after decision.needed: wait until the State has taken it too.
  ASSERT_TRUE(testing::Eventually([&] { return ctrl.State().Decisions.size() == 1; }));
  auto st = ctrl.State();
  EXPECT_EQ(st.ActivitySeq, 1);
  ASSERT_TRUE(st.Scan);
  EXPECT_EQ(st.Scan->Done, 2);
  ASSERT_EQ(st.Decisions.size(), 1u);
  EXPECT_EQ(st.Decisions[0].ID, "d2");

  // A status event reads the status again.
  const int reads = count(backend, "Status");
  {
    // The server reads the status from its own side, so the change is made under the backend's
    // mutex.
    std::lock_guard l(backend.mu);
    backend.status.Phase = "quick";
  }
  // The event carries no data, so the new phase can reach the State only through another Status
  // call.
  backend.hub.Publish("status");
  ASSERT_TRUE(testing::Eventually([&] { return count(backend, "Status") == reads + 1; }));
  // A separate wait, because the backend counts the call before the controller has taken the
  // reply.
  EXPECT_TRUE(testing::Eventually([&] { return (*ctrl.State().Status)["phase"] == "quick"; }));

  // The guard stops mid-stream: not connected; it comes back: connected again, and the
  // open decisions are notified again.
  guard.reset();
  ASSERT_TRUE(testing::Eventually([&] { return !ctrl.State().Connected; }));
  // d2 came only as an event, so the backend's list still holds d1. The next connection reads this
  // list, and d2 must be in it to be notified again.
  backend.decisions = {la::Decision{"d2", "/w/b.js", "T", "HIGH", "", {"delete"}}};
  guard = std::make_unique<Guard>(home, backend);
  ASSERT_TRUE(testing::Eventually([&] { return ctrl.State().Connected; }));
  // The first SeenDecision d2 came from the event, the second from the list read on reconnecting.
  ASSERT_TRUE(testing::Eventually([&] { return count(backend, "SeenDecision d2") == 2; }));
  EXPECT_EQ(notifier.Shown().back().ID, "decision-d2");

  // Run has to be cancelled before the join, or the join would keep waiting for it.
  scope.Cancel();
  run.join();
  EXPECT_FALSE(ctrl.State().Connected);
  EXPECT_TRUE(testing::Eventually([&] { return backend.hub.Subscribers() == 0; }));
}

TEST(ControllerWithRealServer, ASilentStreamEndsAtTheIdleLimitAndTheControllerReconnects) {
  testing::TempDir dir;
  const std::string home = (dir.Path() / "home").string();
  // Listens at the endpoint derived from home, which is where the client made from the same home
  // connects.
  testing::SocketServer srv(la::Endpoint(home));
  std::atomic<int> streams{0};
  srv.Server().Get("/v1/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"phase":"idle"})", "application/json");
  });
  // Status and decisions need good answers, because a failed read ends the attempt before the
  // state changes.
  srv.Server().Get("/v1/decisions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  srv.Server().Get("/v1/events", [&](const httplib::Request&, httplib::Response& res) {
    ++streams;
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      // The empty line ends the event. This type raises ActivitySeq by one, so the count tells how
      // many streams delivered their greeting.
      const std::string hello = "data: {\"type\":\"activity.updated\"}\n\n";
      sink.write(hello.data(), hello.size());
      // Then nothing, with the connection left open.
      while (!srv.Stopping() && sink.is_writable()) std::this_thread::sleep_for(10ms);
      // Reached once the test server stops or the client has gone; false ends the response.
      return false;
    });
  });
  srv.Start();

  la::Client client(home);
  // The 300 ms idle limit runs in real time, while the controller's back-off follows the fake
  // clock, so the two can be told apart.
  ClientAPI api(client, 300ms);
  FakeNotifier notifier;
  FakeClock clock;
  Controller ctrl(api, notifier, clock);
  auto [states, cancel] = ctrl.Subscribe();
  CancelScope scope;
  std::thread run([&] { ctrl.Run(scope.Get()); });

  ASSERT_TRUE(testing::Eventually([&] { return ctrl.State().ActivitySeq == 1; }));
  // The stream ends on its own though the guard never closed it.
  ASSERT_TRUE(testing::Eventually([&] { return clock.Afters().size() == 1; }));
  EXPECT_FALSE(ctrl.State().Connected);
  EXPECT_EQ(clock.Afters()[0], kFirstBackoff);
  // Still one stream: the controller is waiting on the fake clock and cannot reconnect until the
  // test moves it.
  EXPECT_EQ(streams.load(), 1);
  clock.Advance(kFirstBackoff);
  // The count outlives the disconnect, so the second stream's greeting takes it from 1 to 2.
  ASSERT_TRUE(testing::Eventually([&] { return ctrl.State().ActivitySeq == 2; }));
  EXPECT_EQ(streams.load(), 2);
  EXPECT_TRUE(states->Next(Context{}.WithTimeout(5s)).has_value());
  cancel();
  scope.Cancel();
  run.join();
}

}  // namespace
}  // namespace qv::desktop
