#include "housekeep/housekeep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "protect/protect.h"
#include "remediate/state.h"
#include "testing/temp_home.h"

namespace qv::housekeep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

void sized(const fs::path& p, int64_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(static_cast<size_t>(n), 'x');
}

TEST(MB, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},
               {1048575, "1023 KB"}, {1048576, "1.0 MB"},    {10485759, "10.0 MB"},
               {10485760, "10 MB"},  {3 * 10485760, "30 MB"}};
  for (const auto& c : cases) EXPECT_EQ(MB(c.n), c.want) << c.n;
  Report r{{{"a", 2, kMiB, "note"}, {"b", 1, 0, ""}}};
  EXPECT_EQ(r.String(), "1.0 MB freed: 2 a, 1 b");
}

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = h.DataDir().string();
    q = h.DataDir() / "quarantine";
    now = std::chrono::system_clock::now();
  }
  // A dated folder daysAgo old holding one copy of original of the given size, recorded
  // in the history.
  fs::path slot(int daysAgo, int64_t size, const std::string& original, int n = 1) {
    time_t t = std::chrono::system_clock::to_time_t(now - daysAgo * 24h);
    fs::path dir = q / protect::DatedFolder(t);
    fs::path copy = dir / std::to_string(n) / BaseName(original);
    sized(copy, size);
    protect::Entry e;
    e.TS = "2026-01-01T00:00:00";
    e.Type = "quarantine";
    e.Original = original;
    e.Copy = copy.string();
    std::ofstream(q / "index.jsonl", std::ios::app) << DumpJson(protect::ToJson(e)) << "\n";
    return dir;
  }
  int purges() {
    int n = 0;
    std::ifstream in(q / "index.jsonl");
    for (std::string line; std::getline(in, line);)
      n += line.find("\"purge\"") != std::string::npos;
    return n;
  }

  testing::TempHome h;
  std::string home;
  fs::path q;
  std::chrono::system_clock::time_point now;
};

TEST_F(QuarantineTest, NoLimitsNothingExpires) {
  slot(400, 1000, "/p/a");
  EXPECT_EQ(ExpireQuarantine(home, 0s, 0, false, nullptr, now), (Removed{0, 0}));
  EXPECT_EQ(purges(), 0);
}

TEST_F(QuarantineTest, SizeLimitRemovesOldestUntilTheRestFits) {
  fs::path a = slot(3, kMiB, "/p/a");
  fs::path b = slot(2, kMiB, "/p/b");
  fs::path c = slot(1, kMiB, "/p/c");
  fs::create_directories(q / "not-a-date");
  sized(q / "not-a-date" / "big", 10 * kMiB);
  EXPECT_EQ(ExpireQuarantine(home, 0s, 2 * kMiB, true, nullptr, now), (Removed{1, kMiB}));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(ExpireQuarantine(home, 0s, 2 * kMiB, false, nullptr, now), (Removed{1, kMiB}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
  EXPECT_TRUE(fs::exists(q / "not-a-date" / "big"));
  EXPECT_EQ(purges(), 1);
}

TEST_F(QuarantineTest, SameSecondItemsExpireTogetherWithOnePurgePerOriginal) {
  fs::path a = slot(100, 10, "/p/a", 1);
  slot(100, 10, "/p/b", 2);
  slot(100, 10, "/p/b", 3);
  journal::Journal j;
  j.Dir = home;
  EXPECT_EQ(ExpireQuarantine(home, 90 * 24h, 0, false, &j, now), (Removed{1, 30}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(purges(), 2);
  std::string index = testing::ReadFile(q / "index.jsonl");
  EXPECT_NE(index.find("expired: quarantined copies are kept for 90 days"), std::string::npos);
  EXPECT_NE(testing::ReadFile(h.DataDir() / "journal.jsonl").find("housekeeping"),
            std::string::npos);
}

TEST_F(QuarantineTest, RunKeepsEachStoreWithinItsLimitAndDryRunMatches) {
  config::Config cfg;
  cfg.QuarantineKeepMB = 1;
  cfg.CloneKeepMB = 1;
  slot(5, kMiB, "/p/old");
  slot(1, kMiB, "/p/new");
  // Kept clones over their limit, unfinished temporary files, legacy files.
  remediate::State st = remediate::LoadState(home);
  sized(st.clonePath("h/o/a") + "/repo.git/pack", kMiB);
  sized(st.clonePath("h/o/b") + "/repo.git/pack", kMiB);
  sized(h.DataDir() / "x.tmp", 100);
  fs::create_directories(h.DataDir() / "dir.tmp");
  sized(h.DataDir() / "feedback-last", 7);
  fs::path tmp = h.Root() / "tmp";
  fs::create_directories(tmp / "quorvalith-nohooks-abc");
  fs::create_directories(tmp / "quorvalith-owner_r-1234" / "repo.git");
  fs::create_directories(tmp / "quorvalith-other");
  fs::create_directories(tmp / "unrelated" / "repo.git");
  fs::create_directories(h.Root() / "outside");
  sized(h.Root() / "outside" / "keep", 5);
  fs::create_directory_symlink(h.Root() / "outside", tmp / "quorvalith-nohooks-link");
  fs::create_directory_symlink(h.Root() / "outside", tmp / "quorvalith-x");
  auto later = now + 48h;

  Report dry = housekeep::Run(home, &cfg, true, nullptr, tmp.string(), later);
  Report real = housekeep::Run(home, &cfg, false, nullptr, tmp.string(), later);
  ASSERT_EQ(dry.Lines, real.Lines);
  std::vector<std::string> whats;
  for (const auto& l : real.Lines) whats.push_back(l.What + "=" + std::to_string(l.Count));
  EXPECT_EQ(whats, (std::vector<std::string>{"quarantined copies=1",
                                             "repository copies kept for github-clean --apply=1",
                                             "unfinished temporary files=1",
                                             "files of reporting features that no longer exist=1",
                                             "leftover folders in the temp folder=2"}));
  EXPECT_LE(Usage(home, &cfg)[1].Bytes, kMiB + 4096);
  EXPECT_EQ(remediate::LoadState(home).Clones().first, 1);
  EXPECT_TRUE(fs::exists(h.DataDir() / "dir.tmp"));
  EXPECT_FALSE(fs::exists(tmp / "quorvalith-nohooks-abc"));
  EXPECT_FALSE(fs::exists(tmp / "quorvalith-owner_r-1234"));
  EXPECT_TRUE(fs::exists(tmp / "quorvalith-other"));
  EXPECT_TRUE(fs::exists(tmp / "unrelated"));
  EXPECT_TRUE(fs::is_symlink(tmp / "quorvalith-nohooks-link"));
  EXPECT_TRUE(fs::exists(h.Root() / "outside" / "keep"));
  // Nothing is old enough at the real time.
  sized(h.DataDir() / "y.tmp", 1);
  EXPECT_TRUE(housekeep::Run(home, &cfg, false, nullptr, tmp.string(), now).Lines.empty());
  EXPECT_TRUE(fs::exists(h.DataDir() / "y.tmp"));
}

TEST(Usage, CategoriesAndLimits) {
  testing::TempDir d;
  sized(d.Path() / "journal.jsonl", 10);
  sized(d.Path() / "journal-2026.jsonl.gz", 5);
  sized(d.Path() / "quarantine" / "x" / "y", 20);
  sized(d.Path() / "guard.log", 1);
  sized(d.Path() / "alerts.log", 2);
  sized(d.Path() / "reports" / "latest.json", 3);
  sized(d.Path() / "github-clean-clones" / "c" / "f", 4);
  sized(d.Path() / "config.json", 6);
  config::Config cfg;
  cfg.ReportKeep = 0;
  cfg.CloneKeepDays = 0;
  auto items = Usage(d.Path().string(), &cfg);
  std::vector<Item> want = {{"journal", 15, "100 MB of archives, 365 days"},
                            {"quarantine", 20, "500 MB, 90 days"},
                            {"logs", 3, "5 MB each, 5 + 3 archives"},
                            {"reports", 3, "no limit"},
                            {"clones", 4, "2048 MB, no limit"},
                            {"other", 6, "settings, indicators, state"}};
  EXPECT_EQ(items, want);
}

}  // namespace
}  // namespace qv::housekeep
