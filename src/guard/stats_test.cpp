/*
 * Exercises the guard's activity record: the daily counters, last-check times and recent events it
 * keeps in a JSON file. Most tests build an activity over a temporary stats file and a fake clock,
 * feed it changes and compare its snapshot. A restart is played by saving and then opening a
 * second object on the same path, so only what reached the file carries over. The later tests go
 * through Guard instead, swapping in an activity on the fixture's clock or writing the alert log,
 * and the last one runs the background task on its own thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "guard/activity.h"
#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "helpers/helpers.h"
#include "testing/temp_home.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;

// Noon local time on the given day, away from daylight-saving edges.
TimePoint LocalNoon(int y, int mo, int d) {
  std::tm tm{};
  // struct tm counts years from 1900 and months from zero, so March goes in as 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  // A negative value makes mktime work out itself whether daylight-saving time applies on that
  // day.
  tm.tm_isdst = -1;
  return Clock::from_time_t(mktime(&tm));
}

// Member order matters: path is built from dir, so dir must be declared first. The clock callback
// given to each activity captures this, so a Stats must stay in place and outlive what open()
// returns. Each open() makes a new object over the same file.
struct Stats {
  testing::TempDir dir;
  FakeClock clock{LocalNoon(2026, 3, 14)};
  std::string path = (dir.Path() / "stats.json").string();
  std::unique_ptr<activity> open() {
    return std::make_unique<activity>(path, [this] { return clock.Now(); });
  }
};

TEST(Activity, CountersRootsAndStopKeysSurviveARestart) {
  Stats s;
  {
    auto a = s.open();
    a->noteRepos({"/src/a", "/src/b/"});  // the baseline: nothing counted
    // Only /src/c is new, which gives the one added project expected below. Leaving out /src/b
    // does not forget it: naming it again after the restart adds nothing.
    a->noteRepos({"/src/a", "/src/c"});
    a->addFiles(7);
    a->addFiles(0);
    a->checked("/src/a/");
    findings::Finding f{
        .Severity = findings::Severity::Critical, .Title = "Loader", .Path = "/src/c/x.js"};
    a->stopped(f);
    a->iocsUpdated("2026.03.14.1");
    ASSERT_TRUE(a->save(true));
  }
  auto text = helpers::ReadText(s.path, 1 << 20);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "written compactly";
  auto b = s.open();
  // The severity differs from the first report while title and path match, so this also shows that
  // severity is not part of what makes two threats the same.
  b->stopped({.Severity = findings::Severity::High, .Title = "Loader", .Path = "/src/c/x.js"});
  auto snap = b->snapshot();
  // The snapshot covers seven days, oldest first and ending today, including days without any
  // activity: March 14 back to March 8.
  ASSERT_EQ(snap.days.size(), 7u);
  const auto& today = snap.days.back();
  EXPECT_EQ(today.Day, "2026-03-14");
  EXPECT_EQ(today.FilesChecked, 7);
  EXPECT_EQ(today.ThreatsStopped, 1) << "the same threat counts once a day";
  EXPECT_EQ(today.ProjectsAdded, 1);
  EXPECT_TRUE(today.IOCsUpdated);
  EXPECT_EQ(snap.filesToday, 7);
  // The folder was reported as "/src/a/" but is found without its trailing slash.
  EXPECT_EQ(snap.lastCheck.at("/src/a"), Clock::to_time_t(s.clock.Now()));
  EXPECT_EQ(snap.days.front().Day, "2026-03-08");
  b->noteRepos({"/src/a", "/src/b", "/src/c"});  // nothing new after the restart
  EXPECT_EQ(b->snapshot().days.back().ProjectsAdded, 1);

  // Starting from noon, 24 hours lands on the next date even if the local clock shifts by an hour
  // in between.
  s.clock.Advance(24h);  // the next day the same threat counts again
  b->stopped({.Severity = findings::Severity::High, .Title = "Loader", .Path = "/src/c/x.js"});
  EXPECT_EQ(b->snapshot().days.back().ThreatsStopped, 1);
  EXPECT_EQ(b->snapshot().days.back().Day, "2026-03-15");
}

TEST(Activity, BrokenFileIsMovedAsideOnceAndTheNextRootsAreTheBaseline) {
  Stats s;
  s.dir.Write("stats.json", "{\"days\": 5");
  auto a = s.open();
  // The name of the moved file ends in the fake clock's time in whole seconds, so the test can
  // work it out exactly.
  auto aside = fmt::format("{}.broken-{}", s.path, Clock::to_time_t(s.clock.Now()));
  EXPECT_TRUE(std::filesystem::exists(aside));
  EXPECT_FALSE(std::filesystem::exists(s.path));
  // With the old file set aside there are no remembered roots, so these two become the baseline
  // and count as 0 added projects, not 2.
  a->noteRepos({"/src/a", "/src/b"});
  EXPECT_EQ(a->snapshot().days.back().ProjectsAdded, 0);
  EXPECT_TRUE(a->snapshot().recent.empty());
}

TEST(Activity, OldAndUnreadableDaysAreDroppedAtLoad) {
  Stats s;
  // Today is March 14 and thirty days are kept, today included: February 13 is 29 days back and
  // stays, February 12 is 30 days back and goes. The day named "yesterday" is no date and is
  // dropped alone, without costing the rest of the file.
  s.dir.Write("stats.json",
              R"({"version":1,"days":[{"day":"2026-03-13","files_checked":3},)"
              R"({"day":"2026-02-12","files_checked":9},{"day":"2026-02-13","files_checked":4},)"
              R"({"day":"yesterday","files_checked":1}],"seen_repos":["/r"],)"
              R"("last_check":{"/r":5,"/gone":6},"stop_day":"2026-03-01","stop_keys":["k"]})");
  auto a = s.open();
  a->addFiles(1);
  ASSERT_TRUE(a->save(true));
  auto doc = ParseJson(helpers::ReadText(s.path, 1 << 20));
  ASSERT_TRUE(doc);
  std::vector<std::string> days;
  for (const auto& d : (*doc)["days"]) days.push_back(d["day"]);
  // Days are written oldest first whatever their order in the input, and addFiles has added an
  // entry for today.
  EXPECT_EQ(days, (std::vector<std::string>{"2026-02-13", "2026-03-13", "2026-03-14"}));
  EXPECT_EQ((*doc)["seen_init"], true);
  // "/gone" is not among the seen repositories, so its check time is dropped.
  EXPECT_EQ((*doc)["last_check"], Json({{"/r", 5}}));
  EXPECT_FALSE(doc->contains("stop_day")) << "stop keys of another day are not kept";
}

// Numbers a damaged file holds are refused where they are read, and counters stop at their
// limit instead of wrapping.
TEST(Activity, DamagedNumbersAndFullCounters) {
  Stats s;
  // 1e300 is valid JSON but fits no integer type. In last_check it condemns the whole file, while
  // in a day's counter, as in the second file below, it costs only that day.
  s.dir.Write("stats.json", R"({"version":1,"seen_repos":["/r"],"last_check":{"/r":1e300}})");
  {
    auto a = s.open();  // the file is set aside as broken
    EXPECT_TRUE(a->snapshot().lastCheck.empty());
    EXPECT_FALSE(std::filesystem::exists(s.path));
  }
  s.dir.Write("stats.json",
              R"({"version":1,"days":[{"day":"2026-03-14","files_checked":2147483647},)"
              R"({"day":"2026-03-13","files_checked":1e300,"projects_added":4}]})");
  auto a = s.open();
  // The day already stands at 2147483647, so adding 5 has to leave it there; a wrapped sum would
  // be negative.
  a->addFiles(5);
  const auto days = a->snapshot().days;
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days.back().FilesChecked, INT32_MAX);
  // With seven days oldest first, index 6 is today and index 5 is yesterday.
  EXPECT_EQ(days[5].Day, "2026-03-13");
  EXPECT_EQ(days[5].ProjectsAdded, 0) << "the day that cannot be read is dropped";

  // A journal line with a count no number can hold gives the title without it.
  auto journal = s.dir.Write("journal.jsonl",
                             "{\"ts\":\"2026-03-14T10:00:04Z\",\"kind\":\"sweep\","
                             "\"data\":{\"phase\":\"end\",\"repos\":1e300}}\n");
  auto b = s.open();
  b->seed(journal.string(), "");
  ASSERT_FALSE(b->snapshot().recent.empty());
  EXPECT_EQ(b->snapshot().recent.front().Title, "Full check finished");
}

TEST(Activity, RescanBatchesMergeWithinAMinute) {
  struct Case {
    std::chrono::seconds gap;
    std::vector<std::string> titles;  // newest first
  };
  // After 30 seconds the second batch joins the first, 2 + 3 = 5 files in one event; after 70
  // seconds it gets its own. The two calls spell the folder with and without a trailing slash, and
  // it must still count as one project.
  for (const auto& c : std::vector<Case>{
           {30s, {"Checked 5 changed files"}},
           {70s, {"Checked 3 changed files", "Checked 2 changed files"}},
       }) {
    Stats s;
    auto a = s.open();
    a->realtimeChecked("/src/a/", "", 2);
    s.clock.Advance(c.gap);
    a->realtimeChecked("/src/a", "", 3);
    std::vector<std::string> titles;
    for (const auto& e : a->snapshot().recent) titles.push_back(e.Title);
    EXPECT_EQ(titles, c.titles) << c.gap.count();
  }
}

TEST(Activity, RecordedResponsesAndTheEventCap) {
  Stats s;
  auto a = s.open();
  // A dry run, a failed response and a restore each leave the recent list empty.
  a->recorded({.Type = "quarantine", .Original = "/p/a", .DryRun = true});
  a->recorded({.Type = "quarantine", .Original = "/p/b", .OK = false});
  a->recorded({.Type = "restore", .Original = "/p/c"});
  EXPECT_TRUE(a->snapshot().recent.empty());
  a->recorded({.Type = "kill", .Original = "/p/d"});
  // The list holds 50 events, newest first, so e49 to e0 fill it exactly and leave no room for the
  // kill recorded before them.
  for (int i = 0; i < 50; ++i) a->event("watch", fmt::format("e{}", i), "");
  auto recent = a->snapshot().recent;
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().Title, "e49");
  EXPECT_EQ(recent.back().Title, "e0") << "the oldest was pushed out";
}

TEST(Activity, SeedTurnsJournalAndAlertLinesIntoEvents) {
  Stats s;
  auto journal = s.dir.Write(
      "journal.jsonl",
      "{\"ts\":\"2026-03-14T10:00:00Z\",\"kind\":\"guard\",\"title\":\"guard started\"}\n"
      "{\"ts\":\"2026-03-14T10:00:02Z\",\"kind\":\"action\",\"action\":\"quarantine\","
      "\"path\":\"/p/x\"}\n"
      "{\"ts\":\"2026-03-14T10:00:03Z\",\"kind\":\"action\",\"action\":\"quarantine\","
      "\"ok\":false}\n"
      "{\"ts\":\"2026-03-14T10:00:04Z\",\"kind\":\"sweep\",\"data\":{\"phase\":\"end\","
      "\"repos\":4}}\n"
      "not json\n");
  auto alerts = s.dir.Write(
      "alerts.log",
      "{\"ts\":\"2000-01-01T00:00:00\",\"title\":\"Old\",\"path\":\"/p/o\",\"severity\":\"HIGH\"}\n"
      "{\"ts\":\"bad\",\"title\":\"Bad\"}\n");
  auto a = s.open();
  a->seed(journal.string(), alerts.string());
  std::vector<std::string> titles;
  for (const auto& e : a->snapshot().recent) titles.push_back(e.Kind + ":" + e.Title);
  // Four of the seven lines become events. The failed quarantine, the line that is not JSON and
  // the alert with an unreadable time are skipped, and the two sources are merged newest first.
  EXPECT_EQ(titles, (std::vector<std::string>{"check:Full check finished: 4 projects",
                                              "locked:Moved to quarantine",
                                              "watch:Protection started", "alert:Old"}));
}

TEST(Activity, TailLinesDropsThePartialFirstLine) {
  testing::TempDir d;
  // The file is 28 bytes long. Reading the last 20 starts inside "first line", leaving "ne" as a
  // partial line to drop; the last 3 hold only the end of "third", so nothing remains. Reading it
  // whole keeps the first line. Lines are trimmed and blank ones left out.
  auto p = d.Write("f", "first line\n  second \n\nthird\n").string();
  EXPECT_EQ(tailLines(p, 1000), (std::vector<std::string>{"first line", "second", "third"}));
  EXPECT_EQ(tailLines(p, 20), (std::vector<std::string>{"second", "third"}));
  EXPECT_TRUE(tailLines(p, 3).empty());
  EXPECT_TRUE(tailLines(d.Path().string() + "/none", 10).empty());
}

TEST(Activity, RestorableOnlyTheNewestExistingCopy) {
  testing::TempDir d;
  auto copy = d.Write("q/a", "x").string();
  auto copy2 = d.Write("q/b", "x").string();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  auto inQ = [&](const std::string& p) { return p.rfind(d.Path().string() + "/q/", 0) == 0; };
  // Entries run from oldest to newest, and the result has one flag for each. The last five rows
  // each fail for a reason of their own: a dry run, a type other than quarantine, a copy outside
  // the quarantine folder, a copy that no longer exists, and no original path.
  std::vector<protect::Entry> entries = {
      {.Type = "quarantine", .Original = "/p/a", .Copy = copy},  // a later entry of /p/a
      {.Type = "quarantine", .Original = "/p/a", .Copy = copy},  // newest: restorable
      {.Type = "quarantine", .Original = "/p/b", .Copy = copy2, .DryRun = true},
      {.Type = "restore", .Original = "/p/c", .Copy = copy},
      {.Type = "quarantine", .Original = "/p/d", .Copy = "/elsewhere/d"},
      {.Type = "quarantine", .Original = "/p/e", .Copy = d.Path().string() + "/q/gone"},
      {.Type = "quarantine", .Original = "", .Copy = copy},
  };
  EXPECT_EQ(restorableAt(entries, inQ),
            (std::vector<bool>{false, true, false, false, false, false, false}));
}

TEST(Activity, RepoIndexFindsTheNearestRoot) {
  // Both roots contain /src/app/lib/x.js, and the deeper one must win. Roots are returned without
  // a trailing slash, and the empty root must not match paths outside the others.
  repoIndex idx({"/src", "/src/app/", ""});
  EXPECT_EQ(idx.find("/src/app/lib/x.js"), "/src/app");
  EXPECT_EQ(idx.find("/src/other"), "/src");
  EXPECT_EQ(idx.find("/elsewhere/x"), "");
  EXPECT_EQ(idx.find(""), "");
  EXPECT_EQ(repoIndex({}).find("/src"), "");
}

TEST(Activity, GuardReplyAndRescansOutsideRoots) {
  testutil::Fixture fx;
  fx.g->act =
      std::make_unique<activity>(fx.home() + "/guard/stats.json", [&] { return fx.clock.Now(); });
  auto reply = fx.g->Activity();
  EXPECT_EQ(reply.Days.size(), 7u);
  EXPECT_TRUE(reply.Projects.empty());

  {
    // The block releases mu before the guard's own methods are called again; the mutex is not
    // recursive.
    std::lock_guard lock(fx.g->mu);
    fx.g->repos = {"/src/app"};
    fx.g->startedAt = fx.clock.Now() - 10s;
  }
  // The two files under /src/app share one event, while the loose file gets its own under its full
  // path. All three still count towards today's files.
  fx.g->noteChecked({"/src/app/a.js", "/tmp/loose.js", "/src/app/b.js"});
  reply = fx.g->Activity();
  EXPECT_EQ(reply.FilesToday, 3);
  ASSERT_EQ(reply.Projects.size(), 1u);
  EXPECT_EQ(reply.Projects[0].Name, "app");
  EXPECT_EQ(reply.Projects[0].LastCheck, Clock::to_time_t(fx.clock.Now()));
  ASSERT_EQ(reply.Recent.size(), 2u);
  EXPECT_EQ(reply.Recent[0].Path, "/tmp/loose.js");
  EXPECT_EQ(reply.Recent[0].Title, "Checked 1 changed file");
  EXPECT_EQ(reply.Recent[1].Title, "Checked 2 changed files");
}

TEST(Activity, FailedSaveIsLoggedAndRetried) {
  testing::TempDir d;
  FakeClock clock{LocalNoon(2026, 3, 14)};
  d.Write("blocker", "a file where the folder should be");
  // The parent of the stats path is a regular file, so the save fails whatever rights the test
  // runs with.
  activity a((d.Path() / "blocker" / "stats.json").string(), [&] { return clock.Now(); });
  a.addFiles(1);
  Signal stop;
  // The stop signal is set beforehand, so run can be called on this thread and returns after its
  // last attempt to save.
  stop.Set();
  std::vector<std::string> logs;
  a.run(
      stop, nullptr, [&](const std::string& m) { logs.push_back(m); }, 1ms);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("activity stats not saved: ", 0), 0u);
  std::filesystem::remove(d.Path() / "blocker");
  std::filesystem::create_directory(d.Path() / "blocker");
  EXPECT_TRUE(a.save(true)) << "still dirty after the failure";
  EXPECT_TRUE(std::filesystem::exists(d.Path() / "blocker" / "stats.json"));
}

}  // namespace
}  // namespace qv::guard

namespace qv::guard {
namespace {

TEST(Activity, ProjectAlertsCountOnlyThisRunAboveInfoOncePerPathAndTitle) {
  testutil::Fixture fx;
  auto start = fx.clock.Now();
  {
    std::lock_guard lock(fx.g->mu);
    fx.g->repos = {"/src/app"};
    fx.g->startedAt = start;
  }
  auto stamp = [](TimePoint t) { return protect::LocalStamp(Clock::to_time_t(t)); };
  auto line = [&](TimePoint t, const std::string& title, const std::string& sev) {
    return fmt::format(R"({{"ts":"{}","title":"{}","path":"/src/app/x.js","severity":"{}"}})",
                       stamp(t), title, sev) +
           "\n";
  };
  // Two alerts count: one for the Medium title, whose second line repeats the same path, and one
  // for Critical. "Before" is older than the guard's start, and "Info" is too low in severity.
  std::string log = line(start - std::chrono::seconds(5), "Before", "HIGH") +
                    line(start, "Info", "INFO") + line(start, "Medium", "medium") +
                    line(start + std::chrono::seconds(1), "Medium", "HIGH") +
                    line(start + std::chrono::seconds(2), "Critical", "CRITICAL");
  ASSERT_FALSE(fx.g->Notifier.AlertsPath().empty());
  // fopen creates the file but not its parent folders.
  std::filesystem::create_directories(
      std::filesystem::path(fx.g->Notifier.AlertsPath()).parent_path());
  {
    std::FILE* out = std::fopen(fx.g->Notifier.AlertsPath().c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(log.c_str(), out);
    std::fclose(out);
  }
  auto reply = fx.g->Activity();
  ASSERT_EQ(reply.Projects.size(), 1u);
  EXPECT_EQ(reply.Projects[0].Alerts, 2);
  EXPECT_EQ(reply.Projects[0].Locked, 0);
}

}  // namespace
}  // namespace qv::guard

namespace qv::guard {
namespace {

TEST(Activity, TheTaskAnnouncesChangesAndSavesWhenTheGuardStops) {
  testutil::Fixture fx;
  fx.g->act =
      std::make_unique<activity>(fx.home() + "/guard/stats.json", [&] { return fx.clock.Now(); });
  // Subscribing before the task starts means its first announcement cannot be missed.
  auto [q, cancel] = fx.g->Events->Subscribe();
  std::thread task([&] { fx.g->runActivity(std::chrono::milliseconds(2)); });
  fx.g->act->addFiles(3);
  EXPECT_TRUE(testutil::Eventually([&] {
    for (const auto& e : testutil::Drain(*q)) {
      if (e.Type == "activity.updated") return true;
    }
    return false;
  }));
  fx.g->act->addFiles(2);  // within the minute: left for the forced save
  fx.g->Stop();
  // The join has to come before the file is read again, as the forced save happens on the task's
  // thread. The fake clock never moves, so the 2 later files reach disk only through that save: 3
  // + 2 = 5.
  task.join();
  cancel();
  activity reread(fx.home() + "/guard/stats.json", [&] { return fx.clock.Now(); });
  EXPECT_EQ(reread.snapshot().filesToday, 5);
}

}  // namespace
}  // namespace qv::guard
