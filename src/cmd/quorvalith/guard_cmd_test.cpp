/*
 * Tests the guard command inside the test process, along with the server profile helpers. The
 * GuardCmd cases work in the fixture's data directory: they write a heartbeat file and compare the
 * status rows, or run the command and look at its exit code, its error text and the files it
 * leaves. The memory and profile cases pass in lambdas for the environment and for folder lookups,
 * so the machine's own settings do not affect them.
 */
#include "guard_cmd.h"

#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "cli_fixture.h"
#include "guard_hooks.h"
#include "protection_cmd.h"

namespace qv::cli::test {
namespace {

using namespace std::chrono_literals;

class GuardCmd : public Cli {
 protected:
  std::string home() const { return home_.DataDir().string(); }
  // The folder is created first because an ofstream does not create missing parents and would drop
  // the text silently. The stream is a temporary, so the file is flushed and closed when the
  // statement ends, before a test reads it.
  void writeHeartbeat(const std::string& text) {
    fs::create_directories(home_.DataDir() / "guard");
    std::ofstream(home_.DataDir() / "guard" / "heartbeat.json") << text;
  }
};

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// Builds an idle heartbeat written ageSeconds before kNow. The cases pass kNow as the current
// time, so the ages they expect do not depend on the real clock.
guard::Heartbeat heartbeat(double ageSeconds) {
  guard::Heartbeat h;
  h.TS = static_cast<double>(kNow) - ageSeconds;
  h.Phase = "idle";
  h.Version = "0.8.0";
  h.Realtime = "fsnotify";
  return h;
}

TEST_F(GuardCmd, StatusRowsFromTheHeartbeat) {
  // The sweep time is printed in local time, so the zone is held at UTC while the expected texts
  // are compared.
  qv::testing::LocalTimeUTC utc;
  // The fractional age shows that seconds are cut and not rounded: 3.7 is expected as "3s ago".
  auto sweeping = heartbeat(3.7);
  sweeping.Phase = "full";
  sweeping.Done = 7;
  sweeping.Total = 40;
  sweeping.Current = "/home/dev/code/api";
  // An hour before kNow is 07:00:00; the extra 0.9 seconds is dropped by the cast to whole
  // seconds.
  sweeping.LastFull = static_cast<double>(kNow - 3600) + 0.9;
  sweeping.Repos = 40;
  // Eleven minutes is too old to count as running, yet the last sweep and the repository count are
  // still expected from the same heartbeat.
  auto stale = heartbeat(11 * 60);
  // One day and 59 seconds before 08:00:00 is 07:59:01 on the previous day, so the row must read
  // 07:59 and not round up to 08:00.
  stale.LastFull = static_cast<double>(kNow - 86400 - 59);
  stale.Repos = 12;
  auto idle = heartbeat(0.2);
  idle.Repos = 3;
  auto unnamed = heartbeat(30);
  unnamed.Phase = "full";
  unnamed.Done = 2;
  unnamed.Total = 5;
  auto counting = heartbeat(1);
  counting.Phase = "full";  // no total yet: the phase word itself
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::vector<StatusRow> want;
  } cases[] = {
      {"no heartbeat",
       std::nullopt,
       {{"Guard", "not running"}, {"Last full sweep", "never"}, {"Repos tracked", "?"}}},
      {"unreadable",
       "{not json",
       {{"Guard", "not running"}, {"Last full sweep", "never"}, {"Repos tracked", "?"}}},
      {"stale",
       guard::ToJson(stale).dump(),
       {{"Guard", "not running"},
        {"Last full sweep", "2027-01-14 07:59"},
        {"Repos tracked", "12"}}},
      {"sweeping",
       guard::ToJson(sweeping).dump(),
       {{"Guard", "alive, scanning 7/40 repositories (api), 3s ago, v0.8.0, real-time: fsnotify"},
        {"Last full sweep", "2027-01-15 07:00"},
        {"Repos tracked", "40"}}},
      {"idle",
       guard::ToJson(idle).dump(),
       {{"Guard", "alive, idle, 0s ago, v0.8.0, real-time: fsnotify"},
        {"Last full sweep", "never"},
        {"Repos tracked", "3"}}},
      {"sweep without a current folder",
       guard::ToJson(unnamed).dump(),
       {{"Guard", "alive, scanning 2/5 repositories, 30s ago, v0.8.0, real-time: fsnotify"},
        {"Last full sweep", "never"},
        {"Repos tracked", "0"}}},
      {"sweep not counted yet",
       guard::ToJson(counting).dump(),
       {{"Guard", "alive, full, 1s ago, v0.8.0, real-time: fsnotify"},
        {"Last full sweep", "never"},
        {"Repos tracked", "0"}}},
  };
  for (const auto& c : cases) {
    // The cases share one data directory, so the previous heartbeat is removed; otherwise the case
    // without a file would read an old one. Removing a file that does not exist is not an error.
    fs::remove(home_.DataDir() / "guard" / "heartbeat.json");
    if (c.file) writeHeartbeat(*c.file);
    EXPECT_EQ(guardRows(home(), guard::TimePoint(std::chrono::seconds(kNow))), c.want) << c.name;
  }
}

TEST_F(GuardCmd, StatusPageBeginsWithTheGuardRows) {
  auto c = NewCtx();
  ASSERT_TRUE(c) << c.error().Text();
  auto rows = statusRows(*c);
  // Stops the test here if rows are missing, since rows[0] is read next.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], (StatusRow{"Guard", "not running"}));
  std::vector<std::string> labels;
  for (const auto& r : rows) {
    labels.push_back(r.first);
    EXPECT_NE(r.second, "not available in this build") << r.first;
  }
  // Counting each label shows that the guard's rows replace the first row of the earlier page and
  // do not appear beside a second copy.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Guard"), 1);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Last full sweep"), 1);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Repos tracked"), 1);
}

TEST_F(GuardCmd, AnUnknownOptionStartsNothing) {
  // Covers an unknown flag, a known flag with a value that is not a boolean, and a help request;
  // all three end with code 2 and the usage text.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"guard", "--bogus"}, {"guard", "--once=maybe"}, {"guard", "-h"}}) {
    auto o = run(args);
    EXPECT_EQ(o.code, 2) << args[1];
    EXPECT_NE(o.err.find("Usage: quorvalith guard [--once] [--dry-run] [--verbose]"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("one full pass, then exit"), std::string::npos);
  }
  // Neither the log nor the journal may exist, because parsing fails before the context is opened
  // or a guard is built.
  EXPECT_FALSE(fs::exists(home_.DataDir() / "guard.log"));
  EXPECT_FALSE(fs::exists(home_.DataDir() / "journal.jsonl"));
}

TEST_F(GuardCmd, ARolledBackUpdateEndsTheCommandBeforeTheGuardRuns) {
  // rollbackHook is shared by the whole program and the replacement captures locals by reference,
  // so the saved hook is put back right after the run, before the checks.
  const RollbackFn saved = rollbackHook;
  int calls = 0;
  size_t periodic = 0;
  bool realtime = false;
  // Records what the hook can see of the guard, which proves that the hooks were attached before
  // it was called, then returns true to end the command.
  rollbackHook = [&](const Ctx&, guard::Guard& g) {
    ++calls;
    periodic = g.Hooks.Periodic.size();
    realtime = static_cast<bool>(g.Hooks.StartRealtime);
    return true;
  };
  // Runs without --once, since a single pass skips the rollback hook.
  auto o = run({"guard", "--dry-run"});
  rollbackHook = saved;
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(periodic, guardHooks().Periodic.size());
  EXPECT_TRUE(realtime);
  EXPECT_EQ(testing::ReadFile(home_.DataDir() / "guard.log").find("starting"), std::string::npos);
}

TEST(GuardMemory, OperatorSettingsWin) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {{}, {{M_ARENA_MAX, 2}, {M_TRIM_THRESHOLD, 128 * 1024}}},
      {{{"MALLOC_ARENA_MAX", "8"}}, {{M_TRIM_THRESHOLD, 128 * 1024}}},
      {{{"MALLOC_TRIM_THRESHOLD_", "0"}}, {{M_ARENA_MAX, 2}}},
      {{{"MALLOC_ARENA_MAX", ""}, {"MALLOC_TRIM_THRESHOLD_", "1"}}, {}},
  };
  for (const auto& c : cases) {
    // Stands in for getenv: a missing name gives null, while a present one gives a pointer into
    // the case's own map, which outlives the call.
    auto got = memoryBudget([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want) << c.env.size();
  }
}

TEST(ServerProfile, RootsAndSummary) {
  const std::string none =
      "none of /srv, /var/www, /opt, /usr/local/src exists: choose the folders to watch with "
      "--roots";
  const std::string dialogs =
      "no dialogs and no desktop notifications; alerts go to the log, journald and any webhook";
  const std::string reportOnly =
      "report only: malware is reported and never moved, changed or stopped";
  // The wanted lines are compared in order: the dialog notice, then the action, then the
  // missing-folder hint when no root was found.
  struct Case {
    std::string name;
    bool reportOnly, rootsGiven;
    std::vector<std::string> existing;
    std::vector<std::string> wantRoots;
    std::vector<std::string> wantLines;
    std::string wantAction;
  } cases[] = {
      {"report only with /srv and /opt",
       true,
       false,
       {"/srv", "/opt"},
       {"/srv", "/opt"},
       {dialogs, reportOnly},
       "report"},
      {"no server folder",
       false,
       false,
       {},
       {},
       {dialogs,
        "action: quarantine (an infected file is moved to quarantine at once, restorable with "
        "quorvalith history)",
        none},
       "quarantine"},
      {"roots given",
       true,
       true,
       {"/srv", "/var/www", "/opt", "/usr/local/src"},
       {},
       {dialogs, reportOnly},
       "report"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    std::vector<std::string> looked;
    // The lookup answers from the case's list and notes each path it is asked about, so the test
    // can also tell whether any lookup took place.
    auto lines = applyServerProfile(cfg, c.reportOnly, c.rootsGiven, [&](const std::string& p) {
      looked.push_back(p);
      return std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end();
    });
    EXPECT_EQ(lines, c.wantLines) << c.name;
    // With roots given, the list stays empty even though all four folders exist: the profile
    // leaves the choice to the caller.
    EXPECT_EQ(cfg.ScanRoots, c.wantRoots) << c.name;
    EXPECT_EQ(cfg.Action, c.wantAction) << c.name;
    // Report only turns automatic killing off, and the quarantine action turns it on.
    EXPECT_EQ(cfg.AutoKill, !c.reportOnly) << c.name;
    EXPECT_FALSE(cfg.Prompt || cfg.NotifyDesktop || cfg.NotifySweeps) << c.name;
    if (c.rootsGiven) {
      EXPECT_TRUE(looked.empty()) << c.name;
    }
  }
}

// A plain file exists but is not a folder, so it must give false just as a missing path does.
TEST(ServerProfile, FolderTest) {
  testing::TempDir t;
  auto file = t.Write("plain", "x");
  EXPECT_TRUE(dirExists(t.Path().string()));
  EXPECT_FALSE(dirExists(file.string()));
  EXPECT_FALSE(dirExists((t.Path() / "missing").string()));
}

}  // namespace
}  // namespace qv::cli::test
