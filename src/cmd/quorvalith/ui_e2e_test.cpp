// The built program's `ui` in a private tmux server, against a fake GitHub whose
// repositories are bare repositories on this computer: one token in the environment signs
// in at once, space ticks, enter checks, the report and the confirmation lead to a fix, "q"
// stops after the repository under way, and the terminal's settings come back every time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "iocs/iocs.h"
#include "termui/text.h"
#include "testing/child.h"
#include "testing/fake_github.h"
#include "testing/temp_home.h"
#include "testing/tmux.h"
#include "testing/wait.h"

namespace qv::cli::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::testing::ReadFile;
using qv::testing::Tmux;

const char* kToken = "ghp_UItoken000111222333444555666777888999";

// Records the terminal's settings around the program and its exit code; the first argument
// is the folder for the records, the rest the command.
constexpr const char* kScript =
    "d=\"$1\"; shift; /bin/stty -a > \"$d/before\"; \"$@\"; echo $? > \"$d/code.tmp\"; "
    "/bin/stty -a > \"$d/after\"; /bin/mv \"$d/code.tmp\" \"$d/code\"";

class UIProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    for (const char* name : {"CI", "GH_TOKEN", "QUORVALITH_GIT_TOKEN", "NO_COLOR", "TMUX"}) {
      home_.SetEnv(name, std::nullopt);
    }
    home_.SetEnv("GITHUB_TOKEN", kToken);
    home_.SetEnv("LANG", "C.UTF-8");
    fs::create_directories(home_.Root() / "tmp");
    home_.SetEnv("TMPDIR", (home_.Root() / "tmp").string());
    auto I = iocs::Load("");
    ASSERT_TRUE(I);
    const std::string sample = (*I)->PropagationScripts.front();
    const fs::path remote = home_.Root() / "remote";
    fs::create_directories(remote);
    alpha_ = qv::testing::MakeBareRepo(remote, "alpha", {{"dev", {}}});
    beta_ = qv::testing::MakeBareRepo(remote, "beta",
                                      {{"dev", {{sample, "@echo off\r\ngit push --all\r\n"}}}});
    gh_.Add({"octo/alpha", alpha_});
    gh_.Add({"octo/beta", beta_});
    gh_.Start();

    // The only program on PATH is git (no gh): it passes every call on to the real one,
    // except that a clone of beta waits, having said so in a file, while "block" exists.
    const fs::path bin = home_.Root() / "bin";
    fs::create_directories(bin);
    ready_ = home_.Root() / "ready";
    block_ = home_.Root() / "block";
    {
      std::ofstream w(bin / "git");
      w << "#!/bin/sh\n"
        << "case \"$*\" in *clone*beta.git*)\n"
        << "  /usr/bin/touch '" << ready_.string() << "'\n"
        << "  while [ -e '" << block_.string() << "' ]; do /bin/sleep 0.05; done ;;\n"
        << "esac\n"
        << "exec /usr/bin/git \"$@\"\n";
    }
    ::chmod((bin / "git").c_str(), 0755);
    home_.SetEnv("PATH", bin.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(block_, ec);  // a clone left waiting ends
  }

  // Starts `quorvalith args` in the tmux server, records in a fresh folder.
  fs::path start(Tmux& t, const std::vector<std::string>& args, int w = 80, int h = 24) {
    const fs::path d = home_.Root() / ("run" + std::to_string(runs_++));
    fs::create_directories(d);
    std::vector<std::string> all = {d.string(), QV_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_TRUE(t.StartScript(kScript, all, w, h));
    return d;
  }
  std::string code(const fs::path& d) {
    testing::Eventually([&] { return fs::exists(d / "code"); }, 120s);
    return ReadFile(d / "code");
  }
  // The terminal's settings after the program equal those before it (the first line holds
  // the window size).
  void expectRestored(const fs::path& d) {
    auto settings = [&](const char* name) {
      const std::string s = ReadFile(d / name);
      return s.substr(s.find('\n') + 1);
    };
    EXPECT_NE(settings("before").find(" icanon"), std::string::npos);
    EXPECT_EQ(settings("after"), settings("before"));
  }
  std::string refs(const std::string& bare) {
    return qv::testing::Git(bare, {"for-each-ref", "--format=%(objectname) %(refname)"});
  }

  qv::testing::TempHome home_;
  qv::testing::FakeGitHub gh_{kToken, "octo"};
  std::string alpha_, beta_;
  fs::path ready_, block_;
  int runs_ = 0;
};

TEST_F(UIProgram, SignsInChecksReportsConfirmsAndFixes) {
  const std::string alphaBefore = refs(alpha_), betaBefore = refs(beta_);
  {
    // A check that finds the infected branch; leaving from its report gives 1.
    Tmux t;
    const fs::path d = start(t, {"ui", "--api", gh_.URL(), "ignored-folder"});
    ASSERT_TRUE(t.WaitForText("Choose the repositories to check")) << t.Capture();
    EXPECT_TRUE(t.WaitForText("account octo · $GITHUB_TOKEN")) << t.Capture();
    EXPECT_TRUE(t.WaitForText("octo/beta")) << t.Capture();
    t.Keys({"Space", "Down", "Space"});
    ASSERT_TRUE(t.WaitForText("2 of 2 selected")) << t.Capture();
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("Check finished", 180s)) << t.Capture();
    const std::string report = t.Capture();
    EXPECT_NE(report.find("! octo/beta @ dev  INFECTED, 1 file would be fixed"), std::string::npos)
        << report;
    EXPECT_NE(report.find("infected"), std::string::npos);
    for (const auto& line : t.CaptureLines()) EXPECT_LE(termui::Width(line), 80) << line;
    // Styles as tmux encodes them again, compared loosely: the infected branch is in red.
    bool red = false;
    for (const auto& line : t.CaptureLines(true)) {
      if (line.find("octo/beta @ dev") == std::string::npos) continue;
      red = line.find("\x1b[") != std::string::npos && line.find("31") != std::string::npos;
    }
    EXPECT_TRUE(red) << t.Capture(true);
    t.Keys({"q"});
    EXPECT_EQ(code(d), "1\n");
    expectRestored(d);
    EXPECT_EQ(refs(beta_), betaBefore);
  }
  {
    // The next run: check, confirm with y, fix; the report of the fix gives 0.
    Tmux t;
    const fs::path d = start(t, {"ui", "--api", gh_.URL()});
    ASSERT_TRUE(t.WaitForText("octo/beta")) << t.Capture();
    EXPECT_TRUE(t.WaitForText("2 verified by earlier runs, 0 not checked yet.")) << t.Capture();
    t.Keys({"a", "Enter"});
    ASSERT_TRUE(t.WaitForText("Press Enter to fix and push 1 branch in 1 repository.", 180s))
        << t.Capture();
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("Fix and push 1 branch in 1 repository?")) << t.Capture();
    EXPECT_TRUE(t.WaitForText("pushed to GitHub as octo.")) << t.Capture();
    t.Keys({"y"});
    ASSERT_TRUE(t.WaitForText("Fix finished", 180s)) << t.Capture();
    EXPECT_TRUE(t.WaitForText("The fixes are pushed. Now:")) << t.Capture();
    EXPECT_TRUE(t.WaitForText("+ octo/beta @ dev  fixed 1 file, pushed ")) << t.Capture();
    t.Keys({"Enter"});
    EXPECT_EQ(code(d), "0\n");
    expectRestored(d);
  }
  EXPECT_EQ(refs(alpha_), alphaBefore);
  EXPECT_NE(refs(beta_), betaBefore);
  EXPECT_EQ(qv::testing::Git(beta_, {"log", "-1", "--format=%s", "dev"}),
            "security: remove malware\n");
  const fs::path state = home_.DataDir() / "github-clean-state.json";
  EXPECT_NE(ReadFile(state).find("octo/beta"), std::string::npos);
  {
    // --fresh forgets the progress before the first screen.
    Tmux t;
    const fs::path d = start(t, {"ui", "--fresh", "--api", gh_.URL()});
    ASSERT_TRUE(t.WaitForText("Choose the repositories to check")) << t.Capture();
    EXPECT_EQ(ReadFile(state).find("octo/beta"), std::string::npos);
    t.Keys({"C-c"});
    EXPECT_EQ(code(d), "0\n");
    EXPECT_FALSE(t.WaitForOutput("Stopped.", 1s));
    expectRestored(d);
  }
  for (const std::string& text : {ReadFile(state), ReadFile(home_.DataDir() / "journal.jsonl")}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
  }
}

TEST_F(UIProgram, QStopsAfterTheRepositoryUnderWayAndResizesRedraw) {
  std::ofstream(block_) << "";
  Tmux t;
  const fs::path d = start(t, {"ui", "--api", gh_.URL()});
  ASSERT_TRUE(t.WaitForText("octo/beta")) << t.Capture();
  t.Keys({"a", "Enter"});
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(ready_); }, 120s)) << t.Capture();
  ASSERT_TRUE(t.WaitForText("Checking 2 repositories. Nothing is changed.")) << t.Capture();
  // Resizing during the pass redraws at the new size; a tiny window breaks nothing.
  t.Resize(20, 6);
  t.Resize(60, 20);
  std::string rule60 = "\n";
  for (int i = 0; i < 60; ++i) rule60 += "─";
  rule60 += "\n";
  ASSERT_TRUE(t.WaitFor([&](const std::string& s) {
    return s.find(rule60) != std::string::npos &&
           s.find("q stop (progress is saved)") != std::string::npos;
  })) << t.Capture();
  for (const auto& line : t.CaptureLines()) EXPECT_LE(termui::Width(line), 60) << line;
  t.Keys({"q"});
  // The stop cancels the clone under way, so the pass may end before the screen is read.
  std::filesystem::remove(block_);
  EXPECT_EQ(code(d), "0\n");
  EXPECT_TRUE(t.WaitForOutput(
      "Stopped. Progress is saved: open QuorValith again to continue where it stopped."))
      << t.CaptureAll();
  EXPECT_FALSE(t.WaitForOutput("Check finished", 1s));
  expectRestored(d);
}

TEST_F(UIProgram, ASecondCtrlCEndsAtOnceWithThePassStillRunning) {
  std::ofstream(block_) << "";
  Tmux t;
  const fs::path d = start(t, {"ui", "--api", gh_.URL()});
  ASSERT_TRUE(t.WaitForText("octo/beta")) << t.Capture();
  t.Keys({"a", "Enter"});
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(ready_); }, 120s)) << t.Capture();
  // Both in one write: the second arrives before the stop can end the pass.
  t.Keys({"C-c", "C-c"});
  EXPECT_EQ(code(d), "0\n");
  EXPECT_TRUE(t.WaitForOutput(
      "Stopped. Progress is saved: open QuorValith again to continue where it stopped."))
      << t.CaptureAll();
  expectRestored(d);
}

TEST_F(UIProgram, WithoutGitItSaysWhyAndWaitsForEnterWhenAsked) {
  home_.SetEnv("PATH", (home_.Root() / "tmp").string());
  Tmux t;
  const fs::path d = start(t, {"ui", "--pause"});
  ASSERT_TRUE(t.WaitForText("Press Enter to close.")) << t.Capture();
  const std::string screen = t.CaptureAll();
  EXPECT_NE(screen.find("quorvalith: git is not installed or not on PATH. QuorValith uses it to "
                        "download and fix your repositories: https://git-scm.com/downloads\n\n"
                        "Press Enter to close."),
            std::string::npos)
      << screen;
  EXPECT_FALSE(fs::exists(d / "code"));
  t.Keys({"Enter"});
  EXPECT_EQ(code(d), "2\n");
}

TEST_F(UIProgram, WithoutATerminalItEndsAtOnce) {
  const fs::path out = home_.Root() / "out.txt";
  qv::testing::ChildProcess p(QV_PROGRAM, {"ui", "--pause", "--api", gh_.URL()}, out);
  const auto c = p.wait(60s);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 2);
  EXPECT_EQ(ReadFile(out),
            "quorvalith: ui needs an interactive terminal; use `quorvalith github-clean` "
            "instead\n");
}

}  // namespace
}  // namespace qv::cli::test
