#include "journal_view.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "base/json.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
using qv::journal::Event;
using qv::journal::TimePoint;

std::vector<Event> fixture() {
  std::vector<Event> out;
  std::istringstream in(qv::testing::ReadFile(qv::testing::SourceDir() /
                                              "src/cmd/quorvalith/testdata/journal/fixture.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    auto j = qv::ParseJson(line);
    EXPECT_TRUE(j) << line;
    auto e = qv::journal::EventFromJson(*j);
    EXPECT_TRUE(e) << line;
    if (e) out.push_back(*e);
  }
  return out;
}

void checkGolden(const std::string& name, const std::string& got) {
  const fs::path file = qv::testing::SourceDir() / "src/cmd/quorvalith/testdata/journal" / name;
  if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(file, std::ios::binary) << got;
  EXPECT_EQ(got, qv::testing::ReadFile(file)) << name;
}

TEST(JournalView, Goldens) {
  const auto events = fixture();
  ASSERT_EQ(events.size(), 13u);
  checkGolden("default.golden", qv::cli::formatJournal(events, 50, false));
  checkGolden("default-details.golden", qv::cli::formatJournal(events, 50, true));
  checkGolden("all.golden", qv::cli::formatJournalAll(events, 50, false));
  checkGolden("all-details-limit4.golden", qv::cli::formatJournalAll(events, 4, true));
}

TEST(JournalView, EmptySelection) {
  EXPECT_EQ(qv::cli::formatJournal({}, 50, false), "  Nothing recorded for this selection.\n");
  EXPECT_EQ(qv::cli::formatJournalAll({}, 50, true),
            "  when             kind      severity  what\n");
}

Event finding(std::string ts, std::string key, std::string action, std::string sev = "HIGH") {
  Event e;
  e.TS = std::move(ts);
  e.Kind = "finding";
  e.Sev = std::move(sev);
  e.Key = std::move(key);
  e.Title = "t " + e.Key;
  e.Action = std::move(action);
  return e;
}

TEST(JournalView, CollapseCountsAndOrders) {
  const std::vector<Event> events = {
      finding("2026-11-01T10:00:00Z", "a", ""),
      finding("2026-11-01T09:00:00Z", "b", ""),
      finding("2026-11-01T11:00:00Z", "a", "would quarantine", "CRITICAL"),
      finding("2026-11-01T12:00:00Z", "a", "quarantined", "CRITICAL"),
  };
  const auto groups = qv::cli::collapse(events);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first.Key, "b");
  EXPECT_EQ(groups[1].count, 3);
  EXPECT_EQ(groups[1].first.TS, "2026-11-01T10:00:00Z");
  EXPECT_EQ(groups[1].last.Action, "quarantined");
  const std::string text = qv::cli::formatJournal(events, 50, false);
  EXPECT_NE(text.find("  2026-11-01 12:00 CRITICAL  handled  3x     t a  \n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("      first seen: 2026-11-01 10:00\n"), std::string::npos);

  // Connections to one server from two processes are one detection.
  Event c1, c2;
  c1.Kind = c2.Kind = "finding";
  c1.Category = c2.Category = "c2_connection";
  c1.Matched = c2.Matched = "203.0.113.9";
  c1.PID = 1;
  c2.PID = 2;
  EXPECT_EQ(qv::cli::collapse({c1, c2}).size(), 1u);
}

TEST(JournalView, LimitKeepsTheLatest) {
  std::vector<Event> events;
  for (int i = 0; i < 5; ++i)
    events.push_back(
        finding("2026-11-0" + std::to_string(i + 1) + "T00:00:00Z", std::to_string(i), ""));
  for (int i = 0; i < 7; ++i) {
    Event a;
    a.Kind = "action";
    a.TS = "2026-11-09T00:00:0" + std::to_string(i) + "Z";
    a.Action = "act" + std::to_string(i);
    events.push_back(a);
  }
  const std::string text = qv::cli::formatJournal(events, 2, false);
  for (const char* want : {"t 3", "t 4", "act5", "act6"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  for (const char* gone : {"t 2  ", "act4"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST(JournalView, LabelStateTarget) {
  Event e;
  e.Kind = "finding";
  e.Sev = "CRITICAL";
  e.Threat = "Campaign";
  e.Title = std::string(44, 't');
  EXPECT_EQ(qv::cli::label(e), "Campaign");
  e.Sev = "HIGH";
  EXPECT_EQ(qv::cli::label(e), std::string(44, 't'));
  e.Title += "u";
  EXPECT_EQ(qv::cli::label(e), std::string(43, 't') + "…");
  // A cut never splits a character.
  e.Title = std::string(42, 'x') + "éé";
  EXPECT_EQ(qv::cli::label(e), std::string(42, 'x') + "…");

  struct Case {
    std::string action, state;
  } states[] = {{"kept by your decision", "allowed"},
                {"kill PID 5 failed (permission?)", "FAILED"},
                {"would quarantine", "dry-run"},
                {"quarantined", "handled"},
                {"", "open"}};
  for (const auto& c : states) {
    e.Action = c.action;
    EXPECT_EQ(qv::cli::state(e), c.state) << c.action;
  }

  Event t;
  EXPECT_EQ(qv::cli::target(t), "");
  t.Data = qv::Json::object();
  t.Data["line"] = "0 * * * * x";
  EXPECT_EQ(qv::cli::target(t), "0 * * * * x");
  t.Data["name"] = "";
  EXPECT_EQ(qv::cli::target(t), "0 * * * * x");
  t.Data["name"] = "bundle.zip";
  EXPECT_EQ(qv::cli::target(t), "bundle.zip");
  t.PID = 7;
  EXPECT_EQ(qv::cli::target(t), "pid 7");
  t.Path = "/p";
  EXPECT_EQ(qv::cli::target(t), "/p");
}

TEST(JournalView, ValuesAndShortTimes) {
  struct Case {
    qv::Json v;
    std::string want;
  } cases[] = {{1500000, "1.5e+06"}, {999999, "999999"}, {3, "3"},
               {2.5, "2.5"},         {0, "0"},           {0.00001, "1e-05"},
               {"x", "x"},           {true, "true"},     {nullptr, "<nil>"}};
  for (const auto& c : cases) EXPECT_EQ(qv::cli::valueText(&c.v), c.want) << c.v.dump();
  EXPECT_EQ(qv::cli::valueText(nullptr), "<nil>");
  EXPECT_EQ(qv::cli::shortTime("2026-11-02T09:14:05+01:00"), "2026-11-02 09:14");
  EXPECT_EQ(qv::cli::shortTime("2026-11-02T09"), "2026-11-02T09");
}

void parseSinceCases() {
  qv::testing::TempHome home;
  home.SetEnv("TZ", "Europe/Berlin");
  tzset();
  const TimePoint now = qv::journal::Clock::from_time_t(1790000000);
  using std::chrono::hours;
  struct Case {
    std::string value;
    TimePoint want;
  } ok[] = {
      {"", qv::journal::kZeroTime},  {"7D", now - hours(24 * 7)},
      {" 7d ", now - hours(24 * 7)}, {"30m", now - std::chrono::minutes(30)},
      {"+2w", now - hours(24 * 14)}, {"0m", now},
      {"24h", now - hours(24)},      {"99999999999999w", qv::journal::kZeroTime},
  };
  for (const auto& c : ok) {
    auto got = qv::cli::parseSince(c.value, now);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.want) << c.value;
  }
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 9;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  auto date = qv::cli::parseSince("2026-10-01", now);
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, qv::journal::Clock::from_time_t(std::mktime(&tm)));
  EXPECT_EQ(qv::journal::Clock::to_time_t(*date), 1790805600);  // midnight in Berlin (CEST)

  for (const char* bad : {"7", "d", "-1d", "7x", "1.5h", "2026-02-30", "2026-1-01", "m7"}) {
    auto got = qv::cli::parseSince(bad, now);
    EXPECT_FALSE(got) << bad;
  }
  EXPECT_EQ(qv::cli::parseSince(" -1D", now).error().Text(),
            "--since \"-1d\": use 30m, 24h, 7d, 2w or a date like 2026-10-01");
}

TEST(ParseSince, SpansDatesAndErrors) {
  parseSinceCases();
  tzset();
}

}  // namespace
