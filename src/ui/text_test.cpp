#include "ui/text.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"
#include "testing/terminal.h"

namespace qv::ui {
namespace {

TEST(Clean, RemovesControlAndDirectionCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\tb\r\nc", "abc"},
      {"x\x1b[31mred\x1b[0m", "x[31mred[0m"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"del\x7f!", "del!"},
      {"c1\u0085\u009b\u0080.", "c1."},
      {"evil\u202Etxt.exe", "eviltxt.exe"},
      {"\u2028\u2029\u202A\u202B\u202C\u202D", ""},
      {"\u2066iso\u2067\u2068\u2069", "iso"},
      // Marks that only affect neighbouring letters stay.
      {"\u200E\u200F\u061C", "\u200E\u200F\u061C"},
      {"\u00A0caf\u00E9 \U0001F534", "\u00A0caf\u00E9 \U0001F534"},
      {"bad\xff\xc3", "bad\uFFFD\uFFFD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(CleanEachLine, KeepsEveryLineApart) {
  EXPECT_EQ(CleanEachLine("\nOpen QuorValith to choose."), "\nOpen QuorValith to choose.");
  EXPECT_EQ(CleanEachLine("a\x1b[2J.js\nb\u202Ec\r\n\n"), "a[2J.js\nbc\n\n");
  EXPECT_EQ(CleanEachLine(""), "");
}

TEST(CleanLines, TrimsSplitsAndDropsBlankLines) {
  EXPECT_EQ(cleanLines("\n\n  a\tb  \n \n"), std::vector<std::string>{"  ab  "});
  EXPECT_EQ(cleanLines("\r\n  one\n  two\n\x1b\n\u202E\nthree  \n"),
            (std::vector<std::string>{"  one", "  two", "three  "}));
  EXPECT_TRUE(cleanLines("").empty());
  EXPECT_TRUE(cleanLines(" \t\n\u00A0").empty());
}

TEST(ShortPath, ReplacesHomeFolderOnly) {
  testing::TempHome th;
  th.SetEnv("HOME", "/home/ann");
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/home/ann", "~"},
      {"/home/ann/src/x", "~/src/x"},
      {"/home/ann/", "~/"},
      {"/home/anna/src", "/home/anna/src"},
      {"/home/Ann/src", "/home/Ann/src"},
      {"/srv/home/ann", "/srv/home/ann"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortPath(c.in), c.want) << c.in;
}

TEST(ShortPath, UnknownHomeLeavesPathUnchanged) {
  testing::TempHome th;
  th.SetEnv("HOME", std::nullopt);
  EXPECT_EQ(ShortPath("/home/ann/x"), "/home/ann/x");
  th.SetEnv("HOME", "");
  EXPECT_EQ(ShortPath(""), "");
  EXPECT_EQ(ShortPath("/x"), "/x");
}

std::string cells(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    out.push_back(s.compare(i, 3, "\u2588") == 0   ? '#'
                  : s.compare(i, 3, "\u2591") == 0 ? '-'
                                                   : '?');
  }
  return out;
}

TEST(BarCells, RoundsHalvesUpAndClamps) {
  struct Case {
    double fraction;
    int filled;
  };
  const Case cases[] = {{0, 0},
                        {1, 24},
                        {1.5, 24},
                        {-0.3, 0},
                        {0.5, 12},
                        {1.0 / 48, 1},
                        {0.02, 0},
                        {0.999, 24},
                        {1e300, 24},
                        {-1e300, 0},
                        {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    auto [filled, empty] = BarCells(24, c.fraction);
    EXPECT_EQ(cells(filled), std::string(c.filled, '#')) << c.fraction;
    EXPECT_EQ(cells(empty), std::string(24 - c.filled, '-')) << c.fraction;
  }
  auto [f, e] = BarCells(0, 0.5);
  EXPECT_EQ(f, "");
  EXPECT_EQ(e, "");
}

TEST(PlainBar, UsesHashesAndDashes) {
  EXPECT_EQ(PlainBar(24, 0), "[------------------------]");
  EXPECT_EQ(PlainBar(24, 1), "[########################]");
  EXPECT_EQ(PlainBar(4, 0.5), "[##--]");
}

TEST(Prefix, EmojiOnlyOnATerminalOutsideCIAndNoColor) {
  testing::TempHome th;
  th.SetEnv("CI", std::nullopt);
  th.SetEnv("NO_COLOR", std::nullopt);
  EXPECT_EQ(Prefix("warn", true), "\u26A0\uFE0F ");
  EXPECT_EQ(Prefix("shield", true), "\U0001F6E1\uFE0F ");
  EXPECT_EQ(Prefix("nope", true), "");
  EXPECT_EQ(Prefix("warn", false), "");
  EXPECT_TRUE(Terminal(true));
  EXPECT_FALSE(Terminal(false));
  th.SetEnv("CI", "");
  th.SetEnv("NO_COLOR", "");
  EXPECT_TRUE(Terminal(true));
  th.SetEnv("CI", "true");
  EXPECT_FALSE(Terminal(true));
  th.SetEnv("CI", std::nullopt);
  th.SetEnv("NO_COLOR", "1");
  EXPECT_FALSE(Terminal(true));
}

TEST(IsCharDevice, TellsDevicesFromFilesAndBadDescriptors) {
  EXPECT_FALSE(IsCharDevice(-1));
  testing::TempDir td;
  auto p = td.Write("f", "x");
  FILE* f = fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(IsCharDevice(fileno(f)));
  fclose(f);
  FILE* n = fopen("/dev/null", "r");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(IsCharDevice(fileno(n)));
  fclose(n);
}

TEST(IsTerminal, OnlyATerminalNotEveryCharacterDevice) {
  EXPECT_FALSE(IsTerminal(-1));
  FILE* n = fopen("/dev/null", "r");
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(IsTerminal(fileno(n)));
  fclose(n);
  testing::PseudoTerminal pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_TRUE(IsTerminal(pty.Terminal()));
}

}  // namespace
}  // namespace qv::ui
