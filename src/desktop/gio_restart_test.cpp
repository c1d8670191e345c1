/*
 * Runs a probe program under a private session bus and reads the lines it leaves in a file, to
 * compare two ways of restarting a GApplication. Replacing the process after its run must yield a
 * primary instance, while starting a copy early must not.
 */
#include "desktop/gio_restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/run.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the probe under a private session bus; what it wrote.
std::string probe(const std::vector<std::string>& extra) {
  testing::TempDir td;
  const std::string out = (td.Path() / "out").string();
  platform::Command c;
  c.program = platform::LookPath("dbus-run-session");
  // The process id in the application id keeps test runs from sharing a name.
  c.args = {"--", QV_RESTART_PROBE, out, "com.quorvalith.desktop.test" + std::to_string(getpid())};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  c.env = {"ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=1"};
  c.limit = 120s;
  platform::RunResult r = platform::RunCommand(c);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  return testing::ReadFile(out);
}

TEST(RestartIntoUpdate, TheRestartedProcessIsThePrimaryInstance) {
  if (platform::LookPath("dbus-run-session").empty()) GTEST_SKIP() << "no dbus-run-session";
  const std::string out = probe({});

  // The same process (exec keeps its id) ran twice, and the second time it held the name.
  std::istringstream lines(out);
  // The expected file is "first 41", "primary 41", "ended 0", if the process id is 41.
  std::string first, second, end;
  int pid1 = 0, pid2 = 0;
  int rc = -1;
  lines >> first >> pid1 >> second >> pid2 >> end >> rc;
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "primary") << out;
  EXPECT_EQ(pid1, pid2);
  EXPECT_EQ(end, "ended");
  EXPECT_EQ(rc, 0);
}

TEST(RestartIntoUpdate, ANewCopyStartedWhileTheAppRunsOnlyHandsItsStartOver) {
  if (platform::LookPath("dbus-run-session").empty()) GTEST_SKIP() << "no dbus-run-session";
  const std::string out = probe({"early"});
  std::istringstream lines(out);
  std::string first, end;
  int pid = 0, rc = -1;
  lines >> first >> pid >> end >> rc;
  EXPECT_EQ(first, "first") << out;
  EXPECT_EQ(end, "ended") << out;
  EXPECT_EQ(rc, 0);
  // The copy writes "primary" or "remote" only when activated itself, so here just "first" and
  // "ended" appear.
  EXPECT_EQ(out.find("primary"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::desktop
