/*
 * Lets tests call the program's commands in process and read back the exit code and both outputs.
 * SetUp points the environment and the working folder at temporary places and swaps the
 * replaceable functions for fakes that count their calls. Those functions are globals whose fakes
 * refer to the current fixture, so each SetUp installs its own set. A test prepares files or
 * findings, calls run, and then checks the result and the counters.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "app.h"
#include "deps_cmd.h"
#include "scan_cmd.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"

namespace qv::cli::test {

namespace fs = std::filesystem;
using qv::findings::Finding;
using qv::findings::Severity;

struct Outcome {
  int code = 0;
  std::string out, err;
};

// Every test runs in a temporary home with a fake machine scan, no terminal, no list
// download and an OSV address nobody listens on.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed for tests that use a helper without going through Run; after the first test it
    // returns at once.
    qv::cli::RegisterAll();
    home_.SetEnv("NO_COLOR", "1");
    home_.SetEnv("CI", std::nullopt);
    // With a token left in the environment, Run would take a single argument starting with
    // "password" for a git prompt.
    home_.SetEnv("QUORVALITH_GIT_TOKEN", std::nullopt);
    home_.SetEnv("QUORVALITH_GIT_HOST", std::nullopt);
    home_.SetEnv("TMPDIR", tmp_.Path().string());
    savedCwd_ = fs::current_path();
    fs::current_path(work_.Path());
    qv::cli::stdinIsTerminal = [] { return false; };
    qv::cli::askYesNo = [this](const std::string&) {
      ++asked_;
      return false;
    };
    qv::cli::fetchMalpkgs = [this](const std::string&, std::string_view,
                                   const qv::config::Config*) {
      ++fetches_;
      return qv::update::Outcome{false, "offline in tests"};
    };
    qv::cli::systemScan = [this](const qv::cli::Ctx&, qv::ui::UI&, qv::scan::CleanFiles*,
                                 bool force) {
      // Holds the flag of the latest scan only, while the counter covers all of them.
      forced_ = force;
      ++systemRuns_;
      return system_;
    };
    // A loopback port with no listener refuses the connection, so a lookup fails quickly and never
    // leaves the machine.
    qv::cli::osvAPI = "http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort());
  }
  // Runs before the members are destroyed, so the process has left the work folder by the time its
  // TempDir goes.
  void TearDown() override { fs::current_path(savedCwd_); }

  // Each call gets fresh buffers, but the home folder, the files and the counters carry over
  // between calls in one test.
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    qv::cli::SetStreams(&out, &err, false);
    Outcome o;
    o.code = qv::cli::Run(args);
    // Has to come before the return, because the global pointers would otherwise outlive the two
    // local streams.
    qv::cli::SetStreams(nullptr, nullptr, false);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // A project holding a harmless sample of a download-and-run start-up command.
  fs::path infectedProject(const std::string& name) {
    const fs::path dir = work_.Path() / name;
    work_.Write(name + "/package.json", R"({"name":"demo","version":"1.0.0"})");
    work_.Write(name + "/.devcontainer/devcontainer.json",
                qv::testing::ReadFile(qv::testing::SourceDir() /
                                      "src/scan/testdata/loaders/devcontainer-download.json"));
    return dir;
  }
  fs::path cleanProject(const std::string& name) {
    work_.Write(name + "/package.json", R"({"name":"demo","version":"1.0.0"})");
    work_.Write(name + "/.devcontainer/devcontainer.json",
                qv::testing::ReadFile(qv::testing::SourceDir() /
                                      "src/scan/testdata/loaders/devcontainer-clean.json"));
    return work_.Path() / name;
  }

  // Lets the user nobody reach the temporary folders and own the program's home folder, for
  // runs in a child that has dropped to nobody (qv::testing::AsNobody).
  void shareWithNobody() const {
    // 0711 lets other users pass through a folder to a path they know without listing it.
    for (const fs::path& p : {home_.Root(), work_.Path(), tmp_.Path()}) ::chmod(p.c_str(), 0711);
    const uid_t nobody = 65534;
    if (::chown(home_.DataDir().c_str(), nobody, nobody) != 0) return;
    for (const auto& e : fs::recursive_directory_iterator(home_.DataDir())) {
      // lchown changes a link itself, so a link leading out of the home leaves its target's owner
      // alone.
      if (::lchown(e.path().c_str(), nobody, nobody) != 0) return;
    }
  }

  qv::testing::TempHome home_;
  qv::testing::TempDir work_, tmp_;
  fs::path savedCwd_;
  // What the fake machine scan returns; a test fills it before calling run.
  std::vector<Finding> system_;
  bool forced_ = false;
  int systemRuns_ = 0, asked_ = 0, fetches_ = 0;
};

}  // namespace qv::cli::test
