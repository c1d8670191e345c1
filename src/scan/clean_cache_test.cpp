#include "scan/clean_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "testing/temp_home.h"

namespace qv::scan {
namespace {

constexpr std::string_view kDoc = R"({
  "version": "2026.12.05.1",
  "literal_signatures": ["global['_V']"],
  "marker_regexes": ["_\\$_1e42\\s*\\("],
  "config_files": ["next.config.js"]
})";

iocs::IOCsPtr newSet() {
  auto r = iocs::Parse(kDoc, "test");
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : nullptr;
}

struct stat statOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

void setMtime(const std::filesystem::path& p, time_t sec, long nsec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(CleanKey, FNV1aOfKindZeroAndPath) {
  EXPECT_EQ(cleanKey("", ""), 12638153115695167455ULL);
  EXPECT_EQ(cleanKey("/src/app/next.config.js", "file:2"), 3831934232021609345ULL);
  EXPECT_EQ(cleanKey("/home/u/.vscode/extensions/x/main.js", "editor"), 11156330496801772670ULL);
  // The zero byte keeps kind and path apart.
  EXPECT_NE(cleanKey("c", "ab"), cleanKey("bc", "a"));
}

TEST(StampOf, TakesSizeTimesAndFileNumber) {
  testing::TempDir dir;
  auto p = dir.Write("a.js", "hello");
  setMtime(p, 1700000000, 123456789);
  auto st = statOf(p);
  fileStamp s = stampOf(st);
  EXPECT_EQ(s.size, 5);
  EXPECT_EQ(s.mtime, 1700000000LL * 1000000000 + 123456789);
  EXPECT_EQ(s.ctime, static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(s.ino, static_cast<uint64_t>(st.st_ino));
}

TEST(CleanFiles, ChangedFilesAreReadAgain) {
  testing::TempDir dir;
  auto set = newSet();
  auto p = dir.Write("next.config.js", "module.exports = {};\n");
  const std::string path = p.string();
  CleanFiles cache;

  EXPECT_FALSE(cache.Clean(set, path, "file:0", statOf(p)));
  cache.Remember(set, path, "file:0", statOf(p));
  EXPECT_TRUE(cache.Clean(set, path, "file:0", statOf(p)));

  // Touching the file gives it a new modification time.
  setMtime(p, 1600000000, 1);
  EXPECT_FALSE(cache.Clean(set, path, "file:0", statOf(p)));
  cache.Remember(set, path, "file:0", statOf(p));
  EXPECT_TRUE(cache.Clean(set, path, "file:0", statOf(p)));

  // A new size under the old modification time is a change too.
  struct stat grown = statOf(p);
  grown.st_size += 1;
  EXPECT_FALSE(cache.Clean(set, path, "file:0", grown));
  // So is another file number (the file was replaced) or status change.
  struct stat replaced = statOf(p);
  replaced.st_ino += 1;
  EXPECT_FALSE(cache.Clean(set, path, "file:0", replaced));
  struct stat chmodded = statOf(p);
  chmodded.st_ctim.tv_nsec ^= 1;
  EXPECT_FALSE(cache.Clean(set, path, "file:0", chmodded));

  cache.Forget(path, "file:0");
  EXPECT_FALSE(cache.Clean(set, path, "file:0", statOf(p)));
}

TEST(CleanFiles, KindsAndPathsAreIndependent) {
  testing::TempDir dir;
  auto set = newSet();
  auto p = dir.Write("index.js", "run();\n");
  auto q = dir.Write("other.js", "run();\n");
  CleanFiles cache;
  cache.Remember(set, p.string(), "file:2", statOf(p));
  EXPECT_TRUE(cache.Clean(set, p.string(), "file:2", statOf(p)));
  EXPECT_FALSE(cache.Clean(set, p.string(), "file:3", statOf(p)));
  EXPECT_FALSE(cache.Clean(set, p.string(), "editor", statOf(p)));
  EXPECT_FALSE(cache.Clean(set, q.string(), "file:2", statOf(q)));

  cache.Remember(set, p.string(), "file:3", statOf(p));
  cache.Forget(p.string(), "file:2");
  EXPECT_FALSE(cache.Clean(set, p.string(), "file:2", statOf(p)));
  EXPECT_TRUE(cache.Clean(set, p.string(), "file:3", statOf(p)));
}

TEST(CleanFiles, ANewIndicatorSetVoidsEveryRecord) {
  testing::TempDir dir;
  auto oldSet = newSet();
  auto newer = newSet();  // same document and version, but another set
  auto p = dir.Write("a.js", "a();\n");
  auto q = dir.Write("b.js", "b();\n");
  CleanFiles cache;
  cache.Remember(oldSet, p.string(), "file:2", statOf(p));
  cache.Remember(oldSet, q.string(), "file:2", statOf(q));

  EXPECT_FALSE(cache.Clean(newer, p.string(), "file:2", statOf(p)));
  EXPECT_FALSE(cache.Clean(nullptr, p.string(), "file:2", statOf(p)));
  EXPECT_TRUE(cache.Clean(oldSet, q.string(), "file:2", statOf(q)));

  // The first record under the new set empties the rest.
  cache.Remember(newer, p.string(), "file:2", statOf(p));
  EXPECT_TRUE(cache.Clean(newer, p.string(), "file:2", statOf(p)));
  EXPECT_FALSE(cache.Clean(newer, q.string(), "file:2", statOf(q)));
  EXPECT_FALSE(cache.Clean(oldSet, q.string(), "file:2", statOf(q)));
}

TEST(CleanFiles, EmptiedWhenFull) {
  auto set = newSet();
  struct stat st {};
  st.st_size = 10;
  CleanFiles cache;
  for (int i = 0; i < 300000; ++i) cache.Remember(set, fmt::format("/r/f{}.js", i), "file:3", st);
  EXPECT_TRUE(cache.Clean(set, "/r/f0.js", "file:3", st));
  EXPECT_TRUE(cache.Clean(set, "/r/f299999.js", "file:3", st));

  cache.Remember(set, "/r/extra.js", "file:3", st);
  EXPECT_TRUE(cache.Clean(set, "/r/extra.js", "file:3", st));
  EXPECT_FALSE(cache.Clean(set, "/r/f0.js", "file:3", st));
  EXPECT_FALSE(cache.Clean(set, "/r/f299999.js", "file:3", st));
}

TEST(CleanFiles, AbsentCacheKeepsNothing) {
  auto set = newSet();
  struct stat st {};
  EXPECT_FALSE(Clean(nullptr, set, "/r/a.js", "file:2", st));
  Remember(nullptr, set, "/r/a.js", "file:2", st);
  Forget(nullptr, "/r/a.js", "file:2");
  EXPECT_FALSE(Clean(nullptr, set, "/r/a.js", "file:2", st));

  CleanFiles cache;
  Remember(&cache, set, "/r/a.js", "file:2", st);
  EXPECT_TRUE(Clean(&cache, set, "/r/a.js", "file:2", st));
  Forget(&cache, "/r/a.js", "file:2");
  EXPECT_FALSE(Clean(&cache, set, "/r/a.js", "file:2", st));
}

// The guard's sweeps, quick passes and machine checks share one cache from several threads.
TEST(CleanFiles, SharedBetweenThreads) {
  auto set = newSet();
  CleanFiles cache;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      struct stat st {};
      for (int i = 0; i < 2000; ++i) {
        std::string path = fmt::format("/r/{}/{}.js", t, i);
        st.st_size = i;
        cache.Remember(set, path, "file:3", st);
        EXPECT_TRUE(cache.Clean(set, path, "file:3", st));
        if (i % 2 == 0) cache.Forget(path, "file:3");
      }
    });
  }
  for (auto& w : workers) w.join();
  struct stat st {};
  st.st_size = 1;
  EXPECT_TRUE(cache.Clean(set, "/r/3/1.js", "file:3", st));
  st.st_size = 2;
  EXPECT_FALSE(cache.Clean(set, "/r/3/2.js", "file:3", st));
}

}  // namespace
}  // namespace qv::scan
