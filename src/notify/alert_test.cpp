#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "findings/explain.h"
#include "findings/threat_name.h"
#include "notify/notify.h"
#include "testing/temp_home.h"

namespace qv::notify {
namespace {

using findings::Finding;
using findings::Severity;

Finding finding(Severity s, std::string path, std::string action = "",
                std::string title = "Loader in entry file") {
  Finding f;
  f.Severity = s;
  f.Category = "config_injection";
  f.Title = std::move(title);
  f.Path = std::move(path);
  f.Details = "eval(atob(...))";
  f.Action = std::move(action);
  return f;
}

TEST(BuildAlert, Titles) {
  struct Case {
    const char* name;
    std::vector<Finding> batch;
    std::string want;
  } cases[] = {
      {"warning only",
       {finding(Severity::Warning, "/p/a.js")},
       "QuorValith: WARNING - review recommended"},
      {"high",
       {finding(Severity::Warning, "/p/a.js"), finding(Severity::High, "/p/b.js")},
       "QuorValith: HIGH - review recommended"},
      {"one kept",
       {finding(Severity::Critical, "/p/a.js", "quarantined to /q/1"),
        finding(Severity::Critical, "/p/b.js", "kept by user")},
       "Threats found - action needed"},
      {"both quarantined",
       {finding(Severity::Critical, "/p/a.js", "quarantined to /q/1"),
        finding(Severity::Critical, "/p/b.js", "quarantined to /q/2")},
       "Threats found - actions taken"},
      {"no action", {finding(Severity::Critical, "/p/a.js")}, "Threats found - action needed"},
      {"non-critical without action does not count",
       {finding(Severity::Critical, "/p/a.js", "quarantined to /q/1"),
        finding(Severity::High, "/p/b.js")},
       "Threats found - actions taken"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildAlert(c.batch).first, c.want) << c.name;
}

TEST(BuildAlert, BodyOfOneFinding) {
  Finding f = finding(Severity::Critical, "/home/u/proj/index.js", "quarantined to /q/1");
  auto [title, body] = BuildAlert({f});
  EXPECT_EQ(body, findings::ThreatName(f) + ": index.js - quarantined to /q/1\n" +
                      reason(f).substr(0, 180));

  Finding noPath = finding(Severity::Warning, "", "", "Odd process");
  EXPECT_EQ(BuildAlert({noPath}).second.substr(0, 21), "WARNING: Odd process\n");
}

TEST(BuildAlert, ReasonIsCutAt180Bytes) {
  Finding f = finding(Severity::Warning, "/p/a.js");
  f.Meta.Matched = std::string(300, 'x');
  const std::string r = reason(f);
  ASSERT_GT(r.size(), 180u);
  const std::string body = BuildAlert({f}).second;
  EXPECT_EQ(body, "WARNING: a.js\n" + r.substr(0, 180));
}

TEST(BuildAlert, SevenFindingsListFiveAndCountTheRest) {
  std::vector<Finding> batch;
  for (int i = 0; i < 7; ++i) batch.push_back(finding(Severity::High, "/p/f" + std::to_string(i)));
  const std::string body = BuildAlert(batch).second;
  EXPECT_EQ(body,
            "HIGH: f0\nHIGH: f1\nHIGH: f2\nHIGH: f3\nHIGH: f4\n... and 2 more (quorvalith alerts)");
}

TEST(Reason, ExplainsTheActionWhenThereIsOne) {
  Finding f = finding(Severity::Critical, "/p/a.js");
  EXPECT_EQ(reason(f), findings::Why(f));
  f.Action = "quarantined to /q/1";
  EXPECT_EQ(reason(f), findings::WhyAction(f));
}

TEST(AlertJson, KeysInOrderWithTheFindingEmbedded) {
  Alert a;
  a.TS = "2026-12-05T14:03:09";
  a.Context = "scan";
  a.Why = "why";
  a.Finding = finding(Severity::High, "/p/a.js");
  std::vector<std::string> keys;
  const Json j = ToJson(a);
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {"ts",          "context", "why",  "severity",
                                         "category",    "title",   "path", "details",
                                         "remediation", "action",  "meta"};
  EXPECT_EQ(keys, want);
  a.Response = "resp";
  const Json withResponse = ToJson(a);
  auto it = withResponse.items().begin();
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "response");
}

TEST(ParseAlert, SkipsWhatIsNoAlert) {
  EXPECT_FALSE(ParseAlert("{not json"));
  EXPECT_FALSE(ParseAlert("{}"));
  EXPECT_FALSE(ParseAlert(R"({"ts":"x","context":"scan"})"));
  EXPECT_FALSE(ParseAlert(R"({"title":5})"));
  EXPECT_FALSE(ParseAlert("[1]"));
  auto a =
      ParseAlert(R"({"ts":"t","context":"scan","severity":"high","category":"c","title":"x"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Finding.Severity, Severity::High);
  EXPECT_EQ(a->Why, findings::Why(a->Finding));
  EXPECT_EQ(a->Key(), "c|x|");
}

TEST(ReadAlerts, ReadsTheLastN) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 5; ++i) {
    text += R"({"ts":"t","context":"scan","why":"w","severity":"HIGH","category":"c","title":"t)" +
            std::to_string(i) + "\"}\n";
  }
  text += "{}\nbroken\n";
  auto path = dir.Write("alerts.log", text).string();
  auto [all, st] = ReadAlerts(path, 0);
  EXPECT_TRUE(st);
  ASSERT_EQ(all.size(), 5u);
  auto [last, st2] = ReadAlerts(path, 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].Finding.Title, "t3");
  EXPECT_EQ(last[1].Finding.Title, "t4");

  auto [none, st3] = ReadAlerts((dir.Path() / "missing.log").string(), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(st3);
}

TEST(ReadAlerts, StopsAtALineOverTheLimit) {
  testing::TempDir dir;
  const std::string good = R"({"severity":"HIGH","category":"c","title":"a"})";
  auto path =
      dir.Write("alerts.log", good + "\n" + std::string(kMaxLine + 10, 'x') + "\n" + good + "\n");
  auto [alerts, st] = ReadAlerts(path.string(), 0);
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_FALSE(st);
}

TEST(AlertTime, LocalWithoutZone) {
  testing::TempHome home;
  home.SetEnv("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(internal::alertTime(std::chrono::system_clock::from_time_t(1796479389)),
            "2026-12-05T14:03:09");
}

TEST(CheckURL, AcceptsHttpsAndLoopbackHttp) {
  struct Case {
    const char* url;
    const char* err;  // empty: accepted
  } cases[] = {
      {"https://hooks.example.com/x?token=1", ""},
      {"https://10.0.0.5:8443/", ""},
      {"HTTPS://Example.com/", ""},
      {"http://localhost/hook", ""},
      {"http://localhost:8080/hook", ""},
      {"http://127.0.0.1:9/x", ""},
      {"http://127.8.9.10/", ""},
      {"http://[::1]:8080/", ""},
      {"http://example.com/hook", "the address must start with https://"},
      {"http://10.0.0.1/", "the address must start with https://"},
      {"http://localhost.example.com/", "the address must start with https://"},
      {"ftp://example.com/x", "the address must start with https://"},
      {"http://localhost@example.com/", "the address must start with https://"},
      {"http://127.0.0.1.example.com/", "the address must start with https://"},
      // Only "localhost" and loopback addresses as written count, not what a parser makes
      // of other spellings.
      {"http://LOCALHOST/hook", "the address must start with https://"},
      {"http://127.1/hook", "the address must start with https://"},
      {"http://2130706433/hook", "the address must start with https://"},
      {"http://0x7f.0.0.1/hook", "the address must start with https://"},
      {"example.com", "the address is not a valid URL"},
      {"", "the address is not a valid URL"},
      {"https://", "the address is not a valid URL"},
  };
  for (const Case& c : cases) {
    auto st = CheckURL(c.url);
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Text(), c.err) << c.url;
    }
  }
}

TEST(HostLabel, HostWithPortOnly) {
  EXPECT_EQ(internal::hostLabel("https://user:pw@hooks.example.com:8443/T/B?x=1"),
            "hooks.example.com:8443");
  EXPECT_EQ(internal::hostLabel("https://hooks.example.com/T/B"), "hooks.example.com");
  EXPECT_EQ(internal::hostLabel("http://[::1]:9/x"), "[::1]:9");
}

}  // namespace
}  // namespace qv::notify
