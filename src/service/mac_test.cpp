#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/service.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::service {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

struct MacFixture {
  testing::TempHome home;
  testing::FakeRunner fake;
  Manager m;

  MacFixture() {
    platform::Info p;
    p.OS = "darwin";
    p.Home = home.Home().string();
    p.runner = fake.AsRunner();
    m = New(p, home.DataDir().string());
    m.Src = (home.Root() / "quorvalith").string();
    std::ofstream(m.Src) << "program\n";
    fake.Default = {0, "", ""};
  }

  void Launchctl(const std::string& verb, platform::RunResult r) {
    fake.On("launchctl", r,
            [verb](const platform::Command& c) { return !c.args.empty() && c.args[0] == verb; });
  }
};

TEST(LaunchAgent, Golden) {
  std::string text =
      LaunchAgent({"/Users/a&b/Library/Application Support/QuorValith/quorvalith", "guard"},
                  "/Users/a&b/.quorvalith/guard.log", "/usr/bin:/<x>");
  EXPECT_EQ(text,
            ReadFile(testing::SourceDir() / "src/service/testdata/com.quorvalith.guard.plist"));
}

TEST(AgentPath, AppendsTheToolFoldersOnce) {
  EXPECT_EQ(AgentPath("/usr/bin::/Users/a/bin:/usr/bin"),
            "/usr/bin:/Users/a/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(AgentPath(""), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(Mac, InstallFallsBackToLoadAndUninstallRemovesTheAgent) {
  MacFixture f;
  f.Launchctl("bootstrap", {5, "", "Bootstrap failed: 5: Input/output error"});
  f.Launchctl("print", {113, "", "Could not find service"});
  EXPECT_EQ(f.m.Status(), "not installed");
  Outcome r = f.m.Install();
  ASSERT_TRUE(r.ok) << r.message;
  const fs::path plist = f.home.Home() / "Library/LaunchAgents/com.quorvalith.guard.plist";
  EXPECT_EQ(f.m.UnitPath(), plist.string());
  EXPECT_EQ(r.message,
            "installed " + f.m.Exe() + "\nLaunchAgent installed and started: " + plist.string());
  EXPECT_NE(ReadFile(plist).find("<string>guard</string>"), std::string::npos);
  auto lines = f.fake.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("launchctl bootout gui/")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("launchctl bootstrap gui/")) << lines[2];
  EXPECT_EQ(lines[3], "launchctl load -w " + plist.string());
  EXPECT_EQ(f.m.Status(), "installed, not running");

  Outcome u = f.m.Uninstall();
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.message, "LaunchAgent removed");
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_TRUE(fs::exists(f.m.Exe()));
}

TEST(Mac, FailedLoadIsReported) {
  MacFixture f;
  f.Launchctl("bootstrap", {5, "", "no"});
  f.Launchctl("load", {1, "", std::string(300, 'e')});
  Outcome r = f.m.Install();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("launchctl failed: " + std::string(200, 'e')), std::string::npos);
  EXPECT_EQ(r.message.find(std::string(201, 'e')), std::string::npos);
}

TEST(Mac, RestartAndRestartFromGuard) {
  MacFixture f;
  ASSERT_TRUE(f.m.Install().ok);
  f.home.SetEnv("XPC_SERVICE_NAME", std::string(kAgentLabel));
  EXPECT_TRUE(f.m.RestartFromGuard("/new/quorvalith"));
  EXPECT_TRUE(f.fake.Lines().back().starts_with("launchctl kickstart -k gui/"));
  EXPECT_TRUE(f.fake.Lines().back().ends_with("/com.quorvalith.guard"));
}

}  // namespace
}  // namespace qv::service
