#include "scan/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "scan/machine_fixture.h"

namespace qv::scan {
namespace {

using platform::Proc;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const std::string kBad = "node /home/dev/.cache/vscodeupdater/index.js";

// A process table and clock of the test's making behind a watch.
struct World {
  Machine2 m;
  std::map<int, Proc> procs;
  std::map<int, std::string> exes;
  bool pidsFail = false;
  ProcWatch::Time t = ProcWatch::Time(std::chrono::seconds(1700000000));
  ProcWatch w;

  World() {
    m.sys.ownExe = "/opt/qv/quorvalith";
    m.sys.exe = [this](int pid) {
      auto it = exes.find(pid);
      return it == exes.end() ? std::string() : it->second;
    };
    w.sys = [this] { return std::make_shared<System>(m.sys); };
    w.pids = [this]() -> Result<std::vector<int>> {
      if (pidsFail) return Fail("cannot list");
      std::vector<int> ids;
      for (const auto& [pid, p] : procs) ids.push_back(pid);
      return ids;
    };
    w.info = [this](int pid) -> Result<Proc> {
      auto it = procs.find(pid);
      if (it == procs.end() || it->second.Cmd.empty()) return Fail("gone");
      return it->second;
    };
    w.list = [this]() -> Result<std::vector<Proc>> {
      std::vector<Proc> out;
      for (const auto& [pid, p] : procs) {
        if (!p.Cmd.empty()) out.push_back(p);
      }
      return out;
    };
    w.now = [this] { return t; };
    procs[10] = {10, 1, "bash", "bash"};
    procs[11] = {11, 1, "node", kBad};  // already running: left to the process check
  }
  std::vector<int> step() {
    t += 250ms;
    std::vector<int> pids;
    for (const auto& f : w.Step()) {
      EXPECT_EQ(f.Category, "malicious_process");
      EXPECT_EQ(f.Severity, findings::Severity::Critical);
      pids.push_back(f.Meta.PID);
    }
    return pids;
  }
};

TEST(ProcWatch, NewMaliciousProcessOnceAfterPriming) {
  World x;
  EXPECT_THAT(x.step(), IsEmpty());  // primes
  EXPECT_TRUE(x.w.Primed());
  EXPECT_THAT(x.step(), IsEmpty());
  x.procs[20] = {20, 10, "node", kBad};
  x.procs[21] = {21, 10, "ls", "ls -l"};
  EXPECT_EQ(x.step(), std::vector<int>{20});
  EXPECT_THAT(x.step(), IsEmpty());
  EXPECT_THAT(x.step(), IsEmpty());
}

TEST(ProcWatch, CommandLineChangesWhileYoung) {
  World x;
  x.step();
  x.procs[30] = {30, 10, "node", "node"};
  x.procs[31] = {31, 10, "node", "node"};
  EXPECT_THAT(x.step(), IsEmpty());
  x.procs[30].Cmd = kBad;  // changed within its first 2 seconds
  EXPECT_EQ(x.step(), std::vector<int>{30});
  for (int i = 0; i < 8; ++i) x.step();  // 2 seconds have passed
  x.procs[31].Cmd = kBad;
  EXPECT_THAT(x.step(), IsEmpty());
}

TEST(ProcWatch, OwnChildrenAndReusedIDs) {
  World x;
  x.procs[50] = {50, 1, "quorvalith", "quorvalith guard"};
  x.exes[50] = "/opt/qv/quorvalith";
  x.step();
  x.procs[51] = {51, 50, "git", "git log -S " + kBad};
  x.procs[52] = {52, 51, "node", kBad};
  EXPECT_THAT(x.step(), IsEmpty());
  x.procs[53] = {53, 52, "node", kBad};  // a later descendant
  EXPECT_THAT(x.step(), IsEmpty());
  // The id of a gone process of ours comes back as someone else's.
  x.procs.erase(52);
  x.procs.erase(53);
  x.step();
  x.procs[52] = {52, 10, "node", kBad};
  EXPECT_EQ(x.step(), std::vector<int>{52});
}

TEST(ProcWatch, FailedListsChangeNothing) {
  World x;
  x.pidsFail = true;
  x.step();  // priming reads the full list, not the ids
  EXPECT_TRUE(x.w.Primed());
  x.procs[60] = {60, 10, "node", kBad};
  EXPECT_THAT(x.step(), IsEmpty());
  x.pidsFail = false;
  EXPECT_EQ(x.step(), std::vector<int>{60});

  World y;
  y.w.list = []() -> Result<std::vector<Proc>> { return Fail("no list"); };
  y.step();
  EXPECT_FALSE(y.w.Primed());
  // A process without a readable command line is never looked at again.
  World z;
  z.step();
  z.procs[70] = {70, 10, "node", ""};
  EXPECT_THAT(z.step(), IsEmpty());
  z.procs[70].Cmd = kBad;
  EXPECT_THAT(z.step(), IsEmpty());
}

}  // namespace
}  // namespace qv::scan
