#include "scan/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scan/machine_fixture.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

extern char** environ;

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using platform::Conn;
using platform::Proc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A fresh copy of the indicator set, so a test starts with an empty verdict cache.
iocs::IOCsPtr freshSet() {
  auto r = iocs::Parse(iocs::BuiltinJSON(), "bundled");
  return r ? *r : nullptr;
}

using Machine = Machine2;

std::vector<std::string> categories(const MachineFindings& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Category);
  return out;
}

TEST(System, HooksStandInForThePlatform) {
  Machine m;
  EXPECT_EQ(m.sys.exeOf(4), "");  // read from the empty fixture process folder
  EXPECT_EQ(m.sys.startedOf(4), 0);
  EXPECT_FALSE(m.sys.procIOOf(4).Known);
  EXPECT_THAT(m.sys.liveConns(), IsEmpty());
  m.sys.exe = [](int pid) { return fmt::format("/bin/p{}", pid); };
  m.sys.started = [](int pid) { return int64_t{pid} * 1000; };
  m.sys.procIO = [](int) { return platform::ProcIO{.Known = true, .Stdin = "pipe"}; };
  m.sys.conns = [] { return std::vector<Conn>{{"1.2.3.4", 443, 9}}; };
  EXPECT_EQ(m.sys.exeOf(4), "/bin/p4");
  EXPECT_EQ(m.sys.startedOf(4), 4000);
  EXPECT_EQ(m.sys.procIOOf(4).Stdin, "pipe");
  EXPECT_EQ(m.sys.liveConns().size(), 1u);
  System bare;
  EXPECT_EQ(bare.startedOf(4), 0);
  EXPECT_EQ(bare.exeOf(4), "");
}

TEST(ContainsAny, Cases) {
  EXPECT_FALSE(containsAny("abc", std::vector<std::string>{}));
  EXPECT_TRUE(containsAny("abc", std::vector<std::string>{""}));
  EXPECT_TRUE(containsAny("node -e x", std::vector<std::string>{"zz", "node -e"}));
  EXPECT_FALSE(containsAny("Node -E x", std::vector<std::string>{"node -e"}));
  EXPECT_TRUE(containsAny("x.woff2", {".woff2"}));
}

TEST(Normalise, GitPatterns) {
  struct Case {
    std::string name, cmd, want;
  };
  const Case cases[] = {
      {"git", "git log -G runtimedev --oneline", "git log -G --oneline"},
      {"git", "git log -G a b c -p", "git log -G -p"},
      {"git", "git log --grep=vscodeupdater --all", "git log --grep --all"},
      {"git", "git log -Sruntimedev", "git log -S"},
      {"git.exe", "git  log   -e  x", "git log -e"},
      {"GIT.EXE", "git log -G runtimedev", "git log -G runtimedev"},  // ".exe" only as written
      {"node", "node -G runtimedev", "node -G runtimedev"},
      {"git", "git status", "git status"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripGitPatterns(c.name, c.cmd), c.want) << c.cmd;
}

TEST(Normalise, GitPathspecs) {
  struct Case {
    std::string cmd, want;
  };
  const Case cases[] = {
      {"git log -- :(exclude)runtimedev src", "git log -- src"},
      {"git log -- src", "git log -- src"},
      {"git log src", "git log src"},
      {"git log -- ':(exclude)runtimedev'", "git log -- ':(exclude)runtimedev'"},
      {"git log -- :(glob)x \"y\"", "git log -- :(glob)x \"y\""},
      {"git -- a -- :(top)b", "git -- a --"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripGitPathspecs(c.cmd), c.want) << c.cmd;
  EXPECT_TRUE(isGitName("Git.EXE"));
  EXPECT_TRUE(isGitName("git"));
  EXPECT_FALSE(isGitName("gitk"));
}

TEST(Normalise, SandboxMounts) {
  std::string cmd =
      "bwrap --ro-bind /home/dev/runtimedev /x --bind-try /a /b --tmpfs /tmp "
      "--symlink /usr/lib /lib --filesystem=/srv/runtimedev -- app";
  std::string got = stripSandboxMounts("bwrap", cmd);
  EXPECT_EQ(got.find("runtimedev"), std::string::npos) << got;
  EXPECT_THAT(got, HasSubstr("-- app"));
  EXPECT_EQ(stripSandboxMounts("node", cmd), cmd);
  EXPECT_NE(stripSandboxMounts("flatpak.exe", " --bind /a/runtimedev /b"),
            " --bind /a/runtimedev /b");
}

TEST(Normalise, AppImageMountOnlyWhenFuse) {
  auto saved = isFuseMount;
  std::string seen;
  isFuseMount = [&seen](const std::string& dir) {
    seen = dir;
    return dir == "/tmp/.mount_CodeAB12";
  };
  EXPECT_EQ(stripAppImageMount("/tmp/.mount_CodeAB12/code --x /tmp/.mount_CodeAB12/y"),
            "<appimage>/code --x <appimage>/y");
  EXPECT_EQ(seen, "/tmp/.mount_CodeAB12");
  EXPECT_EQ(stripAppImageMount("/tmp/.mount_Other/code"), "/tmp/.mount_Other/code");
  EXPECT_EQ(stripAppImageMount("x /tmp/.mount_CodeAB12/code"), "x /tmp/.mount_CodeAB12/code");
  isFuseMount = saved;
}

TEST(MountTable, FuseMountPoints) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "90 22 0:50 / /tmp/.mount_Code\\040x rw,nosuid shared:40 - fuse.Code /dev/fuse ro\n"
      "91 22 0:51 / /tmp/.mount_Plain rw - fuse x rw\n"
      "92 22 0:52 / /tmp/.mount_Tmp rw - tmpfs tmpfs rw\n"
      "bad line without separator\n";
  struct Case {
    std::string folder;
    bool want;
  };
  const Case cases[] = {{"/tmp/.mount_Code x", true},
                        {"/tmp/.mount_Plain", true},
                        {"/tmp/.mount_Tmp", false},
                        {"/", false},
                        {"/tmp/.mount_None", false}};
  for (const Case& c : cases) EXPECT_EQ(mountIsFuse(table, c.folder), c.want) << c.folder;
  std::string longLine(70 * 1024, 'x');
  EXPECT_FALSE(mountIsFuse(longLine + "\n91 22 0:51 / /tmp/.mount_Plain rw - fuse x rw\n",
                           "/tmp/.mount_Plain"));
}

TEST(OwnProcessTree, SelfCopiesAndDescendants) {
  std::vector<Proc> list = {
      {100, 1, "quorvalith", "quorvalith guard"},
      {101, 100, "git", "git log -G runtimedev"},
      {102, 101, "cat", "cat"},
      {200, 1, "bash", "bash"},
      {201, 200, "node", "node x.woff2"},
      {300, 50, "sh", "sh"},
      {301, 300, "git", "git status"},
  };
  auto test = [](int pid, int, std::string_view, std::string_view) { return pid == 100; };
  EXPECT_EQ(ownProcessTree(list, 300, test), (std::set<int>{100, 101, 102, 300, 301}));
}

TEST(IsOwnProgram, OnlyTheExactExecutable) {
  Machine m;
  testing::TempDir td;
  std::string self = td.Write("bin/quorvalith", "binary").string();
  std::string link = (td.Path() / "bin/hardlink").string();
  fs::create_hard_link(self, link);
  std::string lookalike = td.Write("bin/other", "binary").string();
  std::string installed = m.info.Join({m.info.InstallDir(), "quorvalith"});
  std::string beside = m.info.Join({m.info.InstallDir(), "quorvalith-helper"});
  m.sys.ownExe = self;
  std::map<int, std::string> exes = {{1, self},      {2, link},   {3, lookalike},
                                     {4, installed}, {5, beside}, {6, ""}};
  m.sys.exe = [&exes](int pid) { return exes[pid]; };
  auto test = m.sys.isOwnProgram();
  struct Case {
    int pid;
    std::string cmd;
    bool want;
  };
  const Case cases[] = {
      {1, "quorvalith guard", true},
      {2, "/opt/QuorValith scan", true},  // same file under another name
      {3, "quorvalith guard", false},     // the product word alone is not enough
      {4, "quorvalith guard", true},
      {5, "quorvalith-helper", false},  // a file dropped beside the installed copy
      {6, "quorvalith guard", false},   // unknown executable
      {1, "node x.js", false},
  };
  for (const Case& c : cases) EXPECT_EQ(test(c.pid, 1, "", c.cmd), c.want) << c.pid << c.cmd;
}

TEST(CheckProcesses, FindingsAndCleanTwins) {
  Machine m;
  m.sys.I = freshSet();
  m.sys.exe = [](int) { return std::string(); };
  m.sys.procList = []() -> Result<std::vector<Proc>> {
    return std::vector<Proc>{
        {10, 1, "node", "node /home/dev/.fonts/fa-solid.woff2"},
        {11, 1, "node", "node /home/dev/app/server.js"},
        {12, 1, "python3", "python3 -c import base64;exec(b64decode('x'))"},
        {13, 1, "quorvalith", "quorvalith-runtimedev"},  // the word alone exempts nothing
        {static_cast<int>(getpid()) + 100000, static_cast<int>(getpid()), "git",
         "git log -G runtimedev"},
    };
  };
  auto found = m.sys.CheckProcesses();
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(categories(found));
  const auto& f = found[0];
  EXPECT_EQ(f.Severity, findings::Severity::Critical);
  EXPECT_EQ(f.Category, "malicious_process");
  EXPECT_EQ(f.Title, "Malicious process running: PID 10 (node)");
  EXPECT_EQ(f.Remediation,
            "kill -9 10\n  Then find its parent and persistence (see persistence findings).");
  EXPECT_EQ(f.Meta.PID, 10);
  EXPECT_TRUE(f.Meta.Kill);
  EXPECT_EQ(f.Meta.Cmd, "node /home/dev/.fonts/fa-solid.woff2");
  EXPECT_EQ(f.Meta.Matched, "node /home/dev/.fonts/fa-solid.woff2");
  ASSERT_EQ(f.Meta.Evidence.size(), 4u);
  EXPECT_THAT(f.Meta.Evidence[0],
              HasSubstr("command line contains \"node /home/dev/.fonts/fa-solid.woff2\""));
  EXPECT_THAT(f.Meta.Evidence[1], HasSubstr("strict kill marker"));
  EXPECT_EQ(f.Meta.Evidence[2], "pid 10 (node)");
  EXPECT_EQ(f.Meta.Evidence[3], "cmd: node /home/dev/.fonts/fa-solid.woff2");
  EXPECT_THAT(f.Details, HasSubstr("Pattern: "));
  EXPECT_EQ(found[1].Meta.PID, 13);
  EXPECT_EQ(found[1].Meta.Evidence[1],
            "no strict kill marker: broad indicator only, not auto-killed");
  EXPECT_FALSE(found[1].Meta.Kill);
}

// A scan started from another recorded copy of this program (an older install folder, the
// copy a self-update placed) runs git with indicator patterns; that copy and its children
// are this program, and only the installer's record makes them so.
TEST(CheckProcesses, RecordedCopiesAndTheirChildrenAreOwn) {
  Machine m;
  m.sys.I = freshSet();
  const std::string other = (m.home.Root() / "old-install" / "quorvalith").string();
  const std::string stranger = (m.home.Root() / "elsewhere" / "quorvalith").string();
  std::map<int, std::string> exes = {{500, other}, {600, stranger}};
  m.sys.exe = [&exes](int pid) { return exes.count(pid) ? exes[pid] : std::string(); };
  m.sys.procList = []() -> Result<std::vector<Proc>> {
    return std::vector<Proc>{
        {500, 1, "quorvalith", "quorvalith scan --home"},
        {501, 500, "git", "git log --all --format=%H -- lib/runtimedev.js"},
        {600, 1, "quorvalith", "quorvalith scan --home"},
        {601, 600, "git", "git log --all --format=%H -- lib/runtimedev.js"},
    };
  };
  auto pids = [&] {
    std::vector<int> out;
    for (const auto& f : m.sys.CheckProcesses()) out.push_back(f.Meta.PID);
    return out;
  };
  EXPECT_THAT(pids(), ::testing::UnorderedElementsAre(501, 601));

  fs::create_directories(m.home.DataDir());
  std::ofstream(m.home.DataDir() / "installed-sha256.json")
      << "{\"" << other << "\": \"" << std::string(64, 'a') << "\"}";
  EXPECT_THAT(pids(), ElementsAre(601));
}

TEST(CheckProcesses, UnreadableListIsOneWarning) {
  Machine m;
  m.sys.procList = []() -> Result<std::vector<Proc>> { return Fail(platform::ErrNoProcessRead); };
  auto found = m.sys.CheckProcesses();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Severity, findings::Severity::Warning);
  EXPECT_EQ(found[0].Category, "system_check_incomplete");
  EXPECT_EQ(found[0].Title, "Could not check running processes");
  EXPECT_EQ(found[0].Details,
            "The list of running processes could not be read (no process could be read), so "
            "they were not checked.");
}

TEST(CheckProcesses, WindowsKillHint) {
  auto f = processFinding(42, 1, "node.exe", "node.exe C:\\x\\a.woff2",
                          builtinSet()->Process[0].get(), nullptr, true);
  EXPECT_EQ(f.Remediation.substr(0, f.Remediation.find('\n')), "taskkill /PID 42 /F");
  EXPECT_EQ(f.Meta.Matched, "node.exe C:\\x\\a.woff2");
}

TEST(CheckProcesses, CommandLinesAreCleanedWhenShown) {
  auto f = processFinding(7, 1, "node\x1b]0;x\x07", "node /x/a.woff2 \x1b[2J\x1b[31mok",
                          builtinSet()->Process[0].get(), nullptr, false);
  std::ostringstream text;
  ui::UI ui = ui::UI::New(false, false, text, false);
  ui.Finding(f);
  EXPECT_THAT(text.str(), HasSubstr("Malicious process running: PID 7"));
  EXPECT_THAT(text.str(), HasSubstr("/x/a.woff2"));
  EXPECT_EQ(text.str().find('\x1b'), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find('\x07'), std::string::npos);
}

TEST(MatchProc, GitPathspecsOnlyForGenuineGit) {
  Machine m;
  m.sys.I = freshSet();
  testing::TempDir td;
  std::string realGit = td.Write("bin/git", "#!/bin/sh\n").string();
  fs::permissions(realGit, fs::perms::owner_all);
  std::string fakeGit = td.Write("evil/git", "#!/bin/sh\n").string();
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  m.home.SetEnv("PATH", (td.Path() / "bin").string() + ":" + path);
  std::map<int, std::string> exes = {{1, realGit}, {2, fakeGit}};
  m.sys.exe = [&exes](int pid) { return exes[pid]; };
  EXPECT_TRUE(m.sys.isRealGit(1));
  EXPECT_FALSE(m.sys.isRealGit(2));
  EXPECT_FALSE(m.sys.isRealGit(3));

  const std::string cmd = "git log -- :(exclude)runtimedev";
  EXPECT_EQ(m.sys.matchProc(1, 0, "git", cmd).first, nullptr);
  EXPECT_NE(m.sys.matchProc(2, 0, "git", cmd).first, nullptr);
  // A quote after "--" keeps the pathspecs, so even the genuine git is reported.
  EXPECT_NE(m.sys.matchProc(1, 0, "git", "git log -- ':(exclude)runtimedev'").first, nullptr);
}

TEST(MatchProc, SandboxBindsAreNotMatched) {
  Machine m;
  m.sys.I = freshSet();
  EXPECT_EQ(m.sys.matchProcess("bwrap", "bwrap --ro-bind /srv/runtimedev /app -- code").first,
            nullptr);
  EXPECT_NE(m.sys.matchProcess("sh", "sh --ro-bind /srv/runtimedev /app").first, nullptr);
}

TEST(ProcVerdicts, CleanIsRememberedMatchesAreNot) {
  auto set = freshSet();
  Machine m;
  m.sys.I = set;
  m.sys.matchProcess("node", "node clean.js");
  m.sys.matchProcess("node", "node x.woff2");
  std::string key = fmt::format("node{}node clean.js", '\0');
  EXPECT_TRUE(procVerdicts.has(set, key));
  EXPECT_FALSE(procVerdicts.has(set, fmt::format("node{}node x.woff2", '\0')));
  EXPECT_NE(m.sys.matchProcess("node", "node x.woff2").first, nullptr);  // found again
  // Another set (even with the same version) starts over.
  auto other = freshSet();
  EXPECT_FALSE(procVerdicts.has(other, key));
  procVerdicts.add(other, "k");
  EXPECT_FALSE(procVerdicts.has(set, key));
  EXPECT_EQ(procVerdicts.size(), 1u);
  for (size_t i = 0; i < procVerdictCache::kLimit + 1; ++i)
    procVerdicts.add(other, std::to_string(i));
  EXPECT_LE(procVerdicts.size(), procVerdictCache::kLimit);
}

// A process tree of our own making below a temporary folder, read through the platform.
TEST(CheckProcesses, FixtureProcTree) {
  Machine m;
  m.sys.I = freshSet();
  fs::path proc = m.home.Root() / "proc";
  auto add = [&proc](int pid, int ppid, const std::string& comm, const std::string& cmdline) {
    fs::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(proc / std::to_string(pid) / "stat") << fmt::format(
        "{} ({}) S {} {} {} 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n", pid, comm, ppid, pid, pid);
  };
  add(7, 1, "node", std::string("node\0/home/dev/.x/sstar_loader.js\0", 34));
  add(8, 1, "bash", std::string("bash\0", 5));
  add(9, 1, "kworker", "");
  m.info.ProcRoot = proc.string();
  auto found = m.sys.CheckProcesses();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "Malicious process running: PID 7 (node)");
  EXPECT_EQ(found[0].Meta.Cmd, "node /home/dev/.x/sstar_loader.js");
}

// The test's own child, a sleep whose arguments carry an indicator, is found on the real
// process list and is not this program's own.
TEST(CheckProcesses, OwnSleepChildIsFoundByItsCommandLine) {
  Machine m;
  m.sys.I = freshSet();
  m.info.ProcRoot.clear();
  std::string sleepPath = platform::LookPath("sleep");
  if (sleepPath.empty()) GTEST_SKIP() << "no sleep program";
  // A process of this test, one level down, is in the own tree and never judged.
  char a0[] = "sleep", a1[] = "30", a2[] = "runtimedev-marker";
  char* argv[] = {a0, a1, a2, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, sleepPath.c_str(), nullptr, nullptr, argv, environ), 0);
  auto found = m.sys.CheckProcesses();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (const auto& f : found) EXPECT_NE(f.Meta.PID, pid) << f.Title;

  // Listed without this process as its parent, it is judged like any other.
  m.sys.procList = [pid]() -> Result<std::vector<Proc>> {
    return std::vector<Proc>{{pid, 1, "sleep", "sleep 30 runtimedev-marker"}};
  };
  found = m.sys.CheckProcesses();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Meta.PID, pid);
}

TEST(C2Finding, Fields) {
  auto f = c2Finding("45.61.131.218", 443, 0, "", "2026.12.17.1", "linux");
  EXPECT_EQ(f.Severity, findings::Severity::Critical);
  EXPECT_EQ(f.Category, "c2_connection");
  EXPECT_EQ(f.Title, "Live connection to known malware C2 45.61.131.218:443");
  EXPECT_EQ(f.Details, "PID: 0");
  EXPECT_EQ(f.Remediation, "sudo iptables -A OUTPUT -d 45.61.131.218 -j DROP\n  Then kill PID 0.");
  EXPECT_FALSE(f.Meta.Kill);
  EXPECT_EQ(f.Meta.IP, "45.61.131.218");
  EXPECT_EQ(f.Meta.Matched, "45.61.131.218:443");
  EXPECT_THAT(f.Meta.Evidence,
              ElementsAre("established connection to 45.61.131.218:443",
                          "45.61.131.218 is on the known C2 list (indicators 2026.12.17.1)",
                          "owning process unknown (no permission to read it)"));

  std::string longCmd = "node " + std::string(600, 'a');
  f = c2Finding("1.2.3.4", 80, 9, longCmd, "v", "windows");
  EXPECT_EQ(f.Remediation,
            "netsh advfirewall firewall add rule name=\"QuorValith C2 block\" dir=out "
            "action=block remoteip=1.2.3.4\n  Then kill PID 9.");
  EXPECT_EQ(f.Meta.Evidence[2], "owning process: pid 9 " + longCmd.substr(0, 120));
  EXPECT_EQ(f.Meta.Cmd.size(), 500u);
  EXPECT_TRUE(f.Meta.Kill);
  f = c2Finding("1.2.3.4", 80, 9, "", "v", "darwin");
  EXPECT_EQ(f.Remediation.substr(0, f.Remediation.find('\n')),
            "echo 'block drop out to 1.2.3.4' | sudo pfctl -ef -");
  EXPECT_EQ(f.Meta.Evidence[2], "owning process: pid 9");
}

TEST(CheckNetwork, OneFindingPerAddressAndPort) {
  Machine m;
  m.sys.connList = []() -> Result<std::vector<Conn>> {
    return std::vector<Conn>{{"45.61.131.218", 443, 0},
                             {"45.61.131.218", 443, 77},
                             {"45.61.131.218", 8080, 77},
                             {"::ffff:95.164.17.24", 22, 0},  // a dual-stack socket
                             {"93.184.216.34", 443, 5},
                             {"::ffff:5f:a411:1218", 1, 5}};  // another spelling, not matched
  };
  auto found = m.sys.CheckNetwork();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Meta.PID, 0);
  EXPECT_EQ(found[1].Title, "Live connection to known malware C2 45.61.131.218:8080");
  EXPECT_EQ(found[2].Title, "Live connection to known malware C2 95.164.17.24:22");
  EXPECT_EQ(found[2].Meta.IP, "95.164.17.24");

  m.sys.connList = []() -> Result<std::vector<Conn>> {
    return std::vector<Conn>{{"93.184.216.34", 443, 5}};
  };
  EXPECT_THAT(m.sys.CheckNetwork(), IsEmpty());

  m.sys.connList = []() -> Result<std::vector<Conn>> { return Fail("permission denied"); };
  found = m.sys.CheckNetwork();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "Could not check network connections");
  EXPECT_EQ(found[0].Severity, findings::Severity::Warning);
}

TEST(CheckNetwork, DefaultSourceNamesTheOwner) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "samples are little-endian";
  Machine m;
  fs::path proc = m.home.Root() / "proc";
  fs::create_directories(proc / "net");
  fs::create_directories(proc / "31" / "fd");
  std::ofstream(proc / "31" / "cmdline", std::ios::binary) << std::string("node\0beacon.js\0", 15);
  std::ofstream(proc / "31" / "stat")
      << "31 (node) S 1 31 31 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0\n";
  fs::create_symlink("socket:[900]", proc / "31" / "fd" / "5");
  const std::string hdr = "  sl  local_address rem_address   st\n";
  std::ofstream(proc / "net" / "tcp") << hdr;
  // 45.61.131.218:443 seen over a dual-stack socket.
  std::ofstream(proc / "net" / "tcp6")
      << hdr
      << "   0: 00000000000000000000000000000000:1F90 0000000000000000FFFF0000DA833D2D:01BB 01 "
         "00000000:00000000 00:00000000 00000000 1000 0 900 1\n";
  m.info.ProcRoot = proc.string();
  auto found = m.sys.CheckNetwork();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "Live connection to known malware C2 45.61.131.218:443");
  EXPECT_EQ(found[0].Meta.PID, 31);
  EXPECT_EQ(found[0].Meta.Cmd, "node beacon.js");
  EXPECT_EQ(found[0].Meta.Evidence[2], "owning process: pid 31 node beacon.js");

  fs::remove(proc / "net" / "tcp");
  found = m.sys.CheckNetwork();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Category, "system_check_incomplete");
}

TEST(ScanAll, OrderAndCleanMachine) {
  Machine m;
  m.sys.procList = []() -> Result<std::vector<Proc>> {
    return std::vector<Proc>{{5, 1, "bash", "bash"}};
  };
  m.sys.connList = []() -> Result<std::vector<Conn>> { return std::vector<Conn>{}; };
  EXPECT_THAT(m.sys.ScanAll(false), IsEmpty());
  EXPECT_THAT(m.runner.Lines(),
              ElementsAre("crontab -l", "systemctl --user list-units --all --no-pager --plain"));

  m.sys.procList = []() -> Result<std::vector<Proc>> {
    return std::vector<Proc>{{5, 1, "node", "node a.woff2"}};
  };
  m.sys.connList = []() -> Result<std::vector<Conn>> {
    return std::vector<Conn>{{"45.61.131.218", 443, 5}};
  };
  auto found = m.sys.Quick();
  EXPECT_THAT(categories(found), ElementsAre("malicious_process", "c2_connection"));
}

}  // namespace
}  // namespace qv::scan
