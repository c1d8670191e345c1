// The built program's `github-clean` against a fake GitHub whose repositories are bare
// repositories on this computer: the token given on the command line leaves the process
// list once read, an interrupt during a pass ends it cleanly with its JSON written, and the
// next run continues where it stopped.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/json.h"
#include "iocs/iocs.h"
#include "testing/child.h"
#include "testing/fake_github.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace qv::cli::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::testing::ReadFile;

const char* kToken = "ghp_E2Etoken000111222333444555666777888";

class GitHubCleanProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CI", "GITHUB_TOKEN", "GH_TOKEN", "QUORVALITH_GIT_TOKEN"}) {
      home_.SetEnv(name, std::nullopt);
    }
    home_.SetEnv("NO_COLOR", "1");
    fs::create_directories(home_.Root() / "tmp");
    home_.SetEnv("TMPDIR", (home_.Root() / "tmp").string());
    auto I = iocs::Load("");
    ASSERT_TRUE(I);
    const std::string sample = (*I)->PropagationScripts.front();
    const fs::path remote = home_.Root() / "remote";
    fs::create_directories(remote);
    gh_.Add({"octo/alpha", qv::testing::MakeBareRepo(remote, "alpha", {{"dev", {}}})});
    beta_ = qv::testing::MakeBareRepo(remote, "beta",
                                      {{"dev", {{sample, "@echo off\r\ngit push --all\r\n"}}}});
    gh_.Add({"octo/beta", beta_});
    gh_.Add({"octo/gamma", qv::testing::MakeBareRepo(remote, "gamma", {})});
    gh_.Start();

    // git found first on PATH passes every call on to the real one, except that a clone of
    // beta waits (having said so in a file) while "block" exists.
    const fs::path bin = home_.Root() / "bin";
    fs::create_directories(bin);
    ready_ = home_.Root() / "ready";
    block_ = home_.Root() / "block";
    {
      std::ofstream w(bin / "git");
      w << "#!/bin/sh\n"
        << "case \"$*\" in *clone*beta.git*)\n"
        << "  if [ -e '" << block_.string() << "' ]; then touch '" << ready_.string()
        << "'; sleep 120; fi ;;\n"
        << "esac\n"
        << "exec /usr/bin/git \"$@\"\n";
    }
    ::chmod((bin / "git").c_str(), 0755);
    home_.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }

  std::string refs() {
    std::string all;
    for (const auto& r : fs::directory_iterator(home_.Root() / "remote")) {
      all += qv::testing::Git(r.path(), {"for-each-ref", "--format=%(objectname) %(refname)"});
    }
    return all;
  }

  qv::testing::TempHome home_;
  qv::testing::FakeGitHub gh_{kToken, "octo"};
  std::string beta_;
  fs::path ready_, block_;
};

TEST_F(GitHubCleanProgram, TokenLeavesTheProcessListAndAnInterruptedRunContinues) {
  const std::string before = refs();
  std::atomic<pid_t> pid{0};
  std::string cmdlineSeen;
  gh_.Override("/user", [&](const httplib::Request& req, httplib::Response& res) {
    cmdlineSeen = ReadFile(fs::path("/proc") / std::to_string(pid.load()) / "cmdline");
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
      res.status = 401;
      return;
    }
    res.set_content(R"({"login":"octo"})", "application/json");
  });
  const fs::path out1 = home_.Root() / "out1.txt";
  const fs::path json1 = home_.Root() / "one.json";
  std::ofstream(block_) << "";
  {
    qv::testing::ChildProcess p(
        QV_PROGRAM,
        {"github-clean", "--api", gh_.URL(), "--ci", "--token", kToken, "--json", json1.string()},
        out1);
    ASSERT_TRUE(p.started());
    pid = p.pid();
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(ready_); }, 120s)) << p.output();
    ::kill(p.pid(), SIGINT);
    const auto code = p.wait(120s);
    ASSERT_TRUE(code) << p.output();
    EXPECT_EQ(*code, 1) << p.output();
  }
  const std::string text1 = ReadFile(out1);
  EXPECT_NE(cmdlineSeen.find("--token"), std::string::npos);
  EXPECT_EQ(cmdlineSeen.find(kToken), std::string::npos);
  EXPECT_NE(text1.find("  ! Interrupted. Progress is saved: run the same command again to "
                       "continue where it stopped.\n"),
            std::string::npos)
      << text1;
  EXPECT_NE(text1.find("[2/3] octo/beta"), std::string::npos);
  EXPECT_EQ(text1.find("[3/3]"), std::string::npos) << text1;
  EXPECT_NE(text1.find("  SUMMARY\n"), std::string::npos);
  EXPECT_NE(text1.find("  i JSON written to " + json1.string()), std::string::npos);
  auto j1 = ParseJson(ReadFile(json1));
  ASSERT_TRUE(j1);
  EXPECT_EQ((*j1)["results"].size(), 2u);
  EXPECT_EQ(refs(), before);

  // The next run takes alpha over and checks the rest.
  fs::remove(block_);
  const fs::path out2 = home_.Root() / "out2.txt";
  {
    qv::testing::ChildProcess p(
        QV_PROGRAM, {"github-clean", "--api", gh_.URL(), "--ci", "--token", kToken}, out2);
    const auto code = p.wait(300s);
    ASSERT_TRUE(code) << p.output();
    EXPECT_EQ(*code, 1) << p.output();  // beta's dev is still infected: a dry run
  }
  const std::string text2 = ReadFile(out2);
  EXPECT_NE(text2.find("  i Resuming: 2 branches in 1 repositories were verified by earlier "
                       "runs."),
            std::string::npos)
      << text2;
  EXPECT_NE(text2.find("    main                           clean, unchanged since verified "),
            std::string::npos);
  EXPECT_NE(text2.find("INFECTED  1 file(s) would be fixed"), std::string::npos);
  EXPECT_NE(text2.find("[3/3] octo/gamma"), std::string::npos);
  EXPECT_EQ(refs(), before);
  for (const std::string& t :
       {text1, text2, ReadFile(json1), ReadFile(home_.DataDir() / "journal.jsonl")}) {
    EXPECT_EQ(t.find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::cli::test
