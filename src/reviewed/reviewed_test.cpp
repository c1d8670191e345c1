#include "reviewed/reviewed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "report/report.h"
#include "testing/temp_home.h"

namespace qv::reviewed {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t s) { return system_clock::time_point(seconds(s)); }

findings::Finding F(findings::Severity sev, std::string title, std::string path = "/p") {
  findings::Finding f;
  f.Severity = sev;
  f.Category = "loader";
  f.Title = std::move(title);
  f.Path = std::move(path);
  return f;
}

// Appends alerts-log lines at the given local times.
void WriteAlerts(const std::string& path,
                 const std::vector<std::pair<std::string, findings::Finding>>& rows) {
  std::ofstream out(path, std::ios::app);
  for (const auto& [ts, f] : rows) {
    notify::Alert a;
    a.TS = ts;
    a.Context = "guard";
    a.Finding = f;
    out << DumpJson(notify::ToJson(a)) << "\n";
  }
}

void WriteReport(const std::string& home, std::vector<findings::Finding> list) {
  findings::Stats st;
  auto r = report::New("1.0", "2026.12.01.1", st, std::move(list));
  std::filesystem::create_directories(home + "/reports");
  ASSERT_TRUE(r.WriteFile(home + "/reports/latest.json"));
}

TEST(Reviewed, SplitKey) {
  struct Case {
    std::string key, cat, title, path;
  } cases[] = {
      {"loader|Bad file|/a/b.js", "loader", "Bad file", "/a/b.js"},
      {"c|t|x|/p", "c", "t|x", "/p"},
      {"no bars", "", "no bars", ""},
      {"one|bar", "", "one|bar", ""},
      {"||", "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = splitKey(c.key);
    EXPECT_EQ(p.Category, c.cat) << c.key;
    EXPECT_EQ(p.Title, c.title) << c.key;
    EXPECT_EQ(p.Path, c.path) << c.key;
  }
}

TEST(Reviewed, DecodeDropsBadMembers) {
  const int64_t now = 1'800'000'000;
  struct Case {
    std::string text;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {R"({"a":5,"b":0,"c":-3,"":7})", {{"a", 5}}},
      {R"({"ahead":1800086400,"far":1800086401})", {{"ahead", 1800086400}}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"a":5,"b":"x"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMarks(c.text, now).At, c.want) << c.text;
}

TEST(Reviewed, TrimDropsOldestThenSmallerKey) {
  Marks m;
  m.At = {{"b", 1}, {"a", 1}, {"c", 2}, {"d", 3}};
  TrimMarks(m, 2);
  EXPECT_EQ(m.At, (std::map<std::string, int64_t>{{"c", 2}, {"d", 3}}));
  m.At = {{"b", 1}, {"a", 1}, {"c", 2}};
  TrimMarks(m, 2);
  EXPECT_EQ(m.At, (std::map<std::string, int64_t>{{"b", 1}, {"c", 2}}));
}

TEST(Reviewed, MarkWritesSortedCompactFileWithOwnerMode) {
  testing::TempDir dir;
  Store s((dir.Path() / "guard" / "reviewed.json").string());
  s.Now = [] { return At(2000); };
  auto [n, st] = s.Mark({"z|t|p", "", "a|t|p", "z|t|p"}, At(1000));
  EXPECT_TRUE(st);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(testing::ReadFile(s.Path()), R"({"a|t|p":1000,"z|t|p":1000})");
  struct stat sb {};
  ASSERT_EQ(stat(s.Path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(s.Load().At.size(), 2u);

  auto [zero, st2] = s.Mark({"", ""}, At(1500));
  EXPECT_EQ(zero, 0);
  EXPECT_TRUE(st2);
  EXPECT_EQ(s.Load().At.at("a|t|p"), 1000);
}

TEST(Reviewed, MarkKeepsTheNewest2000) {
  testing::TempDir dir;
  Store s((dir.Path() / "reviewed.json").string());
  s.Now = [] { return At(1'000'000); };
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; i++) keys.push_back(fmt::format("k{:04}", i));
  ASSERT_EQ(s.Mark(keys, At(100)).first, 2000);
  ASSERT_EQ(s.Mark({"new"}, At(200)).first, 1);
  auto m = s.Load();
  EXPECT_EQ(m.At.size(), 2000u);
  EXPECT_FALSE(m.At.count("k0000"));  // equal times: the smallest key went
  EXPECT_TRUE(m.At.count("k0001"));
  EXPECT_TRUE(m.At.count("new"));
}

TEST(Reviewed, AlertTSReadsLocalTimeOnly) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  EXPECT_EQ(AlertTS("2026-12-05T14:03:09"), static_cast<int64_t>(std::mktime(&tm)));
  for (const char* bad : {"", "2026-12-05 14:03:09", "2026-12-05T14:03", "2026-02-31T00:00:00",
                          "2026-13-01T00:00:00", "20x6-12-05T14:03:09", "2026-12-05T14:03:09Z"}) {
    EXPECT_EQ(AlertTS(bad), 0) << bad;
  }
}

TEST(Reviewed, OpenItemsFollowNewestAlertAndReport) {
  testing::TempDir dir;
  std::string home = dir.Path().string();
  std::string log = home + "/alerts.log";
  auto a = F(findings::Severity::Critical, "A");
  auto b = F(findings::Severity::High, "B");
  auto info = F(findings::Severity::Info, "I");
  WriteAlerts(
      log, {{"2026-12-05T10:00:00", a}, {"2026-12-05T10:00:00", b}, {"2026-12-05T10:00:00", info}});
  auto r1 = F(findings::Severity::Warning, "R1");
  auto r2 = F(findings::Severity::High, "R2");
  WriteReport(home, {r1, a, F(findings::Severity::Info, "RI"), r2});

  Marks m;
  int64_t ten = AlertTS("2026-12-05T10:00:00");
  m.At[a.Key()] = ten + 300;  // reviewed at 10:05
  m.At[r2.Key()] = 1;         // never alerted: any mark counts
  auto items = OpenItems(home, log, m);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Key, b.Key());
  EXPECT_EQ(items[0].Severity, "HIGH");
  EXPECT_EQ(items[1].Key, r1.Key());

  // A new alert at 11:00 opens A again, newest first.
  WriteAlerts(log, {{"2026-12-05T11:00:00", a}});
  items = OpenItems(home, log, m);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Key, a.Key());
  EXPECT_EQ(items[1].Key, b.Key());

  // The skip function treats B as reviewed.
  items = OpenItems(home, log, m, [&](const notify::Alert& x) { return x.Key() == b.Key(); });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Key, r1.Key());
}

TEST(Reviewed, CountsLowerEachReviewedKeyOnce) {
  testing::TempDir dir;
  findings::Stats st;
  st.Critical = 1;
  st.High = 2;
  auto h = F(findings::Severity::High, "H");
  Marks none;
  auto c = Counts(st, {h, h}, "", none);
  EXPECT_EQ((std::tuple{c.Critical, c.High, c.Warning}), (std::tuple{1, 2, 0}));
  Marks m;
  m.At[h.Key()] = 5;
  m.At[F(findings::Severity::Warning, "W").Key()] = 5;
  c = Counts(st, {h, h, F(findings::Severity::Warning, "W")}, (dir.Path() / "none.log").string(),
             m);
  EXPECT_EQ((std::tuple{c.Critical, c.High, c.Warning}), (std::tuple{1, 1, 0}));
}

TEST(Reviewed, ItemJsonLeavesOutEmptyPath) {
  EXPECT_EQ(DumpJson(ToJson(Item{"k", "HIGH", "t", ""})),
            R"({"key":"k","severity":"HIGH","title":"t"})");
  EXPECT_EQ(DumpJson(ToJson(Item{"k", "HIGH", "t", "/p"})),
            R"({"key":"k","severity":"HIGH","title":"t","path":"/p"})");
}

TEST(Reviewed, RecordJournalsOneDecisionPerKey) {
  testing::TempDir dir;
  journal::Journal j;
  j.Dir = dir.Path().string();
  Record(&j, "app", {"c|t|x|/p", "plain"});
  auto text = testing::ReadFile(dir.Path() / "journal.jsonl");
  EXPECT_NE(
      text.find(
          R"("ctx":"app","kind":"decision","category":"c","title":"t|x","path":"/p","action":"reviewed")"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("title":"plain")"), std::string::npos);
}

}  // namespace
}  // namespace qv::reviewed
