#include "remediate/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "remediate/remediate.h"
#include "testing/temp_home.h"

namespace qv::remediate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Branch result(const std::string& name, const std::string& status, const std::string& sha) {
  Branch b;
  b.Name = name;
  b.Status = status;
  b.SHA = sha;
  findings::Finding f;
  f.Severity = findings::Severity::High;
  f.Title = "t";
  b.Findings = {f};
  return b;
}

TEST(State, MissingFileIsEmpty) {
  testing::TempDir d;
  State s = LoadState(d.Path().string());
  EXPECT_TRUE(s.Progress().empty());
  EXPECT_EQ(s.Clones(), (std::pair<int, int64_t>{0, 0}));
  std::ofstream(d.Path() / "github-clean-state.json") << "{not json";
  EXPECT_TRUE(LoadState(d.Path().string()).RepoMap().empty());
}

TEST(State, RecordsOnlyFinishedResultsAndFindingsOnlyForManual) {
  testing::TempDir d;
  State s = LoadState(d.Path().string());
  s.record("h/o/r", "1", "v", result("a", "clean", "s1"));
  s.record("h/o/r", "1", "v", result("b", "manual", "s2"));
  s.record("h/o/r", "1", "v", result("c", "pushed", "s3"));
  for (const char* st : {"infected", "push-failed", "error"}) {
    s.record("h/o/r", "1", "v", result(st, "clean", "x"));
    s.record("h/o/r", "1", "v", result(st, st, "x"));  // removes the earlier entry
  }
  s.record("h/o/r", "1", "v", result("nosha", "clean", ""));
  Repos r = LoadState(d.Path().string()).RepoMap();
  const RepoState& rec = r.at("h/o/r");
  ASSERT_EQ(rec.Branches.size(), 3u);
  EXPECT_TRUE(rec.Branches.at("a").Findings.empty());
  EXPECT_EQ(rec.Branches.at("b").Findings.size(), 1u);
  auto p = s.Progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Clean + p[0].Manual + p[0].Pushed, 3);
  EXPECT_EQ(p[0].IOCs, "1");
  // The file: one space per level, keys sorted; its mode private.
  std::string text = testing::ReadFile(d.Path() / "github-clean-state.json");
  EXPECT_EQ(text.rfind("{\n \"repos\": {\n  \"h/o/r\": {\n   \"branches\": {\n    \"a\": {", 0), 0u)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat((d.Path() / "github-clean-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(State, NewVersionsDropResultsAndKeepDropsGoneBranches) {
  testing::TempDir d;
  State s = LoadState(d.Path().string());
  s.record("k", "1", "v", result("a", "clean", "s1"));
  s.record("k", "1", "v", result("b", "clean", "s2"));
  EXPECT_TRUE(s.repo("k", "2", "v").Branches.empty());
  s.keep("k", "1", "v", {{"a", "s1"}}, {}, false);
  EXPECT_EQ(s.repo("k", "1", "v").Branches.size(), 1u);
  s.keep("k", "1", "v", {{"a", "s1"}}, {}, true);
  EXPECT_TRUE(s.repo("k", "1", "v").Branches.empty());
  s.record("k", "1", "v", result("a", "clean", "s1"));
  s.keep("k", "2", "v", {{"a", "s1"}}, {}, false);  // an indicator update
  EXPECT_TRUE(LoadState(d.Path().string()).RepoMap().at("k").Branches.empty());
}

TEST(State, TwoWritersKeepEachOthersResults) {
  testing::TempDir d;
  State a = LoadState(d.Path().string());
  State b = LoadState(d.Path().string());
  a.record("k1", "1", "v", result("main", "clean", "s"));
  b.record("k2", "1", "v", result("main", "clean", "s"));
  Repos r = LoadState(d.Path().string()).RepoMap();
  EXPECT_EQ(r.size(), 2u);
}

TEST(State, DropStaleResetForget) {
  testing::TempDir d;
  State s = LoadState(d.Path().string());
  s.record("old", "1", "v", result("a", "clean", "s"));
  s.record("new", "1", "v", result("a", "clean", "s"));
  s.keep("empty", "1", "v", {}, {}, false);
  auto later = std::chrono::system_clock::now() + 24h;
  EXPECT_EQ(s.DropStale(48h, true, later), 1);  // only the record without results
  EXPECT_EQ(s.RepoMap().size(), 3u);
  EXPECT_EQ(s.DropStale(12h, false, later), 3);
  EXPECT_TRUE(LoadState(d.Path().string()).RepoMap().empty());

  s.record("x", "1", "v", result("a", "clean", "s"));
  s.record("y", "1", "v", result("a", "clean", "s"));
  fs::create_directories(s.clonePath("x") + "/repo.git");
  fs::create_directories(s.clonePath("y") + "/repo.git");
  s.Forget({"x"});
  EXPECT_FALSE(fs::exists(s.clonePath("x")));
  EXPECT_TRUE(fs::exists(s.clonePath("y")));
  EXPECT_EQ(s.RepoMap().count("x"), 0u);
  s.Reset();
  EXPECT_TRUE(s.RepoMap().empty());
  EXPECT_FALSE(fs::exists(s.clonesDir()));
}

TEST(State, ClonePathsAreDistinctForKeysThatSanitiseAlike) {
  State s = LoadState("/h");
  EXPECT_NE(s.clonePath("a/b"), s.clonePath("a_b"));
  EXPECT_EQ(DirName(s.clonePath("a/b")), "/h/github-clean-clones");
  EXPECT_EQ(BaseName(s.clonePath("a/b")).substr(0, 4), "a_b-");
  EXPECT_EQ(sanitize("a//b c?d"), "a_b_c_d");
  EXPECT_EQ(sanitize(std::string(70, 'x')).size(), 60u);
}

TEST(State, PruneClonesOldestFirstWithinLimits) {
  testing::TempDir d;
  State s = LoadState(d.Path().string());
  auto now = std::chrono::system_clock::now();
  const time_t t0 = std::chrono::system_clock::to_time_t(now);
  // Three clones of 1000 bytes, 5, 3 and 1 days old.
  for (int i = 0; i < 3; ++i) {
    std::string p = s.clonePath("k" + std::to_string(i));
    fs::create_directories(p);
    std::ofstream(p + "/f") << std::string(1000, 'x');
    struct utimbuf u {
      t0 - (5 - 2 * i) * 86400, t0 - (5 - 2 * i) * 86400
    };
    ::utime(p.c_str(), &u);
  }
  EXPECT_EQ(s.Clones(), (std::pair<int, int64_t>{3, 3000}));
  EXPECT_EQ(s.PruneClones(0s, 0, false, now), (std::pair<int, int64_t>{0, 0}));
  EXPECT_EQ(s.PruneClones(0s, 1500, true, now), (std::pair<int, int64_t>{2, 2000}));
  EXPECT_EQ(s.Clones().first, 3);
  EXPECT_EQ(s.PruneClones(96h, 0, false, now), (std::pair<int, int64_t>{1, 1000}));
  EXPECT_FALSE(fs::exists(s.clonePath("k0")));
  EXPECT_EQ(s.PruneClones(0s, 1, false, now), (std::pair<int, int64_t>{2, 2000}));
  EXPECT_FALSE(fs::exists(s.clonesDir()));
}

}  // namespace
}  // namespace qv::remediate
