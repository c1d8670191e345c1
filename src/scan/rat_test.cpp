#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan/machine_fixture.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using findings::Severity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CheckRAT, CleanHomeFindsNothing) {
  Machine2 m;
  m.write(".config/autostart/editor.desktop", "[Desktop Entry]\n");
  m.write(".local/share/runtime/readme.txt", "not the tool\n");
  m.write("runtimedev-link.log", "");  // an empty log proves nothing
  EXPECT_THAT(m.sys.CheckRAT(), IsEmpty());
  EXPECT_THAT(m.sys.CheckPortableRuntime(), IsEmpty());
  EXPECT_THAT(System{}.CheckRAT(), IsEmpty());
}

TEST(CheckRAT, FoldersFilesConfigLogAndEnvironment) {
  Machine2 m;
  for (int i = 9; i >= 0; --i)
    m.write(".local/share/runtimedev-link/a" + std::to_string(i) + ".js", "");
  m.write(".local/share/runtimedev-link/z.py", "");
  m.write(".local/share/runtimedev-link/y.py", "");
  m.copy("agent.env", ".config/runtimedev-link/agent.env");
  m.write(".config/autostart/runtimedev-link.desktop", "[Desktop Entry]\nExec=node agent.js\n");
  m.write(".local/bin/gh-token-monitor.sh", std::string(300, 'x'));
  std::string log;
  for (int i = 0; i < 100; ++i) log += fmt::format("line {:04} ", i);  // 1,000 bytes
  m.write("runtimedev-link.log", log);
  m.home.SetEnv("RUNTIMEDEV_LINK_TOKEN", std::string(200, 't'));

  auto found = m.sys.CheckRAT();
  ASSERT_EQ(found.size(), 7u);
  std::string share = m.at(".local/share/runtimedev-link").string();
  EXPECT_EQ(found[0].Title, "RAT directory: " + share);
  EXPECT_EQ(found[0].Details,
            "Contains: a0.js, a1.js, a2.js, y.py, z.py\nDisguised as an updater; polls C2 for "
            "shell commands and exfiltrates files.");
  EXPECT_EQ(found[0].Remediation, "rm -rf '" + share + "'");
  EXPECT_TRUE(found[0].Meta.Quarantine);
  EXPECT_THAT(found[0].Meta.Evidence,
              ElementsAre("directory name runtimedev-link is the runtimedev-link RAT"));
  EXPECT_TRUE(found[1].Details.starts_with("Contains: (no scripts at top level)\n"));

  EXPECT_EQ(found[2].Title, "RAT file: autostart/runtimedev-link.desktop");
  EXPECT_EQ(found[3].Title, "RAT file: .local/bin/gh-token-monitor.sh");
  EXPECT_EQ(found[3].Details, std::string(200, 'x'));
  EXPECT_THAT(found[3].Meta.Evidence,
              ElementsAre("file name .local/bin/gh-token-monitor.sh belongs to the RAT"));

  EXPECT_EQ(found[4].Title, "RAT config with C2 URL");
  EXPECT_EQ(found[4].Details, testing::ReadFile(fixture2("agent.env")));
  EXPECT_EQ(found[4].Remediation, "rm -rf '" + m.at(".config/runtimedev-link").string() + "'");

  EXPECT_EQ(found[5].Title, "RAT log file (proves it ran)");
  EXPECT_EQ(found[5].Severity, Severity::High);
  EXPECT_EQ(found[5].Details, log.substr(600));
  EXPECT_FALSE(found[5].Meta.Quarantine);

  EXPECT_EQ(found[6].Title, "RAT environment variable set: RUNTIMEDEV_LINK_TOKEN");
  EXPECT_EQ(found[6].Details, std::string(120, 't'));
  for (const auto& f : found) EXPECT_EQ(f.Category, "rat_footprint");
}

TEST(CheckPortableRuntime, RuntimeFolderOfTheTool) {
  Machine2 m;
  m.write(".local/share/runtimedev-link/runtime/bin/node", "");
  auto found = m.sys.CheckPortableRuntime();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Severity, Severity::Critical);
  EXPECT_EQ(found[0].Category, "stage4_runtime");
  EXPECT_EQ(found[0].Title, "RAT portable Node runtime");
  EXPECT_EQ(found[0].Path, m.at(".local/share/runtimedev-link/runtime").string());
  EXPECT_EQ(found[0].Remediation, "rm -rf '" + m.at(".local/share/runtimedev-link").string() + "'");
  EXPECT_TRUE(found[0].Meta.Quarantine);
}

TEST(CheckPortableRuntime, WindowsPythonWithoutPip) {
  for (bool pip : {false, true}) {
    Machine2 m("windows");
    m.home.SetEnv("LOCALAPPDATA", m.at("Local").string());
    std::string dir = m.info.Join({m.info.LocalAppData(), "Programs", "Python", "Python312"});
    fs::create_directories(dir);
    if (pip) fs::create_directories(m.info.Join({dir, "Lib", "site-packages", "pip"}));
    auto found = m.sys.CheckPortableRuntime();
    if (pip) {
      EXPECT_THAT(found, IsEmpty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Severity, Severity::High);
    EXPECT_EQ(found[0].Category, "stage4_python");
    EXPECT_EQ(found[0].Title, "Suspicious portable Python: " + dir);
    EXPECT_EQ(found[0].Remediation, "rmdir /s /q \"" + dir + "\" if you did not install it.");
  }
}

}  // namespace
}  // namespace qv::scan
