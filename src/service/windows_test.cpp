#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "service/service.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::service {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// A Windows user whose folders lie in a temporary root (Windows paths are plain file names
// here), no processes to stop, and a schtasks that succeeds unless told otherwise.
struct WinFixture {
  testing::TempHome home;
  testing::TempDir procs;
  testing::FakeRunner fake;
  Manager m;
  std::vector<std::string> started;
  decltype(StartDetached) savedStart = StartDetached;
  decltype(Pause) savedPause = Pause;

  WinFixture() {
    home.SetEnv("APPDATA", (home.Root() / "roaming").string());
    platform::Info p;
    p.OS = "windows";
    p.Home = home.Home().string();
    p.ProcRoot = procs.Path().string();
    p.runner = fake.AsRunner();
    m = New(p, home.DataDir().string());
    m.Src = procs.Write("quorvalith.exe", "program\n").string();
    fake.Default = {0, "", ""};
    StartDetached = [this](const std::string& prog, const std::vector<std::string>& args) {
      started.push_back(prog + " " + (args.empty() ? "" : args[0]));
      return Status{};
    };
    Pause = [](std::chrono::milliseconds) {};
  }
  ~WinFixture() {
    StartDetached = savedStart;
    Pause = savedPause;
  }

  void Schtasks(const std::string& verb, platform::RunResult r) {
    fake.On("schtasks", r,
            [verb](const platform::Command& c) { return !c.args.empty() && c.args[0] == verb; });
  }
};

TEST(TaskRun, QuotesTheProgramAndWordsWithBlanks) {
  const std::string exe = R"(C:\Users\Ann Lee\AppData\Local\Programs\QuorValith\quorvalith.exe)";
  EXPECT_EQ(TaskRun({exe, "guard"}), "\"" + exe + "\" guard");
  EXPECT_EQ(TaskRun({"C:\\q.exe", "guard", "a b"}), "\"C:\\q.exe\" guard \"a b\"");
  EXPECT_EQ(VbsLauncher({exe, "guard"}),
            "Set s = CreateObject(\"WScript.Shell\")\r\n"
            "s.Run \"\"\"" +
                exe + "\"\" guard\", 0, False\r\n");
}

TEST(GuardProcesses, OnlyOtherProcessesOfTheInstalledProgram) {
  const std::string exe = R"(C:\Q\quorvalith.exe)";
  std::vector<platform::Proc> procs = {
      {10, 1, "quorvalith.exe", R"(C:\Q\quorvalith.exe guard)"},
      {11, 1, "quorvalith.exe", R"(c:\q\QUORVALITH.EXE scan)"},
      {12, 1, "quorvalith.exe", R"(C:\Q\quorvalith.exe guard)"},  // this process
      {13, 1, "QuorValith Desktop.exe", R"("C:\App\QuorValith Desktop.exe")"},
      {14, 1, "notepad.exe", R"(notepad C:\notes\quorvalith.txt)"},
      {15, 1, "runner.exe", "runner"},
  };
  std::map<int, std::string> exes = {{10, exe},
                                     {11, R"(c:\q\QUORVALITH.EXE)"},
                                     {12, exe},
                                     {13, R"(C:\App\QuorValith Desktop.exe)"},
                                     {14, R"(C:\Windows\notepad.exe)"},
                                     {15, exe}};
  auto got = GuardProcesses(procs, 12, exe, [&](int pid) { return exes[pid]; });
  EXPECT_EQ(got, (std::vector<int>{10, 11}));
  EXPECT_TRUE(GuardProcesses(procs, 0, exe, [](int) { return ""; }).empty());
}

TEST(Windows, InstallRegistersTheTask) {
  WinFixture f;
  fs::create_directories(fs::path(f.m.UnitPath()).parent_path());
  std::ofstream(f.m.UnitPath()) << "old launcher";
  Outcome r = f.m.Install();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "installed " + f.m.Exe() +
                           "\nscheduled task 'QuorValith Guard' registered (runs at logon) and "
                           "started");
  EXPECT_FALSE(fs::exists(f.m.UnitPath()));
  const std::string line = "\"" + f.m.Exe() + "\" guard";
  EXPECT_EQ(f.fake.Lines(),
            (std::vector<std::string>{
                "schtasks /End /TN QuorValith Guard",
                "schtasks /Delete /TN QuorValith Guard /F",
                "schtasks /Create /TN QuorValith Guard /SC ONLOGON /TR " + line + " /RL LIMITED /F",
                "schtasks /Run /TN QuorValith Guard",
            }));
  EXPECT_EQ(f.fake.Calls()[2].args[6], line);
  EXPECT_EQ(f.m.Status(), "scheduled task registered");
  EXPECT_TRUE(f.started.empty());
}

TEST(Windows, RefusedTaskFallsBackToTheStartupScript) {
  WinFixture f;
  f.Schtasks("/Create", {1, "", "ERROR: Access is denied. " + std::string(100, 'z') + "\r\n"});
  f.Schtasks("/Query", {1, "", "ERROR: not found"});
  EXPECT_EQ(f.m.Status(), "not installed");
  Outcome r = f.m.Install();
  ASSERT_TRUE(r.ok);
  std::string refusal = ("ERROR: Access is denied. " + std::string(100, 'z')).substr(0, 80);
  EXPECT_EQ(r.message, "installed " + f.m.Exe() + "\nschtasks refused (" + refusal +
                           "); installed Startup launcher " + f.m.UnitPath() +
                           " and started guard");
  EXPECT_EQ(ReadFile(f.m.UnitPath()), VbsLauncher(f.m.Command()));
  struct stat st {};
  ASSERT_EQ(::stat(f.m.UnitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(f.started, std::vector<std::string>{"wscript.exe " + f.m.UnitPath()});
  EXPECT_EQ(f.m.Status(), "startup launcher");

  f.Schtasks("/Run", {1, "", "no task"});
  EXPECT_TRUE(f.m.Restart().ok);
  EXPECT_EQ(f.started.size(), 2u);

  Outcome u = f.m.Uninstall();
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.message, "scheduled task / startup launcher removed");
  EXPECT_FALSE(fs::exists(f.m.UnitPath()));
  EXPECT_TRUE(fs::exists(f.m.Exe()));
  Outcome none = f.m.Restart();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, "guard service not installed");
}

TEST(Windows, UninstallReportsATaskThatStays) {
  WinFixture f;
  Outcome u = f.m.Uninstall();
  EXPECT_FALSE(u.ok);
  EXPECT_EQ(u.message, "scheduled task 'QuorValith Guard' could not be removed");
}

TEST(Windows, Preview) {
  WinFixture f;
  EXPECT_EQ(f.m.Preview(), "would copy " + f.m.Src + " -> " + f.m.Exe() +
                               "\nwould register scheduled task 'QuorValith Guard' running: \"" +
                               f.m.Exe() + "\" guard\n  fallback: " + f.m.UnitPath() + "\n");
  EXPECT_TRUE(f.fake.Lines().empty());
}

}  // namespace
}  // namespace qv::service
