#include "status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "cli_fixture.h"
#include "protection_cmd.h"
#include "testing/fake_runner.h"

namespace {

using qv::cli::check;
using qv::cli::health;
using qv::cli::StatusRow;
using qv::cli::test::Cli;
namespace fs = std::filesystem;

constexpr time_t kNow = 1797081600;  // 2026-12-12 13:20:00 UTC
constexpr int64_t kDay = 86400;

// Everything in place: fresh guard, native watching, autostart, persistent block, hardened
// editors, current indicators, a recent sweep with nothing serious.
health protectedHealth() {
  health h;
  h.alive = true;
  h.guardVersion = "0.8.0";
  h.realtime = "fsnotify";
  h.service = "active";
  h.firewall = "active (persistent; 12 IPs, 30 hosts; applied 2h ago; indicators 2026.12.01)";
  h.editors = {{"Cursor", "off"}, {"VS Code", "off"}};
  h.iocVersion = "2026.12.01-1";
  h.now = kNow;
  h.lastFull = kNow - 3600;
  h.repos = 7;
  h.haveReport = true;
  return h;
}

class UTCZone : public ::testing::Test {
 protected:
  qv::testing::LocalTimeUTC utc_;
};

TEST_F(UTCZone, ScoreAndVerdictTable) {
  struct Case {
    const char* name;
    void (*edit)(health&);
    int sum;
    const char* verdict;
  };
  const Case cases[] = {
      {"everything in place", [](health&) {}, 100, "PROTECTED"},
      {"guard stopped", [](health& h) { h.alive = false; }, 60, "AT RISK"},
      {"polling watcher", [](health& h) { h.realtime = "poll"; }, 93, "PROTECTED"},
      {"watch limit reached", [](health& h) { h.realtime = "fsnotify+poll"; }, 97, "PROTECTED"},
      {"no sweep finished", [](health& h) { h.haveReport = false; }, 80, "PARTLY PROTECTED"},
      {"one high finding", [](health& h) { h.high = 1; }, 80, "THREATS FOUND"},
      {"refresh failed", [](health& h) { h.firewall += " - last refresh failed: timeout"; }, 95,
       "PROTECTED"},
      {"until reboot", [](health& h) { h.firewall = "active until reboot (3 IPs, 4 hosts) - x"; },
       95, "PROTECTED"},
      {"not blocked", [](health& h) { h.firewall = "not active - install"; }, 90, "PROTECTED"},
      {"one of three editors",
       [](health& h) {
         h.editors = {{"A", "off"}, {"B", "on"}, {"C", "<unset>"}};
       },
       93, "PROTECTED"},
      {"no editor", [](health& h) { h.editors.clear(); }, 100, "PROTECTED"},
      {"undated indicators", [](health& h) { h.iocVersion = "builtin"; }, 100, "PROTECTED"},
      {"old indicators", [](health& h) { h.iocVersion = "2026.10.01"; }, 97, "PROTECTED"},
      {"sweep exactly a day ago", [](health& h) { h.lastFull = h.now - kDay; }, 100, "PROTECTED"},
      {"sweep a day and a second ago", [](health& h) { h.lastFull = h.now - kDay - 1; }, 95,
       "PROTECTED"},
      {"service missing",
       [](health& h) {
         h.service = "not installed";
         h.alive = false;
       },
       50, "AT RISK"},
  };
  for (const auto& c : cases) {
    health h = protectedHealth();
    c.edit(h);
    const auto list = h.checks();
    ASSERT_EQ(list.size(), 8u) << c.name;
    int max = 0;
    for (const auto& k : list) max += k.max;
    EXPECT_EQ(max, 100) << c.name;
    EXPECT_EQ(qv::cli::scoreOf(list), c.sum) << c.name;
    EXPECT_EQ(qv::cli::verdictOf(list, h).word, c.verdict) << c.name;
  }
}

TEST_F(UTCZone, ChecksCarryTheirNotesAndFixes) {
  health h = protectedHealth();
  auto list = h.checks();
  EXPECT_EQ(list[0], (check{"Background guard", 25, 25, "alive, v0.8.0", ""}));
  EXPECT_EQ(list[1].note, "every file is checked as it is written (fsnotify)");
  EXPECT_EQ(list[2], (check{"Starts when you sign in", 10, 10, "active", ""}));
  EXPECT_EQ(list[4].note, "2 editors hardened");
  EXPECT_EQ(list[5].note, "2026.12.01-1");
  EXPECT_EQ(list[6].note, "2026-12-12 12:20, 7 repositories");
  EXPECT_EQ(list[7].note, "the latest sweep found none");

  h.alive = false;
  h.systemService = true;
  h.service = "inactive";
  h.editors = {{"A", "off"}, {"B", "on"}, {"C", "<unset>"}};
  h.iocVersion = "2026.10.01";
  h.lastFull = 0;
  h.repos = 1;
  h.critical = 2;
  h.high = 1;
  list = h.checks();
  EXPECT_EQ(list[0], (check{"Background guard", 0, 25, "not running", "quorvalith install"}));
  EXPECT_EQ(list[1],
            (check{"Real-time file protection", 0, 15, "needs the guard", "quorvalith install"}));
  EXPECT_EQ(list[2],
            (check{"Starts at boot", 0, 10, "inactive", "sudo quorvalith install --server"}));
  EXPECT_EQ(list[4], (check{"Editors cannot auto-run tasks", 3, 10, "1 of 3 editors hardened",
                            "quorvalith harden"}));
  EXPECT_EQ(list[5], (check{"Indicators up to date", 2, 5, "2026.10.01, 72 days old",
                            "quorvalith update-iocs"}));
  EXPECT_EQ(list[6], (check{"Recent full sweep", 0, 5, "never", "quorvalith scan --home"}));
  EXPECT_EQ(list[7], (check{"Nothing critical or high found", 0, 20,
                            "the latest sweep found 2 critical and 1 high",
                            "quorvalith scan --home --fix"}));

  h.alive = true;
  h.realtime = "off";
  h.lastFull = kNow - 2 * kDay;
  h.editors = {{"A", "off"}};
  list = h.checks();
  EXPECT_EQ(list[1].note, "off: files are only checked by the scheduled sweeps");
  EXPECT_EQ(list[4].note, "1 editor hardened");
  EXPECT_EQ(list[6].note, "last one 2026-12-10 13:20");
  h.realtime = "fsnotify+poll";
  EXPECT_EQ(h.checks()[1].fix, "Linux: sudo sysctl fs.inotify.max_user_watches=524288");
  h.lastFull = kNow - 60;
  EXPECT_EQ(h.checks()[6].note, "2026-12-12 13:19, 1 repository");
}

TEST(IocAge, Table) {
  const struct {
    const char* version;
    int64_t age;
    bool known;
  } cases[] = {
      {"2026.12.12", 13 * 3600 + 20 * 60, true},
      {"2026.12.01-3", 11 * kDay + 13 * 3600 + 20 * 60, true},
      {"2026.12.1", 0, false},
      {"2026-12-01x", 0, false},
      {"2026.13.01x", 0, false},
      {"2026.02.30x", 0, false},
      {"v1.2.3.4.5.6", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::cli::iocAge(c.version, kNow), std::make_pair(c.age, c.known)) << c.version;
  }
}

TEST(WrapText, Table) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* text;
    size_t width;
    Lines want;
  } cases[] = {
      {"", 10, {""}},
      {"   ", 10, {""}},
      {"one two three", 7, {"one two", "three"}},
      {"one  two\tthree", 13, {"one two three"}},
      {"a verylongword b", 5, {"a", "verylongword", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::cli::wrapText(c.text, c.width), c.want) << c.text;
}

TEST(MalpkgsAge, Table) {
  const struct {
    int64_t age;
    const char* text;
    bool stale;
  } cases[] = {
      {36 * 3600, "v7, 1 day old", false},   {3600, "v7, 0 days old", false},
      {14 * kDay, "v7, 14 days old", false}, {14 * kDay + 1, "v7, 14 days old", true},
      {40 * kDay, "v7, 40 days old", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::cli::malpkgsAge("v7", kNow - c.age, kNow),
              std::make_pair(std::string(c.text), c.stale))
        << c.age;
  }
}

TEST(InsertBehindGuard, Table) {
  using Rows = std::vector<StatusRow>;
  const Rows extra{{"Service", "s"}, {"Binary", "b"}};
  const struct {
    Rows rows;
    Rows want;
  } cases[] = {
      {{{"Guard", "g"}}, {{"Guard", "g"}, {"Service", "s"}, {"Binary", "b"}}},
      {{{"Guard", "g"}, {"Last full sweep", "l"}, {"Repos tracked", "r"}},
       {{"Guard", "g"},
        {"Service", "s"},
        {"Binary", "b"},
        {"Last full sweep", "l"},
        {"Repos tracked", "r"}}},
      {{{"Other", "o"}, {"Guard", "g"}, {"Guard", "h"}},
       {{"Other", "o"}, {"Guard", "g"}, {"Service", "s"}, {"Binary", "b"}, {"Guard", "h"}}},
      {{{"guard", "g"}}, {{"Service", "s"}, {"Binary", "b"}, {"guard", "g"}}},
      {{}, {{"Service", "s"}, {"Binary", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::cli::insertBehindGuard(c.rows, extra), c.want);
}

TEST(StatusHeader, PlainHasFiveLinesAndAHashBar) {
  std::ostringstream sink;
  const qv::ui::UI u = qv::ui::UI::New(false, false, sink, false);
  health h = protectedHealth();
  h.alive = false;
  h.haveReport = false;
  h.firewall = "not active";
  h.service = "not installed";
  h.editors = {{"A", "on"}};
  h.lastFull = 0;
  const auto list = h.checks();
  ASSERT_EQ(qv::cli::scoreOf(list), 5);
  h.iocVersion = "x";
  const auto lines = qv::cli::statusHeader(u, list, h);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "  QuorValith 0.8.0 - malware protection for developers");
  EXPECT_EQ(lines[3], "  Protection:  AT RISK  5/100  [#-----------------------]");

  // A score of 21 fills 5 of 24 cells.
  std::vector<check> score21{{"a", 21, 100, "", ""}};
  EXPECT_EQ(qv::cli::statusHeader(u, score21, h)[3],
            "  Protection:  AT RISK  21/100  [#####-------------------]");
}

TEST(StatusHeader, ColourDrawsTheShieldBesideTheScore) {
  for (auto line : qv::cli::kShield) {
    size_t cols = 0;
    for (unsigned char ch : line) cols += (ch & 0xC0) != 0x80;
    EXPECT_EQ(cols, 20u) << line;
  }
  ASSERT_EQ(qv::cli::kShield.size(), 9u);
  qv::testing::TempHome env;
  env.SetEnv("NO_COLOR", std::nullopt);
  env.SetEnv("CI", std::nullopt);
  std::ostringstream sink;
  const qv::ui::UI u = qv::ui::UI::New(false, false, sink, true);
  ASSERT_TRUE(u.Color());
  const health h = protectedHealth();
  const auto lines = qv::cli::statusHeader(u, h.checks(), h);
  // An empty line, then the nine rows of the column beside the logo.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "  " + u.C("BOLD_GREEN", qv::cli::kShield[0]) + "   " +
                          u.C("BOLD", "QuorValith 0.8.0"));
  EXPECT_NE(lines[4].find(u.C("BOLD", "100/100")), std::string::npos);
  EXPECT_EQ(lines[8], "  " + u.C("BOLD_GREEN", qv::cli::kShield[7]) + "   " +
                          u.C("BOLD_GREEN", "● ") + "watching 7 repositories");
  EXPECT_EQ(lines[9], "  " + u.C("BOLD_GREEN", qv::cli::kShield[8]));
}

// The whole page from a fixture home, without colour.
class StatusPage : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    saved_ = {qv::cli::newManager, qv::cli::newBlocker, qv::cli::statusClock, qv::cli::statusRows,
              qv::cli::programPath};
    qv::cli::newManager = [this](const qv::cli::Ctx& c) {
      return qv::service::New(info(), c.DataDir);
    };
    qv::cli::newBlocker = [this](const qv::platform::Info&, qv::iocs::IOCsPtr I, qv::ui::UI* u) {
      qv::protect::NetBlocker nb;
      nb.P = info();
      nb.I = I;
      nb.UI = u;
      nb.SysDir = (home_.Root() / "netblock").string();
      nb.HostsPath = (home_.Root() / "hosts").string();
      nb.UnitDir = (home_.Root() / "units").string();
      nb.LookPath = [](const std::string&) { return std::string(); };
      nb.IsAdmin = [] { return false; };
      nb.BootTime = [] { return int64_t{1700000000}; };
      return nb;
    };
    qv::cli::statusClock = [] { return kNow; };
    qv::cli::programPath = [] { return std::string("/opt/build/quorvalith"); };
  }
  void TearDown() override {
    std::tie(qv::cli::newManager, qv::cli::newBlocker, qv::cli::statusClock, qv::cli::statusRows,
             qv::cli::programPath) = saved_;
    Cli::TearDown();
  }
  qv::platform::Info info() const {
    qv::platform::Info p;
    p.OS = "linux";
    p.Arch = "amd64";
    p.Home = home_.Home().string();
    p.runner = fake_.AsRunner();
    return p;
  }
  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The output with the temporary folders and the built-in indicator version as names.
  std::string portable(std::string s) const {
    for (const auto& [from, to] :
         {std::pair{home_.Root().string(), std::string("$ROOT")},
          std::pair{(*qv::iocs::Load(""))->Version, std::string("$IOCS")}}) {
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  }
  void expectGolden(const std::string& name, const std::string& got) const {
    const fs::path file = qv::testing::SourceDir() / "src/cmd/quorvalith/testdata/status" / name;
    if (std::getenv("QV_UPDATE_GOLDEN")) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << got;
    }
    EXPECT_EQ(got, qv::testing::ReadFile(file)) << name;
  }

  std::tuple<decltype(qv::cli::newManager), decltype(qv::cli::newBlocker),
             decltype(qv::cli::statusClock), decltype(qv::cli::statusRows),
             decltype(qv::cli::programPath)>
      saved_;
  mutable qv::testing::FakeRunner fake_;
  qv::testing::LocalTimeUTC utc_;
};

TEST_F(StatusPage, InstallRowsStandBehindTheGuardRow) {
  auto ctx = qv::cli::MustCtx();
  ASSERT_TRUE(ctx);
  fake_.On("systemctl", {0, "active\n", ""});
  auto rows = qv::cli::statusRows(*ctx);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, "Guard");
  EXPECT_EQ(rows[1], (StatusRow{"Service", "active"}));
  const std::string exe = (home_.InstallDir() / "quorvalith").string();
  EXPECT_EQ(rows[2], (StatusRow{"Binary", "not installed (" + exe + ")"}));
  if (rows.size() > 3) {
    EXPECT_EQ(rows[3].first, "Last full sweep");
    EXPECT_EQ(rows[4].first, "Repos tracked");
  }
  write(exe, "program");
  EXPECT_EQ(qv::cli::statusRows(*ctx)[2].second,
            exe + "  (this command runs /opt/build/quorvalith)");
  qv::cli::programPath = [exe] { return exe; };
  EXPECT_EQ(qv::cli::statusRows(*ctx)[2].second, exe);
}

TEST_F(StatusPage, FreshHomeIsAtRisk) {
  qv::cli::statusRows = [](const qv::cli::Ctx&) {
    return std::vector<StatusRow>{{"Guard", "not available in this build"}};
  };
  fake_.Default = {3, "", ""};
  fs::create_directories(home_.Home() / ".config/Code");
  const auto o = run({"status", "ignored"});
  EXPECT_EQ(o.code, 0);
  expectGolden("fresh.golden", portable(o.out));
}

TEST_F(StatusPage, WatchedHomeWithAHighFinding) {
  qv::cli::statusRows = [](const qv::cli::Ctx&) {
    return std::vector<StatusRow>{{"Guard", "running"}, {"Service", "active"}};
  };
  fake_.On("systemctl", {0, "active\n", ""});
  const fs::path data = home_.DataDir();
  write(data / "guard/heartbeat.json",
        fmt::format(R"({{"ts": {}, "pid": 1, "phase": "idle", "version": "0.8.0",)"
                    R"( "last_full": {}, "repos": 3, "realtime": "fsnotify"}})",
                    kNow - 30, kNow - 7200));
  write(
      data / "reports/latest.json",
      R"({"version": "0.8.0", "iocs": "x", "generated": "2026-12-12T11:20:00",)"
      R"( "stats": {"repos_scanned": 3, "critical": 0, "high": 1, "warning": 2},)"
      R"( "findings": [)"
      R"({"severity": "HIGH", "category": "loader", "title": "Download and run\u001b[31m",)"
      R"( "path": "/w/app/.vscode/tasks.json", "action": "quarantined"},)"
      R"({"severity": "WARNING", "category": "x", "title": "minor", "path": "/w/b", "action": ""}]})");
  write(data / "config.json", R"({"webhook_url": "https://hooks.example/x", "auto_kill": false})");
  write(home_.Home() / ".config/Code/User/settings.json", R"({"task.allowAutomaticTasks": "off"})");
  write(home_.Home() / ".config/Cursor/User/settings.json", "{}");
  const auto o = run({"status"});
  EXPECT_EQ(o.code, 0);
  expectGolden("watched.golden", portable(o.out));
}

}  // namespace
