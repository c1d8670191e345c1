#include "scan/history_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "scan/history_testing.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

const HistoryReport kReport{{{"abc1234", "2026-01-02", "add loader"}}, ""};

TEST(HistoryCacheEntries, LookUpRules) {
  testing::TempDir dir;
  HistoryCache c = OpenHistoryCache(dir.Path().string());
  c.Put("/r", "fp", "v1", kReport);
  struct {
    std::string name, folder, fp, version;
    bool hit;
  } cases[] = {
      {"same", "/r", "fp", "v1", true},
      {"other folder", "/s", "fp", "v1", false},
      {"empty fingerprint", "/r", "", "v1", false},
      {"moved refs", "/r", "fp2", "v1", false},
      {"new indicator version", "/r", "fp", "v2", false},
  };
  for (const auto& k : cases) {
    auto got = c.Get(k.folder, k.fp, k.version);
    EXPECT_EQ(got.has_value(), k.hit) << k.name;
    if (got) {
      EXPECT_EQ(*got, kReport) << k.name;
    }
  }
  // Incomplete passes and passes without a fingerprint are never kept.
  c.Put("/inc", "fp", "v1", HistoryReport{{}, "git did not finish within 1 minutes"});
  c.Put("/nofp", "", "v1", kReport);
  EXPECT_EQ(c.Size(), 1u);
}

TEST(HistoryCacheEntries, LeastRecentlyUsedGoes) {
  testing::TempDir dir;
  HistoryCache c = OpenHistoryCache(dir.Path().string());
  for (int i = 0; i < 500; ++i) c.Put("/r" + std::to_string(i), "fp", "v", kReport);
  ASSERT_TRUE(c.Get("/r0", "fp", "v"));  // a hit refreshes the oldest entry
  c.Put("/new", "fp", "v", kReport);
  EXPECT_EQ(c.Size(), 500u);
  EXPECT_TRUE(c.Get("/r0", "fp", "v"));
  EXPECT_FALSE(c.Get("/r1", "fp", "v"));
  EXPECT_TRUE(c.Get("/new", "fp", "v"));
}

TEST(HistoryCacheFile, SavedAndReadBack) {
  testing::TempDir dir;
  const fs::path data = dir.Path() / "home";
  HistoryCache c = OpenHistoryCache(data.string());
  c.Put("/b", "fp", "v", HistoryReport{});
  c.Put("/a", "fp", "v", kReport);
  ASSERT_TRUE(c.Save());
  const fs::path file = data / "history-cache.json";
  EXPECT_EQ(
      testing::ReadFile(file),
      R"({"/a":{"fingerprint":"fp","ioc_version":"v","pass_version":"2","used":2,)"
      R"("report":{"Commits":[{"Hash":"abc1234","Date":"2026-01-02","Subject":"add loader"}],)"
      R"("Incomplete":""}},"/b":{"fingerprint":"fp","ioc_version":"v","pass_version":"2",)"
      R"("used":1,"report":{"Commits":null,"Incomplete":""}}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HistoryCache back = OpenHistoryCache(data.string());
  EXPECT_EQ(back.Get("/a", "fp", "v"), kReport);
  back.Put("/c", "fp", "v", kReport);
  ASSERT_TRUE(back.Save());  // the clock went on from the largest "used" read
  EXPECT_NE(testing::ReadFile(file).find(
                R"("/c":{"fingerprint":"fp","ioc_version":"v","pass_version":"2","used":4,)"),
            std::string::npos);
}

TEST(HistoryCacheFile, DamagedOrOldEntries) {
  struct {
    std::string name, text;
    size_t size;
    bool hit;
  } cases[] = {
      {"not JSON", "{", 0, false},
      {"not an object", "[]", 0, false},
      {"wrong kind inside", R"({"/a":{"used":"x"}})", 0, false},
      {"null member dropped",
       R"({"/a":null,"/b":{"fingerprint":"fp","ioc_version":"v","pass_version":"2"}})", 1, false},
      {"earlier pass revision",
       R"({"/a":{"fingerprint":"fp","ioc_version":"v","pass_version":"1"}})", 1, false},
      {"current revision", R"({"/a":{"fingerprint":"fp","ioc_version":"v","pass_version":"2"}})", 1,
       true},
  };
  for (const auto& k : cases) {
    testing::TempDir dir;
    dir.Write("history-cache.json", k.text);
    HistoryCache c = OpenHistoryCache(dir.Path().string());
    EXPECT_EQ(c.Size(), k.size) << k.name;
    EXPECT_EQ(c.Get("/a", "fp", "v").has_value(), k.hit) << k.name;
  }
}

TEST(HistoryCacheFingerprint, FollowsRefsHeadAndShallowState) {
  testing::TempHome home;
  testgit::Repo repo(home.Root() / "app");
  EXPECT_EQ(refsFingerprint(repo.Path()), "");  // no HEAD yet
  repo.Write("a.txt", "1\n");
  repo.Commit("first");
  std::string fp = refsFingerprint(repo.Path());
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(refsFingerprint(repo.Path()), fp);
  EXPECT_EQ(refsFingerprint((home.Root() / "nothing").string()), "");

  auto changed = [&](const char* what) {
    std::string now = refsFingerprint(repo.Path());
    EXPECT_NE(now, fp) << what;
    fp = now;
  };
  repo.Git({"tag", "v1"});
  changed("new tag");
  repo.Git({"branch", "side"});
  changed("new branch");
  const std::string first = repo.Git({"rev-parse", "HEAD"});
  repo.Write("a.txt", "2\n");
  repo.Commit("second");
  changed("new commit");
  repo.Git({"checkout", "-q", "--detach", "v1"});
  changed("checkout");
  repo.Write(".git/shallow", first);
  changed("shallow file");
}

}  // namespace
}  // namespace qv::scan
