#pragma once

// Test support for the dependency readers: a temporary folder with a home and a project
// folder, and process facts that see only what the test puts there.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deps/deps.h"
#include "testing/temp_home.h"

namespace qv::deps {

class TestFacts {
 public:
  TestFacts() : state_(std::make_shared<State>()), scoped_(makeFacts(state_)) {
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(Project());
  }

  std::filesystem::path Root() const { return dir_.Path(); }
  std::filesystem::path Home() const { return dir_.Path() / "home"; }
  std::filesystem::path Project() const { return dir_.Path() / "proj"; }

  // Writes a file below the temporary folder; returns its path as text.
  std::string Write(const std::string& rel, const std::string& content) const {
    return dir_.Write(rel, content).string();
  }
  // Copies a fixture of src/deps/testdata into the project folder under the given name.
  std::string CopyFixture(const std::string& fixture, const std::string& name) const {
    auto src = qv::testing::SourceDir() / "src/deps/testdata" / fixture;
    auto dst = Project() / name;
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
    return dst.string();
  }

  void SetEnv(std::vector<std::string> env) { state_->env = std::move(env); }
  void AddEnv(const std::string& entry) { state_->env.push_back(entry); }
  void SetNode(std::optional<std::string> node) { state_->node = std::move(node); }
  void SetHomeKnown(bool known) { state_->homeKnown = known; }

 private:
  struct State {
    std::vector<std::string> env;
    std::optional<std::string> node;
    bool homeKnown = true;
    std::string home;
  };

  ProcessFacts makeFacts(const std::shared_ptr<State>& st) {
    st->home = (dir_.Path() / "home").string();
    ProcessFacts f;
    f.Environ = [st] { return st->env; };
    f.HomeDir = [st]() -> Result<std::string> {
      if (!st->homeKnown) return Fail("no home");
      return st->home;
    };
    f.LookNode = [st]() -> Result<std::string> {
      if (!st->node) return Fail("exec: \"node\": executable file not found in $PATH");
      return *st->node;
    };
    return f;
  }

  qv::testing::TempDir dir_;
  std::shared_ptr<State> state_;
  ScopedFacts scoped_;
};

}  // namespace qv::deps
