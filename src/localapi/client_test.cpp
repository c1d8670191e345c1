// The client's route methods and event stream, against the real server over its fake
// backend, and against a cpp-httplib server on the socket path for replies the real
// server never gives.

#include "localapi/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "localapi/fake_backend.h"
#include "localapi/readers.h"
#include "localapi/server.h"
#include "localapi/transport.h"
#include "testing/socket_server.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace qv::localapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real server on a fresh home folder, serving until the object goes.
class RealGuard {
 public:
  // The socket is already listening when the constructor returns, so a test may connect at once
  // even if the thread has not reached Serve yet. The ping interval is shorter than the shortest
  // idle limit the tests use with this server, 300 ms.
  RealGuard() : srv(b, ServerOptions{.headerTimeout = 5000ms, .ping = 100ms}) {
    home = (dir.Path() / "home").string();
    auto l = Listen(home);
    if (!l) throw std::runtime_error(l.error().Text());
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
  }
  // Shutdown makes Serve return, without which the join would wait for good. Both come before the
  // members go, since the thread works on srv.
  ~RealGuard() {
    srv.Shutdown(200ms);
    thread.join();
  }
  testing::TempDir dir;
  std::string home;
  // Must stay above srv: members are built in the order of declaration, and the server's
  // initializer takes the backend.
  FakeBackend b;
  Server srv;
  std::thread thread;
};

// A stand-in guard on the socket path of a fresh home folder.
class FakeGuard {
 public:
  // The order of the members carries this line: home is built from dir, and srv from home.
  FakeGuard() : home((dir.Path() / "home").string()), srv(Endpoint(home)) {}
  // Separate from the constructor so that a test can register its handlers first.
  void Start() { srv.Start(); }
  testing::TempDir dir;
  std::string home;
  testing::SocketServer srv;
};

// Every event of q until it closes, as "type data" lines; gives up after a generous wait.
std::vector<std::string> drain(EventQueue& q) {
  std::vector<std::string> got;
  // One limit for the whole drain, not for each event.
  const Context ctx = Context{}.WithTimeout(30s);
  for (;;) {
    Event ev;
    auto w = q.Next(&ev, ctx);
    if (w != EventQueue::Wait::Event) {
      // A timeout leaves a visible entry, so a queue that never closes fails the comparison
      // instead of passing for a short or empty list.
      if (w == EventQueue::Wait::Done) got.push_back("<hang>");
      return got;
    }
    // An event without data gives its type alone, such as "status"; with data, the JSON follows
    // after a blank.
    got.push_back(ev.Type + (ev.Data ? " " + DumpJson(*ev.Data) : ""));
  }
}

TEST(RoutePaths, EscapingAndLimits) {
  EXPECT_EQ(DecidePath("a b/c"), "/v1/decisions/a%20b%2Fc");
  EXPECT_EQ(SeenDecisionPath("a b/c"), "/v1/decisions/a%20b%2Fc/seen");
  // Query escaping differs from path escaping: the blank becomes "+" here but "%20" in the two
  // lines above. A bare "&" would start a new key.
  EXPECT_EQ(FilePreviewPath("alert", "/p/my file&x.js"),
            "/v1/file?path=%2Fp%2Fmy+file%26x.js&source=alert");
  EXPECT_EQ(DecideLimit("delete"), 10s);
  EXPECT_EQ(DecideLimit("keep"), 75s);
  EXPECT_EQ(DecideLimit(""), 75s);
}

// Sets a distinct value in the fake backend for each route, then checks the returned record or the
// backend's last call, so a wrong path or a swapped argument shows.
TEST(ClientRoutes, EachMethodReachesItsBackendOperation) {
  RealGuard g;
  Client c(g.home);
  const Context ctx;
  g.b.status.GuardVersion = "9.9.9";
  g.b.status.Phase = "full";
  g.b.alerts = {Alert{5, "HIGH", "t", "/p", "", "", "", "b", "", false}};
  g.b.history = {HistoryEntry{7, "quarantine", "/o", "", "", true, false}};
  g.b.decisions = {Decision{"d1", "/x", "T", "HIGH", "Keep?", {"keep", "delete"}}};
  g.b.settings = Settings{"problems", {"/src"}};
  g.b.activity.FilesToday = 12;
  g.b.activity.Days = {DayStats{"2024-01-02", 3, 1, 0, true}};
  g.b.preview = FilePreview{"/a b", 3, false, false, "abc", {1}, ""};
  g.b.removed = 2;
  g.b.pausedUntil = 1700000000;

  auto st = c.Status(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)["guard_version"], "9.9.9");
  EXPECT_EQ(st->begin().key(), "guard_version");
  EXPECT_EQ(c.Scan(ctx).value_or(false), true);
  EXPECT_EQ(g.b.LastCall(), "StartScan");
  auto alerts = c.Alerts(ctx, 50);
  ASSERT_TRUE(alerts);
  EXPECT_EQ(g.b.LastCall(), "Alerts 50");
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ((*alerts)[0].Batch, "b");
  EXPECT_EQ(c.History(ctx)->at(0).Original, "/o");
  EXPECT_EQ(c.OpenDecisions(ctx)->at(0).Options, (std::vector<std::string>{"keep", "delete"}));
  EXPECT_TRUE(c.Restore(ctx, "/q r"));
  EXPECT_EQ(g.b.LastCall(), "Restore /q r");
  EXPECT_TRUE(c.Allow(ctx, "/q r"));
  EXPECT_EQ(g.b.LastCall(), "Allow /q r");
  EXPECT_EQ(c.Remove(ctx, "/q").value_or(-1), 2);
  // Blank, plus and ampersand each have a meaning in a query string. The path reaches the backend
  // unchanged only if both sides agree on the escaping.
  auto prev = c.FilePreview(ctx, "alert", "/a b+c&d");
  ASSERT_TRUE(prev) << prev.error().Text();
  EXPECT_EQ(g.b.LastCall(), "FilePreview alert /a b+c&d");
  EXPECT_EQ(prev->Lines, std::vector<int>{1});
  auto act = c.Activity(ctx);
  ASSERT_TRUE(act);
  EXPECT_EQ(act->FilesToday, 12);
  EXPECT_TRUE(act->Days.at(0).IOCsUpdated);
  auto until = c.Pause(ctx, 15);
  ASSERT_TRUE(until);
  EXPECT_EQ(g.b.LastCall(), "Pause 15");
  EXPECT_EQ(until->time_since_epoch(), 1700000000s);
  EXPECT_TRUE(c.Resume(ctx));
  EXPECT_EQ(c.Settings(ctx)->ScanRoots, std::vector<std::string>{"/src"});
  SettingsPatch patch;
  patch.NotifyMode = "all";
  auto patched = c.PatchSettings(ctx, patch);
  ASSERT_TRUE(patched);
  EXPECT_EQ(g.b.lastPatch->NotifyMode, "all");
  // A field not set in the patch reaches the backend as absent, not as an empty list.
  EXPECT_FALSE(g.b.lastPatch->ScanRoots.has_value());
  // The slash must survive inside one path segment; unescaped, it would change the route.
  EXPECT_TRUE(c.Decide(ctx, "id with/slash", "delete"));
  EXPECT_EQ(g.b.LastCall(), "Decide id with/slash delete");
  EXPECT_TRUE(c.SeenDecision(ctx, "id with/slash"));
  EXPECT_EQ(g.b.LastCall(), "SeenDecision id with/slash");
  EXPECT_TRUE(c.AckAlerts(ctx, "batch-1"));
  EXPECT_EQ(g.b.LastCall(), "AckAlerts batch-1");
  EXPECT_TRUE(c.Uninstall(ctx));
  EXPECT_EQ(g.b.LastCall(), "Uninstall");
  // The version comes from the reply header. The status body says "9.9.9", and that value must not
  // end up here.
  EXPECT_EQ(c.Version(), "1.2.3");

  // Failures come back as the guard's sentinels, and a record method gives no record.
  g.b.errors["Restore"] = Error(ErrDeclined);
  g.b.errors["FilePreview"] = MakeError(ErrSecretFile);
  g.b.errors["Pause"] = Error(ErrBusy);
  // Each error set above crosses the socket as a code and must come back as the same sentinel.
  EXPECT_TRUE(c.Restore(ctx, "/q").error().Is(ErrDeclined));
  EXPECT_TRUE(c.FilePreview(ctx, "alert", "/a").error().Is(ErrSecretFile));
  EXPECT_TRUE(c.Pause(ctx, 60).error().Is(ErrBusy));
}

TEST(ClientRoutes, TheCallersContextEndsARequestTheGuardNeverAnswers) {
  testing::TempDir dir;
  const std::string home = (dir.Path() / "home").string();
  // A listening socket that nobody accepts on: the request is written, no reply comes.
  auto l = Listen(home);
  // The kernel completes a connection to a listening socket without an accept, so the client gets
  // past the dial and the write and then blocks on the reply's header.
  ASSERT_TRUE(l) << l.error().Text();
  Client c(home);

  auto start = std::chrono::steady_clock::now();
  // "keep" alone would allow 75 s, so an end within the 30 s checked below shows that the caller's
  // 200 ms won.
  auto r = c.Decide(Context{}.WithTimeout(200ms), "d", "keep");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  CancelScope scope;
  // Cancels while Status is blocked in its read. Had its own 10 s limit ended the call, the error
  // would be ErrDeadlineExceeded, so the kind of error tells the two apart.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    scope.Cancel();
  });
  auto st = c.Status(scope.Get());
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().Text();
  // A context that already ended sends nothing.
  EXPECT_TRUE(c.AckAlerts(scope.Get(), "b").error().Is(ErrCanceled));
}

TEST(ClientRoutes, RepliesOfTheWrongShapeAreErrors) {
  FakeGuard g;
  // The id is a number where the record wants a string.
  g.srv.Server().Get("/v1/decisions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id": 5}])", "application/json");
  });
  g.srv.Server().Get("/v1/status", [](const httplib::Request&, httplib::Response& res) {
    // Mixes known keys of the right kind with an unknown one, which must pass through instead of
    // failing the reply.
    res.set_content(R"({"phase":"full","scan_done":3,"brand_new":{"x":1}})", "application/json");
  });
  g.srv.Server().Get("/v1/alerts", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"not":"a list"})", "application/json");
  });
  g.srv.Server().Get("/v1/activity", [](const httplib::Request&, httplib::Response& res) {
    // A count with a fraction must be refused, not rounded.
    res.set_content(R"({"files_today": 1.5})", "application/json");
  });
  g.srv.Server().Post("/v1/scan", [](const httplib::Request&, httplib::Response& res) {
    // "network" is not in the client's table of codes, so the text is built from the status and
    // the code; the message is not used.
    res.status = 503;
    res.set_content(R"({"error":"network","message":"offline"})", "application/json");
  });
  g.Start();
  Client c(g.home);
  const Context ctx;
  auto d = c.OpenDecisions(ctx);
  ASSERT_FALSE(d);
  // The error has to name the key at fault, so a bad reply can be traced.
  EXPECT_NE(d.error().Text().find("\"id\""), std::string::npos) << d.error().Text();
  // The status keeps keys this client does not know.
  auto st = c.Status(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)["brand_new"]["x"], 1);
  EXPECT_FALSE(c.Alerts(ctx, 5));
  EXPECT_FALSE(c.Activity(ctx));
  EXPECT_EQ(c.Scan(ctx).error().Text(), "guard error (503): network");
}

TEST(EventStream, EventsOfTheRealServerArriveInOrderUntilItStops) {
  // Held by pointer so that the test can destroy the guard while the queue lives on.
  auto g = std::make_unique<RealGuard>();
  Client c(g->home);
  auto q = c.Events(Context{});
  ASSERT_TRUE(q) << q.error().Text();
  // An event published before the stream has subscribed could reach nobody, so the test waits for
  // the subscription first.
  ASSERT_TRUE(testing::Eventually([&] { return g->b.hub.Subscribers() == 1; }));
  g->b.hub.Publish("status");
  g->b.hub.Publish("scan.progress", Json{{"current", "app"}, {"done", 1}, {"total", 9}});
  // The characters "<", ">" and "&" must arrive as they are, not as escape sequences.
  g->b.hub.Publish("alert", ToJson(Alert{0, "", "<x>", "/a&b", "", "", "", "b1", "", false}));
  // All three must be in the queue before the guard stops, or the stop could cut off the last
  // ones.
  ASSERT_TRUE(testing::Eventually([&] { return (*q)->Size() == 3; }));
  g.reset();  // the guard stops mid-stream
  auto got = drain(**q);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "status");
  EXPECT_EQ(got[1], R"(scan.progress {"current":"app","done":1,"total":9})");
  EXPECT_EQ(
      got[2],
      R"(alert {"ts":0,"severity":"","title":"<x>","path":"/a&b","reason":"","action":"","batch":"b1"})");
}

TEST(EventStream, AFastStreamArrivesWholeAndInOrder) {
  // Lines a millisecond apart, some split across writes, are read in groups; none may be
  // lost or change places.
  FakeGuard g;
  g.srv.Server().Get("/v1/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      for (int i = 1; i <= 200; ++i) {
        // Doubled braces are literal braces to fmt, so i = 1 gives data:
        // {"type":"scan.progress","data":{"done":1}} and a blank line.
        const std::string line =
            fmt::format("data: {{\"type\":\"scan.progress\",\"data\":{{\"done\":{}}}}}\n\n", i);
        // Every third event is written in two halves. For i = 3 the text has 50 characters and is
        // cut after 25, in the middle of "scan.progress", so the client must join the pieces
        // before it parses.
        const size_t cut = i % 3 == 0 ? line.size() / 2 : line.size();
        sink.write(line.data(), cut);
        if (cut < line.size()) sink.write(line.data() + cut, line.size() - cut);
        std::this_thread::sleep_for(1ms);
      }
      sink.done();
      return true;
    });
  });
  g.Start();
  Client c(g.home);
  auto q = c.Events(Context{});
  ASSERT_TRUE(q) << q.error().Text();
  std::vector<std::string> want;
  for (int i = 1; i <= 200; ++i) want.push_back(fmt::format(R"(scan.progress {{"done":{}}})", i));
  // One comparison covers loss, repetition and order, and the missing "<hang>" shows that the
  // queue closed when the server finished.
  EXPECT_EQ(drain(**q), want);
}

TEST(EventStream, CancellingOrDroppingTheQueueEndsTheStream) {
  RealGuard g;
  Client c(g.home);
  {
    CancelScope scope;
    auto q = c.Events(scope.Get());
    ASSERT_TRUE(q) << q.error().Text();
    ASSERT_TRUE(testing::Eventually([&] { return g.b.hub.Subscribers() == 1; }));
    scope.Cancel();
    // An empty list means the queue closed without events; a queue still open would give "<hang>".
    EXPECT_EQ(drain(**q), std::vector<std::string>{});
  }
  // The server has to notice that the connection is gone, which shows the socket was really shut
  // down.
  EXPECT_TRUE(testing::Eventually([&] { return g.b.hub.Subscribers() == 0; }));
  {
    // Nobody cancels in this block. The queue's destructor alone has to stop and join the reader
    // when q goes out of scope.
    auto q = c.Events(Context{});
    ASSERT_TRUE(q);
    ASSERT_TRUE(testing::Eventually([&] { return g.b.hub.Subscribers() == 1; }));
  }  // dropped unread
  EXPECT_TRUE(testing::Eventually([&] { return g.b.hub.Subscribers() == 0; }));
}

TEST(EventStream, OddLinesAreSkippedAndEveryLineKeepsTheStreamAlive) {
  FakeGuard g;
  g.srv.Server().Get("/v1/events", [&g](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Accept"), "text/event-stream");
    res.set_header("X-QuorValith-Version", "4.5.6");
    res.set_chunked_content_provider("text/event-stream", [&g](size_t, httplib::DataSink& sink) {
      // Five events are expected from these parts. The comment, the field without a colon, the
      // event and id lines, the broken JSON and the numeric type give none, but each of them
      // restarts the idle limit.
      const char* parts[] = {
          "data: {\"type\":\"status\"}\n\n",
          ": ping\n\n",
          "data:{\"type\":\"activity.updated\"}\r\n",
          "data\n",
          "event: alert\nid: 7\n",
          "data: {not json}\n",
          "data: {\"type\":5}\n",
          "data: {\"type\":\"a\"}\ndata: {\"type\":\"b\"}\n",  // never joined
          "data: {\"type\":\"note\",\"data\":{\"title\":\"t\"}}\n",
      };
      // Nine parts with about 100 ms after each take some 900 ms, more than twice the idle limit
      // of 400 ms, so the stream survives only if lines without an event count as life too.
      for (const char* p : parts) {
        sink.write(p, std::strlen(p));
        // Each pause is shorter than the idle limit; together they are longer.
        for (int i = 0; i < 10 && !g.srv.Stopping(); ++i) std::this_thread::sleep_for(10ms);
      }
      sink.done();
      return true;
    });
  });
  g.Start();
  Client c(g.home);
  auto q = c.Events(Context{}, 400ms);
  ASSERT_TRUE(q) << q.error().Text();
  // Known as soon as Events returns, because the header is read before the reader thread starts.
  EXPECT_EQ(c.Version(), "4.5.6");
  auto got = drain(**q);
  EXPECT_EQ(got, (std::vector<std::string>{"status", "activity.updated", "a", "b",
                                           R"(note {"title":"t"})"}));
}

TEST(EventStream, SilenceEndsItAtTheIdleLimit) {
  FakeGuard g;
  g.srv.Server().Get("/v1/events", [&g](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&g](size_t, httplib::DataSink& sink) {
      // A single newline completes an event; no blank line has to follow.
      std::string first = "data: {\"type\":\"first\"}\n";
      sink.write(first.data(), first.size());
      while (!g.srv.Stopping() && sink.is_writable()) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  g.Start();
  Client c(g.home);
  // Nothing after the first line: the idle limit closes the queue although the server
  // keeps the connection open.
  auto start = std::chrono::steady_clock::now();
  auto q = c.Events(Context{}, 300ms);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(drain(**q), std::vector<std::string>{"first"});
  // The limit starts again with the first line, so the queue cannot close sooner than 300 ms after
  // the start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(EventStream, ALineOverOneMebibyteEndsTheStream) {
  FakeGuard g;
  g.srv.Server().Get("/v1/events", [&g](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&g](size_t, httplib::DataSink& sink) {
      std::string first = "data: {\"type\":\"first\"}\n";
      sink.write(first.data(), first.size());
      // The filler alone is 1048586 characters, ten over 1 MiB, and no newline has come yet, so
      // the splitter must give up on an unfinished line.
      std::string line = "data: {\"type\":\"x\",\"data\":\"" + std::string((1 << 20) + 10, 'a');
      sink.write(line.data(), line.size());
      // Ends the long line and adds a well-formed event. Its absence from the result shows that
      // the stream stops there instead of resuming at the next line.
      std::string after = "\"}\ndata: {\"type\":\"after\"}\n";
      sink.write(after.data(), after.size());
      while (!g.srv.Stopping() && sink.is_writable()) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  g.Start();
  Client c(g.home);
  // The idle limit is long, so that the line's length and not silence closes the queue.
  auto q = c.Events(Context{}, 30s);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(drain(**q), std::vector<std::string>{"first"});
}

TEST(EventStream, AnErrorReplyGivesItsErrorAndNoQueue) {
  FakeGuard g;
  g.srv.Server().Get("/v1/events", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"internal","message":"Something went wrong."})",
                    "application/json");
  });
  g.Start();
  Client c(g.home);
  auto q = c.Events(Context{});
  ASSERT_FALSE(q);
  // "internal" has no sentinel, so the error keeps the status and the code.
  EXPECT_EQ(q.error().Text(), "guard error (500): internal");
}

TEST(EventStream, AConsumerThatStopsTakingEventsLosesTheStreamAfterTheIdleLimit) {
  RealGuard g;
  Client c(g.home);
  // The test leaves the queue alone until it has closed, so only the full queue can hold the
  // reader up.
  auto q = c.Events(Context{}, 300ms);
  ASSERT_TRUE(q);
  ASSERT_TRUE(testing::Eventually([&] { return g.b.hub.Subscribers() == 1; }));
  // Of 40 events, 16 fit. The reader then waits in Push with the 17th until the idle limit runs
  // out, Push returns false, and the loop ends.
  for (int i = 0; i < 40; ++i) g.b.hub.Publish("activity.updated");
  // The queue fills at 16; with the reader waiting on it, the stream ends at the limit.
  EXPECT_TRUE(testing::Eventually([&] { return (*q)->IsClosed(); }));
  // Closing does not discard what was queued: all 16 events can still be taken afterwards.
  EXPECT_EQ(drain(**q).size(), kEventQueueSize);
  EXPECT_TRUE(testing::Eventually([&] { return g.b.hub.Subscribers() == 0; }));
}

TEST(EventStream, NoGuardIsAnErrorWithoutAQueue) {
  testing::TempDir dir;
  Client c((dir.Path() / "home").string());
  auto q = c.Events(Context{});
  ASSERT_FALSE(q);
  // The failure must come from the dial itself, since nothing listens in the fresh folder.
  EXPECT_NE(q.error().Text().find("dial unix"), std::string::npos);
}

TEST(EventQueueTest, BoundedOrderedAndCancellable) {
  // Two places are enough to reach the full state with the pushes of "a" and "b".
  EventQueue q(2);
  auto ev = [](const std::string& t) {
    Event e;
    e.Type = t;
    return e;
  };
  ASSERT_TRUE(q.Push(ev("a"), Context{}));
  ASSERT_TRUE(q.Push(ev("b"), Context{}));
  // Full: a push waits, and gives up when its context ends.
  EXPECT_FALSE(q.Push(ev("x"), Context{}.WithTimeout(50ms)));
  CancelScope scope;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    scope.Cancel();
  });
  // The same wait as above, ended by a stop request instead of a deadline.
  EXPECT_FALSE(q.Push(ev("y"), scope.Get()));
  stopper.join();
  // A consumer taking one lets a waiting push in.
  std::thread producer([&] { EXPECT_TRUE(q.Push(ev("c"), Context{}.WithTimeout(30s))); });
  // Next takes the oldest entry, "a", which frees a place; "c" then goes in behind "b".
  Event got;
  ASSERT_EQ(q.Next(&got, Context{}), EventQueue::Wait::Event);
  EXPECT_EQ(got.Type, "a");
  // Joined before the size is read, so that "c" is surely in the queue.
  producer.join();
  EXPECT_EQ(q.Size(), 2u);
  // Closed: what is queued still comes out, in order, then the end; pushes are refused.
  q.Close();
  EXPECT_FALSE(q.Push(ev("z"), Context{}));
  // "x", "y" and "z" are missing as well, so a refused push leaves nothing behind.
  EXPECT_EQ(drain(q), (std::vector<std::string>{"b", "c"}));
  // An empty queue whose context ends says so; one already ended does not wait.
  EventQueue empty;
  EXPECT_EQ(empty.Next(&got, Context{}.WithTimeout(20ms)), EventQueue::Wait::Done);
  // Reuses the scope cancelled above as a context that has ended before the call. Both cases
  // report Done, which drain tells apart from a closed queue.
  EXPECT_EQ(empty.Next(&got, scope.Get()), EventQueue::Wait::Done);
}

TEST(EventLines, ParseAndSplit) {
  // An empty optional means the line is no event. That differs from an empty type: JSON without a
  // "type" key still gives an event, while a type of the wrong kind gives none.
  const struct {
    std::string line;
    std::optional<std::string> type;
  } cases[] = {
      {R"(data: {"type":"status"})", "status"},
      {R"(data:{"type":"status"})", "status"},
      {"data: \t{\"type\":\"x\"}  ", "x"},
      {"data", std::nullopt},
      {"", std::nullopt},
      {": ping", std::nullopt},
      {R"(event: {"type":"x"})", std::nullopt},
      {"data: {", std::nullopt},
      {R"(data: ["status"])", std::nullopt},
      {R"(data: {"type":["x"]})", std::nullopt},
      {R"(data: {"data":{"a":1}})", ""},
  };
  for (const auto& c : cases) {
    auto ev = ParseEventLine(c.line);
    ASSERT_EQ(ev.has_value(), c.type.has_value()) << c.line;
    if (ev) {
      EXPECT_EQ(ev->Type, *c.type) << c.line;
    }
  }
  // Missing data and an explicit null look the same to the consumer: a null pointer.
  EXPECT_EQ(ParseEventLine(R"(data: {"type":"s"})")->Data, nullptr);
  EXPECT_EQ(ParseEventLine(R"(data: {"type":"s","data":null})")->Data, nullptr);

  // A limit of 8 characters makes the boundary easy to reach.
  LineSplitter s(8);
  // The carriage return is dropped, an empty line counts as a line, and "ef" is held back because
  // no newline has ended it.
  s.Feed("ab\r\ncd\n\nef");
  EXPECT_EQ(s.Next(), "ab");
  EXPECT_EQ(s.Next(), "cd");
  EXPECT_EQ(s.Next(), "");
  EXPECT_EQ(s.Next(), std::nullopt);
  // "gh" completes the held "ef" to "efgh", and a line of exactly 8 characters still passes.
  s.Feed("gh\n12345678\n");
  EXPECT_EQ(s.Next(), "efgh");
  EXPECT_EQ(s.Next(), "12345678");
  // Nine characters are already too long, even before a newline arrives.
  s.Feed("123456789");
  EXPECT_EQ(s.Next(), std::nullopt);
  EXPECT_TRUE(s.TooLong());
  // The state is final: the newline that would end the long line does not bring it out.
  s.Feed("\n");
  EXPECT_EQ(s.Next(), std::nullopt);
}

TEST(Readers, KindsAreCheckedUnknownKeysIgnored) {
  // A null "batch" is accepted although the field holds a string.
  auto a = AlertFromJson(ParseJson(R"({"ts":3,"path":"/p","new":1,"batch":null})").value());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TS, 3);
  EXPECT_EQ(a->Path, "/p");
  EXPECT_FALSE(AlertFromJson(Json("x")));
  // A number in quotes is not converted, and the fraction in the next line is not cut off.
  EXPECT_FALSE(AlertFromJson(ParseJson(R"({"ts":"3"})").value()));
  EXPECT_FALSE(AlertFromJson(ParseJson(R"({"ts":1.5})").value()));
  EXPECT_FALSE(DecisionFromJson(ParseJson(R"({"options":"keep"})").value()));
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold, and must be refused
  // instead of being cut down to 0.
  EXPECT_FALSE(StatusFromJson(ParseJson(R"({"scan_done":4294967296})").value()));
  EXPECT_FALSE(StatusFromJson(ParseJson(R"({"editors":{"code":1}})").value()));
  // A null reply stands for an empty list, not for an error.
  EXPECT_TRUE(DecisionsFromJson(Json()).value().empty());
  // Every record written by the server side reads back the same.
  Status s;
  s.GuardVersion = "1";
  s.Editors = {{"code", "on"}};
  s.Attention = {"iocs_stale"};
  s.Reviews = true;
  // 1099511627776 needs more than 32 bits, so a reader that narrowed the time would change it.
  s.LastFull = 1LL << 40;
  // Compares the JSON written before and after reading. A field left at its default could be
  // skipped by the reader unnoticed, so give a new field some other value here.
  EXPECT_EQ(ToJson(StatusFromJson(ToJson(s)).value()), ToJson(s));
  Activity act;
  act.Projects = {ProjectInfo{"/p", "p", 5, 1, 2}};
  act.Recent = {ActivityEvent{1, "alert", "t", "/p", "HIGH"}};
  EXPECT_EQ(ToJson(ActivityFromJson(ToJson(act)).value()), ToJson(act));
  Note n{"t", "b", true, "x"};
  EXPECT_EQ(ToJson(NoteFromJson(ToJson(n)).value()), ToJson(n));
  HistoryEntry h{1, "quarantine", "/o", "t", "", true, true};
  EXPECT_EQ(ToJson(HistoryEntryFromJson(ToJson(h)).value()), ToJson(h));
}

}  // namespace
}  // namespace qv::localapi
