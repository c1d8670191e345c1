#include "platform/proc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

extern char** environ;

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string statLine(int pid, const std::string& comm, int ppid, int session, int tty,
                     uint64_t start) {
  return fmt::format("{} ({}) S {} {} {} {} -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 {} 1000 200\n",
                     pid, comm, ppid, pid, session, tty, start);
}

// A made-up process file system below a temporary folder.
class FakeProc {
 public:
  FakeProc() { dir_.Write("stat", "cpu 1 2 3\nbtime 1700000000\n"); }
  std::string Root() const { return dir_.Path().string(); }
  Info Linux() const { return Info{.OS = "linux", .ProcRoot = Root()}; }

  void Add(int pid, const std::string& cmdline, const std::string& stat) {
    fs::create_directories(dir_.Path() / std::to_string(pid) / "fd");
    Write(pid, "cmdline", cmdline);
    if (!stat.empty()) Write(pid, "stat", stat);
  }
  void Write(int pid, const std::string& file, const std::string& content) const {
    dir_.Write(std::to_string(pid) + "/" + file, content);
  }
  void Remove(int pid, const std::string& file) const {
    fs::remove(dir_.Path() / std::to_string(pid) / file);
  }
  void Link(int pid, const std::string& file, const std::string& target) const {
    fs::path p = dir_.Path() / std::to_string(pid) / file;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }

 private:
  testing::TempDir dir_;
};

TEST(ParseProcStat, Fields) {
  auto st = ParseProcStat(statLine(42, "node", 7, 40, 34816, 12345));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "node");
  EXPECT_EQ(st->ppid, 7);
  EXPECT_EQ(st->session, 40);
  EXPECT_EQ(st->tty, 34816);
  EXPECT_EQ(st->startTicks, 12345u);

  // A name may hold blanks and parentheses.
  st = ParseProcStat(statLine(42, "a) (b c", 1, 42, 0, 9));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "a) (b c");
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->session, 42);

  for (const char* bad : {"", "42 node S 1 2 3", "42 (node) S 1 2 3 4",
                          "42 (x) S a 1 2 3 4 5 6 7 "
                          "8 9 10 11 12 13 14 15 16 17 18 19 20"}) {
    EXPECT_FALSE(ParseProcStat(bad)) << bad;
  }
}

TEST(JoinCmdline, Cases) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"node\0server.js\0"s, "node server.js"},
      {"node\0\0--flag\0"s, "node --flag"},
      {"single"s, "single"},
      {"a b\0c\0"s, "a b c"},
      {""s, ""},
      {"\0\0"s, ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(JoinCmdline(raw), want);
}

TEST(ParseNetTCP, ReadsRemoteEndAndState) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "samples are little-endian";
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1001 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0F02000A:D4C2 22D8B85D:01BB 01 00000000:00000000 02:00000A2B 00000000  1000        0 "
      "2002 2 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:8B2A 0100007F:1F90 02 00000000:00000000 00:00000000 00000000  1000        0 "
      "3003 1\n"
      "   3: garbage\n";
  auto e = ParseNetTCP(v4, false);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].remoteIP, "0.0.0.0");
  EXPECT_EQ(e[0].state, "LISTEN");
  EXPECT_EQ(e[1].remoteIP, "93.184.216.34");
  EXPECT_EQ(e[1].remotePort, 443u);
  EXPECT_EQ(e[1].state, "ESTABLISHED");
  EXPECT_EQ(e[1].inode, 2002u);
  EXPECT_EQ(e[2].remoteIP, "127.0.0.1");
  EXPECT_EQ(e[2].remotePort, 8080u);
  EXPECT_EQ(e[2].state, "SYN_SENT");

  const char* v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:A000 01 "
      "00000000:00000000 00:00000000 00000000  1000        0 4004 1\n"
      "   1: 00000000000000000000000000000000:1F90 B80D0120000000000000000001000000:0050 02 "
      "00000000:00000000 00:00000000 00000000  1000        0 5005 1\n"
      "   2: 00000000000000000000000000000000:1F90 0000000000000000FFFF000004030201:0016 01 "
      "00000000:00000000 00:00000000 00000000  1000        0 6006 1\n";
  e = ParseNetTCP(v6, true);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].remoteIP, "::1");
  EXPECT_EQ(e[0].remotePort, 40960u);
  EXPECT_EQ(e[1].remoteIP, "2001:db8::1");
  EXPECT_EQ(e[1].state, "SYN_SENT");
  EXPECT_EQ(e[2].remoteIP, "1.2.3.4");  // an IPv4 peer of an IPv6 socket
  EXPECT_EQ(e[2].remotePort, 22u);

  EXPECT_THAT(ParseNetTCP(v4, true), IsEmpty());  // wrong address width
}

TEST(ClassifyStdin, Kinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"pipe:[4026]", "pipe"},
      {"socket:[99]", "socket"},
      {"/dev/null", "null"},
      {"/dev/pts/3", "tty"},
      {"/dev/tty1", "tty"},
      {"/dev/ttyS0", "tty"},
      {"/dev/console", "tty"},
      {"/home/u/input.txt", "file"},
      {"anon_inode:[eventfd]", "file"},
      {"", ""},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(ClassifyStdin(link), want) << link;
}

TEST(ParseMacProcIO, Cases) {
  struct Case {
    const char* ps;
    const char* lsof;
    bool known, tty;
    const char* in;
    const char* cwd;
  };
  const Case cases[] = {
      {"ttys001\n", "p12\nf0\ntCHR\nn/dev/ttys001\nfcwd\ntDIR\nn/Users/u/proj\n", true, true, "tty",
       "/Users/u/proj"},
      {"??\n", "p12\nfcwd\ntDIR\nn/\nf0\ntPIPE\nn->0x1\n", true, false, "pipe", "/"},
      {"-", "p12\nf0\ntFIFO\nn\n", true, false, "pipe", ""},
      {"??", "p12\nf0\ntunix\nn->0x2\n", true, false, "socket", ""},
      {"??", "p12\nf0\ntIPv6\nn[::1]:1\n", true, false, "socket", ""},
      {"??", "p12\nf0\ntCHR\nn/dev/null\n", true, false, "null", ""},
      {"??", "p12\nf0\ntREG\nn/tmp/in\n", true, false, "file", ""},
      {"??", "", true, false, "", ""},
      {"  \n", "p12\nf0\ntPIPE\n", false, false, "", ""},
  };
  for (const Case& c : cases) {
    ProcIO io = ParseMacProcIO(c.ps, c.lsof);
    EXPECT_EQ(io.Known, c.known) << c.lsof;
    EXPECT_EQ(io.TTY, c.tty) << c.lsof;
    EXPECT_EQ(io.Stdin, c.in) << c.lsof;
    EXPECT_EQ(io.Cwd, c.cwd) << c.lsof;
    EXPECT_FALSE(io.SessionLeader);
  }
}

TEST(ProcessList, KeepsProcessesWithACommandLine) {
  using namespace std::string_literals;
  FakeProc fp;
  fp.Add(300, "node\0/srv/app.js\0"s, statLine(300, "node", 1, 300, 0, 5));
  fp.Add(2, "", statLine(2, "kthreadd", 0, 0, 0, 1));  // kernel thread: no command line
  fp.Add(77, "sh\0-c\0x\0"s, "");                      // stat unreadable
  fp.Add(15, "/opt/tools/very-long-program-name\0--x\0"s,
         statLine(15, "very-long-progr", 1, 15, 0, 5));
  fp.Add(16, "/usr/bin/other\0"s, statLine(16, "very-long-progr", 1, 16, 0, 5));
  fp.Add(90, "x\0"s, "");
  fp.Remove(90, "cmdline");  // gone while listing
  fs::create_directories(fp.Root() + "/self");
  fs::create_directories(fp.Root() + "/net");

  Info info = fp.Linux();
  auto pids = info.PIDs();
  ASSERT_TRUE(pids);
  EXPECT_THAT(*pids, ElementsAre(2, 15, 16, 77, 90, 300));

  auto list = info.ProcessList();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].PID, 15);
  EXPECT_EQ((*list)[0].Name, "very-long-program-name");
  EXPECT_EQ((*list)[0].Cmd, "/opt/tools/very-long-program-name --x");
  EXPECT_EQ((*list)[1].Name, "very-long-progr");
  EXPECT_EQ((*list)[2].PID, 77);
  EXPECT_EQ((*list)[2].Name, "");
  EXPECT_EQ((*list)[2].PPID, 0);
  EXPECT_EQ((*list)[2].Cmd, "sh -c x");
  EXPECT_EQ((*list)[3].PID, 300);
  EXPECT_EQ((*list)[3].PPID, 1);
  EXPECT_EQ((*list)[3].Name, "node");
  EXPECT_EQ(info.Processes().size(), 4u);
}

TEST(ProcessList, Failures) {
  FakeProc fp;
  fp.Add(2, "", statLine(2, "kthreadd", 0, 0, 0, 1));
  Info info = fp.Linux();
  auto list = info.ProcessList();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(ErrNoProcessRead));
  EXPECT_EQ(list.error().Text(), "no process could be read");
  EXPECT_THAT(info.Processes(), IsEmpty());

  Info missing{.OS = "linux", .ProcRoot = fp.Root() + "/nowhere"};
  EXPECT_FALSE(missing.PIDs());
  EXPECT_FALSE(missing.ProcessList());
  EXPECT_THAT(missing.Processes(), IsEmpty());
}

TEST(ProcInfo, Cases) {
  using namespace std::string_literals;
  FakeProc fp;
  fp.Add(10, "python3\0-m\0http.server\0"s, statLine(10, "python3", 4, 10, 0, 5));
  fp.Add(11, " \0\t\0"s, statLine(11, "blank", 1, 11, 0, 5));
  fp.Add(12, "x"s, "");
  fp.Remove(12, "cmdline");
  Info info = fp.Linux();

  auto p = info.ProcInfo(10);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PID, 10);
  EXPECT_EQ(p->PPID, 4);
  EXPECT_EQ(p->Name, "python3");
  EXPECT_EQ(p->Cmd, "python3 -m http.server");

  auto blank = info.ProcInfo(11);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "process has no command line");

  auto gone = info.ProcInfo(99);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));

  auto unreadable = info.ProcInfo(12);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Text(), HasSubstr("read command line of process 12"));
}

TEST(ConnectionList, OutgoingToOtherHostsWithOwners) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "samples are little-endian";
  FakeProc fp;
  const std::string hdr = "  sl  local_address rem_address   st\n";
  fp.Add(50, std::string("curl\0", 5), statLine(50, "curl", 1, 50, 0, 1));
  fp.Add(60, std::string("ssh\0", 4), statLine(60, "ssh", 1, 60, 0, 1));
  fs::create_directories(fp.Root() + "/net");
  auto line = [](int sl, const char* rem, const char* st, int inode) {
    return fmt::format(
        "{:4}: 0F02000A:D4C2 {} {} 00000000:00000000 00:00000000 00000000 1000 0 "
        "{} 1\n",
        sl, rem, st, inode);
  };
  std::string tcp = hdr + line(0, "00000000:0000", "0A", 100) +  // listening
                    line(1, "0100007F:1F90", "01", 101) +        // loopback
                    line(2, "22D8B85D:01BB", "01", 102) +        // kept, owned by 50
                    line(3, "0A0A0A0A:0050", "06", 103) +        // TIME_WAIT
                    line(4, "04030201:0016", "02", 104);         // kept, SYN_SENT, no owner
  std::string tcp6 = hdr + line(0, "00000000000000000000000001000000:A000", "01", 105) +  // ::1
                     line(1, "B80D0120000000000000000001000000:0050", "01", 106);  // kept, 60
  std::ofstream(fp.Root() + "/net/tcp") << tcp;
  fp.Link(50, "fd/0", "/dev/null");
  fp.Link(50, "fd/3", "socket:[102]");
  fp.Link(60, "fd/4", "socket:[106]");
  fp.Link(60, "fd/5", "pipe:[106]");
  Info info = fp.Linux();

  // Without tcp6 (IPv6 switched off) the IPv4 list is the answer.
  auto conns = info.ConnectionList();
  ASSERT_TRUE(conns) << conns.error().Text();
  ASSERT_EQ(conns->size(), 2u);
  EXPECT_EQ((*conns)[0].IP, "93.184.216.34");
  EXPECT_EQ((*conns)[0].Port, 443u);
  EXPECT_EQ((*conns)[0].PID, 50);
  EXPECT_EQ((*conns)[1].IP, "1.2.3.4");
  EXPECT_EQ((*conns)[1].Port, 22u);
  EXPECT_EQ((*conns)[1].PID, 0);

  std::ofstream(fp.Root() + "/net/tcp6") << tcp6;
  conns = info.ConnectionList();
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->size(), 3u);
  EXPECT_EQ((*conns)[2].IP, "2001:db8::1");
  EXPECT_EQ((*conns)[2].PID, 60);
  EXPECT_EQ(info.Connections().size(), 3u);

  auto some = info.MatchingConnections([](const std::string& ip) { return ip == "1.2.3.4"; });
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Port, 22u);

  fs::remove(fp.Root() + "/net/tcp");
  EXPECT_FALSE(info.ConnectionList());
  EXPECT_FALSE(info.MatchingConnections([](const std::string&) { return true; }));
  EXPECT_THAT(info.Connections(), IsEmpty());
}

TEST(ConnectionList, MatchingLooksUpOnlyTheOwnersOfMatches) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "samples are little-endian";
  FakeProc fp;
  fp.Add(70, std::string("node\0x.js\0", 10), statLine(70, "node", 1, 70, 0, 1));
  fp.Add(80, std::string("curl\0", 5), statLine(80, "curl", 1, 80, 0, 1));
  fs::create_directories(fp.Root() + "/net");
  const std::string hdr = "  sl  local_address rem_address   st\n";
  std::ofstream(fp.Root() + "/net/tcp") << hdr;
  // An IPv4 peer over a dual-stack socket (::ffff:1.2.3.4), and a plain IPv6 peer.
  std::ofstream(fp.Root() + "/net/tcp6")
      << hdr
      << "   0: 00000000000000000000000000000000:1F90 0000000000000000FFFF000004030201:01BB 01 "
         "00000000:00000000 00:00000000 00000000 1000 0 700 1\n"
      << "   1: 00000000000000000000000000000000:1F90 B80D0120000000000000000001000000:0050 01 "
         "00000000:00000000 00:00000000 00000000 1000 0 800 1\n";
  fp.Link(70, "fd/3", "socket:[700]");
  fp.Link(80, "fd/3", "socket:[800]");
  Info info = fp.Linux();
  auto got = info.MatchingConnections([](const std::string& ip) { return ip == "1.2.3.4"; });
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].IP, "1.2.3.4");
  EXPECT_EQ((*got)[0].Port, 443u);
  EXPECT_EQ((*got)[0].PID, 70);
  // An empty test passes nothing.
  got = info.MatchingConnections(nullptr);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, IsEmpty());
}

TEST(ProcFacts, ExeStartAndSameProcess) {
  using namespace std::string_literals;
  FakeProc fp;
  testing::TempDir bin;
  auto real = bin.Write("real/node", "binary");
  fs::create_symlink(real, bin.Path() / "node-link");
  fp.Add(20, "node\0/srv/app.js\0--port\0"s + "8080"s, statLine(20, "node", 1, 20, 0, 250));
  fp.Link(20, "exe", (bin.Path() / "node-link").string());
  fp.Add(21, "x\0"s, "");
  fp.Link(21, "exe", "/usr/bin/gone (deleted)");
  fp.Add(22, "y\0"s, "");
  fp.Remove(22, "cmdline");
  Info info = fp.Linux();

  EXPECT_EQ(info.ProcExe(20), real.string());
  EXPECT_EQ(info.ProcExe(21), "/usr/bin/gone (deleted)");
  EXPECT_EQ(info.ProcExe(22), "");
  EXPECT_EQ(info.ProcExe(99), "");

  const int64_t started = 1700000000000 + 250 * 1000 / sysconf(_SC_CLK_TCK);
  EXPECT_EQ(info.ProcStarted(20), started);
  EXPECT_EQ(info.ProcStarted(21), 0);  // no stat
  EXPECT_EQ(info.ProcStarted(99), 0);

  struct Case {
    int pid;
    const char* cmd;
    int64_t started;
    bool want;
  };
  const Case cases[] = {
      {20, "node /srv/app.js --port 8080", started, true},
      {20, "node /srv/app.js --po...", started, true},  // shortened form
      {20, "node /srv/app.js --port 8080", 0, true},    // no time to compare
      {20, "node /srv/app.js --port 8080", started + 1, false},
      {20, "python /srv/app.js", started, false},
      {20, "...", started, true},
      {20, "", 0, true},
      {21, "x", 12345, true},           // start time unreadable: no rejection
      {21, "y", 12345, false},          // but the command line still counts
      {22, "anything", started, true},  // neither readable
      {99, "", 0, false},
      {0, "", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(info.SameProcess(c.pid, c.cmd, c.started), c.want) << c.pid << " " << c.cmd;
  }
}

TEST(ProcIO, Linux) {
  FakeProc fp;
  fp.Add(30, "node", statLine(30, "node", 1, 30, 34817, 1));
  fp.Link(30, "fd/0", "pipe:[777]");
  fp.Link(30, "cwd", "/home/u/proj");
  fp.Add(31, "node", statLine(31, "node", 1, 5, 0, 1));
  fp.Link(31, "fd/0", "socket:[9]");
  fp.Add(32, "node", statLine(32, "node", 1, 32, 0, 1));  // fd/0 unreadable
  fp.Add(33, "node", "");
  fp.Link(33, "fd/0", "/dev/null");
  Info info = fp.Linux();

  ProcIO io = info.ProcIO(30);
  EXPECT_TRUE(io.Known);
  EXPECT_TRUE(io.TTY);
  EXPECT_TRUE(io.SessionLeader);
  EXPECT_EQ(io.Stdin, "pipe");
  EXPECT_EQ(io.Cwd, "/home/u/proj");

  io = info.ProcIO(31);
  EXPECT_TRUE(io.Known);
  EXPECT_FALSE(io.TTY);
  EXPECT_FALSE(io.SessionLeader);
  EXPECT_EQ(io.Stdin, "socket");
  EXPECT_EQ(io.Cwd, "");

  for (int pid : {32, 33, 99}) {
    io = info.ProcIO(pid);
    EXPECT_FALSE(io.Known) << pid;
    EXPECT_EQ(io.Stdin, "") << pid;
    EXPECT_EQ(io.Cwd, "") << pid;
  }

  // Windows knows only the working folder.
  Info win = info;
  win.OS = "windows";
  io = win.ProcIO(30);
  EXPECT_FALSE(io.Known);
  EXPECT_FALSE(io.TTY);
  EXPECT_EQ(io.Stdin, "");
  EXPECT_EQ(io.Cwd, "/home/u/proj");
  EXPECT_EQ(win.ProcIO(99).Cwd, "");
}

TEST(ProcIO, MacAsksPsAndLsof) {
  testing::FakeRunner fake;
  fake.Once("ps", {0, "ttys002\n", ""});
  fake.On("lsof", {0, "p41\nf0\ntCHR\nn/dev/ttys002\nfcwd\ntDIR\nn/Users/u\n", ""});
  fake.Once("ps", {1, "", "no such process"});
  Info mac{.OS = "darwin", .runner = fake.AsRunner()};
  ProcIO io = mac.ProcIO(41);
  EXPECT_TRUE(io.Known);
  EXPECT_TRUE(io.TTY);
  EXPECT_EQ(io.Stdin, "tty");
  EXPECT_EQ(io.Cwd, "/Users/u");
  io = mac.ProcIO(42);
  EXPECT_FALSE(io.Known);
  EXPECT_THAT(fake.Lines(), ElementsAre("ps -o tty= -p 41", "lsof -n -P -a -p 41 -d 0,cwd -F ftn",
                                        "ps -o tty= -p 42"));
  auto calls = fake.Calls();
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(5));
  EXPECT_EQ(calls[1].limit, std::chrono::seconds(5));
}

TEST(Kill, RefusesWithoutStartingAnything) {
  testing::FakeRunner fake;
  fake.On("taskkill", {0, "", ""});
  Info win{.OS = "windows", .runner = fake.AsRunner()};
  Info lin{.OS = "linux", .runner = fake.AsRunner()};
  for (int pid : {0, -1, -4711, static_cast<int>(getpid())}) {
    EXPECT_FALSE(win.Kill(pid)) << pid;
    EXPECT_FALSE(lin.Kill(pid)) << pid;
  }
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

TEST(Kill, WindowsEndsTheTreeWithTaskkill) {
  testing::FakeRunner fake;
  fake.Once("taskkill", {0, "SUCCESS", ""});
  fake.Once("taskkill", {128, "", "ERROR: not found"});
  Info win{.OS = "windows", .runner = fake.AsRunner()};
  EXPECT_TRUE(win.Kill(4242));
  EXPECT_FALSE(win.Kill(4243));
  EXPECT_THAT(fake.Lines(), ElementsAre("taskkill /PID 4242 /F /T", "taskkill /PID 4243 /F /T"));
  EXPECT_EQ(fake.Calls()[0].limit, std::chrono::seconds(20));
  EXPECT_THAT(fake.Calls()[0].env, IsEmpty());
}

// The real system: this test program itself and a child it starts.
TEST(ProcReal, ThisProcessAndAChild) {
  Info info = New();
  int self = static_cast<int>(getpid());
  auto me = info.ProcInfo(self);
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_THAT(me->Cmd, HasSubstr("qv_platform_test"));
  EXPECT_EQ(me->PPID, static_cast<int>(getppid()));
  EXPECT_EQ(info.ProcExe(self), Exe());
  int64_t started = info.ProcStarted(self);
  EXPECT_GT(started, 0);
  EXPECT_TRUE(info.SameProcess(self, me->Cmd, started));
  EXPECT_FALSE(info.SameProcess(self, me->Cmd, started - 60000));
  EXPECT_TRUE(info.ProcIO(self).Known);

  auto list = info.ProcessList();
  ASSERT_TRUE(list) << list.error().Text();
  bool found = false;
  for (const Proc& p : *list) found = found || p.PID == self;
  EXPECT_TRUE(found);
  EXPECT_TRUE(info.ConnectionList()) << info.ConnectionList().error().Text();

  pid_t child = -1;
  char sleepArg0[] = "sleep";
  char sleepArg1[] = "30";
  char* argv[] = {sleepArg0, sleepArg1, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(info.Kill(child));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(IsAdmin, FollowsTheEffectiveUser) {
  auto saved = EffectiveUID;
  EffectiveUID = [] { return 0; };
  EXPECT_TRUE(IsAdmin());
  EffectiveUID = [] { return 1000; };
  EXPECT_FALSE(IsAdmin());
  EffectiveUID = saved;
}

}  // namespace
}  // namespace qv::platform
