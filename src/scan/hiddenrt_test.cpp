#include "scan/hiddenrt.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/run.h"
#include "scan/machine_fixture.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using findings::Severity;
using platform::Proc;
using platform::ProcIO;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Fresh {
  Fresh() { resetHiddenState(); }
  ~Fresh() {
    resetHiddenState();
    hiddenClock = [] { return std::chrono::steady_clock::now(); };
  }
};

TEST(HiddenNode, Candidates) {
  const struct {
    std::string name, cmd;
    bool want;
  } cases[] = {
      {"node", "node -i", true},
      {"node", "/usr/bin/node --interactive", true},
      {"node", "node -r ts-node/register -i", true},
      {"node", "node --title x --max-old-space-size 512 -i", true},
      {"nodejs", "  nodejs -i  ", true},
      {"node.exe", "\"C:\\Program Files\\nodejs\\node.exe\" -i", true},
      {"node.exe", "C:\\Program Files\\nodejs\\node.exe -i", true},
      {"node", "node -i script.js", false},
      {"node", "node script.js -i", false},
      {"node", "node", false},
      {"node", "node --inspect", false},
      {"node", "node -e 1 -i", false},
      {"python3", "python3 -i", false},
      {"bash", "bash -c node -i", false},
  };
  System s;
  for (const auto& c : cases) EXPECT_EQ(s.nodeREPLProc({7, 1, c.name, c.cmd}), c.want) << c.cmd;
}

TEST(HiddenNode, ProgramWordsAndRuntimes) {
  EXPECT_EQ(argv0("  \"C:\\a b\\node.exe\" -i "),
            std::make_pair(std::string("C:\\a b\\node.exe"), std::string(" -i")));
  EXPECT_EQ(argv0("node"), std::make_pair(std::string("node"), std::string()));
  EXPECT_EQ(argv0("\"unclosed -i"), std::make_pair(std::string("\"unclosed"), std::string("-i")));
  EXPECT_EQ(progName("C:\\Tools\\Node.EXE"), "node.exe");
  EXPECT_EQ(progName("/usr/bin/python3.11"), "python3.11");
  EXPECT_TRUE(runtimeParent({1, 0, "python3.11", "python3.11 -m pytest"}));
  EXPECT_TRUE(runtimeParent({1, 0, "py.exe", "py -3 run.py"}));
  EXPECT_TRUE(runtimeParent({1, 0, "MainThread", "/usr/bin/node server.js"}));
  EXPECT_FALSE(runtimeParent({1, 0, "bash", "bash -l"}));
  EXPECT_FALSE(runtimeParent({1, 0, "pyenv", "pyenv exec"}));
}

TEST(HiddenNode, FindingsFromProcessFacts) {
  const Proc python{100, 1, "python3", "python3 loader.py"};
  const Proc bash{101, 1, "bash", "bash"};
  const Proc systemd{102, 1, "systemd", "/lib/systemd/systemd --user"};
  const ProcIO pipe{.Known = true, .TTY = false, .Stdin = "pipe", .Cwd = "/work/app"};
  const ProcIO leader{.Known = true, .Stdin = "socket", .SessionLeader = true};
  struct Case {
    int ppid;
    ProcIO io;
    bool windows;
    bool found;
    Severity sev;
    bool kill;
    std::string reason;
  };
  const Case cases[] = {
      {100, pipe, false, true, Severity::High, false,
       "it was started by another script runtime (PID 100, python3)"},
      {555, pipe, false, true, Severity::Critical, true,
       "its parent has exited and the system adopted it"},
      {102, pipe, false, true, Severity::Critical, true,
       "its parent has exited and systemd adopted it"},
      {101, leader, false, true, Severity::High, false,
       "it started its own session, cut off from any terminal"},
      {101, pipe, false, false},  // driven by a shell in a terminal session
      {555, {.Known = true, .TTY = true, .Stdin = "pipe"}, false, false},
      {555, {.Known = true, .Stdin = "file"}, false, false},
      {555, {.Known = true, .Stdin = "null"}, false, false},
      {555, {}, false, false},  // facts unknown off Windows
      {555,
       {.Cwd = "C:\\work"},
       true,
       true,
       Severity::High,
       false,
       "its parent has exited and the system adopted it"},
  };
  ProcIndex idx{{100, &python}, {101, &bash}, {102, &systemd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("ppid {} stdin {} windows {}", c.ppid, c.io.Stdin, c.windows));
    Proc node{4242, c.ppid, "node", "node -i"};
    auto f = hiddenNodeFinding(node, idx, c.windows, c.io);
    ASSERT_EQ(f.has_value(), c.found);
    if (!f) continue;
    EXPECT_EQ(f->Severity, c.sev);
    EXPECT_EQ(f->Meta.Kill, c.kill);
    EXPECT_EQ(f->Category, "hidden_node");
    EXPECT_EQ(f->Title, "Hidden Node.js process running: PID 4242 (node -i)");
    EXPECT_EQ(f->Meta.Matched, "node -i (detached, no terminal)");
    EXPECT_EQ(f->Meta.Evidence[0],
              "started as `node -i`: the interactive Node.js shell, with no script on its "
              "command line");
    EXPECT_THAT(f->Meta.Evidence, Contains(c.reason));
    bool parentLine = false;
    for (const auto& e : f->Meta.Evidence) parentLine |= e.starts_with("its parent (PID ");
    EXPECT_EQ(parentLine, c.io.Known && !c.kill);
    if (c.windows) {
      EXPECT_EQ(f->Meta.Evidence[1],
                "Windows has no terminal to check, so QuorValith alerts but does not stop it");
      EXPECT_TRUE(f->Remediation.starts_with("taskkill /PID 4242 /F\n"));
    } else {
      EXPECT_TRUE(f->Remediation.starts_with("kill -9 4242\n"));
    }
    if (!c.io.Cwd.empty()) {
      EXPECT_EQ(f->Meta.Evidence.back(), "started in " + c.io.Cwd);
      EXPECT_TRUE(f->Details.ends_with("\nStarted in: " + c.io.Cwd));
    }
  }
}

TEST(HiddenNode, ProjectFolders) {
  testing::TempDir dir;
  std::string root = dir.Path().string();
  std::string home = root + "/home";
  dir.Write("home/proj/.git/HEAD", "ref: refs/heads/main\n");
  dir.Write("home/proj/src/deep/x.js", "");
  dir.Write("home/loose/package.json", "{}");
  dir.Write("home/empty/readme.md", "");
  EXPECT_EQ(projectRoot(home + "/proj/src/deep"), std::make_pair(home + "/proj", true));
  EXPECT_EQ(projectRoot(home + "/loose"), std::make_pair(home + "/loose", false));
  const struct {
    std::string cwd;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {home + "/proj/src/deep", home + "/proj"},
      {home + "/loose", home + "/loose"},
      {home + "/empty", std::nullopt},
      {home, std::nullopt},
      {root, std::nullopt},                                // holds the home folder
      {fs::temp_directory_path().string(), std::nullopt},  // the temporary folder
      {"/", std::nullopt},
      {home + "/missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceRoot(c.cwd, home), c.want) << c.cwd;
}

TEST(HiddenNode, ClaimsLastSixHours) {
  Fresh fresh;
  auto t = std::chrono::steady_clock::now();
  hiddenClock = [&t] { return t; };
  EXPECT_TRUE(claimSource("/p"));
  EXPECT_FALSE(claimSource("/p"));
  t += std::chrono::hours(6) + std::chrono::seconds(1);
  EXPECT_TRUE(claimSource("/p"));
  releaseSource("/p");
  EXPECT_TRUE(claimSource("/p"));
}

// A project whose index.js carries a loader marker, and a shell started in it by Python.
struct HiddenShell {
  Fresh fresh;
  Machine2 m;
  std::string project;
  std::vector<Proc> procs;
  int ioReads = 0;
  ProcIO io;

  HiddenShell() {
    project = m.copy("project", "work/app").string();
    io = {.Known = true, .Stdin = "pipe", .Cwd = project};
    procs = {{100, 1, "python3", "python3 run.py"}, {101, 100, "node", "node -i"}};
    m.sys.procList = [this]() -> Result<std::vector<Proc>> { return procs; };
    m.sys.procIO = [this](int) {
      ++ioReads;
      return io;
    };
    m.sys.conns = [] {
      return std::vector<platform::Conn>{
          {"166.88.134.62", 80, 101}, {"93.184.216.34", 443, 101}, {"166.88.134.62", 80, 7}};
    };
    m.sys.started = [](int pid) { return int64_t{1700000000000} + pid; };
    m.sys.exe = [](int) { return std::string(); };
  }
};

TEST(HiddenNode, ConnectionsAndProjectScanAtOnce) {
  HiddenShell h;
  h.m.sys.WaitForSource = true;
  auto found = h.m.sys.CheckProcesses();
  ASSERT_GE(found.size(), 2u);
  const auto& f = found[0];
  EXPECT_EQ(f.Severity, Severity::High);
  EXPECT_EQ(f.Meta.Started, 1700000000101);
  EXPECT_THAT(f.Meta.Evidence,
              Contains("connected to 166.88.134.62:80, a known PolinRider server"));
  EXPECT_THAT(f.Meta.Evidence, Contains("connected to 93.184.216.34:443"));
  EXPECT_THAT(f.Details, HasSubstr("\nConnected to 166.88.134.62:80, a known PolinRider server"));
  std::string cause = h.project + "/index.js";
  bool named = false;
  for (const auto& e : f.Meta.Evidence)
    named |= e.starts_with("likely cause: ") && e.ends_with("(" + cause + ")");
  EXPECT_TRUE(named);
  EXPECT_THAT(f.Details, HasSubstr("\nLikely cause: " + cause + " ("));
  for (size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i].Severity, Severity::High);
  EXPECT_EQ(found[1].Path, cause);

  // A second shell in the same project within 6 hours: its own finding, no new scan.
  h.procs.push_back({102, 1, "node", "node --interactive"});
  found = h.m.sys.CheckProcesses();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Meta.PID, 101);
  EXPECT_EQ(found[1].Meta.PID, 102);
  EXPECT_EQ(found[1].Severity, Severity::Critical);
  EXPECT_TRUE(found[1].Meta.Kill);
}

TEST(HiddenNode, ProjectScanInTheBackground) {
  HiddenShell h;
  auto found = h.m.sys.CheckProcesses();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0].Details,
              HasSubstr("\nQuorValith is checking " + h.project +
                        " for the file that started it; what it finds follows as its own alert."));
  waitSourceScans();
  // The project's findings arrive with the next process check, after its own findings.
  found = h.m.sys.CheckProcesses();
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0].Category, "hidden_node");
  EXPECT_EQ(found[1].Path, h.project + "/index.js");
  EXPECT_THAT(h.m.sys.takePendingSources(), IsEmpty());
}

TEST(HiddenNode, HarmlessShellsAreNotReadAgainForTwoMinutes) {
  HiddenShell h;
  auto t = std::chrono::steady_clock::now();
  hiddenClock = [&t] { return t; };
  h.io.TTY = true;
  EXPECT_THAT(h.m.sys.CheckProcesses(), IsEmpty());
  EXPECT_THAT(h.m.sys.CheckProcesses(), IsEmpty());
  EXPECT_EQ(h.ioReads, 1);
  t += std::chrono::seconds(120);
  EXPECT_THAT(h.m.sys.CheckProcesses(), IsEmpty());
  EXPECT_EQ(h.ioReads, 2);
  // A new parent is a new key.
  h.procs[1].PPID = 1;
  EXPECT_THAT(h.m.sys.CheckProcesses(), IsEmpty());
  EXPECT_EQ(h.ioReads, 3);
}

// The test's own "node -i" in a session of its own, reading a pipe, seen through the real
// process facts of this machine.
TEST(HiddenNode, RealNodeShellInItsOwnSession) {
  std::string node = platform::LookPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  Fresh fresh;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A folder of no project, so no project scan starts.
  testing::TempDir cwd;
  posix_spawn_file_actions_addchdir_np(&fa, cwd.Path().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>("-i"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, node.c_str(), &fa, &attr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);

  platform::Info info = platform::New();
  Result<Proc> child = Fail("not yet");
  for (int i = 0; i < 500; ++i) {
    child = info.ProcInfo(pid);
    if (child && child->Cmd == "node -i") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ui::UI quiet = ui::UI::New(false, true);
  System s;
  s.P = &info;
  s.UI = &quiet;
  s.I = builtinSet();
  std::vector<platform::Conn> none;
  s.conns = [&none] { return none; };
  ASSERT_TRUE(child);
  EXPECT_TRUE(s.nodeREPLProc(*child));
  Proc self{static_cast<int>(getpid()), static_cast<int>(getppid()), "qv_scan_test",
            "qv_scan_test"};
  auto found = s.checkHiddenNode({*child}, {*child, self});

  ::kill(pid, SIGKILL);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Severity, Severity::High);
  EXPECT_FALSE(found[0].Meta.Kill);
  EXPECT_THAT(found[0].Meta.Evidence,
              Contains("it started its own session, cut off from any terminal"));
  EXPECT_THAT(found[0].Meta.Evidence,
              Contains("its standard input is a pipe from another program, so the code it runs "
                       "never appears in a process list"));
  EXPECT_GT(found[0].Meta.Started, 0);
}

}  // namespace
}  // namespace qv::scan
