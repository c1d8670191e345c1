#include "base/trail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deps/deps.h"
#include "deps/gomod.h"
#include "testing/temp_home.h"

namespace qv::deps {
namespace {

namespace fs = std::filesystem;
using ::testing::IsSupersetOf;

// A home and a project folder below one temporary folder, with process facts that see
// only them: no environment, a "node" in the temporary folder, two pip files in the home
// and no Go tool (its settings come from the environment file in the home).
class ReadTrailTest : public ::testing::Test {
 protected:
  ReadTrailTest() {
    fs::create_directories(Project() / ".git");
    fs::create_directories(Home());
    tmp_.Write("node/bin/node", "");
    ProcessFacts f;
    f.Environ = [] { return std::vector<std::string>{}; };
    const std::string home = Home().string();
    f.HomeDir = [home]() -> Result<std::string> { return home; };
    const std::string node = At("node/bin/node");
    f.LookNode = [node]() -> Result<std::string> { return node; };
    const std::vector<std::string> pip = {At("home/.config/pip/pip.conf"),
                                          At("home/.pip/pip.conf")};
    f.PipGlobalConfigFiles = [pip] { return pip; };
    facts_.emplace(std::move(f));
    GoTool go;
    go.lookGo = [] { return std::optional<std::string>(); };
    go_.emplace(std::move(go));
  }

  fs::path Home() const { return tmp_.Path() / "home"; }
  fs::path Project() const { return tmp_.Path() / "proj"; }
  std::string At(const std::string& rel) const { return (tmp_.Path() / rel).string(); }

  // The paths noted while the lockfile is read.
  std::vector<std::string> Read(const std::string& rel) {
    Trail t;
    {
      TrailScope scope(&t);
      EXPECT_TRUE(ParseFile(At(rel)).has_value()) << rel;
    }
    return t.Take();
  }

  qv::testing::TempDir tmp_;
  std::optional<ScopedFacts> facts_;
  std::optional<ScopedGoTool> go_;
};

// Every reader notes its lockfile and every settings file it looked for, outside the
// project and missing ones included.
TEST_F(ReadTrailTest, ReadersNoteLockfilesAndSettings) {
  tmp_.Write("shared.txt", "--index-url https://pypi.org/simple\n");
  tmp_.Write("home/.config/pip/pip.conf", "[global]\n");
  tmp_.Write("home/.npmrc", "registry=https://registry.npmjs.org/\n");
  tmp_.Write("home/.config/go/env", "GOPRIVATE=corp.example\n");
  tmp_.Write("proj/requirements.txt", "-r ../shared.txt\n-r extra.txt\nflask==2.0.1\n");
  tmp_.Write("proj/yarn.lock",
             "__metadata:\n  version: 10\n\n\"left-pad@npm:1.3.0\":\n  version: 1.3.0\n"
             "  resolution: \"left-pad@npm:1.3.0\"\n");
  tmp_.Write("proj/go.mod", "module example.com/p\n\nrequire golang.org/x/mod v0.1.0\n");
  struct {
    std::string lockfile;
    std::vector<std::string> read;
  } cases[] = {
      {"proj/requirements.txt",
       {"proj/requirements.txt", "shared.txt", "proj/extra.txt", "proj", "proj/.git", "proj/.venv",
        "home/.config/pip/pip.conf", "home/.pip/pip.conf"}},
      {"proj/yarn.lock",
       {"proj/yarn.lock", "home/.yarnrc.yml", "proj/.yarnrc.yml", ".yarnrc.yml", "home/.npmrc",
        "proj/.npmrc", "node/bin/node", "node/etc/npmrc"}},
      {"proj/go.mod", {"proj/go.mod", "proj/go.work", "go.work", "home/.config/go/env"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const std::string& rel : c.read) want.push_back(At(rel));
    EXPECT_THAT(Read(c.lockfile), IsSupersetOf(want)) << c.lockfile;
  }
}

// The Go settings are built once per process; every later reader depends on the files
// they came from all the same.
TEST_F(ReadTrailTest, KeptGoSettingsNoteTheirFilesEachTime) {
  tmp_.Write("home/.config/go/env", "GOPRIVATE=corp.example\n");
  tmp_.Write("proj/go.sum", "golang.org/x/mod v0.1.0 h1:abc=\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(Read("proj/go.sum"),
                IsSupersetOf({At("proj/go.sum"), At("proj/go.mod"), At("home/.config/go/env")}))
        << "read " << i;
  }
}

}  // namespace
}  // namespace qv::deps
