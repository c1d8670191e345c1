// The controller with a fake guard and a clock moved by hand: every timing is asserted
// here, against the fake clock only.

#include "desktop/controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/fakes.h"
#include "testing/wait.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
namespace la = localapi;

la::Event event(const std::string& type, std::optional<Json> data = std::nullopt) {
  la::Event e;
  e.Type = type;
  if (data) e.Data = std::make_shared<const Json>(std::move(*data));
  return e;
}

la::Event alert(const std::string& path, const std::string& batch) {
  la::Alert a;
  a.Severity = "HIGH";
  a.Title = "Malicious script";
  a.Path = path;
  a.Batch = batch;
  return event("alert", la::ToJson(a));
}

la::Decision decision(const std::string& id) {
  return la::Decision{id,     "/w/" + id + ".js", "Suspicious file",
                      "HIGH", "Keep it?",         {"keep", "delete"}};
}

// A controller running on its own thread against the fakes, stopped when the object goes.
class Running {
 public:
  Running() {
    api.status = Json{{"guard_version", "1.0"}, {"phase", "idle"}, {"own_key", true}};
    ctrl = std::make_unique<Controller>(api, notifier, clock);
  }
  ~Running() { Stop(); }
  void Start() {
    thread = std::thread([this] { ctrl->Run(scope.Get()); });
  }
  void Stop() {
    scope.Cancel();
    if (thread.joinable()) thread.join();
  }
  // Waits for the stream of the n-th connection and the state it brought.
  la::EventQueue& Connected(int n = 1) {
    EXPECT_TRUE(testing::Eventually([&] { return api.Streams() >= n && ctrl->State().Connected; }));
    return *api.Stream();
  }
  void Push(la::Event e) { EXPECT_TRUE(api.Stream()->Push(std::move(e), Context{})); }
  // Waits until the controller took every queued event.
  void Drained() {
    EXPECT_TRUE(testing::Eventually([&] { return api.Stream()->Size() == 0; }));
  }
  std::vector<std::string> Acks() {
    std::vector<std::string> out;
    for (const auto& c : api.Calls()) {
      if (c.starts_with("AckAlerts") || c.starts_with("SeenDecision")) out.push_back(c);
    }
    return out;
  }

  FakeAPI api;
  FakeNotifier notifier;
  FakeClock clock;
  std::unique_ptr<Controller> ctrl;
  CancelScope scope;
  std::thread thread;
};

TEST(ControllerBatches, ThreeAlertsInTheWindowGiveOneNotificationAndOneAck) {
  Running r;
  r.Start();
  r.Connected();
  r.Push(alert("/w/a/one.js", "A"));
  ASSERT_TRUE(testing::Eventually([&] { return r.clock.Afters().size() == 1; }));
  r.clock.Advance(100ms);
  r.Push(alert("/w/a/two.js", "A"));
  // A progress or activity event in the middle neither shortens nor lengthens the batch.
  r.Push(event("scan.progress", Json{{"current", "a"}, {"done", 1}, {"total", 2}}));
  r.Push(event("activity.updated"));
  r.Push(alert("/w/a/three.js", "A"));
  r.Drained();
  r.clock.Advance(199ms);
  EXPECT_TRUE(testing::Eventually([&] { return r.ctrl->State().ActivitySeq == 1; }));
  EXPECT_TRUE(r.notifier.Shown().empty());
  r.clock.Advance(1ms);
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 1; }));
  const auto n = r.notifier.Shown()[0];
  EXPECT_EQ(n.ID, "alert-A");
  EXPECT_EQ(n.Title, "QuorValith found 3 threats");
  EXPECT_EQ(n.Body, "one.js\ntwo.js\nthree.js");
  EXPECT_TRUE(
      testing::Eventually([&] { return r.Acks() == std::vector<std::string>{"AckAlerts A"}; }));
  EXPECT_EQ(r.clock.Afters(), std::vector<std::chrono::nanoseconds>{kBatchWindow});
  EXPECT_EQ(r.ctrl->State().Scan->Current, "a");
}

TEST(ControllerBatches, AnotherBatchOrAStatusFlushesAtOnce) {
  Running r;
  r.Start();
  r.Connected();
  r.Push(alert("/w/a.js", "A"));
  r.Push(alert("/w/b.js", "A"));
  r.Push(alert("/w/c.js", "B"));
  // A is shown when B's first alert arrives, without the clock moving.
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 1; }));
  EXPECT_EQ(r.notifier.Shown()[0].Title, "QuorValith found 2 threats");
  r.Drained();
  EXPECT_EQ(r.clock.Afters().size(), 2u);
  r.clock.Advance(kBatchWindow);
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 2; }));
  EXPECT_EQ(r.notifier.Shown()[1].ID, "alert-B");

  // An alert, then a status event: the alert is shown before the status is read.
  const int statusReads = r.api.Count("Status");
  r.Push(alert("/w/d.js", "C"));
  r.Push(event("status"));
  ASSERT_TRUE(testing::Eventually([&] { return r.api.Count("Status") == statusReads + 1; }));
  EXPECT_EQ(r.notifier.Shown().size(), 3u);
  auto calls = r.api.Calls();
  auto ack = std::find(calls.begin(), calls.end(), "AckAlerts C");
  ASSERT_NE(ack, calls.end());
  EXPECT_EQ(std::find(ack, calls.end(), "Status") - ack, 1);

  // A note with a batch while alerts are gathered: the alerts first, then the note, each
  // acknowledged by its own batch; a note without a batch is not shown.
  r.Push(alert("/w/e.js", "D"));
  r.Push(event("note", la::ToJson(la::Note{"Update ready", "1.1", true, ""})));
  r.Push(event("note", la::ToJson(la::Note{"Indicators updated", "ok", true, "N"})));
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 5; }));
  EXPECT_EQ(r.notifier.Shown()[3].ID, "alert-D");
  EXPECT_EQ(r.notifier.Shown()[4].ID, "note-N");
  EXPECT_EQ(r.notifier.Shown()[4].Title, "Indicators updated");
  EXPECT_TRUE(testing::Eventually([&] {
    return r.Acks() == std::vector<std::string>{"AckAlerts A", "AckAlerts B", "AckAlerts C",
                                                "AckAlerts D", "AckAlerts N"};
  }));
}

TEST(ControllerBatches, UnbatchedAlertsFailedShowsAndTheEndOfTheStream) {
  Running r;
  r.Start();
  r.Connected();
  // Alerts with no batch are gathered together, named by their paths and not acknowledged.
  r.Push(alert("/w/x.js", ""));
  r.Push(alert("/w/y.js", ""));
  r.Drained();
  r.clock.Advance(kBatchWindow);
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 1; }));
  EXPECT_EQ(r.notifier.Shown()[0].ID, "alert-" + AlertKey({[] {
                                                             la::Alert a;
                                                             a.Path = "/w/x.js";
                                                             return a;
                                                           }(),
                                                           [] {
                                                             la::Alert a;
                                                             a.Path = "/w/y.js";
                                                             return a;
                                                           }()}));
  // A notification that cannot be shown is not acknowledged.
  r.notifier.fail = true;
  r.Push(alert("/w/z.js", "F"));
  r.Push(event("status"));
  EXPECT_TRUE(testing::Eventually([&] { return r.api.Count("Status") == 2; }));
  EXPECT_TRUE(r.Acks().empty());
  r.notifier.fail = false;

  // The stream ends while a batch is gathered: it is shown, then the state turns not
  // connected.
  auto subscription = r.ctrl->Subscribe();
  r.Push(alert("/w/last.js", "L"));
  r.Drained();
  r.api.Stream()->Close();
  ASSERT_TRUE(testing::Eventually([&] { return !r.ctrl->State().Connected; }));
  EXPECT_EQ(r.notifier.Shown().back().ID, "alert-L");
  EXPECT_EQ(r.Acks().back(), "AckAlerts L");
  subscription.second();
}

TEST(ControllerBatches, ShuttingDownDropsAGatheredBatch) {
  Running r;
  r.Start();
  r.Connected();
  r.Push(alert("/w/a.js", "A"));
  r.Drained();
  r.Stop();
  EXPECT_TRUE(r.notifier.Shown().empty());
  EXPECT_FALSE(r.ctrl->State().Connected);
}

TEST(ControllerDecisions, NotifiedOncePerConnection) {
  Running r;
  r.api.decisions = {decision("d1")};
  r.Start();
  r.Connected();
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 1; }));
  auto n = r.notifier.Shown()[0];
  EXPECT_EQ(n.ID, "decision-d1");
  ASSERT_EQ(n.Actions.size(), 2u);
  EXPECT_TRUE(
      testing::Eventually([&] { return r.Acks() == std::vector<std::string>{"SeenDecision d1"}; }));

  // Already listed: nothing new. A new one is listed and notified; one without an id or of
  // the wrong shape is ignored.
  r.Push(event("decision.needed", la::ToJson(decision("d1"))));
  r.Push(event("decision.needed", la::ToJson(decision("d2"))));
  r.Push(event("decision.needed", Json{{"path", "/w/no-id.js"}}));
  r.Push(event("decision.needed", Json("d3")));
  r.Push(event("decision.needed"));
  r.Drained();
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 2; }));
  EXPECT_EQ(r.notifier.Shown()[1].ID, "decision-d2");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& d : r.ctrl->State().Decisions) out.push_back(d.ID);
    return out;
  };
  EXPECT_TRUE(testing::Eventually([&] { return ids() == std::vector<std::string>{"d1", "d2"}; }));

  // Closed: gone from the list; an unknown id leaves the list as it was.
  r.Push(event("decision.closed", Json{{"id", "nope"}}));
  r.Push(event("decision.closed", Json{{"id", "d1"}, {"options", Json::array()}}));
  EXPECT_TRUE(testing::Eventually([&] { return ids() == std::vector<std::string>{"d2"}; }));

  // After a reconnection every open decision is notified again.
  r.api.Set([](FakeAPI& a) { a.decisions = {decision("d2")}; });
  r.api.Stream()->Close();
  ASSERT_TRUE(testing::Eventually([&] { return r.clock.Afters().size() == 1; }));
  EXPECT_TRUE(r.ctrl->State().Decisions.empty());
  r.clock.Advance(1s);
  r.Connected(2);
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 3; }));
  EXPECT_EQ(r.notifier.Shown()[2].ID, "decision-d2");

  // Without buttons a decision carries the hint instead.
  r.notifier.actions = false;
  r.Push(event("decision.needed", la::ToJson(decision("d4"))));
  ASSERT_TRUE(testing::Eventually([&] { return r.notifier.Shown().size() == 4; }));
  EXPECT_TRUE(r.notifier.Shown()[3].Actions.empty());
  EXPECT_NE(r.notifier.Shown()[3].Body.find("Open QuorValith to choose."), std::string::npos);
}

TEST(ControllerConnection, BackoffWaits) {
  Running r;
  r.api.eventsErr = Error("dial unix /x/api.sock: No such file or directory");
  r.Start();
  const std::chrono::nanoseconds want[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < std::size(want); ++i) {
    ASSERT_TRUE(testing::Eventually([&] { return r.clock.Afters().size() == i + 1; })) << i;
    EXPECT_EQ(r.clock.Afters()[i], want[i]) << i;
    EXPECT_EQ(r.api.Count("Events"), static_cast<int>(i + 1));
    r.clock.Advance(want[i] - 1ns);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.api.Count("Events"), static_cast<int>(i + 1));  // still waiting
    r.clock.Advance(1ns);
  }
  // A failed attempt leaves the state alone and says nothing.
  EXPECT_FALSE(r.ctrl->State().Connected);
  EXPECT_TRUE(r.notifier.Shown().empty());
  EXPECT_EQ(r.api.Count("Status"), 0);
}

TEST(ControllerConnection, LongConnectionsWaitOneSecondAndRestartTheBackoff) {
  Running r;
  r.Start();
  r.Connected();
  r.clock.Advance(9s);
  r.api.Stream()->Close();  // up 9 s: the current back-off
  ASSERT_TRUE(testing::Eventually([&] { return r.clock.Afters().size() == 1; }));
  r.clock.Advance(1s);
  r.Connected(2);
  r.clock.Advance(10s);
  r.api.Set([](FakeAPI& a) { a.eventsErr = Error("guard stopped"); });
  r.api.Stream()->Close();  // up 10 s: 1 s, then the back-off from 2 s
  ASSERT_TRUE(testing::Eventually([&] { return r.clock.Afters().size() == 2; }));
  r.clock.Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return r.clock.Afters().size() == 3; }));
  EXPECT_EQ(r.clock.Afters(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 2s}));

  // A status or decisions read that fails ends the attempt before any state change.
  r.api.Set([](FakeAPI& a) {
    a.eventsErr.reset();
    a.statusErr = Error("guard error (500): internal");
  });
  r.clock.Advance(2s);
  ASSERT_TRUE(testing::Eventually([&] { return r.clock.Afters().size() == 4; }));
  EXPECT_EQ(r.clock.Afters().back(), 4s);
  EXPECT_FALSE(r.ctrl->State().Connected);
  r.api.Set([](FakeAPI& a) {
    a.statusErr.reset();
    a.decisionsErr = Error(ErrDeadlineExceeded);
  });
  r.clock.Advance(4s);
  ASSERT_TRUE(testing::Eventually([&] { return r.clock.Afters().size() == 5; }));
  EXPECT_EQ(r.clock.Afters().back(), 8s);
  EXPECT_FALSE(r.ctrl->State().Connected);
}

TEST(ControllerState, SubscribersAndStatusChanges) {
  Running r;
  r.api.status = Json{{"guard_version", "1.0"}, {"phase", "full"},       {"scan_done", 3},
                      {"scan_total", 10},       {"scan_current", "app"}, {"own_key", "kept"}};
  auto [early, cancelEarly] = r.ctrl->Subscribe();
  auto first = early->TryNext();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Connected);
  EXPECT_EQ(ToJson(*first), (Json{{"Connected", false},
                                  {"Status", la::ToJson(la::Status{})},
                                  {"Decisions", nullptr},
                                  {"Scan", nullptr},
                                  {"LastError", ""},
                                  {"ActivitySeq", 0}}));
  r.Start();
  r.Connected();
  auto st = r.ctrl->State();
  EXPECT_EQ((*st.Status)["own_key"], "kept");
  ASSERT_TRUE(st.Scan);
  EXPECT_EQ(st.Scan->Done, 3);
  EXPECT_EQ(ToJson(st)["Scan"], (Json{{"Done", 3}, {"Total", 10}, {"Current", "app"}}));
  EXPECT_EQ(ToJson(st)["Decisions"], Json::array());

  // Progress replaces the scan; a status still in the full phase keeps it; the end of the
  // pass clears it and reads the status again.
  r.Push(event("scan.progress", Json{{"done", 4}, {"total", 10}, {"current", "lib"}}));
  r.Push(event("scan.progress", Json{{"done", "x"}}));
  r.Push(event("iocs.updated", Json{{"version", "2024.05.01"}}));
  EXPECT_TRUE(testing::Eventually([&] { return r.api.Count("Status") == 2; }));
  EXPECT_EQ(r.ctrl->State().Scan->Current, "lib");
  r.api.Set([](FakeAPI& a) { a.status = Json{{"phase", "idle"}}; });
  r.Push(event("scan.done", Json{{"critical", 0}}));
  EXPECT_TRUE(testing::Eventually([&] { return r.api.Count("Status") == 3; }));
  EXPECT_FALSE(r.ctrl->State().Scan);
  EXPECT_EQ(*r.ctrl->State().Status, (Json{{"phase", "idle"}}));

  // Many quick changes: a subscriber finds only the newest; a new one finds the current.
  for (int i = 0; i < 50; ++i) r.Push(event("activity.updated"));
  r.Drained();
  EXPECT_TRUE(testing::Eventually([&] { return r.ctrl->State().ActivitySeq == 50; }));
  auto latest = early->Next(Context{}.WithTimeout(5s));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ActivitySeq, 50);
  EXPECT_FALSE(early->TryNext());
  auto [late, cancelLate] = r.ctrl->Subscribe();
  EXPECT_EQ(late->TryNext()->ActivitySeq, 50);

  r.ctrl->SetLastError("QuorValith couldn't refresh the guard.");
  EXPECT_EQ(late->TryNext()->LastError, "QuorValith couldn't refresh the guard.");

  // A cancelled subscription is closed and offered nothing; cancelling twice is harmless.
  cancelLate();
  cancelLate();
  EXPECT_FALSE(late->Next(Context{}.WithTimeout(5s)));
  r.Push(event("activity.updated"));
  EXPECT_TRUE(testing::Eventually([&] {
    auto s = early->TryNext();
    return s && s->ActivitySeq == 51;
  }));
  EXPECT_FALSE(late->TryNext());

  // A disconnect keeps the error and the count and tells the subscribers once; Run's own
  // final disconnect sends nothing more.
  r.api.Set([](FakeAPI& a) { a.eventsErr = Error("gone"); });
  r.api.Stream()->Close();
  auto off = early->Next(Context{}.WithTimeout(5s));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Connected);
  EXPECT_EQ(off->LastError, "QuorValith couldn't refresh the guard.");
  EXPECT_EQ(off->ActivitySeq, 51);
  EXPECT_EQ(*off->Status, la::ToJson(la::Status{}));
  r.Stop();
  EXPECT_FALSE(early->TryNext());
  cancelEarly();
}

TEST(ControllerState, EventsOfTheWrongShapeCountAsNotReceived) {
  Running r;
  r.Start();
  r.Connected();
  r.Push(event("alert", Json("not an alert")));
  r.Push(event("alert", Json{{"ts", "yesterday"}}));
  r.Push(event("alert"));
  r.Push(event("note", Json::array()));
  r.Push(event("scan.progress", Json{{"done", 1.5}}));
  r.Push(event("scan.progress", Json{{"done", 1LL << 40}}));
  r.Push(event("made.up", Json{{"x", 1}}));
  r.Push(event(""));
  r.Push(event("activity.updated"));
  EXPECT_TRUE(testing::Eventually([&] { return r.ctrl->State().ActivitySeq == 1; }));
  r.clock.Advance(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(r.notifier.Shown().empty());
  EXPECT_FALSE(r.ctrl->State().Scan);
  EXPECT_TRUE(r.clock.Afters().empty());
  EXPECT_TRUE(r.ctrl->State().Connected);
}

}  // namespace
}  // namespace qv::desktop
