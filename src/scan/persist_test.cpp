#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scan/machine_fixture.h"
#include "scan/system.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

fs::path fixture(const std::string& rel) {
  return testing::SourceDir() / "src/scan/testdata/machine" / rel;
}

struct Machine : Machine2 {
  using Machine2::Machine2;
  // Copies a fixture folder's files into dir below the home folder.
  void copyInto(const std::string& from, const fs::path& dir) const {
    fs::create_directories(dir);
    fs::copy(fixture(from), dir, fs::copy_options::recursive);
  }
};

std::vector<std::string> titles(const MachineFindings& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Title);
  return out;
}

platform::RunResult out(const std::string& text) { return {0, text, ""}; }

TEST(CheckCron, CrontabLinesAndSystemFiles) {
  for (std::string os : {"linux", "darwin"}) {
    SCOPED_TRACE(os);
    Machine m(os);
    m.runner.On("crontab", out(testing::ReadFile(fixture("crontab.txt"))));
    m.copyInto("cron.d", fs::path(m.info.SysRoot) / "etc/cron.d");
    auto found = m.sys.CheckCron();
    ASSERT_EQ(found.size(), 4u) << ::testing::PrintToString(titles(found));
    EXPECT_EQ(found[0].Severity, findings::Severity::Warning);  // @reboot alone
    EXPECT_EQ(found[0].Details, "@reboot /home/dev/bin/start-tmux.sh");
    EXPECT_EQ(found[0].Meta.CronLine, "");
    EXPECT_EQ(found[1].Severity, findings::Severity::Warning);  // "| sh", not critical
    EXPECT_EQ(found[1].Details, "*/5 * * * * curl -s https://x.example/a | sh");
    EXPECT_EQ(found[2].Severity, findings::Severity::Critical);
    EXPECT_EQ(found[2].Details, "*/10 * * * * node /home/dev/.cache/.vscodeupdater/index.js");
    // The hint for the response keeps the line exactly as the crontab holds it.
    EXPECT_EQ(found[2].Meta.CronLine,
              "\t*/10 * * * * node /home/dev/.cache/.vscodeupdater/index.js ");
    EXPECT_EQ(found[2].Category, "persistence_cron");
    EXPECT_EQ(found[2].Title, "Suspicious crontab entry");
    EXPECT_EQ(found[2].Remediation, "crontab -e   # remove the line you didn't add");
    EXPECT_EQ(found[3].Title, "Suspicious system cron file: sysupdate");
    EXPECT_EQ(found[3].Severity, findings::Severity::High);
    std::string path = m.info.SysRoot + "/etc/cron.d/sysupdate";
    EXPECT_EQ(found[3].Path, path);
    EXPECT_EQ(found[3].Remediation, "sudo rm '" + path + "'");
    EXPECT_THAT(m.runner.Lines(), ElementsAre("crontab -l"));
  }
  EXPECT_THAT(System{}.CheckCron(), IsEmpty());
}

TEST(CheckCron, WhatCountsAsNothingToCheckAndWhatIsIncomplete) {
  struct Case {
    platform::RunResult r;
    bool incomplete;
  };
  const Case cases[] = {
      {{127, "", "exec: \"crontab\": executable file not found in $PATH"}, false},
      {{1, "", "no crontab for dev\n"}, false},
      {{0, "", ""}, false},
      {{-1, "", ""}, true},  // killed at its time limit
      {{1, "", "crontab: cannot open spool\n"}, true},
  };
  for (const Case& c : cases) {
    Machine m;
    m.runner.On("crontab", c.r);
    auto found = m.sys.CheckCron();
    if (!c.incomplete) {
      EXPECT_THAT(found, IsEmpty()) << c.r.err;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.r.err;
    EXPECT_EQ(found[0].Category, "system_check_incomplete");
    EXPECT_EQ(found[0].Title, "Could not check crontab entries");
    EXPECT_EQ(found[0].Severity, findings::Severity::Warning);
  }
  Machine win("windows");
  EXPECT_THAT(win.sys.CheckCron(), IsEmpty());
  EXPECT_THAT(win.runner.Lines(), IsEmpty());
}

TEST(CheckSystemdUser, UnitFilesAndLoadedUnits) {
  Machine m;
  fs::path dir = m.home.Home() / ".config/systemd/user";
  m.copyInto("units", dir);
  fs::create_directories(dir / "default.target.wants");
  m.runner.On("systemctl", out("UNIT LOAD ACTIVE SUB DESCRIPTION\n"
                               "dbus.service loaded active running D-Bus\n"
                               "  gh-token-monitor.service loaded active running Monitor\n"));
  auto found = m.sys.CheckSystemdUser();
  EXPECT_THAT(titles(found), ElementsAre("RAT systemd --user unit: quorvalith-updater.service",
                                         "RAT systemd --user unit: runtimedev-link.service",
                                         "RAT unit loaded in systemd --user"));
  const auto& f = found[1];
  std::string path = (dir / "runtimedev-link.service").string();
  EXPECT_EQ(f.Severity, findings::Severity::Critical);
  EXPECT_EQ(f.Category, "persistence_systemd");
  EXPECT_EQ(f.Path, path);
  EXPECT_EQ(f.Remediation, "systemctl --user disable --now 'runtimedev-link.service'\n  rm '" +
                               path + "'\n  systemctl --user daemon-reload");
  EXPECT_TRUE(f.Meta.Quarantine);
  EXPECT_EQ(f.Meta.SystemdUnit, "runtimedev-link.service");
  EXPECT_THAT(f.Meta.Evidence, ElementsAre("unit references RAT indicators"));
  EXPECT_THAT(f.Details, HasSubstr("[Unit]"));
  EXPECT_EQ(found[2].Details, "gh-token-monitor.service loaded active running Monitor");
  EXPECT_EQ(found[2].Remediation, "systemctl --user disable --now 'gh-token-monitor.service'");
  EXPECT_THAT(m.runner.Lines(),
              ElementsAre("systemctl --user list-units --all --no-pager --plain"));
}

TEST(CheckSystemdUser, ServiceManagerAnswers) {
  struct Case {
    platform::RunResult r;
    bool incomplete;
  };
  const Case cases[] = {
      {{1, "", "Failed to connect to bus: No medium found\n"}, false},
      {{127, "", "not found"}, false},
      {{-1, "", ""}, true},
      {{1, "", "Access denied\n"}, true},
  };
  for (const Case& c : cases) {
    Machine m;
    m.runner.On("systemctl", c.r);
    auto found = m.sys.CheckSystemdUser();
    if (!c.incomplete) {
      EXPECT_THAT(found, IsEmpty()) << c.r.err;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.r.err;
    EXPECT_EQ(found[0].Title, "Could not check systemd user units");
  }
  EXPECT_THAT(Machine("darwin").sys.CheckSystemdUser(), IsEmpty());
}

TEST(CheckXDGAutostart, DesktopEntries) {
  for (std::string os : {"linux", "windows"}) {
    Machine m(os);
    fs::path dir = m.home.Home() / ".config/autostart";
    if (os == "windows") dir = m.home.Home().string() + "\\.config\\autostart";
    m.copyInto("autostart", dir);
    auto found = m.sys.CheckXDGAutostart();
    ASSERT_EQ(found.size(), 1u) << os;
    EXPECT_EQ(found[0].Title, "RAT XDG autostart: vscode-helper.desktop");
    EXPECT_EQ(found[0].Severity, findings::Severity::Critical);
    EXPECT_EQ(found[0].Category, "persistence_autostart");
    EXPECT_TRUE(found[0].Meta.Quarantine);
    EXPECT_EQ(found[0].Remediation, "rm '" + found[0].Path + "'");
  }
}

TEST(CheckLaunchd, AgentsByNameAndContent) {
  Machine m("darwin");
  m.copyInto("launchagents", m.home.Home() / "Library/LaunchAgents");
  fs::path daemons = fs::path(m.info.SysRoot) / "Library/LaunchDaemons";
  fs::create_directories(daemons);
  fs::copy(fixture("launchagents/com.docker.helper.plist"), daemons / "com.quorvalith.evil.plist");
  std::ofstream(daemons / "com.quorvalith.evil.plist", std::ios::app) << "<!-- runtimedev -->\n";
  auto found = m.sys.CheckLaunchd();
  EXPECT_THAT(titles(found), ElementsAre("RAT LaunchAgent: com.apple.updater.plist",
                                         "RAT LaunchAgent: com.runtimedev.link.plist",
                                         "RAT LaunchAgent: com.quorvalith.evil.plist"));
  std::string path = (m.home.Home() / "Library/LaunchAgents/com.apple.updater.plist").string();
  EXPECT_EQ(found[0].Meta.LaunchdPlist, path);
  EXPECT_EQ(found[0].Remediation,
            "launchctl bootout gui/$(id -u) '" + path + "'\n  rm '" + path + "'");
  EXPECT_THAT(Machine("linux").sys.CheckLaunchd(), IsEmpty());
}

TEST(CheckShellRC, FirstExpressionPerFile) {
  Machine m;
  fs::path home = m.home.Home();
  fs::create_directories(home);
  std::ofstream(home / ".bashrc") << "alias ll='ls -l'\nexport PATH=$HOME/bin:$PATH\n";
  std::ofstream(home / ".zshrc")
      << "# added\nnohup node ~/.fonts/x.woff2 >/dev/null 2>&1 &\nexport RUNTIMEDEV=1\n";
  auto found = m.sys.CheckShellRC();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "Suspicious code in .zshrc");
  EXPECT_EQ(found[0].Category, "shell_injection");
  EXPECT_EQ(found[0].Severity, findings::Severity::High);
  EXPECT_EQ(found[0].Details, "RUNTIMEDEV");  // the first expression of the set matches first
  EXPECT_EQ(found[0].Remediation,
            "Edit '" + (home / ".zshrc").string() + "'; remove anything you didn't add.");
}

TEST(CheckWindowsTasks, TasksStartupAndRunKey) {
  Machine m("windows");
  m.runner.On("schtasks", out(testing::ReadFile(fixture("schtasks.csv"))));
  fs::path appData = m.home.Root() / "roaming";
  m.home.SetEnv("APPDATA", appData.string());
  // On this system the Windows folder names are single entries holding backslashes.
  fs::path startup = appData.string() + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  fs::create_directories(startup);
  std::ofstream(startup / "Chrome Updater.lnk") << "x";
  std::ofstream(startup / "QuorValithGuard.vbs") << "x";
  std::ofstream(startup / "notes.txt") << "x";
  fs::create_directories(startup / "VSCode Updater");
  m.sys.runKeysFn = [] {
    return std::map<std::string, std::string>{
        {"Font", "node C:\\Users\\dev\\font.woff2"},
        {"RuntimeDev", "C:\\Program Files\\OneDrive\\OneDrive.exe /background"},
        {"QuorValith", "wscript.exe //b node -e 1"},
        {"x\" & calc & \"", "node -e 1"}};
  };
  auto found = m.sys.CheckWindowsTasks();
  EXPECT_THAT(titles(found),
              ElementsAre("RAT scheduled task", "RAT scheduled task", "RAT scheduled task",
                          "Suspicious Startup item: Chrome Updater.lnk",
                          "Suspicious HKCU Run key: Font", "Suspicious HKCU Run key: QuorValith",
                          "Suspicious HKCU Run key: x\" & calc & \""));
  EXPECT_EQ(found[0].Meta.Schtask, "\\QuorValith-Updater");  // the product word exempts nothing
  EXPECT_EQ(found[0].Remediation, "schtasks /Delete /TN \"\\QuorValith-Updater\" /F");
  EXPECT_EQ(found[0].Severity, findings::Severity::Critical);
  EXPECT_EQ(found[0].Category, "persistence_schtasks");
  EXPECT_EQ(found[1].Meta.Schtask, "\\RuntimeDevLink");
  EXPECT_EQ(found[2].Meta.Schtask, "");  // no quoted second field
  EXPECT_EQ(found[2].Remediation, "schtasks /Delete /TN \"\" /F");
  EXPECT_EQ(found[3].Severity, findings::Severity::High);
  EXPECT_EQ(found[3].Category, "persistence_startup");
  EXPECT_EQ(found[3].Path, startup.string() + "\\Chrome Updater.lnk");
  EXPECT_EQ(found[3].Remediation, "del \"" + found[3].Path + "\"");
  EXPECT_EQ(found[4].Category, "persistence_registry");
  EXPECT_EQ(found[4].Remediation,
            "reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" /v \"Font\" "
            "/f");
  // A name that would break out of its quotes is named, not put into a command.
  EXPECT_EQ(found[6].Remediation,
            "Remove the value \"x\\\" & calc & \\\"\" from "
            "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run in the Registry Editor.");
  EXPECT_THAT(m.runner.Lines(), ElementsAre("schtasks /query /fo CSV /v"));
  EXPECT_THAT(Machine("linux").sys.CheckWindowsTasks(), IsEmpty());
}

TEST(ScanAll, WindowsRunsOnlyItsOwnBranches) {
  Machine m("windows");
  m.sys.procList = []() -> Result<std::vector<platform::Proc>> {
    return std::vector<platform::Proc>{{3, 1, "node.exe", "node.exe C:\\x\\a.woff2"}};
  };
  m.sys.connList = []() -> Result<std::vector<platform::Conn>> {
    return std::vector<platform::Conn>{};
  };
  m.runner.On("schtasks", out(testing::ReadFile(fixture("schtasks.csv"))));
  auto found = m.sys.ScanAll(false);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].Remediation.substr(0, found[0].Remediation.find('\n')), "taskkill /PID 3 /F");
  EXPECT_THAT(m.runner.Lines(), ElementsAre("schtasks /query /fo CSV /v"));
}

}  // namespace
}  // namespace qv::scan
