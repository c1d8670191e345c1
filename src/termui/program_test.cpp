// The loop on a real terminal: the probe program runs in a private tmux server, gets keys,
// pastes and window sizes, and leaves the terminal as it found it however it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "termui/termui.h"
#include "termui/text.h"
#include "testing/temp_home.h"
#include "testing/tmux.h"

namespace qv::termui {
namespace {

namespace fs = std::filesystem;
using qv::testing::ReadFile;

// The first process whose parent is pid; 0 when there is none.
pid_t childOf(pid_t pid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == pid) return std::stoi(name);
  }
  return 0;
}

// Records the terminal's settings before and after the probe, and its exit code.
constexpr const char* kScript =
    "/bin/stty -a > \"$1/before\"; \"$2\"; echo $? > \"$1/code.tmp\"; "
    "/bin/stty -a > \"$1/after\"; mv \"$1/code.tmp\" \"$1/code\"";

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  }
  bool start(int w = 80, int h = 24) {
    return tmux_.StartScript(kScript, {dir_.Path().string(), QV_TERMUI_PROBE}, w, h) &&
           tmux_.WaitForText("probe ");
  }
  // The probe's exit code once it has ended.
  std::string code() {
    for (int i = 0; i < 1200 && !fs::exists(dir_.Path() / "code"); ++i) ::usleep(50000);
    return ReadFile(dir_.Path() / "code");
  }
  // The settings after the first line, which holds the window size.
  std::string settings(const char* name) {
    const std::string s = ReadFile(dir_.Path() / name);
    return s.substr(s.find('\n') + 1);
  }
  void expectRestored() {
    EXPECT_NE(settings("before").find("icanon"), std::string::npos);
    EXPECT_EQ(settings("after"), settings("before"));
  }
  qv::testing::TempDir dir_;
  qv::testing::Tmux tmux_;
};

TEST_F(ProbeTest, KeysSizesAndPastesArriveAndQuitRestoresTheTerminal) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(tmux_.WaitForText("probe 80x24 sizes=1 spinner=on"));
  tmux_.Keys({"Down", "PageUp", "Space", "Escape"});
  EXPECT_TRUE(tmux_.WaitForText("keys <down><pgup>< ><esc>")) << tmux_.Capture();
  tmux_.Text("jé日");
  EXPECT_TRUE(tmux_.WaitForText("<esc><j><é><日>")) << tmux_.Capture();
  // Alt arrives as ESC followed by the key, within the short wait.
  tmux_.Keys({"M-b"});
  EXPECT_TRUE(tmux_.WaitForText("<alt+b>")) << tmux_.Capture();
  tmux_.Paste(std::string(10000, 'p'));
  EXPECT_TRUE(tmux_.WaitForText("<paste(10000)>")) << tmux_.Capture();

  tmux_.Resize(50, 10);
  EXPECT_TRUE(tmux_.WaitForText("probe 50x10 sizes=2")) << tmux_.Capture();
  for (const auto& line : tmux_.CaptureLines()) EXPECT_LE(Width(line), 50) << line;

  tmux_.Keys({"q"});
  EXPECT_EQ(code(), "0\n");
  EXPECT_TRUE(tmux_.WaitForOutput("bye, 0 unfinished"));
  expectRestored();
}

TEST_F(ProbeTest, ATinyWindowInvalidInputAndALongPasteInAFieldCrashNothing) {
  ASSERT_TRUE(start(20, 6));
  tmux_.Text("i");
  tmux_.Paste(std::string(10000, 'x'));
  tmux_.Command({"send-keys", "-H", "ff", "fe", "c3"});  // invalid UTF-8
  tmux_.Resize(12, 3);
  tmux_.Resize(100, 30);
  EXPECT_TRUE(tmux_.WaitForText("probe 100x30")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitForText("*****")) << tmux_.Capture();
  tmux_.Keys({"Enter", "C-c"});
  EXPECT_EQ(code(), "0\n");
  expectRestored();
}

TEST_F(ProbeTest, SIGTERMAndAFailingUpdateRestoreTheTerminal) {
  ASSERT_TRUE(start());
  const std::string pid = tmux_.Command({"display-message", "-p", "#{pane_pid}"});
  ASSERT_FALSE(pid.empty());
  // The pane runs the script's shell; the probe is its child.
  const pid_t probe = childOf(std::stoi(pid));
  ASSERT_GT(probe, 0);
  ASSERT_EQ(::kill(probe, SIGTERM), 0);
  EXPECT_EQ(code(), "1\n");
  EXPECT_TRUE(tmux_.WaitForOutput("error: stopped by SIGTERM")) << tmux_.Capture();
  expectRestored();
}

TEST_F(ProbeTest, AnExceptionInUpdateEndsTheLoopWithAnError) {
  ASSERT_TRUE(start());
  tmux_.Keys({"w", "e"});
  EXPECT_EQ(code(), "1\n");
  EXPECT_TRUE(tmux_.WaitForOutput("error: the screens failed: asked to fail")) << tmux_.Capture();
  expectRestored();
}

TEST(Program, FailsWithoutATerminal) {
  struct Nothing : Model {
    Cmd Init() override { return {}; }
    Cmd Update(const Msg&) override { return {}; }
    std::string View() override { return ""; }
  } m;
  qv::testing::TempDir dir;
  const auto f = dir.Write("in", "");
  Options o;
  o.in = ::open(f.c_str(), O_RDONLY);
  Program p(m, o);
  const auto st = p.Run();
  ::close(o.in);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("no terminal"), std::string::npos);
}

}  // namespace
}  // namespace qv::termui
