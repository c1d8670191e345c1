/*
 * Checks the guard's local API at its Backend interface, with the outside world replaced by fakes,
 * and at the end over a real socket. ApiFixture builds a guard on a temporary home, swaps the
 * package-level functions that would touch the system, and records dialogs, probes and detached
 * starts. A test sets the dialog answer or fake state, calls the API, then compares the result
 * with the log, journal and notices. Time is a fake clock, so a test must move it by hand past the
 * quiet time that follows a declined dialog or past the probe cache.
 */
#include "guard/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guard/guard_test_util.h"
#include "helpers/helpers.h"
#include "localapi/client.h"
#include "localapi/errors.h"
#include "report/report.h"
#include "service/service.h"
#include "testing/fake_runner.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
namespace fs = std::filesystem;

// The three texts of one confirmation as the guard handed them to Confirm; ok is the label of the
// accepting button.
struct Dialog {
  std::string title, message, ok;
};

// A guard on a temporary home with a protector, fake dialogs, a fake system probe and a
// fake detached start; the replaced package values are put back at the end.
struct ApiFixture : testutil::Fixture {
  // The folder that stands for the user's project, apart from the guard's own home, so quarantined
  // files and guard data do not mix.
  testing::TempDir proj;
  testing::FakeRunner runner;
  std::unique_ptr<localapi::Backend> api;
  std::vector<Dialog> dialogs;
  Status answer;  // what the user answers each dialog
  int probes = 0;
  // Text returned by the fake autostart probe. A change becomes visible in Status after the cached
  // probe has run out.
  std::string autostart = "active";
  std::string exe = "/opt/qv/quorvalith";
  std::vector<std::vector<std::string>> detached;
  // A default Status is success, so direct starts succeed unless a test sets a failure here.
  Status detachResult;

  // These initializers run before the constructor body, so they hold the real functions and not
  // the fakes that the body installs.
  decltype(autostartStatus) savedAutostart = autostartStatus;
  decltype(blockDescription) savedBlock = blockDescription;
  decltype(editorStatus) savedEditor = editorStatus;
  decltype(programPath) savedProgram = programPath;
  decltype(service::StartDetached) savedDetached = service::StartDetached;

  ApiFixture() {
    // The platform and home are set before protect::New below, which is given g->P.
    g->P.OS = "linux";
    g->P.Home = (dir.Path() / "user").string();
    g->P.runner = runner.AsRunner();
    // Puts the journal directly in the home folder, where journal() reads it.
    g->J.Dir = home();
    g->Version = "9.9.9";
    // Indicators of the fake clock's day, so that they are not out of date.
    auto doc = ParseJson(iocs::BuiltinJSON());
    EXPECT_TRUE(doc);
    (*doc)["version"] = "2027.01.15.1";
    auto set = iocs::Parse(DumpJson(*doc), "test");
    EXPECT_TRUE(set);
    g->SetIOCs(*set);
    g->Prot = protect::New(g->P, *set, home(), nullptr, false);
    // The dialog is recorded before it is answered, so declined and failed questions count in
    // dialogs too. Guard::confirm runs this on a task of its own and waits for its result, which
    // lets a test read the vector after the API call returns.
    g->Confirm = [this](const std::string& t, const std::string& m, const std::string& ok) {
      dialogs.push_back({t, m, ok});
      return answer;
    };
    // The fakes from here on capture the fixture. The destructor has to take them out again, or a
    // later caller would run them on a destroyed object.
    autostartStatus = [this](const platform::Info&, const std::string&) {
      probes++;
      return autostart;
    };
    blockDescription = [](const platform::Info&, iocs::IOCsPtr) {
      return std::string("active (persistent; 3 IPs, 2 hosts; applied 5m ago; indicators x)");
    };
    editorStatus = [](const std::string& file) { return "value of " + file; };
    programPath = [this] { return exe; };
    service::StartDetached = [this](const std::string& program,
                                    const std::vector<std::string>& args) -> Status {
      // A recorded start is one flat list: the program first, then its arguments.
      std::vector<std::string> line{program};
      line.insert(line.end(), args.begin(), args.end());
      detached.push_back(line);
      return detachResult;
    };
    api = g->API();
  }
  ~ApiFixture() {
    autostartStatus = savedAutostart;
    blockDescription = savedBlock;
    editorStatus = savedEditor;
    programPath = savedProgram;
    service::StartDetached = savedDetached;
  }

  // A flagged file in the project folder, moved to quarantine.
  std::string quarantined(const std::string& rel, const std::string& text = "evil\n") {
    // The returned path is the original place. After the quarantine no file is there, so a test
    // that needs one must write it again.
    auto path = proj.Write(rel, text).string();
    findings::Finding f{.Severity = findings::Severity::Critical,
                        .Category = "malicious_code",
                        .Title = "Loader",
                        .Path = path};
    EXPECT_TRUE(g->Prot->Quarantine(f));
    return path;
  }
  // A log that cannot be read counts as empty text, so logged() then answers false instead of
  // failing on a missing value.
  std::string log() { return helpers::ReadBytes(g->logPath(), 1 << 20).value_or(""); }
  std::string journal() {
    return helpers::ReadBytes(home() + "/journal.jsonl", 1 << 20).value_or("");
  }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
};

TEST(ApiStates, ServiceAndFirewallTextsAndPauseLengths) {
  struct Case {
    std::string text, want;
  };
  // The texts are not matched by a plain search for a word: "inactive" contains "active" and
  // "deactivating" contains "activating", yet both mean stopped. Case matters as well, so "Active"
  // is unknown, as is empty text.
  for (const auto& c : std::vector<Case>{{"scheduled task registered", "running"},
                                         {"startup launcher", "running"},
                                         {"not installed", "not_installed"},
                                         {"active", "running"},
                                         {"activating", "running"},
                                         {"reloading", "running"},
                                         {"running", "running"},
                                         {"failed", "stopped"},
                                         {"inactive", "stopped"},
                                         {"deactivating", "stopped"},
                                         {"unknown", "unknown"},
                                         {"Active", "unknown"},
                                         {"", "unknown"}}) {
    EXPECT_EQ(serviceState(c.text), c.want) << c.text;
  }
  // The beginning alone does not decide the state. The first text starts with "active" but its
  // rules are missing, so it is inactive; "not active" is inactive when rules were lost at a
  // reboot and not_installed otherwise. A table that is present counts as active even when it is
  // not persistent.
  for (const auto& c : std::vector<Case>{
           {"active (persistent; 3 IPs) - RULES MISSING; run: quorvalith protect --refresh",
            "inactive"},
           {"active until reboot (3 IPs, 2 hosts)", "active"},
           {"not active (rules from a previous boot were lost) - install", "inactive"},
           {"not active - install", "not_installed"},
           {"nft table present (not persistent) - install", "active"},
           {"", "unknown"},
           {"something else", "unknown"}}) {
    EXPECT_EQ(firewallState(c.text), c.want) << c.text;
  }
  EXPECT_EQ(pauseText(15), "15 minutes");
  EXPECT_EQ(pauseText(60), "1 hour(s)");
  EXPECT_EQ(pauseText(240), "4 hour(s)");
  // Nothing is rounded or computed for other lengths: 120 is a whole number of hours and 241 is
  // one past an offered value, and both give no text.
  for (int64_t m : {0, 30, -15, 120, 241}) EXPECT_FALSE(pauseText(m)) << m;
}

TEST(ApiPause, OnlyTheOfferedLengthsAndOnlyWhenConfirmed) {
  ApiFixture fx;
  // A length that is not offered is refused before the user is asked, which the empty dialog list
  // shows.
  auto r = fx.api->Pause(30);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(localapi::ErrInvalid));
  EXPECT_TRUE(fx.dialogs.empty());

  fx.answer = Fail(localapi::ErrDeclined);
  r = fx.api->Pause(60);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(localapi::ErrDeclined));
  // The zero time point means that no pause is set, so the declined request changed nothing.
  EXPECT_EQ(fx.g->PausedUntil(), TimePoint{});

  // The decline started the quiet time. Without this step the next Pause would end in ErrBusy and
  // no second dialog would open.
  fx.clock.Advance(kConfirmQuiet);
  fx.answer = {};
  r = fx.api->Pause(60);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(fx.dialogs.size(), 2u);
  EXPECT_EQ(fx.dialogs[1].title, "QuorValith: pause protection?");
  EXPECT_EQ(fx.dialogs[1].message,
            "Real-time scanning and full scans stop for 1 hour(s). Process and network checks "
            "keep running.");
  EXPECT_EQ(fx.dialogs[1].ok, "Pause");
  // The API returns Unix seconds while the guard keeps a time point. Both can be compared exactly
  // because the fake clock stands still between the call and the check.
  EXPECT_EQ(*r, Clock::to_time_t(fx.clock.Now() + 1h));
  EXPECT_EQ(fx.g->PausedUntil(), fx.clock.Now() + 1h);
  std::lock_guard lock(fx.notices->mu);
  EXPECT_EQ(fx.notices->titles, std::vector<std::string>{"QuorValith: protection paused"});
}

TEST(ApiHistory, OnlyTheNewestLineOfAPathIsRestorable) {
  ApiFixture fx;
  auto path = fx.quarantined("app/a.js");
  // The first quarantine moved the file away, so it is written again to give the same path a
  // second history line.
  fx.proj.Write("app/a.js", "evil again\n");
  findings::Finding again{
      .Severity = findings::Severity::Critical, .Title = "Loader", .Path = path};
  ASSERT_TRUE(fx.g->Prot->Quarantine(again));

  auto h = fx.api->History();
  // Lines come oldest first. The older copy of the path cannot be restored through the API once a
  // newer line exists.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Type, "quarantine");
  EXPECT_EQ(h[0].Original, path);
  EXPECT_EQ(h[0].Severity, "");
  EXPECT_GT(h[0].TS, 0);
  EXPECT_FALSE(h[0].Restorable);
  EXPECT_TRUE(h[1].Restorable);
  EXPECT_FALSE(h[1].Folder);
}

TEST(ApiRestore, ConfirmedRestoreThenNothingLeftToRestore) {
  ApiFixture fx;
  auto path = fx.quarantined("app/a.js");

  // A missing display is a failure but not a decline, so it starts no quiet time and the next
  // Restore can follow without moving the clock.
  fx.answer = Fail(localapi::ErrNoDisplay);
  auto st = fx.api->Restore(path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(localapi::ErrNoDisplay));
  EXPECT_FALSE(fs::exists(path));

  fx.answer = {};
  st = fx.api->Restore(path);
  ASSERT_TRUE(st) << st.error().Text();
  // The failed attempt is in the list too, so the successful one has index 1.
  ASSERT_EQ(fx.dialogs.size(), 2u);
  EXPECT_EQ(fx.dialogs[1].title, "QuorValith: restore this file?");
  EXPECT_EQ(fx.dialogs[1].message,
            path + "\n\nIt was quarantined as a possible threat. Restore it only if you trust it.");
  EXPECT_EQ(fx.dialogs[1].ok, "Restore");
  EXPECT_EQ(testing::ReadFile(path), "evil\n");
  EXPECT_TRUE(fx.logged("restored " + path + " (desktop app, confirmed)"));
  EXPECT_EQ(fx.notices->Count(), 1);

  // The newest line of the path is now the restore: no dialog, not found.
  auto h = fx.api->History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].Type, "restore");
  EXPECT_FALSE(h[0].Restorable);
  EXPECT_FALSE(h[1].Restorable);
  // Three ways to have nothing to restore: a path already restored, an empty path and a path that
  // was never quarantined.
  for (const std::string& p : {path, std::string(), fx.proj.Path().string() + "/other.js"}) {
    st = fx.api->Restore(p);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrNotFound)) << p;
  }
  // Still two dialogs: the lookup fails before the user is bothered with a question.
  EXPECT_EQ(fx.dialogs.size(), 2u);
}

TEST(ApiAllow, RestoresKeepsTheContentAndRecordsTheFeedback) {
  ApiFixture fx;
  auto path = fx.quarantined("app/a.js");
  auto st = fx.api->Allow(path);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(fx.dialogs.size(), 1u);
  EXPECT_EQ(fx.dialogs[0].title, "QuorValith: restore and allow this file?");
  EXPECT_EQ(fx.dialogs[0].ok, "Restore and allow");
  EXPECT_TRUE(fs::exists(path));
  // This title differs from "Loader", the title of the quarantined finding, and the file still
  // counts as kept by the user.
  findings::Finding f{.Title = "allowed by user", .Path = path};
  EXPECT_TRUE(fx.g->Prot->KeptByUser(f));
  auto j = fx.journal();
  // The search needs both fields side by side and in this order, so it also depends on how the
  // journal line is serialized.
  EXPECT_NE(j.find("\"ctx\":\"app\",\"kind\":\"feedback\""), std::string::npos) << j;
  EXPECT_NE(j.find("marked as a false positive"), std::string::npos);
  EXPECT_TRUE(fx.logged("restored and allowed " + path + " (desktop app, confirmed)"));
}

TEST(ApiRemove, DeletesTheCopiesOrFindsNothing) {
  ApiFixture fx;
  for (const std::string& p : {std::string(), fx.proj.Path().string() + "/none.js"}) {
    auto r = fx.api->Remove(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotFound));
  }
  auto path = fx.quarantined("app/a.js");
  // The copy's place is read before the removal, while the newest entry is still the quarantine
  // itself.
  auto copy = fx.g->Prot->Entries().back().Copy;
  auto r = fx.api->Remove(path);
  ASSERT_TRUE(r) << r.error().Text();
  // The result is the number of copies deleted, here the single one made above.
  EXPECT_EQ(*r, 1);
  EXPECT_FALSE(fs::exists(copy));
  // Removing a quarantined copy asks for no confirmation, unlike Restore and Allow, which put a
  // file back.
  EXPECT_TRUE(fx.dialogs.empty());
  EXPECT_TRUE(fx.logged("removed 1 quarantined cop(ies) of " + path + " (desktop app)"));
  auto j = fx.journal();
  EXPECT_NE(j.find("\"ctx\":\"app\",\"kind\":\"decision\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"action\":\"remove\""), std::string::npos) << j;
  // With the copy gone, the same call fails instead of reporting zero removals.
  r = fx.api->Remove(path);
  EXPECT_FALSE(r);
}

TEST(ApiStartScan, RefusedWhilePausedOrRunningElseRunsInTheBackground) {
  ApiFixture fx;
  // Atomic because the scan raises it on a background thread while the test reads it.
  std::atomic<int> machine{0};
  fx.g->Cfg.ScanRoots = {fx.proj.Path().string()};
  fx.g->Once = true;
  // Replaces the scan of the whole machine, so the test does not depend on the computer it runs
  // on.
  fx.g->fullSystem = [&](bool) {
    machine++;
    return std::vector<findings::Finding>{};
  };

  // Pauses the guard directly, without the API's dialog. Resume below must come before the next
  // check, which needs a guard that is not paused.
  fx.g->Pause(15min);
  auto st = fx.api->StartScan();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(localapi::ErrPaused));
  fx.g->Resume();

  // Setting the flag by hand stands for a scan in progress, without the timing of a real one.
  fx.g->fullRunning = true;
  st = fx.api->StartScan();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(localapi::ErrAlreadyRunning));
  fx.g->fullRunning = false;

  st = fx.api->StartScan();
  ASSERT_TRUE(st) << st.error().Text();
  // Waiting for the count alone would be too little. The background scan uses the guard and this
  // function's locals, so it must have ended before they are destroyed.
  EXPECT_TRUE(Eventually([&] { return machine.load() == 1 && !fx.g->fullRunning.load(); }));
}

TEST(ApiStatus, ReportHeartbeatProbeAndLevel) {
  ApiFixture fx;
  Heartbeat hb;
  hb.Phase = "full";
  hb.Realtime = "inotify";
  hb.Done = 3;
  hb.Total = 9;
  hb.Current = "app";
  hb.Repos = 4;
  // The fraction is cut off, not rounded: 1'700'000'000.9 is reported as 1'700'000'000 below.
  hb.LastFull = 1'700'000'000.9;
  // Status takes the phase, progress and repository count from this file, so the test can set them
  // without running a scan loop.
  std::ofstream(fx.home() + "/guard/heartbeat.json") << DumpJson(ToJson(hb));
  // The editor's settings folder alone makes it appear in the result; settings.json itself is not
  // created.
  fs::create_directories(fx.g->P.Home + "/.config/Code");

  findings::Finding high{
      .Severity = findings::Severity::High, .Category = "c", .Title = "t", .Path = "/p/x.js"};
  findings::Stats stats;
  stats.Count({high});
  ASSERT_TRUE(report::Save(fx.home(), report::New("9.9.9", "test", stats, {high}), 0, "scan"));
  // Marks the finding as reviewed, which takes it out of the ToReview counts but not out of the
  // High count.
  ASSERT_TRUE(fx.g->MarkReviewed({high.Key()}, false));

  auto s = fx.api->Status();
  EXPECT_EQ(s.GuardVersion, "9.9.9");
  EXPECT_EQ(s.IOCsVersion, fx.g->IOCs()->Version);
  EXPECT_EQ(s.Phase, "full");
  EXPECT_EQ(s.Realtime, "inotify");
  EXPECT_EQ(s.ScanDone, 3);
  EXPECT_EQ(s.ScanTotal, 9);
  EXPECT_EQ(s.ScanCurrent, "app");
  EXPECT_EQ(s.Repos, 4);
  EXPECT_EQ(s.LastFull, 1'700'000'000);
  EXPECT_EQ(s.Service, "active");
  // The raw service text "active" is passed on unchanged in Service, while ServiceState holds its
  // mapped form.
  EXPECT_EQ(s.ServiceState, "running");
  EXPECT_EQ(s.FirewallState, "active");
  EXPECT_EQ(s.Editors,
            (std::map<std::string, std::string>{
                {"VS Code", "value of " + fx.g->P.Home + "/.config/Code/User/settings.json"}}));
  EXPECT_TRUE(s.HaveReport);
  EXPECT_EQ(s.Critical, 0);
  EXPECT_EQ(s.High, 1);
  EXPECT_EQ(s.ToReview, 0);
  EXPECT_EQ(s.ToReviewSevere, 0);
  // A reviewed finding still sets the level: nothing is left to review, yet the high finding in
  // the report keeps it at "threat".
  EXPECT_EQ(s.Level, "threat");
  EXPECT_TRUE(s.Reviews);
}

TEST(ApiStatus, NoReportAndNoAutostartNeedAttention) {
  ApiFixture fx;
  fx.autostart = "not installed";
  auto s = fx.api->Status();
  // No heartbeat was written, so the phase and realtime fields show their defaults.
  EXPECT_EQ(s.Phase, "starting");
  EXPECT_EQ(s.Realtime, "off");
  EXPECT_FALSE(s.HaveReport);
  EXPECT_EQ(s.ServiceState, "not_installed");
  EXPECT_EQ(s.Level, "attention");
  EXPECT_TRUE(s.Editors.empty());
  EXPECT_EQ(s.PausedUntil, 0);

  fx.autostart = "active";
  // Status keeps the probe's result for a while. Without this step it would go on reporting "not
  // installed".
  fx.clock.Advance(kProbeCache);
  s = fx.api->Status();
  EXPECT_EQ(s.Level, "protected");
  EXPECT_TRUE(s.Attention.empty());

  // The clock does not move here, so the probe is still cached; the pause shows at once because it
  // is not part of that cached result.
  fx.g->Pause(15min);
  s = fx.api->Status();
  EXPECT_EQ(s.Level, "attention");
  EXPECT_EQ(s.Attention, std::vector<std::string>{"paused"});
  EXPECT_EQ(s.PausedUntil, Clock::to_time_t(fx.clock.Now() + 15min));
}

TEST(ApiStatus, TheProbeIsTakenOnceIn15Seconds) {
  ApiFixture fx;
  fx.api->Status();
  // At 14 seconds the first result is still used; one second later, at exactly 15, a new probe is
  // taken.
  fx.clock.Advance(14s);
  fx.api->Status();
  EXPECT_EQ(fx.probes, 1);
  fx.clock.Advance(1s);
  fx.api->Status();
  EXPECT_EQ(fx.probes, 2);
}

TEST(ApiDecide, OnlyKeepOrDelete) {
  ApiFixture fx;
  // No such question exists, yet the answer is ErrInvalid. Guard::Decide looks up the id first, so
  // the wording of the answer must be checked ahead of it in the API.
  auto st = fx.api->Decide("0123", "later");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(localapi::ErrInvalid));
  st = fx.api->Decide("0123", "delete");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotFound));
}

TEST(ApiAlerts, RecordsWithKeysAndReviewedMarks) {
  ApiFixture fx;
  findings::Finding a{.Severity = findings::Severity::High,
                      .Category = "c",
                      .Title = "one",
                      .Path = "/p/a.js",
                      .Details = "why a"};
  findings::Finding b{.Severity = findings::Severity::Critical,
                      .Category = "c",
                      .Title = "two",
                      .Path = "/p/b.js",
                      .Action = "quarantined"};
  fx.g->Notifier.log({a, b}, "realtime");
  ASSERT_TRUE(fx.g->MarkReviewed({b.Key()}, false));
  // Marks are compared with the alert's own second: one taken later counts.
  fx.g->reviewStore().Mark({b.Key()}, Clock::now() + 1min);
  auto list = fx.api->Alerts(50);
  ASSERT_EQ(list.size(), 2u);
  // The key is category, title and path joined by "|", the same text that MarkReviewed takes to
  // find the alert.
  EXPECT_EQ(list[0].Key, "c|one|/p/a.js");
  EXPECT_EQ(list[0].Severity, "HIGH");
  EXPECT_EQ(list[0].Reason, notify::reason(a));
  EXPECT_GT(list[0].TS, 0);
  EXPECT_FALSE(list[0].Reviewed);
  EXPECT_EQ(list[1].Action, "quarantined");
  EXPECT_EQ(list[1].Severity, "CRITICAL");
  EXPECT_TRUE(list[1].Reviewed);
  EXPECT_EQ(list[1].Batch, "");
  // The argument limits the number of alerts returned: two are stored and one comes back.
  EXPECT_EQ(fx.api->Alerts(1).size(), 1u);
}

TEST(ApiUninstall, ConfirmedThroughSystemdRunOrDirectly) {
  struct Case {
    std::string name;
    std::string os;
    int systemdRun;  // exit code of systemd-run
    Status direct;   // the direct start's result
    bool ok;
    size_t detachedStarts;  // direct starts made
    std::string logLine;
  };
  // On Linux the start goes through systemd-run first and falls back to a direct start. The third
  // case checks that the log names both causes when neither works; the fourth that Windows never
  // tries systemd-run.
  std::vector<Case> cases = {
      {"systemd-run starts it", "linux", 0, {}, true, 0, "uninstall started from the desktop app"},
      {"systemd-run fails",
       "linux",
       1,
       {},
       true,
       1,
       "local API: systemd-run failed (exit status 1: no bus); starting the uninstaller directly"},
      {"both fail", "linux", 1, Fail("no exec"), false, 1,
       "local API: uninstall not started: systemd-run: exit status 1: no bus; direct start: no "
       "exec"},
      {"other systems start directly",
       "windows",
       0,
       {},
       true,
       1,
       "uninstall started from the desktop app (confirmed)"},
  };
  for (const auto& c : cases) {
    ApiFixture fx;
    fx.g->P.OS = c.os;
    // The error text ends in a line break that the expected log lines do not have, so the guard
    // has to trim it.
    fx.runner.On("systemd-run", {c.systemdRun, "", c.systemdRun ? "no bus\n" : ""});
    fx.detachResult = c.direct;
    auto st = fx.api->Uninstall();
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(errFailed)) << c.name;
    }
    ASSERT_EQ(fx.dialogs.size(), 1u);
    EXPECT_EQ(fx.dialogs[0].title, "Uninstall QuorValith?");
    EXPECT_EQ(fx.dialogs[0].ok, "Uninstall");
    ASSERT_EQ(fx.detached.size(), c.detachedStarts) << c.name;
    if (c.detachedStarts) {
      EXPECT_EQ(fx.detached[0], (std::vector<std::string>{fx.exe, "uninstall", "--unblock"}));
    }
    auto lines = fx.runner.Lines();
    if (c.os == "linux") {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // A unit started by systemd-run does not inherit the caller's environment, so the home
      // folder is handed over with --setenv. Start and end are checked apart, leaving room for
      // other options between them.
      EXPECT_TRUE(lines[0].starts_with(
          "systemd-run --user --quiet --collect --setenv=QUORVALITH_HOME=" + fx.home()))
          << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" -- " + fx.exe + " uninstall --unblock")) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
    EXPECT_TRUE(fx.logged(c.logLine)) << c.name << "\n" << fx.log();
    // The journal records an uninstall when one of the two ways started it, not when the user
    // merely agreed.
    bool recorded = fx.journal().find("\"action\":\"uninstall\"") != std::string::npos;
    EXPECT_EQ(recorded, c.ok) << c.name;
  }
}

TEST(ApiUninstall, DeclinedOrNoProgramPathStartsNothing) {
  ApiFixture fx;
  fx.answer = Fail(localapi::ErrDeclined);
  auto st = fx.api->Uninstall();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(localapi::ErrDeclined));

  // Lets the quiet time of the decline pass, so that the second call can get beyond the
  // confirmation.
  fx.clock.Advance(kConfirmQuiet);
  fx.answer = {};
  // An empty program path means that the guard does not know its own executable; neither way of
  // starting may then be tried.
  fx.exe.clear();
  st = fx.api->Uninstall();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errFailed));
  EXPECT_TRUE(fx.logged("local API: uninstall not started: program path unknown"));
  EXPECT_TRUE(fx.runner.Lines().empty());
  EXPECT_TRUE(fx.detached.empty());
}

TEST(ApiUninstall, AProgramPathWithADollarSignSkipsTheServiceManager) {
  platform::Info p;
  p.OS = "linux";
  // systemd expands "$x" in a service's command line, which would change such a path. The line
  // therefore starts the program itself, without systemd-run in front.
  EXPECT_EQ(uninstallLine(p, "/opt/$x/quorvalith", "/h"),
            (std::vector<std::string>{"/opt/$x/quorvalith", "uninstall", "--unblock"}));
}

TEST(ServeAPI, AnswersOnTheSocketAndStopsOnce) {
  ApiFixture fx;
  auto stop = serveAPI(*fx.g);
  EXPECT_TRUE(fx.logged("local API listening"));

  // The home is already served, so this start fails and logs why. It still returns a stop function
  // that can be called.
  auto second = serveAPI(*fx.g);
  EXPECT_TRUE(fx.logged("local API not started: ")) << fx.log();
  second();

  localapi::Client client(fx.home());
  Json reply;
  // The answer also shows that calling second() did not take down the first server.
  auto st = client.send(10s, "GET", "/v1/status", nullptr, &reply);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(reply["guard_version"], "9.9.9");

  // The second call must do nothing, since the socket was closed by the first.
  stop();
  stop();
  EXPECT_FALSE(client.send(10s, "GET", "/v1/status", nullptr, &reply));
  // That message must not appear after a stop that was asked for.
  EXPECT_FALSE(fx.logged("local API stopped"));
}

}  // namespace
}  // namespace qv::guard
