// The `ui` command up to the screens: options, the terminal and git checks with the pause
// for Enter, the table entry, and the repository folders it hands to the screens.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli_fixture.h"
#include "testing/fake_github.h"
#include "ui_cmd.h"

namespace qv::cli::test {
namespace {

class UICommand : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    saved_ = waitForEnter;
    waitForEnter = [this] { ++waited_; };
  }
  void TearDown() override {
    waitForEnter = saved_;
    Cli::TearDown();
  }
  // The command with standard input and output a terminal or not.
  Outcome runUI(std::vector<std::string> args, bool in, bool out) {
    stdinIsTerminal = [in] { return in; };
    std::ostringstream o, e;
    SetStreams(&o, &e, out);
    Outcome r;
    r.code = qv::cli::Run(args);
    SetStreams(nullptr, nullptr, false);
    r.out = o.str();
    r.err = e.str();
    return r;
  }
  int waited_ = 0;
  std::function<void()> saved_;
};

constexpr const char* kNoTerminal =
    "quorvalith: ui needs an interactive terminal; use `quorvalith github-clean` instead\n";

TEST_F(UICommand, WithoutATerminalItEndsAtOnceEvenWithPause) {
  struct Case {
    bool in, out;
    std::vector<std::string> args;
  } cases[] = {
      {false, true, {"ui"}},
      {false, false, {"ui", "--pause"}},
      {true, false, {"ui", "--pause"}},
      {false, true, {"ui", "some-folder", "--fresh"}},  // positional arguments are ignored
  };
  for (const auto& c : cases) {
    const Outcome o = runUI(c.args, c.in, c.out);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, kNoTerminal);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(waited_, 0);
}

TEST_F(UICommand, WithoutGitItSaysWhyAndPausesOnlyWhenAsked) {
  home_.SetEnv("PATH", tmp_.Path().string());
  const std::string reason =
      "quorvalith: git is not installed or not on PATH. QuorValith uses it to download and fix "
      "your repositories: https://git-scm.com/downloads\n";
  Outcome o = runUI({"ui"}, true, true);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, reason);
  EXPECT_EQ(waited_, 0);
  o = runUI({"ui", "--pause"}, true, true);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, reason + "\nPress Enter to close. ");
  EXPECT_EQ(waited_, 1);
}

TEST_F(UICommand, OptionErrorsAndHelp) {
  Outcome o = runUI({"ui", "--token", "x"}, true, true);
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("Usage: quorvalith ui [options]"), std::string::npos) << o.err;
  o = runUI({"ui", "--api", "http://github.example"}, true, true);
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("invalid value \"http://github.example\" for flag -api: must be https, or "
                       "http on a loopback host"),
            std::string::npos)
      << o.err;
  o = runUI({"ui", "-h"}, false, false);
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("The easy way to clean your GitHub repositories. Guided screens walk you "
                       "through it:\nsign in, choose the repositories, check them (nothing is "
                       "changed), review what was\nfound, then fix and push after you confirm. An "
                       "interrupted run continues where it stopped."),
            std::string::npos)
      << o.err;
  for (const char* opt : {"-api", "-fresh", "-pause"}) {
    EXPECT_NE(o.err.find(opt), std::string::npos) << opt;
  }
  EXPECT_EQ(waited_, 0);
}

TEST_F(UICommand, ListedAfterVersionWithItsHelp) {
  const auto& table = Commands();
  auto at = [&](const std::string& name) {
    return std::find_if(table.begin(), table.end(),
                        [&](const Command& c) { return c.name == name; });
  };
  ASSERT_NE(at("ui"), table.end());
  EXPECT_EQ(at("ui")->help,
            "guided screens for github-clean: sign in, pick repositories, check, fix");
  EXPECT_EQ(at("ui") - at("version"), 1);
}

TEST_F(UICommand, RepoDirsWalksEveryRootAfreshAndKeepsOnlyGitRepositories) {
  auto c = NewCtx();
  ASSERT_TRUE(c);
  // No roots configured and none of the usual project folders: nothing.
  EXPECT_TRUE(repoDirs(*c).empty());

  const fs::path one = work_.Path() / "one", two = work_.Path() / "two";
  for (const auto& repo : {one / "a", two / "b"}) {
    fs::create_directories(repo);
    qv::testing::Git(repo, {"init", "--quiet"});
  }
  work_.Write("one/plain/package.json", R"({"name":"p"})");
  c->Cfg.ScanRoots = {one.string(), two.string()};
  EXPECT_EQ(repoDirs(*c), (std::vector<std::string>{(one / "a").string(), (two / "b").string()}));
  fs::create_directories(two / "c");
  qv::testing::Git(two / "c", {"init", "--quiet"});
  EXPECT_EQ(repoDirs(*c).size(), 3u);
}

}  // namespace
}  // namespace qv::cli::test
