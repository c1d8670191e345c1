#include "platform/run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/fd.h"
#include "testing/child.h"
#include "testing/temp_home.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Command sh(std::string script, std::chrono::milliseconds limit = 20s) {
  Command c;
  c.limit = limit;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

TEST(RunCommand, ExitCodesAndOutput) {
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"printf 'a\\0b'", 0, "", ""},  // checked separately below for the NUL byte
      {"exit 0", 0, "", ""},
      {"exit 255", 255, "", ""},
      {"kill -TERM $$", -1, "", ""},  // no exit code when a signal ends it
  };
  for (const Case& c : cases) {
    RunResult r = RunCommand(sh(c.script));
    EXPECT_EQ(r.code, c.code) << c.script;
    if (std::string(c.script).rfind("printf", 0) == 0) {
      EXPECT_EQ(r.out, std::string("a\0b", 3));
    } else {
      EXPECT_EQ(r.out, c.out) << c.script;
    }
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

TEST(RunCommand, AProgramThatExitsWith127WasStarted) {
  RunResult r = RunCommand(sh("exit 127"));
  EXPECT_EQ(r.code, 127);
  EXPECT_FALSE(r.notStarted);
}

TEST(RunCommand, ArgumentsPassUnchangedWithoutAShell) {
  Command c;
  c.limit = 20s;
  c.program = "printf";
  c.args = {"%s|", "a b", "$HOME", "*", "; echo no", ""};
  RunResult r = RunCommand(c);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "a b|$HOME|*|; echo no||");
}

TEST(RunCommand, StartFailures) {
  testing::TempDir td;
  auto plain = td.Write("not-executable", "#!/bin/sh\necho hi\n");
  auto dir = td.Path() / "folder";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string program;
    std::string errPart;
  };
  const Case cases[] = {
      {"qv-no-such-program-4711", "exec: \"qv-no-such-program-4711\": executable file not found"},
      {(td.Path() / "missing").string(), "No such file or directory"},
      {plain.string(), "Permission denied"},
      {dir.string(), "Permission denied"},
      {"", "no command"},
  };
  for (const Case& c : cases) {
    Command cmd;
    cmd.limit = 20s;
    cmd.program = c.program;
    cmd.args = {"x"};
    RunResult r = RunCommand(cmd);
    EXPECT_EQ(r.code, 127) << c.program;
    EXPECT_TRUE(r.notStarted) << c.program;
    EXPECT_EQ(r.out, "") << c.program;
    EXPECT_THAT(r.err, HasSubstr(c.errPart)) << c.program;
  }
}

TEST(RunCommand, PathLookupSkipsRelativeFolders) {
  testing::TempHome th;
  testing::TempDir td;
  auto tool = td.Write("bin/qv-tool", "#!/bin/sh\necho found \"$@\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";

  th.SetEnv("PATH", td.Path().string() + "/bin:" + path);
  Command c;
  c.limit = 20s;
  c.program = "qv-tool";
  c.args = {"x"};
  RunResult r = RunCommand(c);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "found x\n");
  EXPECT_EQ(LookPath("qv-tool"), tool.string());
  EXPECT_EQ(LookPath("/any/path/tool"), "/any/path/tool");
  EXPECT_EQ(LookPath("qv-no-such-program-4711"), "");

  // "bin" relative to the current folder is never searched.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(td.Path());
  th.SetEnv("PATH", "bin::" + path);
  r = RunCommand(c);
  std::string looked = LookPath("qv-tool");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(looked, "");
}

TEST(RunCommand, TimeLimitKillsTheChildAndWhatItStarted) {
  RunResult r = RunCommand(sh("echo started; sleep 30 & echo $!; wait", 300ms));
  EXPECT_EQ(r.code, -1);
  ASSERT_THAT(r.out, HasSubstr("started\n"));
  // The background sleep was in the child's process group and is gone as well.
  int bg = std::stoi(r.out.substr(r.out.find('\n') + 1));
  ASSERT_GT(bg, 1);
  EXPECT_TRUE(testing::ProcessGone(bg, "sleep"));
}

TEST(RunCommand, ACancelDescriptorEndsTheChildAtOnce) {
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(ev, 0);
  Command c = sh("echo asking; sleep 60");
  c.cancelFd = ev;
  auto run = std::async(std::launch::async, [&] { return RunCommand(c); });
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "runs until called off";
  uint64_t one = 1;
  ASSERT_EQ(::write(ev, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  RunResult r = run.get();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.out, "asking\n");
  // Already called off: the next child ends at once as well.
  EXPECT_EQ(RunCommand(c).code, -1);
  ::close(ev);
}

TEST(RunCommand, TimeLimitWhenOutputIsClosedEarly) {
  RunResult r = RunCommand(sh("exec >&- 2>&-; sleep 30", 300ms));
  EXPECT_EQ(r.code, -1);
}

TEST(RunCommand, InputIsFedAndOtherwiseEmpty) {
  Command c;
  c.limit = 20s;
  c.program = "cat";
  RunResult r = RunCommand(c);  // no input: standard input is empty, cat ends at once
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  c.input = "line one\nline two";
  r = RunCommand(c);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "line one\nline two");

  c.input = "";
  r = RunCommand(c);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  // Larger than any pipe buffer both ways.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  c.input = big;
  r = RunCommand(c);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);
}

TEST(RunCommand, ChildThatIgnoresItsInput) {
  Command c = sh("echo done; exit 2");
  c.input = std::string(4 << 20, 'z');
  RunResult r = RunCommand(c);  // the unread input must not end this process
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunCommand, ExtraEnvironmentOverridesInherited) {
  testing::TempHome th;
  th.SetEnv("QV_RUN_INHERITED", "kept");
  th.SetEnv("QV_RUN_OVER", "old");
  Command c =
      sh("echo \"$QV_RUN_INHERITED|$QV_RUN_OVER|$QV_RUN_NEW\"; env | grep -c '^QV_RUN_OVER='");
  RunResult r = RunCommand(c);
  EXPECT_EQ(r.out, "kept|old|\n1\n");

  c.env = {"QV_RUN_OVER=new", "QV_RUN_NEW=a=b", "QV_RUN_NEW=last"};
  r = RunCommand(c);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "kept|new|last\n1\n");
}

TEST(RunCommand, LargeOutputOnBothStreams) {
  RunResult r = RunCommand(sh("head -c 2000000 /dev/zero; head -c 1500000 /dev/zero >&2; exit 1"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.size(), 2000000u);
  EXPECT_EQ(r.err.size(), 1500000u);
}

TEST(RunCommand, FloodedOutputIsCapped) {
  // Both streams flood until the limit ends the child; each keeps only its first 16 MiB.
  constexpr size_t kMaxCapture = 16u << 20;
  RunResult r = RunCommand(sh("yes & exec yes err >&2", 1s));
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.out.size(), kMaxCapture);
  EXPECT_EQ(r.err.size(), kMaxCapture);
  EXPECT_EQ(r.out.substr(0, 4), "y\ny\n");
  EXPECT_EQ(r.err.substr(0, 8), "err\nerr\n");
}

TEST(RunCommand, BackgroundChildHoldingOutputDoesNotHoldTheRun) {
  testing::TempDir td;
  const std::string pidFile = (td.Path() / "bg.pid").string();
  Command c = sh("sleep 30 & echo $! > '" + pidFile + "'; echo hi", 0ms);
  auto run = std::async(std::launch::async, [&] { return RunCommand(c); });
  // A generous bound: without the fix the run lasts as long as the background sleep.
  const bool done = run.wait_for(10s) == std::future_status::ready;
  const std::string bg = testing::ReadFile(pidFile);
  if (!bg.empty()) ::kill(std::stoi(bg), SIGKILL);  // the sleep this test started
  ASSERT_TRUE(done);
  RunResult r = run.get();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "hi\n");
}

TEST(RunCommand, ChildStartsWithDefaultSignals) {
  // Even when this process ignores SIGPIPE, the child must not inherit that.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  RunResult r = RunCommand(sh("grep SigIgn /proc/self/status"));
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.out.rfind("SigIgn:\t", 0), 0u) << r.out;
  unsigned long long ignored = std::stoull(r.out.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(RunCommand, ChildReapedElsewhereGivesNoExitCode) {
  // With SIGCHLD ignored the system reaps children itself; the run must still end.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  RunResult r = RunCommand(sh("echo hi; exit 3"));
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.code, -1);
}

TEST(RunCommand, OutputToAFileOrASinkInstead) {
  testing::TempDir td;
  const std::string log = (td.Path() / "out.log").string();
  {
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.Valid());
    Command c = sh("echo one; echo two >&2; exit 4");
    c.outputFd = fd.Get();
    RunResult r = RunCommand(c);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(testing::ReadFile(log), "one\ntwo\n");

  std::string got;
  Command c = sh("echo a; echo b >&2; echo c");
  c.outputSink = [&](std::string_view chunk) { got += chunk; };
  RunResult r = RunCommand(c);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(got, "a\nb\nc\n");  // one stream, in the order written
  EXPECT_EQ(r.out, "");
}

TEST(RunCommand, CancelEndsTheGroupPolitelyThenFirmly) {
  testing::TempDir td;
  const std::string pidFile = (td.Path() / "bg.pid").string();
  Context ctx;
  Command c = sh("trap 'echo term; exit 7' TERM; (trap '' TERM; sleep 30) & echo $! > '" + pidFile +
                     "'; echo ready; while :; do sleep 0.05; done",
                 0ms);
  c.cancel = ctx;
  c.waitDelay = 300ms;
  std::string got;
  c.outputSink = [&](std::string_view chunk) {
    got += chunk;
    if (got.find("ready") != std::string::npos) ctx.Cancel();
  };
  auto run = std::async(std::launch::async, [&] { return RunCommand(c); });
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  RunResult r = run.get();
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.code, -1);
  EXPECT_THAT(got, HasSubstr("term\n"));  // SIGTERM came first
  // The sleep that ignored SIGTERM was ended by SIGKILL with the group.
  const int bg = std::stoi(testing::ReadFile(pidFile));
  EXPECT_TRUE(testing::ProcessGone(bg, "sleep"));

  // Already ended before the start: the child is ended at once.
  Command quick = sh("sleep 30", 0ms);
  quick.cancel = ctx;
  r = RunCommand(quick);
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunCommand, WaitDelayAfterExitAndOwnSession) {
  testing::TempDir td;
  const std::string pidFile = (td.Path() / "bg.pid").string();
  Command c =
      sh("sleep 30 & echo $! > '" + pidFile + "'; echo sid $(cut -d' ' -f6 /proc/$$/stat) $$", 0ms);
  c.waitDelay = 400ms;
  c.newSession = true;
  std::string got;
  c.outputSink = [&](std::string_view chunk) { got += chunk; };
  RunResult r = RunCommand(c);
  const std::string bg = testing::ReadFile(pidFile);
  ASSERT_FALSE(bg.empty());
  // The background sleep is left running (the run does not end what a finished child
  // started); this test ends it.
  EXPECT_EQ(::kill(std::stoi(bg), 0), 0);
  ::kill(std::stoi(bg), SIGKILL);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.outputHeld);
  EXPECT_FALSE(r.timedOut || r.canceled);
  // "sid <session> <pid>": the child leads a session of its own.
  std::istringstream words(got);
  std::string tag, sid, pid;
  words >> tag >> sid >> pid;
  EXPECT_EQ(tag, "sid");
  EXPECT_EQ(sid, pid);
}

}  // namespace
}  // namespace qv::platform
