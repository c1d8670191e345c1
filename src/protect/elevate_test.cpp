#include "protect/elevate.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::protect {
namespace {

std::function<std::string(const std::string&)> lookIn(std::map<std::string, std::string> found) {
  return [found](const std::string& name) {
    auto it = found.find(name);
    return it == found.end() ? std::string() : it->second;
  };
}

std::function<std::string(const std::string&)> envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ElevateCommand, WindowsQuotesForPowerShell) {
  platform::Info win{.OS = "windows"};
  auto c = ElevateCommand(win, "C:\\Program Files\\Q's\\quorvalith.exe", {"protect", "it's"}, true,
                          lookIn({}), envOf({}), true);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].program, "powershell");
  EXPECT_EQ(c[0].args,
            (std::vector<std::string>{
                "-NoProfile", "-NonInteractive", "-Command",
                "Start-Process -FilePath 'C:\\Program Files\\Q''s\\quorvalith.exe' -ArgumentList "
                "'protect','it''s' -Verb RunAs -Wait"}));
  EXPECT_FALSE(c[0].terminal);
}

TEST(ElevateCommand, MacRunsAShellLineThroughOsascript) {
  platform::Info mac{.OS = "darwin"};
  auto c = ElevateCommand(mac, "/Applications/Q Q/quorvalith", {"protect", "--install"}, false,
                          lookIn({}), envOf({}), false);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].args,
            (std::vector<std::string>{"-e",
                                      "do shell script \"'/Applications/Q Q/quorvalith' 'protect' "
                                      "'--install'\" with administrator privileges"}));
}

TEST(ElevateCommand, LinuxOrder) {
  const std::string exe = "/opt/q/quorvalith";
  auto all = lookIn({{"pkexec", "/usr/bin/pkexec"}, {"sudo", "/usr/bin/sudo"}});
  struct Case {
    std::string name;
    bool gui;
    std::map<std::string, std::string> env;
    bool tty;
    std::function<std::string(const std::string&)> look;
    std::vector<std::string> want;  // name, with "+tty" for the terminal prompt
  } cases[] = {
      {"gui with display", true, {{"DISPLAY", ":0"}}, true, all, {"pkexec", "sudo", "sudo+tty"}},
      {"gui on wayland", true, {{"WAYLAND_DISPLAY", "w"}}, false, all, {"pkexec", "sudo"}},
      {"gui without display", true, {}, true, all, {"sudo", "sudo+tty", "pkexec"}},
      {"terminal preferred", false, {{"DISPLAY", ":0"}}, true, all, {"sudo", "sudo+tty", "pkexec"}},
      {"only pkexec", true, {}, true, lookIn({{"pkexec", "/usr/bin/pkexec"}}), {"pkexec"}},
      {"nothing", true, {{"DISPLAY", ":0"}}, true, lookIn({}), {}},
  };
  for (const auto& c : cases) {
    auto got = ElevateCommand(platform::Info{.OS = "linux"}, exe, {"protect", "--install"}, c.gui,
                              c.look, envOf(c.env), c.tty);
    std::vector<std::string> names;
    for (const auto& g : got) names.push_back(g.name + (g.terminal ? "+tty" : ""));
    EXPECT_EQ(names, c.want) << c.name;
  }
  auto got = ElevateCommand(platform::Info{.OS = "linux"}, exe, {"protect"}, true, all,
                            envOf({{"DISPLAY", ":0"}}), true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ElevateCandidate{"pkexec", "/usr/bin/pkexec", {exe, "protect"}}));
  EXPECT_EQ(got[1], (ElevateCandidate{"sudo", "/usr/bin/sudo", {"-n", "--", exe, "protect"}}));
  EXPECT_EQ(got[2].args.size(), 5u);
  EXPECT_EQ(got[2].args[0], "-p");
  EXPECT_EQ(got[2].args[2], "--");
}

TEST(LastLine, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"one", "one"}, {"a\nb\n", "b"}, {"  a\n  b  \n\n", "b"}, {"x\r\n", "x"}};
  for (const auto& c : cases) EXPECT_EQ(lastLine(c.in), c.want) << c.in;
}

struct ElevateFixture : ::testing::Test {
  testing::TempHome home;
  testing::FakeRunner runner;
  platform::Info info{.OS = "linux"};
  std::vector<platform::Command> attached;
  std::function<std::string(const std::string&)> savedLook = elevateLookPath;
  std::function<bool()> savedTTY = elevateTTY;
  std::function<platform::RunResult(const platform::Command&)> savedAttached = runAttached;

  ElevateFixture() {
    info.runner = runner.AsRunner();
    home.SetEnv("QUORVALITH_NO_BLOCK", std::nullopt);
    home.SetEnv("CI", std::nullopt);
    home.SetEnv("DISPLAY", std::nullopt);
    home.SetEnv("WAYLAND_DISPLAY", std::nullopt);
    elevateTTY = [] { return false; };
    runAttached = [this](const platform::Command& c) {
      attached.push_back(c);
      return platform::RunResult{0, "", ""};
    };
  }
  ~ElevateFixture() override {
    elevateLookPath = savedLook;
    elevateTTY = savedTTY;
    runAttached = savedAttached;
  }
};

TEST_F(ElevateFixture, DisabledByEitherVariable) {
  for (const char* var : {"CI", "QUORVALITH_NO_BLOCK"}) {
    home.SetEnv(var, "true");
    auto r = Elevate(info, "/q", {"protect"}, true);
    EXPECT_EQ(r.code, 125);
    EXPECT_EQ(r.text, "elevation disabled (QUORVALITH_NO_BLOCK or CI set)");
    home.SetEnv(var, std::nullopt);
  }
  EXPECT_TRUE(runner.Calls().empty());
  home.SetEnv("CI", "");
  EXPECT_FALSE(ElevationDisabled());
}

TEST_F(ElevateFixture, NoWayToElevate) {
  elevateLookPath = lookIn({});
  auto r = Elevate(info, "/q", {"protect"}, true);
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(r.text, "no way to ask for administrator rights here (no pkexec, sudo or terminal)");
}

TEST_F(ElevateFixture, FallsThroughToTheLastFailure) {
  elevateLookPath = lookIn({{"pkexec", "/usr/bin/pkexec"}, {"sudo", "/usr/bin/sudo"}});
  runner.On("/usr/bin/sudo", {1, "", "sudo: a password is required\n"});
  runner.On("/usr/bin/pkexec",
            {126, "", "Error executing command as another user: Not authorized\n\n"});
  auto r = Elevate(info, "/q", {"protect", "--install"}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.text, "pkexec exited 126: Error executing command as another user: Not authorized");
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "/usr/bin/sudo");
  EXPECT_EQ(calls[0].limit, std::chrono::milliseconds(300000));
  EXPECT_TRUE(attached.empty());
}

TEST_F(ElevateFixture, TerminalPromptRunsAttached) {
  elevateLookPath = lookIn({{"sudo", "/usr/bin/sudo"}});
  elevateTTY = [] { return true; };
  runner.On("/usr/bin/sudo", {1, "", "sudo: a password is required"});
  auto r = Elevate(info, "/q", {"protect"}, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "sudo");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].args.front(), "-p");
  EXPECT_EQ(attached[0].args.back(), "protect");
}

TEST_F(ElevateFixture, FirstSuccessWins) {
  elevateLookPath = lookIn({{"pkexec", "/usr/bin/pkexec"}, {"sudo", "/usr/bin/sudo"}});
  home.SetEnv("DISPLAY", ":0");
  runner.On("/usr/bin/pkexec", {0, "", ""});
  auto r = Elevate(info, "/q", {"protect"}, true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "pkexec");
  EXPECT_EQ(runner.Calls().size(), 1u);
}

}  // namespace
}  // namespace qv::protect
