#include "guard_hooks.h"

#include <gtest/gtest.h>

#include "helpers/helpers.h"
#include "mgmt_cmd.h"
#include "testing/temp_home.h"

namespace qv::cli {
namespace {

using namespace std::chrono_literals;

TEST(GuardHooks, PeriodicTasksInOrder) {
  const auto& h = guardHooks();
  std::vector<std::string> names;
  for (const auto& t : h.Periodic) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"housekeeping", "netblock-check", "update-confirm",
                                             "self-update"}));
  EXPECT_TRUE(h.StartRealtime);
  EXPECT_TRUE(h.UpdateIOCs);
  EXPECT_TRUE(h.UpdateMalpkgs);
  config::Config on, off;
  off.BlockC2 = false;
  EXPECT_EQ(h.Periodic[1].Interval(on), guard::Duration(24h));
  EXPECT_EQ(h.Periodic[1].Interval(off), guard::Duration::zero());
  EXPECT_EQ(h.Periodic[2].Interval(on), guard::Duration(1min));
}

TEST(GuardHooks, SelfUpdateInterval) {
  struct Case {
    bool autoUpdate;
    std::string managedBy;
    std::string version;
    int64_t interval;
    std::chrono::seconds want;
  } cases[] = {
      {true, "", "0.9.0", 21600, 21600s}, {true, "", "0.9.0-dev", 21600, 0s},
      {false, "", "0.9.0", 21600, 0s},    {true, "app", "0.9.0", 21600, 0s},
      {true, "", "0.9.0", 0, 0s},         {true, "", "0.9.0", -5, 0s},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.AutoUpdate = c.autoUpdate;
    cfg.ManagedBy = c.managedBy;
    cfg.UpdateInterval = c.interval;
    EXPECT_EQ(selfUpdateInterval(cfg, c.version), c.want) << c.version << " " << c.managedBy;
  }
}

TEST(GuardHooks, SelfUpdateFromACopyOutsideTheInstallFolderIsSkipped) {
  testing::TempHome th;
  auto g = guard::NewBare(th.DataDir().string());
  g->P = platform::New();
  g->DataDir = th.DataDir().string();
  auto saved = selfExe;
  selfExe = [] { return std::string("/elsewhere/quorvalith"); };
  selfUpdate(*g);
  selfExe = saved;
  auto log = helpers::ReadBytes(g->logPath(), 1 << 20).value_or("");
  EXPECT_NE(log.find("update: skipped, guard runs from /elsewhere/quorvalith rather than the "
                     "install dir "),
            std::string::npos)
      << log;
}

TEST(GuardHooks, NoHeartbeatReadsAsEmpty) {
  testing::TempHome th;
  auto [ver, at] = lastHeartbeat(th.DataDir().string());
  EXPECT_EQ(ver, "");
  EXPECT_EQ(at, guard::TimePoint{});
}

}  // namespace
}  // namespace qv::cli
