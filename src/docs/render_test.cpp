#include <gtest/gtest.h>

#include "docs/docs.h"

namespace {

using qv::docs::numbered;
using qv::docs::plain;
using qv::docs::Render;
using qv::docs::renderTable;
using qv::docs::wrap;
using Lines = std::vector<std::string>;

TEST(Wrap, FillsLinesUnderThePrefix) {
  struct Case {
    std::string text;
    int width;
    std::string prefix;
    Lines want;
  } cases[] = {
      {"one two three", 9, "", {"one two", "three"}},
      {"  one   two  ", 80, "", {"one two"}},
      {"averyveryverylongword x", 5, "", {"averyveryverylongword", "x"}},
      {"aa bb cc", 7, "- ", {"- aa bb", "  cc"}},
      {"", 10, "- ", {"- "}},
      {"   ", 10, "", {}},
      {"abc def", 7, "", {"abc def"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width, c.prefix), c.want) << c.text;
}

TEST(Plain, LinksBoldAndCode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"see [Quick start](#quick-start) now", "see Quick start now"},
      {"[site](https://example.org/a)", "site (https://example.org/a)"},
      {"**Exit codes:** 0 and `--json FILE`", "Exit codes: 0 and --json FILE"},
      {"a [x](#y) b [z](w)", "a x b z (w)"},
      {"no markup", "no markup"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.in), c.want) << c.in;
}

TEST(Numbered, DigitsPointBlank) {
  EXPECT_TRUE(numbered("1. one"));
  EXPECT_TRUE(numbered("12. twelve"));
  EXPECT_FALSE(numbered("1.5 apples"));
  EXPECT_FALSE(numbered(". x"));
  EXPECT_FALSE(numbered("1."));
  EXPECT_FALSE(numbered("a. x"));
}

TEST(RenderTable, CapsLeadingColumnsAndWrapsTheLast) {
  const std::string long40(40, 'k');
  const Lines got = renderTable({{"Key", "Meaning"}, {long40, "short"}, {"a", "b"}}, 80, nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "  " + std::string("Key") + std::string(27, ' ') + "Meaning");
  EXPECT_EQ(got[1], "  " + std::string(27, 'k') + "…  short");
  EXPECT_EQ(got[2], "  a" + std::string(29, ' ') + "b");

  // A narrow render still gives the last column 20 bytes, continued under itself.
  const Lines narrow = renderTable(
      {{"Option", "Effect"}, {"--x", "one two three four five six seven"}}, 10, nullptr);
  EXPECT_EQ(narrow, (Lines{"  Option  Effect", "  --x     one two three four",
                           "          five six seven"}));
  EXPECT_TRUE(renderTable({}, 80, nullptr).empty());
}

TEST(Render, BlocksListsAndSpacing) {
  const std::string md =
      "<!-- hidden -->\n"
      "# Title\n"
      "A paragraph\n"
      "<!-- in the middle -->\n"
      "continues **here**.\n"
      "\n"
      "\n"
      "\n"
      "| Option | Effect |\n"
      "|---|:--:|\n"
      "| `--a` | does a |\n"
      "- item [one](#one)\n"
      "2. second\n"
      "```sh\n"
      "  code line\n"
      "```\n"
      "tail\n"
      "\n";
  const std::string want =
      "Title\n"
      "\n"
      "A paragraph continues here.\n"
      "\n"
      "  Option  Effect\n"
      "  --a     does a\n"
      "\n"
      "  - item one\n"
      "  2. second\n"
      "      code line\n"
      "\n"
      "tail\n";
  EXPECT_EQ(Render(md, 80, nullptr), want);
  EXPECT_EQ(Render("", 80, nullptr), "\n");
}

TEST(Render, NarrowWidthsWrapAtForty) {
  const std::string words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj";
  EXPECT_EQ(Render(words, 10, nullptr), Render(words, 40, nullptr));
  EXPECT_EQ(Render(words, 10, nullptr), "aaaa bbbb cccc dddd eeee ffff gggg hhhh\niiii jjjj\n");
}

TEST(Render, StyleKinds) {
  const qv::docs::Style style = [](std::string_view kind, std::string_view text) {
    return "<" + std::string(kind) + ":" + std::string(text) + ">";
  };
  EXPECT_EQ(Render("## Head\n| A | B |\n| c | d |\n```\nx\n```\n", 80, style),
            "<heading:Head>\n\n  <heading:A>  <heading:B>\n  <label:c>  d\n\n<code:    x>\n");
}

}  // namespace
