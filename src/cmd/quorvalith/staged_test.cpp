#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "platform/run.h"
#include "staged_cmd.h"

namespace {

using qv::cli::test::Cli;
using qv::cli::test::Outcome;
namespace fs = std::filesystem;

const char* const kInjected =
    "const nextConfig = { reactStrictMode: true };\nmodule.exports = nextConfig;\n"
    "global['_V']='7-112';\n";
const char* const kClean =
    "const nextConfig = { reactStrictMode: true };\nmodule.exports = nextConfig;\n";

class Staged : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    repo_ = work_.Path() / "repo";
    fs::create_directories(repo_);
    git({"init", "-q"});
    fs::current_path(repo_);
  }
  void git(std::vector<std::string> args) {
    qv::platform::Command cmd;
    cmd.program = "git";
    cmd.args = {"-C", repo_.string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    const auto r = qv::platform::RunCommand(cmd);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  fs::path repo_;
};

TEST_F(Staged, StagedContentBlocksEvenWhenTheWorkingCopyIsClean) {
  work_.Write("repo/next.config.js", kInjected);
  git({"add", "next.config.js"});
  work_.Write("repo/next.config.js", kClean);
  const Outcome o = run({"check-staged"});
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_NE(o.out.find("Path: next.config.js (staged)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  x Commit blocked: malware indicators in staged files.\n"),
            std::string::npos);
  // The staging folder is gone.
  EXPECT_TRUE(fs::is_empty(tmp_.Path()));
}

TEST_F(Staged, CleanAndDeletionOnlyCommitsPass) {
  work_.Write("repo/next.config.js", kClean);
  git({"add", "next.config.js"});
  Outcome o = run({"check-staged"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "x"});
  git({"rm", "-q", "next.config.js"});
  o = run({"check-staged"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
}

TEST_F(Staged, WorkingCopyFindingBlocks) {
  work_.Write("repo/next.config.js", kClean);
  git({"add", "next.config.js"});
  work_.Write("repo/next.config.js", kInjected);
  const Outcome o = run({"check-staged"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("Path: " + (repo_ / "next.config.js").string() + "\n"), std::string::npos)
      << o.out;
}

TEST_F(Staged, OutsideARepository) {
  fs::current_path(work_.Path());
  const Outcome o = run({"check-staged"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(
      o.out.starts_with("  x Commit blocked: this is not a git repository QuorValith can read ("))
      << o.out;
  EXPECT_NE(o.out.find("  i To commit without the check once: git commit --no-verify\n"),
            std::string::npos);
}

TEST_F(Staged, BlobSizeLimit) {
  const std::string exact(static_cast<size_t>(qv::cli::kStagedLimit), 'a');
  work_.Write("repo/exact.txt", exact);
  work_.Write("repo/over.txt", exact + "a");
  git({"add", "."});
  auto got = qv::cli::stagedBlob(repo_.string(), "exact.txt");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size(), exact.size());
  got = qv::cli::stagedBlob(repo_.string(), "over.txt");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(qv::cli::stagedBlob(repo_.string(), "missing.txt"));
}

TEST(SafeStagedPath, OnlyPlainRelativePaths) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"a.js", true},       {"src/a.js", true},     {"..a/b", true},
               {"a/..b", true},      {"/etc/passwd", false}, {"../x", false},
               {"a/../../x", false}, {"a/..", false},        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(qv::cli::safeStagedPath(c.path), c.ok) << c.path;
}

}  // namespace
