#include "docs/docs.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using qv::docs::Lookup;
using qv::docs::Names;
using qv::docs::TopicsOf;

TEST(Lookup, NamesAliasesDashesAndCase) {
  struct Case {
    std::string query, title;
  } cases[] = {
      {"deps", "deps"},
      {"DEPS", "deps"},
      {"-deps", "deps"},
      {"--Deps", "deps"},
      {"faq", "Troubleshooting"},
      {"env", "Environment variables"},
      {"quick-start", "Quick start"},
      {"settings", "Configuration keys"},
  };
  for (const auto& c : cases) {
    auto t = Lookup(c.query);
    ASSERT_TRUE(t) << c.query;
    EXPECT_EQ(t->Title, c.title) << c.query;
  }
  for (const char* none : {"contents", "commands", "", "--", "nosuch"}) {
    EXPECT_FALSE(Lookup(none)) << none;
  }
}

// Each variable with the commands that read it; the askpass host is listed beside its token.
TEST(Reference, EnvironmentNamesWhatReadsEachVariable) {
  const auto env = Lookup("environment");
  ASSERT_TRUE(env);
  for (const char* row :
       {"| `QUORVALITH_NO_BLOCK` | install, protect |",
        "| `QUORVALITH_GIT_TOKEN` | git's askpass |", "| `QUORVALITH_GIT_HOST` | git's askpass |",
        "| `CI` | every command |"}) {
    EXPECT_NE(env->Body.find(row), std::string::npos) << row;
  }
  EXPECT_NE(env->Body.find("its `--ci` option"), std::string::npos);
}

TEST(Names, GuidesSortedCommandsInTextOrder) {
  const auto n = Names();
  EXPECT_EQ(n.Guides,
            (std::vector<std::string>{"config-keys", "conventions", "environment", "files",
                                      "quickstart", "recipes", "severities", "troubleshooting"}));
  // The reference's order of the commands it documents: cleanup right after report.
  EXPECT_EQ(n.Commands,
            (std::vector<std::string>{
                "scan",    "deps",         "status",       "history",  "restore",     "alerts",
                "github",  "github-clean", "ui",           "feedback", "report",      "cleanup",
                "guard",   "install",      "uninstall",    "update",   "update-iocs", "harden",
                "protect", "config",       "check-staged", "version",  "help"}));
}

TEST(Topics, SplitsAtHeadingsAndSeparators) {
  const std::string text =
      "<!-- marker -->\n"
      "# Title\n"
      "intro dropped\n"
      "## Contents\n"
      "- dropped too\n"
      "---\n"
      "## Commands\n"
      "### history and restore\n"
      "\n"
      "Journal views.\n"
      "\n"
      "```\n"
      "code\n"
      "```\n"
      "\n"
      "### a and  b and c \n"
      "body\n"
      "---\n"
      "after the separator\n"
      "## Recipes\n"
      "  worked  \n";
  const auto topics = TopicsOf(text);
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_EQ(topics[0].Name, "history");
  EXPECT_EQ(topics[0].Aliases, std::vector<std::string>{"restore"});
  EXPECT_EQ(topics[0].Title, "history and restore");
  EXPECT_EQ(topics[0].Body, "Journal views.\n\n```\ncode\n```");
  EXPECT_EQ(topics[1].Name, "a");
  EXPECT_EQ(topics[1].Aliases, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(topics[1].Body, "body");
  EXPECT_EQ(topics[2].Name, "recipes");
  EXPECT_EQ(topics[2].Aliases, std::vector<std::string>{"examples"});
  EXPECT_EQ(topics[2].Body, "worked");
}

// The split ignores code blocks, so only real headings may look like headings.
TEST(Reference, ShapeAndMarker) {
  const std::string_view ref = qv::docs::Reference();
  EXPECT_TRUE(ref.starts_with("<!-- quorvalith:allow-signatures -->\n"));
  const std::set<std::string> sections = {"Contents",
                                          "Conventions",
                                          "Quick start",
                                          "Commands",
                                          "Configuration keys",
                                          "Files and directories",
                                          "Environment variables",
                                          "Severities, actions and threat names",
                                          "Recipes",
                                          "Troubleshooting"};
  int titles = 0;
  size_t start = 0;
  while (start < ref.size()) {
    size_t end = ref.find('\n', start);
    if (end == std::string_view::npos) end = ref.size();
    const std::string line(ref.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("# ")) ++titles;
    if (line.starts_with("## ")) {
      EXPECT_TRUE(sections.count(line.substr(3))) << line;
    }
  }
  EXPECT_EQ(titles, 1);
  for (const auto& t : qv::docs::Topics()) EXPECT_FALSE(t.Body.empty()) << t.Name;
}

}  // namespace
