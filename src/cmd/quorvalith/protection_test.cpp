#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "cli_fixture.h"
#include "protection_cmd.h"
#include "scan_cmd.h"
#include "testing/fake_runner.h"

namespace qv::cli::test {
namespace {

// Commands that change the machine, with every system step faked: systemctl and the
// firewall programs through a fake runner, the hosts file and unit folders in the temporary
// root, elevation and the administrator test answered by the test.
class Protection : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    saved_ = {machineInfo, newBlocker,     isAdmin,       elevate,       newManager, installService,
              sweep,       c2BlockPresent, startDetached, desktopNotice, readAnswer, programPath};
    fake_.Default = {0, "", ""};
    root_ = home_.Root();
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "units");
    std::ofstream(root_ / "hosts") << "127.0.0.1 localhost\n";
    work_.Write("build/quorvalith", "program 0.8.0\n");
    program_ = (work_.Path() / "build/quorvalith").string();
    programPath = [this] { return program_; };
    machineInfo = [this] { return info(); };
    newBlocker = [this](const platform::Info&, iocs::IOCsPtr I, ui::UI* u) {
      protect::NetBlocker nb;
      nb.P = info();
      nb.I = I;
      nb.UI = u;
      nb.HostsPath = (root_ / "hosts").string();
      nb.UnitDir = (root_ / "units").string();
      nb.LookPath = [](const std::string&) { return std::string(); };
      nb.IsAdmin = [this] { return admin_; };
      nb.Exe = [this] { return program_; };
      nb.BootTime = [] { return int64_t{1700000000}; };
      return nb;
    };
    isAdmin = [this] { return admin_; };
    elevate = [this](const platform::Info&, const std::string& exe,
                     const std::vector<std::string>& args, bool gui) {
      elevated_.push_back(exe + " " + Join(args, " ") + (gui ? " (gui)" : ""));
      return elevation_;
    };
    newManager = [this](const Ctx& c) {
      service::Manager m = service::New(info(), c.DataDir);
      m.Src = program_;
      return m;
    };
    sweep = [this](Ctx&, const ScanOpts& o) {
      sweeps_.push_back(o);
      return 0;
    };
    startDetached = [this](const std::string& program, const std::vector<std::string>& args) {
      started_.push_back(program + " " + Join(args, " "));
      return Result<int>(4242);
    };
    desktopNotice = [this](const Ctx&, const std::string& title, const std::string& text) {
      notices_.push_back(title + ": " + text);
    };
    readAnswer = [this] { return answer_; };
    home_.SetEnv("INVOCATION_ID", std::nullopt);
    home_.SetEnv("PATH", "/usr/bin:/bin");
    home_.SetEnv("SHELL", "/bin/bash");
  }
  void TearDown() override {
    std::tie(machineInfo, newBlocker, isAdmin, elevate, newManager, installService, sweep,
             c2BlockPresent, startDetached, desktopNotice, readAnswer, programPath) = saved_;
    Cli::TearDown();
  }

  platform::Info info() const {
    platform::Info p;
    p.OS = "linux";
    p.Arch = "amd64";
    p.Hostname = "testhost";
    p.Home = home_.Home().string();
    p.SysRoot = (root_ / "sys").string();
    p.ProcRoot = (root_ / "proc").string();
    p.runner = fake_.AsRunner();
    return p;
  }

  // The output with the temporary paths written as $ROOT and $WORK, the built-in indicator
  // version as $IOCS.
  std::string portable(std::string s) const {
    for (const auto& [from, to] :
         {std::pair{root_.string(), std::string("$ROOT")},
          std::pair{work_.Path().string(), std::string("$WORK")},
          std::pair{(*qv::iocs::Load(""))->Version, std::string("$IOCS")}}) {
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  }

  void expectGolden(const std::string& name, const std::string& got) const {
    const fs::path file = qv::testing::SourceDir() / "src/cmd/quorvalith/testdata" / name;
    if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(file) << got;
    EXPECT_EQ(got, qv::testing::ReadFile(file)) << name;
  }

  Json config() const { return *ParseJson(qv::testing::ReadFile(home_.DataDir() / "config.json")); }
  fs::path unit() const { return home_.Home() / ".config/systemd/user/quorvalith-guard.service"; }
  fs::path installed() const { return home_.InstallDir() / "quorvalith"; }
  fs::path link() const { return home_.Home() / ".local/bin/quorvalith"; }

  std::tuple<decltype(machineInfo), decltype(newBlocker), decltype(isAdmin), decltype(elevate),
             decltype(newManager), decltype(installService), decltype(sweep),
             decltype(c2BlockPresent), decltype(startDetached), decltype(desktopNotice),
             decltype(readAnswer), decltype(programPath)>
      saved_;
  mutable qv::testing::FakeRunner fake_;
  fs::path root_;
  std::string program_;
  bool admin_ = false;
  protect::ElevateResult elevation_{125, "elevation disabled (QUORVALITH_NO_BLOCK or CI set)"};
  std::string answer_;
  std::vector<std::string> elevated_, started_, notices_;
  std::vector<ScanOpts> sweeps_;
};

TEST_F(Protection, ProtectChoosesOneActionInOrder) {
  struct Case {
    std::vector<std::string> args;
    bool admin;
    int code;
    std::string wantOut;
    std::vector<std::string> elevated;
  } cases[] = {
      {{"protect", "--status", "--uninstall"}, false, 0, "i Firewall: not active", {}},
      {{"protect", "--dry-run", "--uninstall"}, false, 0, "i [dry-run] ", {}},
      {{"protect", "--refresh"},
       false,
       2,
       "x protect --refresh needs root/Administrator (it is what the scheduled job runs)",
       {}},
      {{"protect"},
       false,
       2,
       "i Asking for administrator rights to protect --install...\n"
       "  ! elevation disabled (QUORVALITH_NO_BLOCK or CI set)\n"
       "  i Run:  sudo quorvalith protect --install",
       {"PROG protect --install (gui)"}},
      {{"protect", "--unblock", "--block-c2"},
       false,
       2,
       "Asking for administrator rights to protect --unblock...",
       {"PROG protect --unblock (gui)"}},
      {{"protect", "--block-c2"}, true, 0, "", {}},
  };
  for (const auto& c : cases) {
    admin_ = c.admin;
    elevated_.clear();
    auto o = run(c.args);
    EXPECT_EQ(o.code, c.code) << Join(c.args, " ") << "\n" << o.out;
    EXPECT_NE(o.out.find(c.wantOut), std::string::npos) << Join(c.args, " ") << "\n" << o.out;
    std::vector<std::string> want;
    for (auto e : c.elevated) want.push_back(program_ + e.substr(4));
    EXPECT_EQ(elevated_, want) << Join(c.args, " ");
  }
  // The one-shot block as administrator wrote the hosts block even without a firewall.
  EXPECT_NE(qv::testing::ReadFile(root_ / "hosts").find("# BEGIN QUORVALITH C2 SINKHOLE"),
            std::string::npos);
}

TEST_F(Protection, ProtectAfterElevationDescribesTheBlock) {
  elevation_ = {0, "pkexec"};
  auto o = run({"protect", "--uninstall"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("  + done (via pkexec)\n  i Firewall: not active"), std::string::npos)
      << o.out;
}

TEST_F(Protection, HardenWithoutEditors) {
  auto o =
      run({"harden", "--npm-ignore-scripts", "--dry-run", "--pre-commit", work_.Path().string()});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("i No VS Code-family editor found (VS Code, Cursor, VSCodium, Windsurf)."),
            std::string::npos);
  EXPECT_NE(o.out.find("+ npm: ignore-scripts=true written"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("! " + work_.Path().string() + ": "), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(home_.Home() / ".npmrc"));
}

TEST_F(Protection, HardenEditorAndUndoNpm) {
  work_.Write("x", "");
  const fs::path settings = home_.Home() / ".config/Code/User/settings.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "{}\n";
  auto dry = run({"harden", "--dry-run"});
  EXPECT_NE(dry.out.find("+ VS Code: would update " + settings.string()), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("i    task.allowAutomaticTasks: <unset> -> "), std::string::npos)
      << dry.out;
  EXPECT_EQ(qv::testing::ReadFile(settings), "{}\n");
  run({"harden"});
  EXPECT_NE(run({"harden"}).out.find("+ VS Code: already hardened"), std::string::npos);

  std::ofstream(home_.Home() / ".npmrc") << "ignore-scripts=true\n";
  auto undo = run({"harden", "--undo-npm", "--pre-commit", work_.Path().string()});
  EXPECT_EQ(undo.out, "  + npm ignore-scripts removed\n");
  EXPECT_EQ(run({"harden", "--undo-npm"}).out, "  i npm ignore-scripts was not set\n");
}

TEST_F(Protection, InstallDryRunGolden) {
  auto o = run({"install", "--dry-run", "--no-kill", "--roots", work_.Path().string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  expectGolden("install-dry-run.golden", portable(o.out));
  EXPECT_FALSE(fs::exists(home_.DataDir() / "config.json"));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(fake_.Lines().empty()) << Join(fake_.Lines(), "\n");
  ASSERT_EQ(sweeps_.size(), 1u);
  EXPECT_TRUE(sweeps_[0].noReport && sweeps_[0].noPrompt && sweeps_[0].home);
  EXPECT_FALSE(sweeps_[0].fix || sweeps_[0].dryRun);
}

TEST_F(Protection, InstallThenUninstall) {
  home_.SetEnv("QUORVALITH_NO_BLOCK", std::nullopt);
  home_.SetEnv("CI", std::nullopt);
  std::ofstream(home_.Home() / ".bashrc") << "# shell\n";
  fs::create_directories(home_.DataDir());
  std::ofstream(home_.DataDir() / "config.json") << R"({"journal_keep_days": 7})";
  auto o = run({"install", "--no-prompt", "--full-interval", "600", "--webhook",
                "https://hooks.example.com/x", "~/work"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  Json cfg = config();
  EXPECT_EQ(cfg["prompt"], false);
  EXPECT_EQ(cfg["full_interval"], 600);
  EXPECT_EQ(cfg["journal_keep_days"], 7);
  EXPECT_EQ(cfg["webhook_url"], "https://hooks.example.com/x");
  EXPECT_EQ(cfg["scan_roots"], Json::array({(home_.Home() / "work").string()}));
  EXPECT_TRUE(fs::exists(unit()));
  EXPECT_EQ(qv::testing::ReadFile(installed()), "program 0.8.0\n");
  EXPECT_EQ(fs::read_symlink(link()), installed());
  EXPECT_NE(o.out.find("Config: " + (home_.DataDir() / "config.json").string() + " (updated)"),
            std::string::npos);
  ASSERT_EQ(sweeps_.size(), 1u);
  EXPECT_TRUE(sweeps_[0].gui && sweeps_[0].notify && sweeps_[0].home);
  // Not a terminal: the block is asked for through the graphical prompt, without a question.
  EXPECT_EQ(elevated_, std::vector<std::string>{installed().string() + " protect --install (gui)"});
  EXPECT_NE(o.out.find("! C2 blocking not enabled (elevation disabled"), std::string::npos);
  EXPECT_NE(o.out.find("i Later:  sudo quorvalith protect --install"), std::string::npos);

  fake_.On("systemctl", {0, "", ""});
  auto u = run({"uninstall", "--unblock"});
  EXPECT_EQ(u.code, 0) << u.out;
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_TRUE(fs::exists(home_.DataDir() / "config.json"));
  EXPECT_NE(u.out.find("i No C2 block is installed: nothing to remove"), std::string::npos);
  EXPECT_NE(u.out.find("i Kept " + home_.DataDir().string() +
                       " (quarantine, reports). Remove with --purge."),
            std::string::npos)
      << u.out;

  auto p = run({"uninstall", "--purge"});
  EXPECT_FALSE(fs::exists(home_.DataDir()));
  EXPECT_NE(p.out.find("+ Removed " + home_.DataDir().string() + " (config, reports, quarantine)"),
            std::string::npos);
}

// A home folder the user keeps other things in: purge takes only what the program made, and
// uninstall takes back the PATH line install added.
TEST_F(Protection, PurgeKeepsForeignFilesAndUninstallTakesThePathLineBack) {
  ASSERT_EQ(run({"install", "--no-harden", "--no-block-c2", "--unattended"}).code, 0);
  ASSERT_NE(qv::testing::ReadFile(home_.Home() / ".zshrc").find("# added by quorvalith install"),
            std::string::npos);
  fs::create_directories(home_.DataDir() / "Documents");
  std::ofstream(home_.DataDir() / "Documents" / "letter.txt") << "mine";
  std::ofstream(home_.DataDir() / "config.json.tmp-77") << "{";
  fs::create_directories(home_.DataDir() / "quarantine");
  fake_.On("systemctl", {0, "", ""});

  auto dry = run({"uninstall", "--purge", "--dry-run"});
  EXPECT_NE(dry.out.find("would remove " + home_.DataDir().string() +
                         "'s QuorValith files and keep 1 other files"),
            std::string::npos)
      << dry.out;
  EXPECT_TRUE(fs::exists(home_.DataDir() / "config.json.tmp-77"));

  auto p = run({"uninstall", "--purge"});
  EXPECT_EQ(p.code, 0) << p.out;
  EXPECT_EQ(qv::testing::ReadFile(home_.DataDir() / "Documents" / "letter.txt"), "mine");
  EXPECT_FALSE(fs::exists(home_.DataDir() / "config.json"));
  EXPECT_FALSE(fs::exists(home_.DataDir() / "config.json.tmp-77"));
  EXPECT_FALSE(fs::exists(home_.DataDir() / "quarantine"));
  EXPECT_NE(
      p.out.find("Removed " + home_.DataDir().string() + "'s QuorValith files; kept 1 other files"),
      std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("removed the PATH line from ~/.zshrc"), std::string::npos) << p.out;
  EXPECT_EQ(qv::testing::ReadFile(home_.Home() / ".zshrc"), "");
}

TEST_F(Protection, UninstallDryRunGolden) {
  ASSERT_EQ(run({"install", "--no-harden", "--no-block-c2", "--unattended"}).code, 0);
  fs::create_directories(root_ / "sys/quorvalith");
  auto o = run({"uninstall", "--unblock", "--purge", "--dry-run"});
  EXPECT_EQ(o.code, 0);
  expectGolden("uninstall-dry-run.golden", portable(o.out));
  EXPECT_TRUE(fs::exists(unit()));
  EXPECT_TRUE(fs::exists(fs::symlink_status(link())));
  EXPECT_TRUE(fs::exists(home_.DataDir() / "config.json"));
}

TEST_F(Protection, InstallArgumentErrors) {
  work_.Write("app/QuorValith", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--webhook", "ftp://x"}, "quorvalith: --webhook: the address must start with https://\n"},
      {{"--app-path", "rel/app"}, "quorvalith: --app-path must be an absolute path\n"},
      {{"--app-path", "rel/app", "--server"}, "quorvalith: --app-path must be an absolute path\n"},
      {{"--app-path", "/nowhere/app", "--server"},
       "quorvalith: --app-path cannot be used with --server\n"},
      {{"--app-path", "/nowhere/app"}, "quorvalith: --app-path: /nowhere/app does not exist\n"},
      {{"--report-only"}, "quorvalith: --report-only is a server option: use it with --server\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = run(args);
    EXPECT_EQ(o.code, 2) << Join(args, " ");
    EXPECT_EQ(o.err, c.err) << Join(args, " ");
  }
  EXPECT_FALSE(fs::exists(home_.DataDir() / "config.json"));
}

// A settings file that does not read whole is never saved over, with or without the app:
// the save would put the defaults in place of everything it holds.
TEST_F(Protection, InstallKeepsASettingsFileItCannotRead) {
  fs::create_directories(home_.DataDir());
  std::ofstream(home_.DataDir() / "config.json") << R"({"scan_roots": ["/src"], "prompt": "no"})";
  auto o = run({"install", "--no-kill", "--roots", work_.Path().string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("x Could not read " + (home_.DataDir() / "config.json").string()),
            std::string::npos)
      << o.out;
  EXPECT_EQ(qv::testing::ReadFile(home_.DataDir() / "config.json"),
            R"({"scan_roots": ["/src"], "prompt": "no"})");
}

TEST_F(Protection, InstallForTheDesktopApp) {
  work_.Write("app/QuorValith", "");
  const std::string app = (work_.Path() / "app/QuorValith").string();
  fs::create_directories(home_.DataDir());
  std::ofstream(home_.DataDir() / "config.json") << "{broken";
  auto bad = run({"install", "--app-path", app});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("x Could not read " + (home_.DataDir() / "config.json").string()),
            std::string::npos);
  EXPECT_EQ(qv::testing::ReadFile(home_.DataDir() / "config.json"), "{broken");

  std::ofstream(home_.DataDir() / "config.json") << R"({"prompt": false})";
  home_.SetEnv("QUORVALITH_NO_BLOCK", std::nullopt);
  auto o = run({"install", "--app-path", app, "--block-c2=false"});
  EXPECT_EQ(o.code, 0) << o.out;
  Json cfg = config();
  EXPECT_EQ(cfg["managed_by"], "app");
  EXPECT_EQ(cfg["app_path"], app);
  EXPECT_EQ(cfg["auto_update"], false);
  EXPECT_EQ(cfg["prompt"], false);
  EXPECT_EQ(cfg["block_c2"], true);
  EXPECT_TRUE(sweeps_.empty());
  EXPECT_TRUE(elevated_.empty());
  EXPECT_NE(o.out.find("it is not asked for here. Later:  quorvalith protect --install"),
            std::string::npos);
}

TEST_F(Protection, ServerProfile) {
  config::Config c;
  auto none = applyServerProfile(c, true, false, [](const std::string&) { return false; });
  EXPECT_EQ(c.Action, "report");
  EXPECT_FALSE(c.AutoKill || c.Prompt || c.NotifyDesktop || c.NotifySweeps);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[2],
            "none of /srv, /var/www, /opt, /usr/local/src exists: choose the folders to watch "
            "with --roots");
  config::Config d;
  auto some = applyServerProfile(d, false, false, [](const std::string& p) { return p != "/opt"; });
  EXPECT_EQ(d.ScanRoots, (std::vector<std::string>{"/srv", "/var/www", "/usr/local/src"}));
  EXPECT_EQ(some[1],
            "action: quarantine (an infected file is moved to quarantine at once, restorable "
            "with quorvalith history)");
  EXPECT_TRUE(d.AutoKill);
}

TEST_F(Protection, UnattendedInstallNotTakenStartsTheScanDetached) {
  installService = [](const Ctx&, const service::Manager&) {
    return InstallResult{false, "could not copy the program", ""};
  };
  auto o = run({"install", "--unattended", "--no-harden", "--no-block-c2"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("x could not copy the program\n"
                       "  ! You can still run the guard in a terminal:  quorvalith guard"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(started_, std::vector<std::string>{program_ + " scan --home --fix --notify"});
  EXPECT_NE(o.out.find("First scan running in the background (pid 4242)"), std::string::npos);
  EXPECT_TRUE(sweeps_.empty());
  EXPECT_EQ(config()["block_c2"], false);
}

TEST_F(Protection, BlockQuestionOnATerminal) {
  home_.SetEnv("QUORVALITH_NO_BLOCK", std::nullopt);
  stdinIsTerminal = [] { return true; };
  for (std::string a : {"No", "", "y"}) {
    answer_ = a;
    elevated_.clear();
    auto o = run({"install", "--no-harden", "--dry-run=false", "--unattended=false"});
    EXPECT_NE(o.out.find("Block them now? [Y/n] "), std::string::npos);
    if (a == "No") {
      EXPECT_TRUE(elevated_.empty());
      EXPECT_NE(o.out.find("i Skipped. Later:  quorvalith protect --install"), std::string::npos);
    } else {
      EXPECT_EQ(elevated_.size(), 1u) << a;
    }
  }
}

}  // namespace
}  // namespace qv::cli::test
