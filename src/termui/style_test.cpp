/*
 * Pins the exact bytes that rendering produces, from single attributes to framed blocks, so a
 * change in the order of codes or in where padding sits shows up here.
 */
#include "termui/style.h"

#include <gtest/gtest.h>

#include "termui/text.h"

namespace qv::termui {
namespace {

TEST(Style, CharacterAttributesAndColours) {
  EXPECT_EQ(Style().Render("plain"), "plain");
  EXPECT_EQ(Style().Bold().Render("b"), "\x1b[1mb\x1b[0m");
  EXPECT_EQ(Style().Bold().Underline().Foreground(Color::Cyan).Render("s"), "\x1b[1;4;36ms\x1b[0m");
  EXPECT_EQ(Style().Faint().Render(""), "");
  EXPECT_EQ(Style().Foreground(Color::BrightWhite).Background(Color::BrightBlack).Render("x"),
            "\x1b[97;100mx\x1b[0m");
}

TEST(Style, PaddingTakesTheBackground) {
  EXPECT_EQ(Style()
                .Bold()
                .Foreground(Color::Black)
                .Background(Color::Cyan)
                .Padding(0, 1, 0, 1)
                .Render("QuorValith"),
            "\x1b[1;30;46m QuorValith \x1b[0m");
  // Without a background the padding stays outside the codes.
  EXPECT_EQ(Style().Bold().Padding(0, 2, 0, 1).Render("x"), " \x1b[1mx\x1b[0m  ");
}

TEST(Style, BorderedCentredBlock) {
  // The widest line, "clean", sets 5 columns, so "3" gets 2 spaces on each side besides the
  // padding.
  const std::string box = Style().Border().Padding(0, 2, 0, 2).Center().Render("3\nclean");
  EXPECT_EQ(box,
            "┌─────────┐\n"
            "│    3    │\n"
            "│  clean  │\n"
            "└─────────┘");
}

TEST(Style, WidthWrapsTheTextInsideTheBorder) {
  const std::string box =
      Style().Border(Color::Yellow).Padding(1, 2, 1, 2).Width(12).Render("one two three four");
  // Inside 12 - 2 - 2 = 8 columns the text wraps to three lines; two padding lines and two edges
  // make seven.
  const auto lines = SplitLines(box);
  ASSERT_EQ(lines.size(), 7u);
  for (const auto& l : lines) EXPECT_EQ(Width(l), 14) << l;
  EXPECT_EQ(Strip(lines[2]), "│  one two   │");
  EXPECT_EQ(Strip(lines[3]), "│  three     │");
  EXPECT_EQ(lines[0], "\x1b[33m┌────────────┐\x1b[0m");
}

}  // namespace
}  // namespace qv::termui
