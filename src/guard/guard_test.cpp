/*
 * Drives a bare guard on a temporary home with a clock that the tests move by hand, and checks
 * what it leaves behind: heartbeat file, log, dialog queue and status events. Heartbeat tests
 * write through the guard and read back with ReadHeartbeat on the same fake time, so ages and
 * timestamps can be compared exactly. They reach straight into guard fields, taking mu or watchMu
 * around the state those mutexes cover. The tests of New instead prepare a data directory first,
 * because settings and seen-state are read during that call.
 */
#include "guard/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "guard/guard_test_util.h"
#include "testing/temp_home.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;

// A missing heartbeat is recorded as a failure but replaced by an empty one, so the test goes on
// instead of reading an empty optional.
Heartbeat ReadHB(const Fixture& fx) {
  auto r = ReadHeartbeat(fx.home(), fx.g->Now());
  EXPECT_TRUE(r.HB.has_value());
  return r.HB.value_or(Heartbeat{});
}

// Counting empties the queue, so each call reports only the status events published since the
// previous call.
int Statuses(localapi::Queue& q) {
  int n = 0;
  for (const auto& e : testutil::Drain(q)) n += e.Type == "status";
  return n;
}

TEST(Heartbeat, QuickWritesAreSkippedForAMinuteUnlessTheStatusChanges) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  fx.g->heartbeat("idle", {{"repos", 3}});
  EXPECT_EQ(Statuses(*q), 1);
  EXPECT_EQ(ReadHB(fx).Stats.at("repos"), 3);

  fx.clock.Advance(15s);
  fx.g->heartbeat("quick", {});
  EXPECT_EQ(Statuses(*q), 1);  // the phase changed
  double written = ReadHB(fx).TS;
  EXPECT_TRUE(ReadHB(fx).Stats.empty());
  // These calls land 15, 30 and 45 seconds after the last write, inside the minute, so the
  // timestamp on disk must not move.
  for (int i = 0; i < 3; i++) {
    fx.clock.Advance(15s);
    fx.g->heartbeat("quick", {});
    EXPECT_EQ(ReadHB(fx).TS, written) << i;
  }
  // The fourth step makes it exactly 60 seconds, which is already enough for a write. Only the
  // time differs, so no status event follows.
  fx.clock.Advance(15s);
  fx.g->heartbeat("quick", {});
  EXPECT_EQ(ReadHB(fx).TS, written + 60);
  EXPECT_EQ(Statuses(*q), 0);

  {
    std::lock_guard lock(fx.g->watchMu);
    fx.g->backend = "fsnotify";
  }
  // One second after a write the minute is far from over, so only the changed backend can explain
  // the new file and the event.
  fx.clock.Advance(1s);
  fx.g->heartbeat("quick", {});
  EXPECT_EQ(ReadHB(fx).Realtime, "fsnotify");
  EXPECT_EQ(Statuses(*q), 1);
  {
    std::lock_guard lock(fx.g->watchMu);
    // An empty backend name is reported as "off".
    fx.g->backend.clear();
  }
  fx.clock.Advance(1s);
  fx.g->heartbeat("quick", {});
  EXPECT_EQ(ReadHB(fx).Realtime, "off");
  EXPECT_EQ(Statuses(*q), 1);
  cancel();
}

TEST(Heartbeat, FileFormAndProgressOnlyWhileFull) {
  Fixture fx;
  fx.g->Version = "1.4.0";
  {
    std::lock_guard lock(fx.g->mu);
    fx.g->progDone = 2;
    fx.g->progTotal = 9;
    fx.g->progCurrent = "app";
    fx.g->repos = {"/a", "/b"};
    // The half second must not reach the file, which is expected to hold 1700000000.0.
    fx.g->lastFull = TimePoint(1'700'000'000s + 500ms);
  }
  fx.g->setPausedUntil(TimePoint(1'900'000'000s));
  fx.g->heartbeat("full", {});
  auto text = testing::ReadFile(fx.g->stateDir() + "/heartbeat.json");
  // Comparing the whole text pins key order and number form: ts and last_full carry a decimal
  // point, paused_until does not. Doubled braces are fmt's escape for a single one.
  EXPECT_EQ(text, fmt::format(R"({{"ts":1800000000.0,"pid":{},"phase":"full","version":"1.4.0",)"
                              R"("iocs":"","last_full":1700000000.0,"repos":2,"realtime":"off",)"
                              R"("action":"quarantine","done":2,"total":9,"current":"app",)"
                              R"("paused_until":1900000000}})",
                              ::getpid()));
  struct stat sb {};
  ASSERT_EQ(::stat((fx.g->stateDir() + "/heartbeat.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Nothing here resets the progress fields set above, so the zeros come with the change of phase.
  fx.g->heartbeat("idle", {});
  auto hb = ReadHB(fx);
  EXPECT_EQ(hb.Done, 0);
  EXPECT_EQ(hb.Total, 0);
  EXPECT_EQ(hb.Current, "");
}

TEST(Heartbeat, Freshness) {
  Fixture fx;
  fx.g->heartbeat("idle", {});
  TimePoint written = fx.clock.Now();
  struct Case {
    std::chrono::seconds later;
    bool fresh;
  } cases[] = {{-60s, true}, {0s, true}, {9min, true}, {599s, true}, {600s, false}, {11min, false}};
  for (const auto& c : cases) {
    auto r = ReadHeartbeat(fx.home(), written + c.later);
    ASSERT_TRUE(r.HB);
    EXPECT_EQ(r.Fresh, c.fresh) << c.later.count();
    EXPECT_DOUBLE_EQ(r.Age.count(), static_cast<double>(c.later.count()));
  }
  testing::TempDir empty;
  auto none = ReadHeartbeat(empty.Path().string());
  EXPECT_FALSE(none.HB);
  EXPECT_FALSE(none.Fresh);
  EXPECT_EQ(none.Age.count(), 0);
  // Text that does not parse gives the same empty result as a missing file.
  empty.Write("guard/heartbeat.json", "{not json");
  EXPECT_FALSE(ReadHeartbeat(empty.Path().string()).HB);
}

// A damaged heartbeat with numbers no field can hold is refused, not converted.
TEST(Heartbeat, NumbersOutOfRangeAreErrors) {
  // Each document breaks one field: too large, negative, or with a fraction. 4294967296 is 2^32,
  // which would wrap to 0 if cut to 32 bits.
  for (const char* doc : {R"({"pid":1e10})", R"({"pid":-1})", R"({"repos":1e300})",
                          R"({"done":2.5})", R"({"last_full_stats":{"x":1e20}})",
                          R"({"paused_until":1e300})", R"({"total":4294967296})"}) {
    EXPECT_FALSE(DecodeHeartbeat(doc)) << doc;
  }
  // A whole number may be written as 3.0; it is the value that counts, not the notation.
  auto ok = DecodeHeartbeat(R"({"pid":42,"repos":3.0,"ts":1.5e9,"paused_until":0})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->PID, 42);
  EXPECT_EQ(ok->Repos, 3);
}

TEST(Log, LinesAreStampedRotatedAndQuietByDefault) {
  Fixture fx;
  ::testing::internal::CaptureStdout();
  fx.g->Log("guard started");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::string text = testing::ReadFile(fx.g->logPath());
  // The stamp takes 20 characters including its trailing space, the message 13 and the newline 1.
  ASSERT_EQ(text.size(), 20u + 13u + 1u);
  EXPECT_EQ(text.substr(4, 1) + text.substr(7, 1) + text.substr(10, 1) + text.substr(13, 1),
            "-- :");
  EXPECT_EQ(text.substr(20), "guard started\n");
  struct stat sb {};
  ASSERT_EQ(::stat(fx.g->logPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Growing the file to exactly the limit makes the next line start a new file, so offset 20 falls
  // on the new message and not on the old one.
  std::filesystem::resize_file(fx.g->logPath(), kLogLimit);
  fx.g->Log("after rotation");
  EXPECT_EQ(testing::ReadFile(fx.g->logPath()).substr(20), "after rotation\n");

  fx.g->UI.Quiet = false;
  ::testing::internal::CaptureStdout();
  fx.g->Log("echoed");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(" echoed\n"), std::string::npos);
}

TEST(Log, PathsFromScannedTreesCannotForgeLinesOrReachTheTerminalRaw) {
  Fixture fx;
  fx.g->UI.Quiet = false;
  findings::Finding f;
  // A warning is below High, so Handle raises no alerts and the log holds just the finding's own
  // line.
  f.Severity = findings::Severity::Warning;
  f.Category = "loader";
  f.Title = "Suspicious \x1b]0;title\x07loader";
  f.Path = "/src/x\n2026-01-01 00:00:00 guard stopped\r\x1b[2J\x1b[31m/a.js";
  ::testing::internal::CaptureStdout();
  fx.g->Handle({f}, "realtime");
  std::string echoed = ::testing::internal::GetCapturedStdout();
  std::string text = testing::ReadFile(fx.g->logPath());
  // A raw newline from the path would make this 2 and let the rest of the path pass for a log
  // entry of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find_first_of("\r\x1b\x07"), std::string::npos) << text;
  // In this raw string the backslashes are literal: control characters must show up as visible
  // escapes.
  EXPECT_NE(text.find(R"(/src/x\n2026-01-01 00:00:00 guard stopped\r\x1b[2J\x1b[31m/a.js)"),
            std::string::npos)
      << text;
  EXPECT_EQ(echoed.find_first_of("\r\x1b\x07"), std::string::npos) << echoed;
  EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), 1) << echoed;
}

TEST(DialogQueue, AFullQueueRefusesAndLogs) {
  Fixture fx;
  findings::Finding f;
  f.Path = "/p/x.js";
  for (size_t i = 0; i < kDialogQueue; i++) ASSERT_TRUE(fx.g->queueDialog(f));
  EXPECT_FALSE(fx.g->queueDialog(f));
  EXPECT_NE(
      testing::ReadFile(fx.g->logPath()).find("dialog queue full; /p/x.js stays in quarantine"),
      std::string::npos);
  // Taking one question off frees one place, so the next finding is accepted again.
  ASSERT_TRUE(fx.g->nextDialog());
  EXPECT_TRUE(fx.g->queueDialog(f));
}

TEST(New, SettingsAndJournalLevel) {
  struct Case {
    std::string config;
    findings::Severity level;
    bool journal;
  } cases[] = {
      {R"({"journal_min_severity":"critical"})", findings::Severity::Critical, true},
      {R"({"journal_min_severity":"loud","journal":false})", findings::Severity::High, false},
      {"{broken", findings::Severity::Warning, true},
  };
  for (const auto& c : cases) {
    testing::TempHome th;
    std::filesystem::create_directories(th.DataDir());
    // The temporary stream closes at the end of this statement, so the text is on disk before New
    // reads it.
    std::ofstream(th.DataDir() / "config.json") << c.config;
    platform::Info p;
    p.OS = "linux";
    p.Home = th.Home().string();
    auto g = New(p, th.DataDir().string(), "1.0", false, false, false);
    ASSERT_TRUE(g) << c.config;
    auto& gd = **g;
    EXPECT_EQ(gd.J.MinSeverity, c.level) << c.config;
    EXPECT_EQ(gd.J.Disabled, !c.journal) << c.config;
    EXPECT_EQ(gd.J.MaxSize, kJournalLimit);
    EXPECT_TRUE(gd.UI.Quiet);
    EXPECT_TRUE(std::filesystem::is_directory(th.DataDir() / "guard"));
    EXPECT_NE(gd.IOCs(), nullptr);
    EXPECT_EQ(gd.Mal(), nullptr);
    EXPECT_EQ(gd.internal.size(), 2u);
    EXPECT_EQ(gd.internal[0].Name, "attention");
    EXPECT_EQ(gd.internal[1].Name, "app-watch");
    EXPECT_EQ(gd.Notifier.AlertsPath(), (th.DataDir() / "alerts.log").string());
  }
}

TEST(New, ReadsSeenState) {
  testing::TempHome th;
  testing::TempDir unused;
  std::filesystem::create_directories(th.DataDir() / "guard");
  std::ofstream(th.DataDir() / "guard" / "seen.json") << R"({"k|t|p":1700000000.5})";
  platform::Info p;
  p.OS = "linux";
  auto g = New(p, th.DataDir().string(), "1.0", false, false, false);
  ASSERT_TRUE(g);
  std::lock_guard lock((*g)->mu);
  // The fraction survives loading, since times are kept as doubles in memory.
  EXPECT_EQ((*g)->seen.at("k|t|p"), 1700000000.5);
}

}  // namespace
}  // namespace qv::guard
