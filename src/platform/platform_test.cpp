#include "platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Replaces the effective user id for one test.
class FakeUID {
 public:
  explicit FakeUID(int uid) : saved_(EffectiveUID) {
    EffectiveUID = [uid] { return uid; };
  }
  ~FakeUID() { EffectiveUID = saved_; }

 private:
  std::function<int()> saved_;
};

// On Linux a Windows path such as "<dir>/home\.bashrc" is one file named "home\.bashrc"
// inside <dir>, which lets the Windows rules be tested on real files.
void makeDir(const std::string& p) { fs::create_directories(p); }
void makeFile(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "x";
}

TEST(Info, SystemNames) {
  struct Case {
    const char* os;
    bool linux, mac, windows;
    const char* exe;
  };
  const Case cases[] = {
      {"linux", true, false, false, "quorvalith"},
      {"darwin", false, true, false, "quorvalith"},
      {"windows", false, false, true, "quorvalith.exe"},
      {"", false, false, false, "quorvalith"},
  };
  for (const Case& c : cases) {
    Info info{.OS = c.os};
    EXPECT_EQ(info.IsLinux(), c.linux) << c.os;
    EXPECT_EQ(info.IsMac(), c.mac) << c.os;
    EXPECT_EQ(info.IsWindows(), c.windows) << c.os;
    EXPECT_EQ(info.ExeName(), c.exe) << c.os;
  }
}

TEST(Info, JoinUsesTheSeparatorOfTheSystem) {
  Info lin{.OS = "linux"};
  Info win{.OS = "windows"};
  EXPECT_EQ(lin.Join({"/home/u", ".config/fish/config.fish"}), "/home/u/.config/fish/config.fish");
  EXPECT_EQ(lin.Join({"/home/u/", "/x", "y"}), "/home/u/x/y");
  EXPECT_EQ(lin.Join({"/", "etc"}), "/etc");
  EXPECT_EQ(lin.Join({"", ".bashrc"}), ".bashrc");
  EXPECT_EQ(lin.Join({"a\\b", "c"}), "a\\b/c");
  EXPECT_EQ(win.Join({"C:\\Users\\u", ".config/gh/hosts.yml"}),
            "C:\\Users\\u\\.config\\gh\\hosts.yml");
  EXPECT_EQ(win.Join({"C:\\Users\\u\\", "AppData", "Local"}), "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(win.Join({"C:\\", "Windows"}), "C:\\Windows");
  EXPECT_EQ(win.Join({"", "_netrc"}), "_netrc");
  EXPECT_EQ(win.Join({"", ".config/gh"}), ".config\\gh");
  EXPECT_EQ(win.Join({"/tmp/h", "a/b"}), "/tmp/h\\a\\b");
  EXPECT_EQ(win.Join({}), "");
}

TEST(Info, AppDataFolders) {
  testing::TempHome th;
  th.SetEnv("LOCALAPPDATA", std::nullopt);
  th.SetEnv("APPDATA", std::nullopt);
  Info win{.OS = "windows", .Home = "C:\\Users\\u"};
  Info mac{.OS = "darwin", .Home = "/Users/u"};
  Info lin{.OS = "linux", .Home = "/home/u"};

  EXPECT_EQ(win.LocalAppData(), "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(win.AppData(), "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(win.LocalShare(), "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(win.ConfigDir(), "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(mac.LocalShare(), "/Users/u/Library/Application Support");
  EXPECT_EQ(mac.ConfigDir(), "/Users/u/.config");
  EXPECT_EQ(lin.LocalShare(), "/home/u/.local/share");
  EXPECT_EQ(lin.ConfigDir(), "/home/u/.config");

  th.SetEnv("LOCALAPPDATA", "D:\\Local");
  th.SetEnv("APPDATA", "D:\\Roaming");
  EXPECT_EQ(win.LocalAppData(), "D:\\Local");
  EXPECT_EQ(win.AppData(), "D:\\Roaming");
  EXPECT_EQ(win.LocalShare(), "D:\\Local");
  EXPECT_EQ(win.ConfigDir(), "D:\\Roaming");
  EXPECT_EQ(lin.LocalShare(), "/home/u/.local/share");

  th.SetEnv("LOCALAPPDATA", "");  // empty counts as unset
  EXPECT_EQ(win.LocalAppData(), "C:\\Users\\u\\AppData\\Local");
}

TEST(Info, InstallDir) {
  testing::TempHome th;
  th.SetEnv("QUORVALITH_INSTALL_DIR", std::nullopt);
  th.SetEnv("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ((Info{.OS = "windows", .Home = "C:\\Users\\u"}.InstallDir()),
            "C:\\Users\\u\\AppData\\Local\\Programs\\QuorValith");
  EXPECT_EQ((Info{.OS = "darwin", .Home = "/Users/u"}.InstallDir()),
            "/Users/u/Library/Application Support/QuorValith");
  EXPECT_EQ((Info{.OS = "linux", .Home = "/home/u"}.InstallDir()),
            "/home/u/.local/share/quorvalith");

  th.SetEnv("LOCALAPPDATA", "E:\\L");
  EXPECT_EQ((Info{.OS = "windows", .Home = "C:\\Users\\u"}.InstallDir()),
            "E:\\L\\Programs\\QuorValith");

  th.SetEnv("QUORVALITH_INSTALL_DIR", "/opt/qv");
  for (const char* os : {"windows", "darwin", "linux"}) {
    EXPECT_EQ((Info{.OS = os, .Home = "/h"}.InstallDir()), "/opt/qv") << os;
  }
}

TEST(Info, HostsFile) {
  testing::TempHome th;
  th.SetEnv("SystemRoot", std::nullopt);
  Info win{.OS = "windows"};
  EXPECT_EQ(win.HostsFile(), "C:\\Windows\\System32\\drivers\\etc\\hosts");
  th.SetEnv("SystemRoot", "");
  EXPECT_EQ(win.HostsFile(), "C:\\Windows\\System32\\drivers\\etc\\hosts");
  th.SetEnv("SystemRoot", "D:\\WINNT");
  EXPECT_EQ(win.HostsFile(), "D:\\WINNT\\System32\\drivers\\etc\\hosts");
  EXPECT_EQ(Info{.OS = "linux"}.HostsFile(), "/etc/hosts");
  EXPECT_EQ(Info{.OS = "darwin"}.HostsFile(), "/etc/hosts");
}

TEST(Info, SystemInstalled) {
  testing::TempDir root;
  Info lin{.OS = "linux", .SysRoot = root.Path().string()};
  std::string unit = root.Path().string() + std::string(kSystemUnit);
  EXPECT_FALSE(lin.SystemInstalled());

  makeDir(unit);  // a folder of that name is not the unit
  EXPECT_FALSE(lin.SystemInstalled());
  fs::remove(unit);

  makeFile(unit);
  EXPECT_TRUE(lin.SystemInstalled());
  EXPECT_FALSE((Info{.OS = "windows", .SysRoot = root.Path().string()}.SystemInstalled()));
  EXPECT_FALSE((Info{.OS = "darwin", .SysRoot = root.Path().string()}.SystemInstalled()));

  // A link to the unit counts; a dangling link does not.
  fs::rename(unit, unit + ".real");
  fs::create_symlink(unit + ".real", unit);
  EXPECT_TRUE(lin.SystemInstalled());
  fs::remove(unit + ".real");
  EXPECT_FALSE(lin.SystemInstalled());
}

TEST(DataDir, EnvironmentWinsUnchanged) {
  testing::TempHome th;
  th.SetEnv("QUORVALITH_HOME", "relative/not-there");
  fs::create_directories(th.Home() / ".quorvalith");
  EXPECT_EQ((Info{.OS = "linux", .Home = th.Home().string()}.DataDir()), "relative/not-there");
  EXPECT_EQ((Info{.OS = "windows", .Home = th.Home().string()}.DataDir()), "relative/not-there");
}

TEST(DataDir, HomeFolders) {
  struct Case {
    const char* name;
    bool qvDir, qvFile, oldDir;
    const char* want;  // below Home
  };
  const Case cases[] = {
      {"both", true, false, true, ".quorvalith"},
      {"only old", false, false, true, ".draskovine"},
      {"neither", false, false, false, ".quorvalith"},
      {"file, no old", false, true, false, ".quorvalith"},
      {"file and old", false, true, true, ".draskovine"},
  };
  for (const char* os : {"linux", "windows"}) {
    for (const Case& c : cases) {
      testing::TempHome th;
      th.SetEnv("QUORVALITH_HOME", std::nullopt);
      Info info{.OS = os, .Home = th.Home().string()};
      std::string qv = info.Join({info.Home, ".quorvalith"});
      if (c.qvDir) makeDir(qv);
      if (c.qvFile) makeFile(qv);
      if (c.oldDir) makeDir(info.Join({info.Home, ".draskovine"}));
      EXPECT_EQ(info.DataDir(), info.Join({info.Home, c.want})) << os << ": " << c.name;
    }
  }
}

TEST(DataDir, SystemInstallForRoot) {
  testing::TempHome th;
  th.SetEnv("QUORVALITH_HOME", std::nullopt);
  th.SetEnv("QUORVALITH_SYSTEM_DIR", std::nullopt);
  testing::TempDir root;
  Info lin{.OS = "linux", .Home = th.Home().string(), .SysRoot = root.Path().string()};
  const std::string personal = lin.Join({lin.Home, ".quorvalith"});
  makeFile(root.Path().string() + std::string(kSystemUnit));

  {
    FakeUID uid(0);
    EXPECT_EQ(lin.DataDir(), kSystemDataDir);
    th.SetEnv("QUORVALITH_SYSTEM_DIR", th.SystemDir().string());
    EXPECT_EQ(lin.DataDir(), th.SystemDir().string());
    th.SetEnv("QUORVALITH_HOME", "/explicit");
    EXPECT_EQ(lin.DataDir(), "/explicit");
    th.SetEnv("QUORVALITH_HOME", std::nullopt);
  }
  {
    FakeUID uid(1000);
    EXPECT_EQ(lin.DataDir(), personal);
  }
  {
    // Without the unit, root keeps a personal home folder.
    FakeUID uid(0);
    Info noUnit = lin;
    noUnit.SysRoot = th.Root().string();
    EXPECT_EQ(noUnit.DataDir(), personal);
  }
}

TEST(ShellRCFiles, ExistingInTableOrder) {
  testing::TempDir td;
  std::string home = (td.Path() / "home").string();
  Info lin{.OS = "linux", .Home = home};
  EXPECT_THAT(lin.ShellRCFiles(), IsEmpty());
  for (const char* rel : {"Documents/PowerShell/Microsoft.PowerShell_profile.ps1", ".zshrc",
                          ".bashrc", ".config/fish/config.fish"}) {
    makeFile(home + "/" + rel);
  }
  makeDir(home + "/.profile");  // exists, so it is listed for the shell check to skip
  EXPECT_THAT(lin.ShellRCFiles(),
              ElementsAre(home + "/.bashrc", home + "/.profile", home + "/.zshrc",
                          home + "/.config/fish/config.fish",
                          home + "/Documents/PowerShell/Microsoft.PowerShell_profile.ps1"));

  Info win{.OS = "windows", .Home = home};
  EXPECT_THAT(win.ShellRCFiles(), IsEmpty());
  makeFile(home + "\\Documents\\WindowsPowerShell\\Microsoft.PowerShell_profile.ps1");
  makeFile(home + "\\.bash_profile");
  EXPECT_THAT(
      win.ShellRCFiles(),
      ElementsAre(home + "\\.bash_profile",
                  home + "\\Documents\\WindowsPowerShell\\Microsoft.PowerShell_profile.ps1"));
}

TEST(CredentialFiles, ExistingInTableOrder) {
  testing::TempDir td;
  std::string home = td.Path().string();
  for (const char* rel : {".config/runtimedev-link/agent.env", ".pypirc", "_netrc", ".npmrc",
                          ".docker/config.json"}) {
    makeFile(home + "/" + rel);
  }
  EXPECT_THAT((Info{.OS = "linux", .Home = home}.CredentialFiles()),
              ElementsAre(home + "/.npmrc", home + "/_netrc", home + "/.docker/config.json",
                          home + "/.pypirc", home + "/.config/runtimedev-link/agent.env"));
}

TEST(EditorDirs, ExtensionsThenDesktopApps) {
  testing::TempHome th;
  testing::TempDir td;
  std::string home = (td.Path() / "home").string();
  // Linux
  makeDir(home + "/.config/GitHub Desktop");
  makeDir(home + "/.config/discord");
  makeDir(home + "/.windsurf/extensions");
  makeDir(home + "/.vscode/extensions");
  makeFile(home + "/.cursor/extensions");  // a file is not an extension folder
  EXPECT_THAT((Info{.OS = "linux", .Home = home}.EditorDirs()),
              ElementsAre(home + "/.vscode/extensions", home + "/.windsurf/extensions",
                          home + "/.config/discord", home + "/.config/GitHub Desktop"));
  // macOS keeps the desktop apps under Application Support.
  makeDir(home + "/Library/Application Support/discord");
  EXPECT_THAT((Info{.OS = "darwin", .Home = home}.EditorDirs()),
              ElementsAre(home + "/.vscode/extensions", home + "/.windsurf/extensions",
                          home + "/Library/Application Support/discord"));
  // Windows: roaming Discord and local GitHub Desktop.
  std::string roaming = (td.Path() / "roaming").string();
  std::string local = (td.Path() / "local").string();
  th.SetEnv("APPDATA", roaming);
  th.SetEnv("LOCALAPPDATA", local);
  makeDir(home + "\\.cursor\\extensions");
  makeDir(roaming + "\\discord");
  makeDir(local + "\\GitHubDesktop");
  EXPECT_THAT((Info{.OS = "windows", .Home = home}.EditorDirs()),
              ElementsAre(home + "\\.cursor\\extensions", roaming + "\\discord",
                          local + "\\GitHubDesktop"));
}

TEST(EditorSettings, EditorsWhoseFolderExists) {
  testing::TempHome th;
  testing::TempDir td;
  std::string home = (td.Path() / "home").string();
  makeDir(home + "/.config/Code/User");
  makeDir(home + "/.config/Positron");
  makeFile(home + "/.config/Code - Insiders");  // not a folder
  EXPECT_EQ((Info{.OS = "linux", .Home = home}.EditorSettings()),
            (std::map<std::string, std::string>{
                {"VS Code", home + "/.config/Code/User/settings.json"},
                {"Positron", home + "/.config/Positron/User/settings.json"}}));

  makeDir(home + "/Library/Application Support/VSCodium");
  EXPECT_EQ((Info{.OS = "darwin", .Home = home}.EditorSettings()),
            (std::map<std::string, std::string>{
                {"VSCodium", home + "/Library/Application Support/VSCodium/User/settings.json"}}));

  // Cursor is listed even though its User folder is missing.
  std::string roaming = (td.Path() / "roaming").string();
  th.SetEnv("APPDATA", roaming);
  makeDir(roaming + "\\Cursor");
  makeDir(roaming + "\\Code - Insiders");
  EXPECT_EQ((Info{.OS = "windows", .Home = home}.EditorSettings()),
            (std::map<std::string, std::string>{
                {"Cursor", roaming + "\\Cursor\\User\\settings.json"},
                {"VS Code Insiders", roaming + "\\Code - Insiders\\User\\settings.json"}}));
}

TEST(CommonProjectDirs, OneRootPerFolder) {
  testing::TempDir td;
  std::string home = td.Path().string();
  Info lin{.OS = "linux", .Home = home};
  EXPECT_THAT(lin.CommonProjectDirs(), IsEmpty());

  makeDir(home + "/projects");
  EXPECT_THAT(lin.CommonProjectDirs(), ElementsAre(home + "/projects"));

  makeDir(home + "/Projects");  // another folder on Linux
  makeDir(home + "/Documents/GitHub");
  makeDir(home + "/Desktop");
  makeFile(home + "/code");                                         // not a folder
  fs::create_directory_symlink(home + "/projects", home + "/dev");  // the same folder
  fs::create_directory_symlink(home + "/Desktop", home + "/www");   // the same folder, later
  fs::create_directory_symlink(home + "/gone", home + "/src");      // dangling
  EXPECT_THAT(lin.CommonProjectDirs(), ElementsAre(home + "/projects", home + "/Projects",
                                                   home + "/Documents/GitHub", home + "/www"));
}

TEST(CommonProjectDirs, WindowsNamesIgnoreCase) {
  testing::TempDir td;
  std::string home = (td.Path() / "home").string();
  makeDir(home + "\\Projects");
  makeDir(home + "\\projects");
  makeDir(home + "\\Documents\\code");
  EXPECT_THAT((Info{.OS = "windows", .Home = home}.CommonProjectDirs()),
              ElementsAre(home + "\\projects", home + "\\Documents\\code"));
}

TEST(InfoRun, GoesThroughTheRunner) {
  testing::FakeRunner fake;
  fake.On("crontab", {0, "* * * * * job\n", "warning\n"});
  fake.On("false", {1, "partial", "broken\n"});
  Info info{.OS = "linux", .runner = fake.AsRunner()};

  RunResult r = info.RunEnv(std::chrono::seconds(8), {"A=1", "B=2"}, "crontab", {"-l"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "* * * * * job\n");
  EXPECT_EQ(r.err, "warning\n");
  EXPECT_EQ(info.Run(std::chrono::seconds(5), "crontab", {"-l"}), "* * * * * job\n");
  EXPECT_EQ(info.Run(std::chrono::seconds(5), "false", {}), "partial");
  RunResult rc = info.RunRC(std::chrono::seconds(5), "false", {"x"});
  EXPECT_EQ(rc.code, 1);
  EXPECT_EQ(rc.out, "partial");
  EXPECT_EQ(rc.err, "broken\n");

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(8));
  EXPECT_THAT(calls[0].env, ElementsAre("A=1", "B=2"));
  EXPECT_THAT(calls[0].args, ElementsAre("-l"));
  EXPECT_FALSE(calls[0].input.has_value());
  EXPECT_THAT(calls[1].env, IsEmpty());
  EXPECT_THAT(fake.Lines(), ElementsAre("crontab -l", "crontab -l", "false", "false x"));
}

TEST(InfoRun, RunInputResults) {
  testing::FakeRunner fake;
  fake.Once("crontab", {0, "ignored", "chatter"});
  fake.Once("crontab", {1, "ignored", "bad minute\n"});
  fake.Once("crontab", {-1, "", ""});
  Info info{.OS = "linux", .runner = fake.AsRunner()};

  struct Want {
    int code;
    const char* err;
  };
  const Want wants[] = {{0, ""}, {1, "bad minute\n"}, {-1, ""}, {127, "not found"}};
  for (const Want& w : wants) {
    InputResult r = info.RunInput(std::chrono::seconds(10), "new table\n", "crontab", {"-"});
    EXPECT_EQ(r.code, w.code);
    EXPECT_EQ(r.err, w.err);
  }
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].input, std::optional<std::string>("new table\n"));
  EXPECT_THAT(calls[0].env, IsEmpty());
}

TEST(InfoRun, DefaultsToTheRealRunner) {
  Info info = New();
  EXPECT_EQ(info.RunRC(std::chrono::seconds(10), "/bin/sh", {"-c", "exit 4"}).code, 4);
  Info empty{.OS = "linux", .runner = nullptr};
  EXPECT_EQ(empty.Run(std::chrono::seconds(10), "/bin/sh", {"-c", "echo hi"}), "hi\n");
}

}  // namespace
}  // namespace qv::platform
