#include "notify/mac.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::notify {
namespace {

namespace fs = std::filesystem;

// Undoes the escapes of an AppleScript string literal.
std::string appleUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out.push_back(s[i] == 'n' ? '\n' : s[i] == 't' ? '\t' : s[i] == 'r' ? '\r' : s[i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The text of the first `do ... "..."` string literal in a script.
std::string shellLine(const std::string& script) {
  size_t start = script.find("do s");
  start = script.find('"', start) + 1;
  size_t end = start;
  while (end < script.size() && script[end] != '"') end += script[end] == '\\' ? 2 : 1;
  return appleUnescape(std::string_view(script).substr(start, end - start));
}

TEST(MacScripts, ProgramPathStaysOneShellWord) {
  for (const std::string exe : {"/usr/local/bin/quorvalith", "/Users/o'neil/bin/quorvalith",
                                "/tmp/a \"b\" \\c/quorvalith"}) {
    EXPECT_EQ(shellLine(NotifierScript(exe)), ShellQuote(exe) + " alerts --gui > /dev/null 2>&1 &")
        << exe;
    EXPECT_EQ(shellLine(LauncherScript(exe)), "exec " + ShellQuote(exe) + " ui --pause") << exe;
  }
  const std::string s = NotifierScript("/x/quorvalith");
  EXPECT_NE(s.find("on reopen"), std::string::npos);
  EXPECT_NE(s.find("subtitle (item 2 of argv)"), std::string::npos);
  EXPECT_NE(LauncherScript("/x").find("tell application \"Terminal\""), std::string::npos);
}

TEST(MacArgs, SubtitleAndText) {
  EXPECT_EQ(macArgs("T", "  first line  \n  second line \n"),
            (std::pair<std::string, std::string>{"first line", "second line"}));
  EXPECT_EQ(macArgs("T", " only "), (std::pair<std::string, std::string>{"only", ""}));
  EXPECT_EQ(macArgs("T", "a\nb\nc"), (std::pair<std::string, std::string>{"a", "b\nc"}));
}

class MacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.OS = "darwin";
    info_.Home = home_.Home().string();
    info_.runner = runner_.AsRunner();
    // Stand-ins for the macOS tools, so they are found on the search path.
    fs::create_directories(tools_.Path());
    for (const char* tool : {"osacompile", "plutil"}) {
      auto p = tools_.Write(tool, "#!/bin/sh\nexit 1\n");
      fs::permissions(p, fs::perms::owner_all);
    }
    home_.SetEnv("PATH", tools_.Path().string());
    runner_.On("osacompile", {0, "", ""});
    runner_.On("plutil", {0, "", ""});
    runner_.On("codesign", {1, "", "no identity"});
  }

  testing::TempHome home_;
  testing::TempDir tools_;
  testing::FakeRunner runner_;
  platform::Info info_;
};

TEST_F(MacTest, DryRunAnswersBeforeTheSystemTest) {
  platform::Info win;
  win.OS = "windows";
  auto n = InstallMacNotifier(win, "/i", "/x/quorvalith", true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n,
            "would build /i/QuorValith Notifier.app (osacompile) with bundle id "
            "com.quorvalith.notifier");
  auto l = InstallMacLauncher(win, "/h", "/x/quorvalith", true);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, "would build /h/Applications/QuorValith.app (opens `quorvalith ui` in Terminal)");
}

TEST_F(MacTest, OtherSystemsAnswerMacOSOnly) {
  platform::Info linux;
  linux.OS = "linux";
  linux.runner = runner_.AsRunner();
  auto n = InstallMacNotifier(linux, "/i", "/x", false);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "macOS only");
  auto l = InstallMacLauncher(linux, "/h", "/x", false);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "macOS only");
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(MacTest, BuildsTheNotifier) {
  const std::string dir = home_.InstallDir().string();
  auto r = InstallMacNotifier(info_, dir, "/x/quorvalith", false);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string applet = dir + "/QuorValith Notifier.app";
  EXPECT_EQ(*r, "built " + applet);
  const std::string script = dir + "/.quorvalith-applet.applescript";
  const std::string plist = applet + "/Contents/Info.plist";
  EXPECT_EQ(runner_.Lines(),
            (std::vector<std::string>{
                "osacompile -o " + applet + " " + script,
                "plutil -replace CFBundleIdentifier -string com.quorvalith.notifier " + plist,
                "plutil -replace CFBundleName -string QuorValith " + plist,
                "plutil -replace CFBundleDisplayName -string QuorValith " + plist,
                "plutil -replace LSUIElement -bool true " + plist,
                "codesign -s - -f --deep " + applet,
            }));
  auto calls = runner_.Calls();
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(60));
  EXPECT_EQ(calls[1].limit, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(script));
}

TEST_F(MacTest, BuildFailures) {
  testing::FakeRunner failing;
  failing.On("osacompile", {1, "", "  syntax error  \n"});
  info_.runner = failing.AsRunner();
  auto r = InstallMacNotifier(info_, home_.InstallDir().string(), "/x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "osacompile failed: syntax error");
  EXPECT_FALSE(fs::exists(home_.InstallDir() / ".quorvalith-applet.applescript"));

  testing::FakeRunner plutil;
  plutil.On("osacompile", {0, "", ""});
  plutil.On("plutil", {1, "", "bad plist\n"});
  info_.runner = plutil.AsRunner();
  r = InstallMacNotifier(info_, home_.InstallDir().string(), "/x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "plutil failed: bad plist");

  home_.SetEnv("PATH", "/nonexistent");
  r = InstallMacNotifier(info_, home_.InstallDir().string(), "/x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "osacompile not found");
}

TEST_F(MacTest, ForeignLauncherIsNeitherReplacedNorRemoved) {
  const fs::path app = home_.Home() / "Applications" / "QuorValith.app";
  fs::create_directories(app / "Contents");
  std::ofstream(app / "Contents" / "Info.plist") << "<string>com.example.other</string>";
  auto r = InstallMacLauncher(info_, home_.Home().string(), "/x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), app.string() + " exists and is not QuorValith's");
  EXPECT_TRUE(runner_.Calls().empty());
  RemoveMacLauncher(home_.Home().string());
  EXPECT_TRUE(fs::exists(app));

  // The program's own launcher is rebuilt and removed.
  std::ofstream(app / "Contents" / "Info.plist") << "<string>com.quorvalith.launcher</string>";
  r = InstallMacLauncher(info_, home_.Home().string(), "/x", false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "built " + app.string());
  fs::create_directories(app / "Contents");
  std::ofstream(app / "Contents" / "Info.plist") << "<string>com.quorvalith.launcher</string>";
  RemoveMacLauncher(home_.Home().string());
  EXPECT_FALSE(fs::exists(app));
}

TEST_F(MacTest, RemoveNotifierDeletesTheApplet) {
  const fs::path applet = home_.InstallDir() / "QuorValith Notifier.app";
  fs::create_directories(applet / "Contents");
  RemoveMacNotifier(home_.InstallDir().string());
  EXPECT_FALSE(fs::exists(applet));
  RemoveMacNotifier(home_.InstallDir().string());  // nothing there: no failure
}

}  // namespace
}  // namespace qv::notify
