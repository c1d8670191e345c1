/*
 * Checks that the repository detectors record in a Trail the paths they examine, whether or not
 * those paths exist. Each test writes a small tree under a temporary home, runs a detector inside
 * a TrailScope bound to a fresh Trail, then compares the recorded paths with the expected ones.
 * The findings are ignored, and extra paths pass; only a missing one fails. ScanRepo uses such a
 * trail when deciding whether a folder's result may be reused later, so an unrecorded path could
 * let a change go unnoticed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/trail.h"
#include "iocs/iocs.h"
#include "scan/filecheck.h"
#include "scan/repo.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using ::testing::IsSupersetOf;

// A repository and a folder beside it, in a temporary home, checked with the built-in
// indicator set.
class ReadTrail : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = iocs::Parse(iocs::BuiltinJSON(), "builtin");
    ASSERT_TRUE(set) << set.error().Text();
    set_ = *set;
    // The detector test calls front() on this list, which is undefined for an empty vector.
    ASSERT_FALSE(set_->PropagationScripts.empty());
    fs::create_directories(home_.Root() / "repo/.git");
    repo_ = NewRepo(At("repo"), nullptr, set_);
  }

  std::string At(const std::string& rel) const { return (home_.Root() / rel).string(); }
  void Write(const std::string& rel, const std::string& text) const {
    fs::path p = home_.Root() / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // detector runs.
    std::ofstream(p) << text;
  }

  qv::testing::TempHome home_;
  iocs::IOCsPtr set_;
  Repo repo_;
};

// Each detector notes the files it looked at, those it did not find and those outside
// the repository that it read included.
TEST_F(ReadTrail, DetectorsNoteWhatTheyLookedAt) {
  const std::string repo = At("repo");
  const std::string script = set_->PropagationScripts.front();
  Write("repo/.mcp.json", "{}");
  Write("repo/.vscode/tasks.json", "{\"tasks\": []}");
  Write("repo/package.json", "{\"name\": \"x\"}");
  // Points git's hooks at a folder beside the repository, so CheckHusky has to follow the setting
  // and note a file that no listing of the repository would cover.
  Write("repo/.git/config", "[core]\n\thooksPath = " + At("outside/hooks") + "\n");
  Write("outside/hooks/post-merge", "#!/bin/sh\necho hello\n");
  Write("repo/src/app.js", "console.log(1);\n");
  struct {
    const char* what;
    std::function<void()> run;
    // Relative to the temporary home. Some, such as repo/.gitignore and repo/setup.py, are never
    // written: a failed lookup must be noted too, as creating the file later could change the
    // result.
    std::vector<std::string> read;
  } cases[] = {
      {"CheckPropagation",
       [&] { repo_.CheckPropagation(repo); },
       {"repo/" + script, "repo/.gitignore"}},
      {"CheckAgentConfigs",
       [&] { repo_.CheckAgentConfigs(repo); },
       {"repo/.mcp.json", "repo/CLAUDE.md", "repo/.cursor/mcp.json"}},
      {"CheckVSCodeTasks", [&] { repo_.CheckVSCodeTasks(repo); }, {"repo/.vscode/tasks.json"}},
      {"CheckVSCodeSettings",
       [&] { repo_.CheckVSCodeSettings(repo); },
       {"repo/.vscode/settings.json"}},
      {"CheckPackageJSON", [&] { repo_.CheckPackageJSON(repo); }, {"repo/package.json"}},
      {"CheckHusky",
       [&] { repo_.CheckHusky(repo); },
       {"repo/.git", "repo/.git/config", "outside/hooks/post-merge"}},
      {"CheckSetupPy", [&] { repo_.CheckSetupPy(repo); }, {"repo/setup.py"}},
      {"CheckDevcontainer",
       [&] { repo_.CheckDevcontainer(repo); },
       {"repo/.devcontainer/devcontainer.json", "repo/.devcontainer.json"}},
      {"CheckEnvFiles", [&] { repo_.CheckEnvFiles(repo); }, {"repo/.env", "repo/.env.local"}},
      {"checkFile",
       [&] {
         repo_.checkFile(At("repo/src/app.js"), 3);
         repo_.checkFile(At("repo/src/gone.js"), 3);
       },
       {"repo/src/app.js", "repo/src/gone.js"}},
      {"repoRootOf",
       [&] { (void)repoRootOf(At("repo/src/app.js"), repo); },
       {"repo/src/.git", "repo/src/package.json", "repo/.git"}},
  };
  for (const auto& c : cases) {
    // A new trail per case, so paths noted by one detector cannot satisfy the next.
    Trail t;
    {
      TrailScope scope(&t);
      c.run();
    }
    std::vector<std::string> want;
    for (const std::string& rel : c.read) want.push_back(At(rel));
    EXPECT_THAT(t.Take(), IsSupersetOf(want)) << c.what;
  }
}

// The lockfile check notes the lockfile, the folder it lists and the user's npm settings
// in the home folder.
TEST_F(ReadTrail, PackagesNoteLockfilesAndUserSettings) {
  Write("home/.npmrc", "registry=https://registry.npmjs.org/\n");
  Write("repo/package-lock.json",
        R"({"name": "x", "lockfileVersion": 3, "packages": {"": {"name": "x"},)"
        R"( "node_modules/left-pad": {"version": "1.3.0"}}})");
  Trail t;
  {
    TrailScope scope(&t);
    repo_.CheckPackages(At("repo"));
  }
  // The repository's own .npmrc does not exist here but is still expected.
  EXPECT_THAT(t.Take(), IsSupersetOf({At("repo"), At("repo/package-lock.json"), At("home/.npmrc"),
                                      At("repo/.npmrc")}));
}

}  // namespace
}  // namespace qv::scan
