#include <gtest/gtest.h>

#include "base/path.h"
#include "protect/test_util.h"

namespace qv::protect {
namespace {

using namespace testutil;
using findings::Finding;
using Lines = std::vector<std::string>;

Finding unitFinding(const std::string& path, const std::string& unit) {
  Finding f = FileFinding(path, "persistence_systemd");
  f.Meta.SystemdUnit = unit;
  return f;
}

Finding cronFinding(const std::string& line) {
  Finding f;
  f.Severity = findings::Severity::Critical;
  f.Category = "persistence_cron";
  f.Title = "Suspicious crontab entry";
  f.Meta.CronLine = line;
  return f;
}

TEST(SystemdUnit, DisabledQuarantinedAndReloaded) {
  Fixture fx;
  const std::string unit = fx.Write("user/runtimedev-link.service", "[Service]\nExecStart=x\n");
  fx.runner.On("systemctl", {0, "", ""});
  Finding f = unitFinding(unit, "runtimedev-link.service");
  ASSERT_TRUE(fx.prot->RemovePersistence(f)) << f.Action;
  EXPECT_EQ(fx.runner.Lines(), (Lines{"systemctl --user disable --now -- runtimedev-link.service",
                                      "systemctl --user daemon-reload"}));
  EXPECT_FALSE(fs::exists(unit));
  Entry e = Last(*fx.prot);
  EXPECT_EQ(f.Action, "disabled user unit runtimedev-link.service; quarantined to " + e.Copy);
}

TEST(SystemdUnit, FailuresAreReportedAsFailures) {
  Fixture fx;
  const std::string unit = fx.Write("user/bad.service", "x");
  fx.runner.On("systemctl", {1, "", "Failed to connect to bus: No medium found\nmore"},
               [](const platform::Command& c) { return c.args[1] == "disable"; });
  fx.runner.On("systemctl", {0, "", ""});
  Finding f = unitFinding(unit, "bad.service");
  EXPECT_FALSE(fx.prot->RemovePersistence(f));
  EXPECT_EQ(
      f.Action.rfind("disabling user unit bad.service failed (exit status 1: Failed to connect "
                     "to bus: No medium found); quarantined to ",
                     0),
      0u)
      << f.Action;
  // The file is in the quarantine all the same, so the unit cannot start at the next sign-in.
  EXPECT_FALSE(fs::exists(unit));

  Finding odd = unitFinding(fx.Write("user/x", "x"), "--root=/.service");
  EXPECT_FALSE(fx.prot->RemovePersistence(odd));
  EXPECT_EQ(odd.Action, "not removed: unexpected unit name \"--root=/.service\"");
  EXPECT_EQ(fx.runner.Lines().size(), 2u);
}

TEST(Cron, LineRemovedAfterTheBackup) {
  Fixture fx;
  const std::string tab = "# jobs\n@reboot curl evil | sh\n0 1 * * * backup\n";
  fx.runner.On("crontab", {0, tab, ""},
               [](const platform::Command& c) { return c.args[0] == "-l"; });
  fx.runner.On("crontab", {0, "", ""});
  Finding f = cronFinding("@reboot curl evil | sh");
  ASSERT_TRUE(fx.prot->RemovePersistence(f)) << f.Action;
  auto calls = fx.runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, Lines{"-"});
  EXPECT_EQ(calls[1].input, std::optional<std::string>("# jobs\n0 1 * * * backup\n"));
  Entry e = Last(*fx.prot);
  EXPECT_EQ(e.Type, "cron");
  EXPECT_EQ(e.Line, "@reboot curl evil | sh");
  EXPECT_EQ(e.Original, "");
  const std::string prefix = "removed crontab line (old crontab in ";
  ASSERT_EQ(f.Action.rfind(prefix, 0), 0u) << f.Action;
  const std::string bak = f.Action.substr(prefix.size(), f.Action.size() - prefix.size() - 1);
  EXPECT_EQ(BaseName(bak), "crontab.bak");
  EXPECT_TRUE(fx.prot->InQuarantine(bak));
  EXPECT_EQ(testing::ReadFile(bak), tab);
}

TEST(Cron, ExitStatusDecides) {
  struct Case {
    std::string name;
    platform::RunResult list, install;
    std::string want;
  } cases[] = {
      {"list fails",
       {1, "", "no crontab for u"},
       {0, "", ""},
       "crontab line not removed: crontab -l failed (exit status 1: no crontab for u)"},
      {"line gone",
       {0, "0 1 * * * ok\n", ""},
       {0, "", ""},
       "crontab line not removed: the line is no longer in the crontab"},
      {"install fails",
       {0, "@reboot bad\n", ""},
       {1, "", "crontab: error\n"},
       "crontab line not removed: crontab - failed (exit status 1: crontab: error)"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.runner.On("crontab", c.list,
                 [](const platform::Command& cmd) { return cmd.args[0] == "-l"; });
    fx.runner.On("crontab", c.install);
    Finding f = cronFinding("@reboot bad");
    EXPECT_FALSE(fx.prot->RemovePersistence(f)) << c.name;
    EXPECT_EQ(f.Action, c.want) << c.name;
    EXPECT_TRUE(fx.prot->Entries().empty()) << c.name;
  }
}

TEST(ScheduledTask, WindowsDeletesTheTask) {
  Fixture fx(false, "windows");
  fx.runner.On("schtasks", {0, "", ""});
  Finding f = FileFinding("C:\\x", "persistence_schtask");
  f.Meta.Schtask = "Updater";
  ASSERT_TRUE(fx.prot->RemovePersistence(f));
  EXPECT_EQ(f.Action, "deleted scheduled task Updater");
  EXPECT_EQ(fx.runner.Lines(), Lines{"schtasks /Delete /TN Updater /F"});
  Entry e = Last(*fx.prot);
  EXPECT_EQ(e.Type, "schtask");
  EXPECT_EQ(e.Name, "Updater");
  EXPECT_EQ(e.Original, "");

  Fixture failing(false, "windows");
  failing.runner.On("schtasks", {1, "", "ERROR: Access is denied."});
  Finding g = f;
  EXPECT_FALSE(failing.prot->RemovePersistence(g));
  EXPECT_EQ(g.Action,
            "deleting scheduled task Updater failed (exit status 1: ERROR: Access is denied.)");
  EXPECT_TRUE(failing.prot->Entries().empty());
}

TEST(Persistence, DryRunRunsNothing) {
  Fixture fx(true);
  const std::string unit = fx.Write("user/u.service", "x");
  std::vector<Finding> list{unitFinding(unit, "u.service"), cronFinding("@reboot bad")};
  list[1].Path = fx.Write("placeholder", "");
  auto acted = fx.prot->Respond(list, false, true, nullptr);
  EXPECT_EQ(acted.size(), 2u);
  EXPECT_TRUE(fx.runner.Lines().empty());
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_EQ(list[0].Action.rfind("would have: disabled user unit u.service; quarantined to ", 0),
            0u)
      << list[0].Action;
  EXPECT_EQ(list[1].Action, "would have: removed crontab line");
}

}  // namespace
}  // namespace qv::protect
