/*
 * Runs the guard's full and quick passes against small project trees in a temporary folder and
 * checks what they report, remember and log. The fixture replaces the machine-wide check and the
 * response step with recorders, so a test sees which findings reached the response without
 * anything being acted on. Tests plant files first, run a pass, then read the guard's state along
 * with its log and journal text. The order of passes matters in several of them, because a later
 * pass depends on what an earlier one remembered. The last test checks only the summary wording.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "helpers/helpers.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;
namespace fs = std::filesystem;

// The scanner tests' indicator set, which knows the harmless samples written here.
iocs::IOCsPtr builtin() {
  auto doc = testing::ReadFile(testing::SourceDir() / "src/scan/testdata/filecheck/iocs.json");
  auto set = iocs::Parse(doc, "test");
  // EXPECT does not end the test, so a set that fails to parse is reported here and a null pointer
  // is handed back below.
  EXPECT_TRUE(set) << (set ? "" : set.error().Text());
  return set ? *set : nullptr;
}

// A guard set up to sweep one temporary root in report mode. The hooks capture `this`, so a
// fixture has to stay where it was constructed: copying or moving it would leave them writing to
// the old object.
struct SweepFixture : Fixture {
  testing::TempDir root;
  std::vector<findings::Finding> handled;
  int machineChecks = 0;
  bool forced = false;
  SweepFixture() {
    g->P.OS = "linux";
    g->DataDir = home();
    g->J.Dir = home();
    g->Once = true;
    g->SetIOCs(builtin());
    g->Cfg.ScanRoots = {root.Path().string()};
    g->Cfg.Action = "report";
    g->fullSystem = [this](bool force) {
      machineChecks++;
      forced = force;
      return std::vector<findings::Finding>{};
    };
    // Records the findings handed over and returns an empty list. Since handled only grows, a test
    // with several passes clears it between them to see one pass alone.
    g->respond = [this](std::vector<findings::Finding>& list, bool, bool,
                        const protect::DecideFn&) {
      handled.insert(handled.end(), list.begin(), list.end());
      return std::vector<findings::Finding>{};
    };
  }
  // Replaces the file if it exists. The temporary stream closes at the end of the statement, so
  // the text is written out before the next pass reads it.
  void write(const std::string& rel, const std::string& text) {
    auto p = root.Path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A missing log reads as empty text, as does a missing journal below. A check that some text is
  // absent therefore also passes when nothing was written at all.
  std::string log() { return helpers::ReadBytes(g->logPath(), 1 << 20).value_or(""); }
  std::string journal() {
    return helpers::ReadBytes(home() + "/journal.jsonl", 1 << 20).value_or("");
  }
};

TEST(FullPass, SweepsProjectsAndTheMachineAndSavesAReport) {
  SweepFixture fx;
  fx.write("app/package.json", "{\"name\":\"app\"}");
  fx.write("app/util.js", "const k = 'Xk9#vQ2!pL7zR4mT';\n");
  fx.write("lib/package.json", "{\"name\":\"lib\"}");
  fx.g->FullPass();
  EXPECT_FALSE(fx.g->fullRunning.load());
  EXPECT_EQ(fx.machineChecks, 1);
  EXPECT_TRUE(fx.forced);  // one folder was infected
  ASSERT_FALSE(fx.handled.empty());
  EXPECT_EQ(fx.handled[0].Category, "xor_key");
  // The test clock moves only when a test advances it, so an exact comparison works.
  EXPECT_EQ(fx.g->lastFullAt(), fx.clock.Now());
  EXPECT_NE(fx.journal().find("full sweep started"), std::string::npos);
  EXPECT_NE(fx.journal().find("full sweep finished"), std::string::npos);
  EXPECT_NE(fx.log().find("full pass: 2 repos, 1 infected, 1 critical, 0 high"), std::string::npos)
      << fx.log();
  int reports = 0;
  for (const auto& e : fs::recursive_directory_iterator(fx.home())) {
    // Adds 1 for each matching name, since the bool converts to 0 or 1. The search is recursive,
    // so the test does not depend on the report's subfolder.
    reports += e.path().filename().string().ends_with("-guard.json");
  }
  EXPECT_EQ(reports, 1);
  std::lock_guard lock(fx.g->mu);
  EXPECT_EQ(fx.g->repos.size(), 2u);
  EXPECT_FALSE(fx.g->tracked.empty());
}

TEST(FullPass, PassesOverUnchangedCleanProjectsOnTheNextSweep) {
  SweepFixture fx;
  fx.write("app/package.json", "{\"name\":\"app\"}");
  fx.write("app/src/index.js", "export const a = 1;\n");
  fx.write("lib/package.json", "{\"name\":\"lib\"}");
  fx.write("lib/util.js", "const k = 'Xk9#vQ2!pL7zR4mT';\n");
  // A scan is kept only once the files it read are a little older than the scan itself.
  std::this_thread::sleep_for(2100ms);
  fx.g->FullPass();
  const std::string app = (fx.root.Path() / "app").string();
  const std::string lib = (fx.root.Path() / "lib").string();
  EXPECT_TRUE(fx.g->kept.Find(app));
  EXPECT_FALSE(fx.g->kept.Find(lib)) << "a project with findings is scanned every sweep";
  ASSERT_EQ(fx.handled.size(), 1u);

  // Nothing on disk changed. The one finding again comes from lib, which is scanned anew because
  // its earlier scan was not kept.
  fx.handled.clear();
  fx.g->FullPass();
  ASSERT_EQ(fx.handled.size(), 1u);
  EXPECT_EQ(fx.handled[0].Category, "xor_key");

  fx.handled.clear();
  // Both projects change their state: app goes from clean to having a finding, and lib disappears.
  // The only finding must now be in app, and neither project may remain in kept, hence the size of
  // 0.
  fx.write("app/src/index.js", "const k = 'Xk9#vQ2!pL7zR4mT';\n");
  fs::remove_all(fx.root.Path() / "lib");
  fx.g->FullPass();
  ASSERT_EQ(fx.handled.size(), 1u);
  EXPECT_EQ(fx.handled[0].Path, app + "/src/index.js");
  EXPECT_EQ(fx.g->kept.Size(), 0u);
}

TEST(FullPass, OneAtATime) {
  SweepFixture fx;
  // Stands in for a sweep in progress. The second one must return before the machine check and say
  // so in the log.
  fx.g->fullRunning = true;
  fx.g->FullPass();
  EXPECT_EQ(fx.machineChecks, 0);
  EXPECT_NE(fx.log().find("full pass skipped: one is already running"), std::string::npos);
}

TEST(FullPass, AFailedSweepFallsDueAgainWithinAnHour) {
  struct Case {
    int64_t interval;
    // Time from the failure to the next due sweep: the interval itself, but an hour at most. With
    // 21600 seconds it is 1h, with 600 it stays 600s.
    std::chrono::seconds dueIn;
  } cases[] = {{21600, 1h}, {600, 600s}};
  for (const auto& c : cases) {
    SweepFixture fx;
    fx.g->Cfg.FullInterval = c.interval;
    fx.g->fullSystem = [](bool) -> std::vector<findings::Finding> {
      throw std::runtime_error("boom");
    };
    // The exception thrown by the hook must end inside safely for the checks below to run, and
    // fullRunning must be cleared on that path too, or later sweeps would be skipped.
    fx.g->safely("full pass", [&] { fx.g->FullPass(); });
    EXPECT_FALSE(fx.g->fullRunning.load());
    // Due time is the last sweep plus the interval. For 21600 the recorded time must be 18000
    // seconds before now, leaving 3600 to wait; for 600 it must equal now.
    EXPECT_EQ(fx.g->lastFullAt() + std::chrono::seconds(c.interval), fx.clock.Now() + c.dueIn)
        << c.interval;
    EXPECT_EQ(fx.journal().find("full sweep finished"), std::string::npos);
  }
}

TEST(FullPass, AStoppingGuardLeavesTheSweepBetweenFolders) {
  SweepFixture fx;
  fx.write("app/package.json", "{}");
  // Stopping comes before the pass, so the sweep has to notice it, skip the machine check and
  // leave no "finished" entry in the journal.
  fx.g->Stop();
  fx.g->FullPass();
  EXPECT_EQ(fx.machineChecks, 0);
  EXPECT_NE(fx.log().find("full pass interrupted"), std::string::npos);
  EXPECT_EQ(fx.journal().find("full sweep finished"), std::string::npos);
}

TEST(QuickPass, RescansTrackedFilesWhoseTimeChanged) {
  SweepFixture fx;
  std::vector<std::string> rescanned;
  fx.g->scanFiles = [&](const std::vector<std::string>& files) {
    rescanned.insert(rescanned.end(), files.begin(), files.end());
    return std::vector<findings::Finding>{};
  };
  int quick = 0;
  fx.g->quickSystem = [&] {
    quick++;
    return std::vector<findings::Finding>{};
  };
  auto app = (fx.root.Path() / "app").string();
  fs::create_directories(app);
  // The targets are set while app is still empty. The file written later must be noticed by the
  // next quick pass without setting them again.
  fx.g->setTargets({app});
  fx.g->QuickPass();
  EXPECT_TRUE(rescanned.empty());

  fx.write("app/.vscode/tasks.json", "{}");
  fx.g->QuickPass();
  EXPECT_EQ(rescanned, (std::vector<std::string>{app + "/.vscode/tasks.json"}));

  // With a native watcher the tracked files wait a minute; paused, they are skipped.
  {
    std::lock_guard lock(fx.g->watchMu);
    fx.g->backend = "fsnotify";
  }
  fs::remove(app + "/.vscode/tasks.json");
  // The file is gone, but less than a minute has passed on the test clock, so its entry in mtimes
  // must survive this pass.
  fx.g->QuickPass();
  {
    std::lock_guard lock(fx.g->mu);
    EXPECT_EQ(fx.g->mtimes.count(app + "/.vscode/tasks.json"), 1u);
  }
  // Moves past the minute first, so that only the pause can be what keeps the entry in the next
  // pass.
  fx.clock.Advance(61s);
  fx.g->Pause(15min);
  fx.g->QuickPass();
  {
    std::lock_guard lock(fx.g->mu);
    EXPECT_EQ(fx.g->mtimes.count(app + "/.vscode/tasks.json"), 1u);
  }
  fx.g->Resume();
  fx.g->QuickPass();
  std::lock_guard lock(fx.g->mu);
  EXPECT_EQ(fx.g->mtimes.count(app + "/.vscode/tasks.json"), 0u);
  // One per QuickPass call, including the paused one and the one held back by the watcher: those
  // conditions delay the tracked files, not the quick system check.
  EXPECT_EQ(quick, 5);
}

TEST(Sweep, SummaryTexts) {
  findings::Stats none, high, crit;
  high.High = 2;
  // Critical findings are worded as handled and high ones as needing review, so 1 and 3 here give
  // "1 threat(s) handled, 3 need review".
  crit.Critical = 1;
  crit.High = 3;
  EXPECT_EQ(sweepSummary(4, none, 65s), "4 repositories in 1m5s. Nothing found.");
  EXPECT_EQ(sweepSummary(4, high, 2s),
            "4 repositories in 2s. 2 finding(s) need review: quorvalith alerts");
  EXPECT_EQ(
      sweepSummary(1, crit, 3600s),
      "1 repositories in 1h0m0s. 1 threat(s) handled, 3 need review. Details: quorvalith alerts");
}

}  // namespace
}  // namespace qv::guard
