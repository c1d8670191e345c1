#include "report/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_home.h"

namespace fs = std::filesystem;
using qv::findings::Finding;
using qv::findings::Severity;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

qv::report::Report sample() {
  qv::findings::Stats s;
  s.ReposScanned = 2;
  Finding f;
  f.Severity = Severity::High;
  f.Category = "loader";
  f.Title = "a <b> & c";
  f.Path = "/p/x.js";
  return qv::report::New("0.8.0", "2026.12.05.1", s, {f});
}

TEST(Report, EmptySweepWritesEmptyFindingsAndNoAdvisories) {
  qv::testing::TempDir dir;
  const auto r = qv::report::New("0.8.0", "1", {}, {});
  const auto path = (dir.Path() / "r.json").string();
  ASSERT_TRUE(r.WriteFile(path));
  const std::string text = slurp(path);
  EXPECT_NE(text.find("\"findings\": []"), std::string::npos);
  EXPECT_EQ(text.find("advisories"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "iocs", "generated", "stats", "findings"}));
}

TEST(Report, EscapesMarkupAndRoundTrips) {
  qv::testing::TempDir dir;
  auto r = sample();
  qv::advice::Advisory a;
  a.Project = "/p";
  a.Lockfile = "/p/package-lock.json";
  a.Package.Name = "lodash";
  a.Package.Version = "4.17.20";
  a.IDs = {"GHSA-1"};
  a.Severity = "HIGH";
  r.Advisories.push_back(a);
  const std::string text = r.Encode();
  EXPECT_NE(text.find("a \\u003cb\\u003e \\u0026 c"), std::string::npos);
  auto back = qv::report::Decode(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Findings, r.Findings);
  EXPECT_EQ(back->Stats, r.Stats);
  ASSERT_EQ(back->Advisories.size(), 1u);
  EXPECT_EQ(back->Advisories[0].Package.Name, "lodash");
  EXPECT_EQ(back->Generated.size(), 19u);
}

TEST(Report, SavePrunesOldestDatedReportsOnly) {
  qv::testing::TempDir home;
  const fs::path dir = home.Path() / "reports";
  home.Write("reports/20200101-000000-scan.json", "{}");
  home.Write("reports/20200102-000000-guard.json", "{}");
  home.Write("reports/20200103-000000-scan.json", "{}");
  home.Write("reports/20200104-000000-scan.json", "{}");
  home.Write("reports/20190101-000000-scan.JSON", "{}");
  home.Write("reports/20190101-000000-scan.json.bak", "{}");
  auto saved = qv::report::Save(home.Path().string(), sample(), 3, "scan");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(fs::exists(*saved));
  EXPECT_FALSE(fs::exists(dir / "20200101-000000-scan.json"));
  EXPECT_FALSE(fs::exists(dir / "20200102-000000-guard.json"));
  EXPECT_TRUE(fs::exists(dir / "20200103-000000-scan.json"));
  EXPECT_TRUE(fs::exists(dir / "20190101-000000-scan.JSON"));
  EXPECT_TRUE(fs::exists(dir / "20190101-000000-scan.json.bak"));
  EXPECT_EQ(slurp(dir / "latest.json"), slurp(*saved));
  auto latest = qv::report::Latest(home.Path().string());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Findings.size(), 1u);
}

TEST(Report, KeepZeroKeepsEverythingAndLatestNeedsAFile) {
  qv::testing::TempDir home;
  EXPECT_FALSE(qv::report::Latest(home.Path().string()));
  for (int i = 0; i < 5; ++i)
    home.Write(fmt::format("reports/2020010{}-000000-scan.json", i), "{}");
  ASSERT_TRUE(qv::report::Save(home.Path().string(), sample(), 0, "guard"));
  int n = 0;
  for (const auto& e : fs::directory_iterator(home.Path() / "reports"))
    n += e.path().filename() != "latest.json";
  EXPECT_EQ(n, 6);
}

}  // namespace
