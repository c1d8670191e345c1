#include "findings/findings.h"

#include <gtest/gtest.h>

namespace qv::findings {
namespace {

TEST(Severity, NamesAndOutOfRangeLevels) {
  struct Case {
    int level;
    std::string name;
  } cases[] = {{0, "INFO"},     {1, "WARNING"}, {2, "HIGH"},
               {3, "CRITICAL"}, {7, "INFO"},    {-1, "INFO"}};
  for (const auto& c : cases) {
    auto s = static_cast<Severity>(c.level);
    EXPECT_EQ(String(s), c.name) << c.level;
    EXPECT_EQ(DumpJson(ToJson(s)), "\"" + c.name + "\"") << c.level;
  }
}

TEST(Severity, NameRuleIgnoresCaseAndDefaultsToHigh) {
  struct Case {
    std::string name;
    Severity want;
  } cases[] = {
      {"critical", Severity::Critical}, {"Critical", Severity::Critical},
      {"CRITICAL", Severity::Critical}, {"warning", Severity::Warning},
      {"info", Severity::Info},         {"hIgH", Severity::High},
      {"severe", Severity::High},       {"", Severity::High},
      {" info", Severity::High},        {"INFO\xc4\xb1", Severity::High},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSeverity(c.name), c.want) << c.name;
    auto j = SeverityFromJson(Json(c.name));
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ(*j, c.want) << c.name;
  }
  auto null = SeverityFromJson(Json(nullptr));
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, Severity::High);
}

TEST(Severity, NonStringJsonIsAnErrorAndKeepsTheLevel) {
  for (const Json& j : {Json(3), Json::object(), Json::array({"HIGH"}), Json(true), Json(1.5)}) {
    Severity s = Severity::Warning;
    auto st = SeverityFromJson(j, s);
    EXPECT_FALSE(st) << j.dump();
    EXPECT_EQ(s, Severity::Warning) << j.dump();
    EXPECT_FALSE(st.error().Text().empty());
  }
}

TEST(FindingList, DedupKeepsTheFirstOfEachKey) {
  auto f = [](Severity s, std::string cat, std::string title, std::string path) {
    return Finding{.Severity = s, .Category = cat, .Title = title, .Path = path};
  };
  const std::vector<Finding> in = {
      f(Severity::High, "c", "t", "/a"),  f(Severity::Critical, "c", "t", "/a"),
      f(Severity::Info, "c", "t", "/b"),  f(Severity::Warning, "c2", "t", "/a"),
      f(Severity::Info, "c|t", "", "/a"), f(Severity::Info, "c", "t|", "/a"),
  };
  const auto out = Dedup(in);
  // "c|t||/a" is the key of the last two alike: keys are joined unescaped.
  const std::vector<Finding> want = {in[0], in[2], in[3], in[4]};
  EXPECT_EQ(out, want);
  EXPECT_TRUE(Dedup({}).empty());
}

TEST(FindingList, AnyAtLeast) {
  struct Case {
    std::vector<int> levels;
    Severity s;
    bool want;
  } cases[] = {
      {{}, Severity::Info, false}, {{0, 1}, Severity::High, false}, {{0, 2}, Severity::High, true},
      {{3}, Severity::High, true}, {{7}, Severity::Critical, true}, {{-1}, Severity::Info, false},
  };
  for (const auto& c : cases) {
    std::vector<Finding> list;
    for (int l : c.levels) list.push_back(Finding{.Severity = static_cast<Severity>(l)});
    EXPECT_EQ(AnyAtLeast(list, c.s), c.want) << c.levels.size();
  }
}

TEST(FindingJson, EmptyPathLeftOutActionAndMetaAlwaysWritten) {
  Finding f{.Severity = Severity::Critical,
            .Category = "c2_connection",
            .Title = "C2 connection",
            .Details = "d",
            .Remediation = "r"};
  EXPECT_EQ(DumpJson(ToJson(f)),
            R"({"severity":"CRITICAL","category":"c2_connection","title":"C2 connection",)"
            R"("details":"d","remediation":"r","action":"","meta":{}})");
  f.Path = "/x/y.js";
  Json via = f;  // ADL hook
  EXPECT_EQ(via["path"], "/x/y.js");
  EXPECT_EQ(DumpJson(via), DumpJson(ToJson(f)));
}

TEST(MetaJson, EmptyHintsWriteAnEmptyObjectAndFullHintsKeepOrder) {
  EXPECT_EQ(DumpJson(ToJson(Meta{})), "{}");
  Meta m{.PID = 42,
         .Kill = true,
         .Cmd = "node -e x",
         .IP = "203.0.113.9",
         .Cleanable = true,
         .Quarantine = true,
         .Evidence = {"literal signature \"a\""},
         .SystemdUnit = "u.service",
         .LaunchdPlist = "/p.plist",
         .Schtask = "T",
         .CronLine = "* * * * * x",
         .Cut = 120,
         .MidFileInjection = true,
         .StripLines = {"a", "b"},
         .Matched = "eval(x)",
         .Started = 1765000000123};
  EXPECT_EQ(
      DumpJson(ToJson(m)),
      R"({"pid":42,"kill":true,"cmd":"node -e x","ip":"203.0.113.9","cleanable":true,)"
      R"("quarantine":true,"evidence":["literal signature \"a\""],"systemd_unit":"u.service",)"
      R"("launchd_plist":"/p.plist","schtask":"T","cron_line":"* * * * * x","cut":120,)"
      R"j("mid_file_injection":true,"strip_lines":["a","b"],"matched":"eval(x)",)j"
      R"("started":1765000000123})");
  auto back = MetaFromJson(ToJson(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(FindingJson, RoundTripAndLenientReading) {
  Finding f{.Severity = Severity::High,
            .Category = "git_hook",
            .Title = "t",
            .Path = "/r/.git/hooks/pre-commit",
            .Details = "d",
            .Remediation = "r",
            .Action = "would have: quarantined",
            .Meta = {.PID = -3, .Evidence = {"x"}}};
  auto back = FindingFromJson(ToJson(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);

  // Unknown keys are ignored, nulls keep defaults, a missing severity stays INFO.
  auto j = ParseJson(R"({"category":"x","title":null,"extra":[1],"meta":null})");
  ASSERT_TRUE(j);
  auto g = FindingFromJson(*j);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Category, "x");
  EXPECT_EQ(g->Severity, Severity::Info);
  EXPECT_EQ(g->Meta, Meta{});

  auto lower = FindingFromJson(*ParseJson(R"({"severity":"critical"})"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Severity, Severity::Critical);
}

TEST(FindingJson, WrongKindsAreErrors) {
  const char* docs[] = {
      R"({"severity":2})",
      R"({"title":5})",
      R"({"meta":{"pid":"42"}})",
      R"({"meta":{"pid":1.5}})",
      R"({"meta":{"pid":99999999999}})",
      R"({"meta":{"evidence":["a",1]}})",
      R"({"meta":{"kill":"yes"}})",
      R"({"meta":[]})",
      R"([])",
  };
  for (const char* doc : docs) {
    auto j = ParseJson(doc);
    ASSERT_TRUE(j) << doc;
    EXPECT_FALSE(FindingFromJson(*j)) << doc;
  }
  EXPECT_FALSE(FindingsFromJson(*ParseJson(R"([{"severity":{}}])")));
  auto list = FindingsFromJson(*ParseJson(R"([{"category":"a"},{"category":"b"}])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Category, "b");
}

TEST(FindingJson, InvalidUtf8IsReplacedOnWrite) {
  Finding f{.Title = std::string("cut \xe2\x9c")};
  EXPECT_NE(DumpJson(ToJson(f)).find("cut \xef\xbf\xbd"), std::string::npos);
}

TEST(Finding, KeyIgnoresDetailsAndRemediation) {
  Finding a{.Category = "c", .Title = "t|x", .Path = "p", .Details = "one", .Remediation = "r1"};
  Finding b = a;
  b.Details = "two";
  b.Remediation = "r2";
  EXPECT_EQ(a.Key(), "c|t|x|p");
  EXPECT_EQ(a.Key(), b.Key());
  EXPECT_EQ(Finding{}.Key(), "||");
}

TEST(Stats, CountSetsTheFiveCounters) {
  Stats s;
  s.FilesChecked = 9;
  s.TotalFindings = 5;
  s.Critical = 4;
  s.Count({});
  EXPECT_EQ(s.TotalFindings, 0);
  EXPECT_EQ(s.Critical + s.High + s.Warning + s.Info, 0);
  EXPECT_EQ(s.FilesChecked, 9);

  std::vector<Finding> list;
  for (int level : {0, 1, 2, 2, 3, 7, -1})
    list.push_back({.Severity = static_cast<Severity>(level)});
  s.Count(list);
  EXPECT_EQ(s.TotalFindings, 7);
  EXPECT_EQ(s.Critical, 1);
  EXPECT_EQ(s.High, 2);
  EXPECT_EQ(s.Warning, 1);
  EXPECT_EQ(s.Info, 3);
}

TEST(Stats, JsonFormKeepsOrderAndListNeverNull) {
  Stats s;
  EXPECT_EQ(DumpJson(ToJson(s)),
            R"({"repos_scanned":0,"repos_infected":0,"files_checked":0,"total_findings":0,)"
            R"("critical":0,"high":0,"warning":0,"info":0,"scan_duration":0.0,)"
            R"("platform_name":"","scan_dirs":[],"start_time":"","hostname":""})");
  s.ReposPastInfected = 2;
  s.ScanDuration = 1.25;
  s.ScanDirs = {"/a"};
  s.StartTime = "2026-12-05 14:03:09";
  Json j = ToJson(s);
  EXPECT_EQ(std::next(j.begin(), 2).key(), "repos_past_infected");
  auto back = StatsFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(HistoryCategories, HoldsTheFourHistoryKinds) {
  for (auto c : {"history_payload", "forged_timestamp", "git_tampering", "history_incomplete"}) {
    EXPECT_TRUE(IsHistoryCategory(c)) << c;
    EXPECT_TRUE(HistoryCategories.count(c)) << c;
  }
  EXPECT_EQ(HistoryCategories.size(), 4u);
  EXPECT_FALSE(IsHistoryCategory("config_injection"));
}

}  // namespace
}  // namespace qv::findings
