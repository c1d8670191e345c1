// Turning protection on with the console program of this build, in a temporary home, with
// recording stand-ins for systemctl and loginctl first on PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "desktop/cli.h"
#include "desktop/errors.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(RealTurnOn, TheInstallRunLeavesTheGuardManagedByTheApp) {
  testing::TempHome th;
  testing::TempDir td;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    th.SetEnv(name, std::nullopt);
  }
  const fs::path calls = td.Path() / "calls";
  for (const char* tool : {"systemctl", "loginctl"}) {
    const fs::path p =
        td.Write(std::string("bin/") + tool,
                 "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + calls.string() + "'\n");
    fs::permissions(p, fs::perms(0755));
  }
  const char* path = std::getenv("PATH");
  th.SetEnv("PATH", (td.Path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

  desktop::Setup s;
  s.AppPath = td.Write("apps/QuorValith-x86_64.AppImage", "app").string();
  s.CLI = QV_PROGRAM;
  auto st = s.TurnOn(Context());
  const std::string log = testing::ReadFile(SetupLogPath());
  ASSERT_TRUE(st) << st.error().Text() << "\n" << TurnOnOutcome(st).Details << "\n" << log;

  // The log beside the app's settings holds the run's output, privately.
  EXPECT_EQ(SetupLogPath(), (th.Root() / "xdg/config/QuorValith/setup.log").string());
  EXPECT_THAT(log, HasSubstr("BACKGROUND GUARD"));
  struct stat sb {};
  ASSERT_EQ(::stat(SetupLogPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Installed into the temporary home, and the guard's settings name the app.
  EXPECT_TRUE(fs::exists(th.InstallDir() / "quorvalith"));
  auto cfg = ParseJson(testing::ReadFile(th.DataDir() / "config.json"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->value("managed_by", ""), "app");
  EXPECT_EQ(cfg->value("app_path", ""), s.AppPath);
  EXPECT_EQ(cfg->value("auto_update", true), false);
  EXPECT_THAT(testing::ReadFile(calls),
              HasSubstr("systemctl --user enable quorvalith-guard.service"));
}

}  // namespace
}  // namespace qv::desktop
