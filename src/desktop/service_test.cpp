/*
 * Runs DesktopService against fakes for the guard, the controller's API, the notifier, the clock
 * and the updater, and compares what comes out as plain text. FakeGuard records each request with
 * its time limit, Shell collects what the hooks receive, and the Fixture wires both to one service
 * and keeps its log lines. Most tests call a method and compare these lists in full, so an extra
 * call, a lost event or a changed order fails too. Tests with a second thread wait for an entry in
 * a list before they move the fake clock on.
 */
#include "desktop/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "desktop/bridge.h"
#include "desktop/fakes.h"
#include "helpers/http.h"
#include "localapi/errors.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
namespace la = localapi;
namespace fs = std::filesystem;

// Answers from fields the test sets; every call is recorded as "Name args" with the limit
// its context carried, in whole seconds.
class FakeGuard final : public GuardAPI {
 public:
  Result<la::Activity> Activity(const Context& c) override {
    note(c, "Activity");
    // Noted before the error is looked at, here and in the other methods, so a refused request is
    // in Calls() as well.
    if (err) return Fail(*err);
    la::Activity a;
    // Not zero, so that the Failures test can tell this answer from the zero value a failed call
    // gives.
    a.FilesToday = 7;
    return a;
  }
  Result<std::vector<la::Alert>> Alerts(const Context& c, int n) override {
    note(c, fmt::format("Alerts {}", n));
    if (err) return Fail(*err);
    la::Alert a;
    a.Title = "Threat";
    return std::vector<la::Alert>{a};
  }
  qv::Status Allow(const Context& c, const std::string& p) override {
    return done(c, "Allow " + p);
  }
  qv::Status Decide(const Context& c, const std::string& id, const std::string& a) override {
    return done(c, "Decide " + id + " " + a);
  }
  Result<la::FilePreview> FilePreview(const Context& c, const std::string& s,
                                      const std::string& p) override {
    note(c, "FilePreview " + s + " " + p);
    if (err) return Fail(*err);
    la::FilePreview f;
    f.Path = p;
    return f;
  }
  Result<std::vector<la::HistoryEntry>> History(const Context& c) override {
    note(c, "History");
    if (err) return Fail(*err);
    return std::vector<la::HistoryEntry>{};
  }
  Result<int> MarkReviewed(const Context& c, const std::vector<std::string>& keys,
                           bool all) override {
    note(c, fmt::format("MarkReviewed [{}] {}", fmt::join(keys, ","), all));
    if (err) return Fail(*err);
    // Any count would do: the service drops it and reports only success.
    return 3;
  }
  Result<std::chrono::sys_seconds> Pause(const Context& c, int minutes) override {
    note(c, fmt::format("Pause {}", minutes));
    if (err) return Fail(*err);
    return std::chrono::sys_seconds(100s);
  }
  Result<int> Remove(const Context& c, const std::string& p) override {
    note(c, "Remove " + p);
    if (err) return Fail(*err);
    return 1;
  }
  qv::Status Restore(const Context& c, const std::string& p) override {
    return done(c, "Restore " + p);
  }
  qv::Status Resume(const Context& c) override { return done(c, "Resume"); }
  Result<bool> Scan(const Context& c) override {
    note(c, "Scan");
    if (err) return Fail(*err);
    return true;
  }
  Result<la::Settings> Settings(const Context& c) override {
    note(c, "Settings");
    if (err) return Fail(*err);
    return la::Settings{"all", {"/src"}};
  }
  Result<la::Settings> PatchSettings(const Context& c, const la::SettingsPatch& p) override {
    // Records the patch as its JSON, which shows the keys that are sent and not just their values.
    note(c, "PatchSettings " + DumpJson(la::ToJson(p)));
    if (err) return Fail(*err);
    return la::Settings{};
  }
  qv::Status Uninstall(const Context& c) override { return done(c, "Uninstall"); }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Read without mu_, so a test changes it only while no request is running. It stays set until
  // the test changes it, and every method then fails with it.
  std::optional<Error> err;

 private:
  qv::Status done(const Context& c, const std::string& call) {
    note(c, call);
    if (err) return Fail(*err);
    return {};
  }
  void note(const Context& c, const std::string& call) {
    std::string limit = "none";
    if (c.Deadline()) {
      // Rounded up: the deadline was set a moment before the call arrived.
      auto left =
          std::chrono::ceil<std::chrono::seconds>(*c.Deadline() - std::chrono::steady_clock::now());
      // With 9.9998 s left of a 10 s limit this gives "10s"; cutting off the fraction would give
      // "9s" and make the lists depend on timing.
      limit = fmt::format("{}s", left.count());
    }
    std::lock_guard l(mu_);
    // Gives lines such as "Pause 15 @75s", or "@none" for a context without a deadline.
    calls_.push_back(call + " @" + limit);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Everything the service hands to the shell, as text.
struct Shell {
  // Guards seen, since hooks run on the pump's thread and on the task that Quit starts as well as
  // on the test's own.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  void add(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
  // Tests the list at once and again after each add. ok runs with mu held, so it must use the list
  // it is given and not call Seen() or add(). The 60 s pass in full only when the expected entry
  // never comes, and the result is then false.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& ok) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return ok(seen); });
  }
};

// The order of the members matters: svc holds references to the guard, the controller and the
// clock, and its log function uses logs and logMu. They are declared before it, so they are built
// first and destroyed after it.
struct Fixture {
  FakeGuard guard;
  FakeAPI api;
  FakeNotifier notifier;
  FakeClock clock;
  Controller ctrl{api, notifier, clock};
  Shell shell;
  std::vector<std::string> logs;
  std::mutex logMu;
  // Declared before svc, whose initializer reads it; the constructor's value therefore reaches the
  // service.
  std::string version = "dev";
  DesktopService svc{guard,
                     ctrl,
                     GuardProbe{"", [] { return std::string("not installed"); }},
                     version,
                     [this](const std::string& l) {
                       // The service also logs from its background tasks, so logs needs a lock of
                       // its own.
                       std::lock_guard g(logMu);
                       logs.push_back(l);
                     },
                     clock};

  explicit Fixture(std::string v = "dev") : version(std::move(v)) {
    svc.hooks.showMain = [this] { shell.add("show"); };
    svc.hooks.quit = [this] { shell.add("quit"); };
    svc.hooks.emit = [this](std::string_view e, const Json& d) {
      // A State is cut down to its LastError to keep the expected lists short; other events keep
      // their whole data as JSON, which is why toast texts appear in quotes.
      shell.add(fmt::format("{} {}", e, e == kEventState ? d["LastError"].dump() : d.dump()));
    };
    svc.hooks.onState = [this](const desktop::State& s) { shell.add("tray " + s.LastError); };
    svc.hooks.considerAdopt = [this](const Context&, const desktop::State& s) {
      shell.add("adopt " + s.LastError);
    };
    svc.hooks.considerRefresh = [this](const Context&, const desktop::State& s) {
      shell.add("refresh " + s.LastError);
    };
  }
  // Ends the background tasks while the whole Fixture is still there. The stop in svc's own
  // destructor then finds the work done.
  ~Fixture() { svc.ServiceShutdown(); }
  std::vector<std::string> Logs() {
    std::lock_guard g(logMu);
    return logs;
  }
  // Goes the way of a page call, by method number with JSON in and out, so it covers the argument
  // checks and the form of the result too.
  Json call(std::string_view method, const Json& args) {
    auto r = svc.Call(MethodNumber(method), args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Text());
    // A failed call gives null, the same as a method without a result; the EXPECT above is what
    // tells the two apart.
    return r ? *r : Json();
  }
};

TEST(DesktopService, CallsByNumber) {
  Fixture f;
  EXPECT_EQ(f.call("Version", Json::array()), "dev");
  EXPECT_EQ(f.call("WindowStyle", Json::array()), "native");
  EXPECT_EQ(f.call("GuardInstalled", Json::array()), false);
  auto alerts = f.call("Alerts", Json::array({50}));
  // Two results arrive as a list of value and error text, so alerts[0] is the list of alerts and
  // alerts[0][0] the first of them.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0][0]["title"], "Threat");
  EXPECT_EQ(alerts[1], "");
  // A page number is a double: a whole one is taken.
  EXPECT_EQ(f.call("Pause", Json::array({15.0})), "");
  EXPECT_EQ(f.call("MarkReviewed", Json::parse(R"([["a","b"], false])")), "");
  EXPECT_EQ(f.call("Settings", Json::array()),
            Json::parse(R"([{"notify_mode":"all","scan_roots":["/src"]}, ""])"));
  EXPECT_EQ(f.call("AppLocation", Json::array()),
            Json::parse(R"({"temporary":false,"message":""})"));
  // A method without a result answers null. The openURL hook is unset here, which leads to the log
  // line checked at the end.
  EXPECT_EQ(f.call("OpenDownloadPage", Json::array()), nullptr);
  EXPECT_EQ(f.call("UpdateStatus", Json::array())["state"], "off");
  auto state = f.call("State", Json::array());
  EXPECT_EQ(state["Connected"], false);
  EXPECT_TRUE(state.contains("ActivitySeq"));
  // Only the methods that need the guard appear: Version, State, UpdateStatus and the others
  // called above are answered without a request.
  EXPECT_EQ(f.guard.Calls(),
            (std::vector<std::string>{"Alerts 50 @10s", "Pause 15 @75s",
                                      "MarkReviewed [a,b] false @10s", "Settings @10s"}));
  EXPECT_EQ(f.Logs(), std::vector<std::string>{"open https://quorvalith.com/#install: no browser"});
}

// Each case must give an exact message, with arguments counted from 1. Values are not converted:
// "5" is no number and 1 is no true. 1e12 is whole but still refused, since it is far above
// 2147483647, the largest value of a 32-bit int.
TEST(DesktopService, BadCalls) {
  Fixture f;
  struct {
    uint32_t number;
    Json args;
    std::string want;
  } cases[] = {
      {12345, Json::array(), "unknown method 12345"},
      {MethodNumber("Decide"), Json::array({"d1"}), "Decide: 2 argument(s) expected, got 1"},
      {MethodNumber("Decide"), Json::array({"d1", 5}),
       "Decide: argument 2: a text was expected, not 5"},
      {MethodNumber("Alerts"), Json::array({2.5}),
       "Alerts: argument 1: a whole number was expected, not 2.5"},
      {MethodNumber("Alerts"), Json::array({1e12}),
       "Alerts: argument 1: a whole number was expected, not 1000000000000.0"},
      {MethodNumber("Alerts"), Json::array({"5"}),
       "Alerts: argument 1: a whole number was expected, not \"5\""},
      {MethodNumber("SetStartAtLogin"), Json::array({1}),
       "SetStartAtLogin: argument 1: true or false was expected, not 1"},
      {MethodNumber("SetScanRoots"), Json::array({Json::array({"/a", 3})}),
       "SetScanRoots: argument 1: a list of texts was expected, not [\"/a\",3]"},
      {MethodNumber("Version"), Json::object(), "Version: the arguments must be a list"},
      {MethodNumber("Version"), Json::array({1}), "Version: 0 argument(s) expected, got 1"},
  };
  for (const auto& c : cases) {
    auto r = f.svc.Call(c.number, c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The arguments are checked before the method runs, so none of the cases reaches the guard.
  EXPECT_TRUE(f.guard.Calls().empty());
}

TEST(DesktopService, Limits) {
  Fixture f;
  // The space shows that the id is handed on as it is.
  EXPECT_EQ(f.svc.Decide("d 1", "delete"), "");
  EXPECT_EQ(f.svc.Decide("d1", "keep"), "");
  EXPECT_EQ(f.svc.Decide("d1", "quarantine"), "");
  EXPECT_EQ(f.svc.Restore("/p"), "");
  EXPECT_EQ(f.svc.Allow("/p"), "");
  EXPECT_EQ(f.svc.Remove("/p"), "");
  EXPECT_EQ(f.svc.Resume(), "");
  EXPECT_EQ(f.svc.Scan(), "");
  EXPECT_EQ(f.svc.SetNotifyMode("threats"), "");
  EXPECT_EQ(f.svc.Uninstall(), "");
  // Pins each limit as the guard sees it. The answers to Decide differ: "delete" gets 10 s, "keep"
  // and "quarantine" 75 s.
  EXPECT_EQ(f.guard.Calls(),
            (std::vector<std::string>{
                "Decide d 1 delete @10s", "Decide d1 keep @75s", "Decide d1 quarantine @75s",
                "Restore /p @75s", "Allow /p @75s", "Remove /p @10s", "Resume @10s", "Scan @10s",
                R"(PatchSettings {"notify_mode":"threats"} @10s)", "Uninstall @75s"}));
}

TEST(DesktopService, ScanRootsAlwaysSent) {
  Fixture f;
  // A null from the page counts as an empty list and is not refused as an argument of the wrong
  // kind.
  EXPECT_EQ(f.call("SetScanRoots", Json::array({nullptr})), "");
  EXPECT_EQ(f.call("SetScanRoots", Json::array({Json::array()})), "");
  EXPECT_EQ(f.call("SetScanRoots", Json::array({Json::array({"/a"})})), "");
  // The scan_roots key must be there even when the list is empty, or the patch would carry no
  // change and the old roots would stay.
  EXPECT_EQ(f.guard.Calls(),
            (std::vector<std::string>{R"(PatchSettings {"scan_roots":[]} @75s)",
                                      R"(PatchSettings {"scan_roots":[]} @75s)",
                                      R"(PatchSettings {"scan_roots":["/a"]} @75s)"}));
}

TEST(DesktopService, Failures) {
  Fixture f;
  // An error the app knows gets its own sentence.
  f.guard.err = Error(la::ErrPaused);
  EXPECT_EQ(f.svc.Scan(), "Protection is paused. Resume it first.");
  // An unknown error gets the general sentence, so the socket path in it never reaches the user.
  f.guard.err = Error("dial unix /x/api.sock: connection refused");
  EXPECT_EQ(f.svc.Pause(15), "Something went wrong. Please try again.");
  auto [act, text] = f.svc.Activity();
  // The zero value, not the 7 that the fake gives on success.
  EXPECT_EQ(act.FilesToday, 0);
  EXPECT_EQ(text, "Something went wrong. Please try again.");
  // The failed list reaches the page as [] and not as null.
  EXPECT_EQ(f.call("History", Json::array()),
            Json::parse(R"([[], "Something went wrong. Please try again."])"));
  // The same error is used for the next three calls: FilePreview has its own sentence for it,
  // while Remove and Uninstall go through FriendlyError and give another.
  f.guard.err = Error(la::ErrSecretFile);
  auto [preview, why] = f.svc.FilePreview("alert", "/p/.env");
  EXPECT_EQ(preview.Path, "");
  EXPECT_EQ(why, "QuorValith doesn't show files that contain passwords or tokens.");
  EXPECT_EQ(f.svc.Remove("/p"), "That item is no longer there.");
  // A failed uninstall leaves the app's files alone.
  bool disabled = false;
  f.svc.hooks.disableAutostart = [&]() -> qv::Status {
    disabled = true;
    return {};
  };
  EXPECT_EQ(f.svc.Uninstall(), "That item is no longer there.");
  EXPECT_FALSE(disabled);
}

TEST(DesktopService, UninstallRemovesLeftovers) {
  testing::TempDir dir;
  const fs::path cfg = dir.Write("QuorValith/desktop.json", "{\"first_run_done\": true}\n");
  Fixture f;
  bool disabled = false;
  f.svc.hooks.appConfigPath = [&]() -> Result<std::string> { return cfg.string(); };
  f.svc.hooks.disableAutostart = [&]() -> qv::Status {
    disabled = true;
    // Fails on purpose: the settings file must go all the same, the user must see success, and the
    // failure must be in the log.
    return Fail("autostart entry busy");
  };
  EXPECT_EQ(f.svc.Uninstall(), "");
  EXPECT_TRUE(disabled);
  EXPECT_FALSE(fs::exists(cfg));
  EXPECT_EQ(f.Logs(), std::vector<std::string>{"remove app leftovers: autostart entry busy"});
}

TEST(DesktopService, StartAtLogin) {
  Fixture f;
  // The three cases in turn: no hook, a clear yes, and a state that can't be read, which counts as
  // off.
  EXPECT_FALSE(f.svc.StartAtLogin());
  f.svc.hooks.autostartEnabled = []() -> Result<bool> { return true; };
  EXPECT_TRUE(f.svc.StartAtLogin());
  f.svc.hooks.autostartEnabled = []() -> Result<bool> { return Fail("unreadable"); };
  EXPECT_FALSE(f.svc.StartAtLogin());

  f.svc.hooks.enableAutostart = []() -> qv::Status {
    return Fail(TemporaryLocationError(std::string(kTemporaryLocationMessage)));
  };
  // The location's own message reaches the user word for word, in contrast to the refused
  // permission below.
  EXPECT_EQ(f.svc.SetStartAtLogin(true), kTemporaryLocationMessage);
  f.svc.hooks.disableAutostart = []() -> qv::Status { return Fail("permission denied"); };
  EXPECT_EQ(f.svc.SetStartAtLogin(false),
            "QuorValith couldn't change this setting. Please try again.");
  f.svc.hooks.disableAutostart = []() -> qv::Status { return {}; };
  EXPECT_EQ(f.svc.SetStartAtLogin(false), "");
  // One line only: the temporary location was told to the user and not logged, and the successful
  // change has nothing to log.
  EXPECT_EQ(f.Logs(), std::vector<std::string>{"start at login: permission denied"});
}

TEST(DesktopService, TurnOn) {
  Fixture f;
  // With no hook set the service answers as if the console program were missing.
  EXPECT_EQ(
      ToJson(f.svc.TurnOn()),
      Json::parse(
          R"({"error": "QuorValith's helper program is missing. Please reinstall the app.", "details": ""})"));
  f.svc.hooks.turnOn = [](const Context&) -> qv::Status {
    // The installer's output goes to details, so the page can keep the error to one sentence.
    return Fail(InstallFailed("line 1\nline 2", std::nullopt));
  };
  EXPECT_EQ(
      ToJson(f.svc.TurnOn()),
      Json::parse(
          R"({"error": "QuorValith couldn't turn on protection. Show details for more.", "details": "line 1\nline 2"})"));
  f.svc.hooks.turnOn = [](const Context&) -> qv::Status { return {}; };
  EXPECT_EQ(ToJson(f.svc.TurnOn()), Json::parse(R"({"error": "", "details": ""})"));
  // One line for each of the two failures, with the error's own text; the last call succeeded and
  // adds none.
  EXPECT_EQ(f.Logs(), (std::vector<std::string>{"turn on: bundled quorvalith program not found",
                                                "turn on: install failed: line 1\nline 2"}));
}

TEST(DesktopService, ChooseFolderAndQuit) {
  Fixture f;
  // Without a picker the answer is the same as for a cancelled one.
  EXPECT_EQ(f.svc.ChooseFolder(), "");
  f.svc.hooks.chooseFolder = [] { return std::string("/home/me/src"); };
  EXPECT_EQ(f.call("ChooseFolder", Json::array()), "/home/me/src");
  EXPECT_EQ(f.call("Quit", Json::array()), nullptr);
  // The quit hook runs on a task of its own and may come after the call has answered, so the test
  // waits for it.
  EXPECT_TRUE(f.shell.waitFor([](auto& s) { return s == std::vector<std::string>{"quit"}; }));
}

TEST(DesktopService, TrayOperations) {
  Fixture f;
  f.svc.scanFromTray();
  f.svc.resumeFromTray();
  // A scan or resume that works neither raises the window nor shows a toast.
  EXPECT_TRUE(f.shell.Seen().empty());
  f.guard.err = Error(la::ErrBusy);
  f.svc.scanFromTray();
  f.svc.resumeFromTray();
  f.svc.pauseFromTray(60);
  // The window comes before each toast. The pause shows its hint before the guard answers, so its
  // failure adds a second toast.
  EXPECT_EQ(f.shell.Seen(),
            (std::vector<std::string>{
                "show", R"(qv:toast "Another QuorValith question is open. Answer it first.")",
                "show", R"(qv:toast "Another QuorValith question is open. Answer it first.")",
                "show", R"(qv:toast "Confirm in the QuorValith dialog…")",
                R"(qv:toast "Another QuorValith question is open. Answer it first.")"}));
  EXPECT_EQ(f.guard.Calls().back(), "Pause 60 @75s");
  f.svc.navigate("alerts");
  EXPECT_EQ(f.shell.Seen().back(), R"(qv:navigate "alerts")");
}

TEST(DesktopService, StatePump) {
  Fixture f;
  f.svc.debug = true;
  auto subscription = f.ctrl.Subscribe();
  auto& cancel = subscription.second;
  CancelScope ctx;
  std::thread pump([&] {
    f.svc.pump(ctx.Get(), subscription.first);
    cancel();
  });
  // The subscription starts with the current State: handed on in order.
  ASSERT_TRUE(f.shell.waitFor([](auto& s) { return s.size() >= 4; }));
  EXPECT_EQ(f.shell.Seen(),
            (std::vector<std::string>{R"(qv:state "")", "adopt ", "refresh ", "tray "}));
  f.ctrl.SetLastError("QuorValith couldn't take over updates. It will try again next time.");
  ASSERT_TRUE(f.shell.waitFor([](auto& s) { return s.size() >= 8; }));
  EXPECT_EQ(f.shell.Seen()[4],
            R"(qv:state "QuorValith couldn't take over updates. It will try again next time.")");
  EXPECT_EQ(f.shell.Seen()[7],
            "tray QuorValith couldn't take over updates. It will try again next time.");
  // A minute on: the tray gets the last State again, nothing else.
  f.clock.Advance(60s);
  ASSERT_TRUE(f.shell.waitFor([](auto& s) { return s.size() >= 9; }));
  EXPECT_EQ(f.shell.Seen()[8],
            "tray QuorValith couldn't take over updates. It will try again next time.");
  // The pump sets the next tick before it calls onState; having seen the ninth entry, the test
  // knows this advance will meet a tick already set.
  f.clock.Advance(60s);
  ASSERT_TRUE(f.shell.waitFor([](auto& s) { return s.size() >= 10; }));
  ctx.Cancel();
  pump.join();
  // Two States with four entries each and two ticks with one each make 10.
  EXPECT_EQ(f.shell.Seen().size(), 10u);
  auto logs = f.Logs();
  // One line for each State; the ticks log nothing.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(
      logs[0],
      R"(state: connected=false level="" paused_until=0 decisions=0 scanning=false tray=amber "● Not connected")");
}

TEST(DesktopService, QuietWithoutDebug) {
  Fixture f;
  auto subscription = f.ctrl.Subscribe();
  auto& cancel = subscription.second;
  CancelScope ctx;
  std::thread pump([&] {
    f.svc.pump(ctx.Get(), subscription.first);
    cancel();
  });
  ASSERT_TRUE(f.shell.waitFor([](auto& s) { return s.size() >= 4; }));
  // State() writes a log line too when debug is on, so the empty log at the end covers both
  // places.
  EXPECT_EQ(f.svc.State().Connected, false);
  // A closed subscription ends the pump too.
  cancel();
  pump.join();
  EXPECT_TRUE(f.Logs().empty());
}

TEST(DesktopService, StartAndStop) {
  Fixture f;
  // Needs no lock: both hooks run on the thread that calls the start and the stop, which is the
  // test's own.
  std::vector<std::string> notifier;
  f.svc.hooks.startNotifier = [&](const Context&) { notifier.push_back("start"); };
  f.svc.hooks.stopNotifier = [&] { notifier.push_back("stop"); };
  f.svc.ServiceStartup(Context());
  // The controller runs (it asks for the event stream) and the pump hands on the State.
  ASSERT_TRUE(f.shell.waitFor([](auto& s) { return !s.empty(); }));
  // Looks every 10 ms, up to 6000 times: about 60 s, the same bound as waitFor.
  for (int i = 0; i < 6000 && f.api.Streams() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GE(f.api.Streams(), 1);
  f.svc.ServiceShutdown();
  // The second stop must not call stopNotifier again. The Fixture's destructor makes a third call
  // when the notifier list is already gone, and that must not reach the hook either.
  f.svc.ServiceShutdown();
  EXPECT_EQ(notifier, (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
}  // namespace qv::desktop

namespace qv::desktop {
namespace {

TEST(DesktopService, ReleaseBuildsNoteTheirVersion) {
  testing::TempDir dir;
  const std::string cfg = (dir.Path() / "QuorValith/desktop.json").string();
  // Both builds share one settings file and "dev" comes second: if it wrote its version too, the
  // last check would read "dev".
  for (const char* version : {"0.8.0", "dev"}) {
    FakeGuard guard;
    FakeAPI api;
    FakeNotifier notifier;
    FakeClock clock;
    Controller ctrl(api, notifier, clock);
    // The log function is null here, which the service has to accept.
    DesktopService svc(guard, ctrl, GuardProbe{}, version, nullptr, clock);
    svc.hooks.appConfigPath = [&]() -> Result<std::string> { return cfg; };
    svc.ServiceStartup(Context());
    // The version is noted on the thread that calls the start, before it returns, so stopping at
    // once can't lose it. The fake clock isn't moved, so no update check runs.
    svc.ServiceShutdown();
  }
  auto c = ReadAppConfig(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LastVersion, "0.8.0");
}

}  // namespace
}  // namespace qv::desktop

namespace qv::desktop {
namespace {

// An updater whose answers the test sets; calls are recorded.
class FakeUpdater final : public Updater {
 public:
  Result<std::optional<std::string>> Check(const Context&) override {
    std::lock_guard l(mu);
    calls.push_back("Check");
    // Remembers what this check found, which Install asks for; until a check or the test sets it,
    // Install has no release to work on.
    checked = newest;
    if (checkErr) return Fail(*checkErr);
    if (newest.empty()) return std::optional<std::string>();
    return std::optional<std::string>(newest);
  }
  qv::Status Install(const Context&) override {
    std::lock_guard l(mu);
    calls.push_back("Install");
    // Tested before installErr, so a test that wants installErr must have a release in checked
    // first.
    if (checked.empty()) return Fail(ErrNoPendingRelease);
    if (installErr) return Fail(*installErr);
    return {};
  }
  qv::Status Restart() override {
    std::lock_guard l(mu);
    calls.push_back("Restart");
    if (restartErr) return Fail(*restartErr);
    return {};
  }
  bool CanInstall() override { return canInstall; }

  std::mutex mu;
  std::vector<std::string> calls;
  // newest is what the next Check will find; checked is what the last one found and Install would
  // take.
  std::string newest, checked;
  std::optional<Error> checkErr, installErr, restartErr;
  bool canInstall = true;
};

// The service owns the updater; the plain pointer lets the test reach its fields and is good for
// as long as svc keeps it.
FakeUpdater* withUpdater(DesktopService& svc) {
  auto u = std::make_unique<FakeUpdater>();
  auto* raw = u.get();
  svc.updater = std::move(u);
  return raw;
}

TEST(DesktopServiceUpdates, TestBuildsDoNotUpdate) {
  Fixture f;
  auto* u = withUpdater(f.svc);
  // A newer release is there to be found, so the answers below come from the build's version and
  // not from an empty updater.
  u->newest = "0.9.0";
  for (const UpdateInfo& info : {f.svc.CheckForUpdates(), f.svc.UpdateStatus()}) {
    EXPECT_EQ(ToJson(info), Json::parse(R"({"state":"off","version":"","can_install":false,
                                            "message":"This test build doesn't update itself."})"));
  }
  EXPECT_EQ(f.svc.InstallUpdate(), "This test build doesn't update itself.");
  EXPECT_TRUE(u->calls.empty());
}

TEST(DesktopServiceUpdates, CheckKeepsItsAnswer) {
  Fixture f("0.8.0");
  auto* u = withUpdater(f.svc);
  // Before the first check a build that updates itself answers with empty fields, not with "off".
  EXPECT_EQ(ToJson(f.svc.UpdateStatus()),
            Json::parse(R"({"state":"","version":"","can_install":false,"message":""})"));
  u->newest = "0.9.0";
  // A build that can't replace itself still hears of the new version; only can_install changes.
  u->canInstall = false;
  EXPECT_EQ(
      ToJson(f.svc.CheckForUpdates()),
      Json::parse(
          R"({"state":"available","version":"0.9.0","can_install":false,"message":"Version 0.9.0 is available."})"));
  EXPECT_EQ(f.svc.UpdateStatus().Version, "0.9.0");
  u->checkErr = Error(helpers::ErrConnect);
  EXPECT_EQ(f.svc.CheckForUpdates().Message,
            "Please check your internet connection and try again.");
  // The failed check has replaced the stored 0.9.0 answer.
  EXPECT_EQ(f.svc.UpdateStatus().State, "error");
  // Only the start of the line is compared, so the error's own wording is free to change.
  EXPECT_EQ(f.Logs().back().rfind("update check: ", 0), 0u);
}

TEST(DesktopServiceUpdates, InstallChecksFirst) {
  // Right after the start nothing was checked: the install checks, and with nothing newer the
  // user reads the check's message, not an install error.
  Fixture f("0.8.0");
  auto* u = withUpdater(f.svc);
  bool restarting = false;
  f.svc.hooks.beforeRestart = [&] { restarting = true; };
  EXPECT_EQ(f.svc.InstallUpdate(), "You're up to date.");
  // Install comes first and finds no release, which leads to the check; that finds nothing, so
  // there is no second Install.
  EXPECT_EQ(u->calls, (std::vector<std::string>{"Install", "Check"}));
  EXPECT_FALSE(restarting);

  // A newer one found by that check is installed at once, and the app restarts into it.
  u->calls.clear();
  // Puts the updater back to having no release checked; otherwise the first Install would succeed
  // and no check would follow.
  u->checked.clear();
  u->newest = "0.9.0";
  EXPECT_EQ(f.svc.InstallUpdate(), "");
  EXPECT_EQ(u->calls, (std::vector<std::string>{"Install", "Check", "Install", "Restart"}));
  EXPECT_TRUE(restarting);
  // The check made inside the install is kept like any other, so the page can read it afterwards.
  EXPECT_EQ(f.svc.UpdateStatus().State, "available");
}

TEST(DesktopServiceUpdates, InstallFailures) {
  Fixture f("0.8.0");
  auto* u = withUpdater(f.svc);
  u->canInstall = false;
  EXPECT_EQ(f.svc.InstallUpdate(),
            "QuorValith couldn't install the update. You're still on the current version.");
  // CanInstall is asked first, so a build that can't replace itself makes no attempt and logs
  // nothing.
  EXPECT_TRUE(u->calls.empty());
  u->canInstall = true;
  // With checked set, Install gets past the test for a release and fails with installErr, so no
  // check is made in between.
  u->newest = u->checked = "0.9.0";
  u->installErr = Error(ErrNotVerified);
  EXPECT_EQ(f.svc.InstallUpdate(),
            "This update didn't pass QuorValith's safety check, so it wasn't installed. You're "
            "still on the current version.");
  u->installErr.reset();
  // Now the install works and only the restart fails. The user reads the same sentence as for a
  // build that can't install; the log tells them apart.
  u->restartErr = Error("not executable");
  EXPECT_EQ(f.svc.InstallUpdate(),
            "QuorValith couldn't install the update. You're still on the current version.");
  EXPECT_EQ(f.Logs(), (std::vector<std::string>{"update install: the update could not be verified",
                                                "update restart: not executable"}));
}

TEST(DesktopServiceUpdates, OneDailyToastPerVersion) {
  Fixture f("0.8.0");
  auto* u = withUpdater(f.svc);
  u->newest = "0.9.0";
  CancelScope ctx;
  std::thread daily([&] { f.svc.dailyUpdateCheck(ctx.Get()); });
  // Takes the updater's lock because the daily thread adds to calls at the same time.
  auto checks = [&] {
    std::lock_guard l(u->mu);
    return std::count(u->calls.begin(), u->calls.end(), "Check");
  };
  // Waits until the task asked for its n-th wait, so the clock moves only under a wait.
  auto waiting = [&](size_t n) {
    for (int i = 0; i < 6000 && f.clock.Afters().size() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f.clock.Afters().size() >= n;
  };
  // Nothing before 3 minutes; then one check a day.
  ASSERT_TRUE(waiting(1));
  f.clock.Advance(std::chrono::minutes(2) + std::chrono::seconds(59));
  // Real time, not the fake clock: it gives a check that came too early the chance to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(checks(), 0);
  // 2 min 59 s and this second make the 3 minutes of the first wait.
  f.clock.Advance(std::chrono::seconds(1));
  for (size_t day = 0; day < 3; day++) {
    // The wait with this number starts only after the check and its toast are done, so the count
    // below is settled: on day 0, two waits and one check.
    ASSERT_TRUE(waiting(2 + day));
    EXPECT_EQ(checks(), static_cast<long>(day + 1));
    // Changed after the third check, so the advance below lets the fourth one find 0.9.1.
    if (day == 2) {
      std::lock_guard l(u->mu);
      u->newest = "0.9.1";
    }
    f.clock.Advance(std::chrono::hours(24));
  }
  ASSERT_TRUE(waiting(5));
  // Four checks need five waits: the 3 minutes before the first and 24 hours after each.
  EXPECT_EQ(f.clock.Afters(),
            (std::vector<std::chrono::nanoseconds>{std::chrono::minutes(3), std::chrono::hours(24),
                                                   std::chrono::hours(24), std::chrono::hours(24),
                                                   std::chrono::hours(24)}));
  ctx.Cancel();
  daily.join();
  // The first three checks all found 0.9.0 and gave one toast between them; the fourth found 0.9.1
  // and gave the second.
  EXPECT_EQ(f.shell.Seen(),
            (std::vector<std::string>{
                R"(qv:toast "Version 0.9.0 is available. Open Settings to get it.")",
                R"(qv:toast "Version 0.9.1 is available. Open Settings to get it.")"}));
}

}  // namespace
}  // namespace qv::desktop
