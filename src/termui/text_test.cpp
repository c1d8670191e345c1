/*
 * Checks the text functions mostly through tables of input, width and expected result, comparing
 * exact bytes so that misplaced escape codes fail as well as wrong columns. The cases lean on wide
 * characters, combining marks and unterminated or invalid input.
 */
#include "termui/text.h"

#include <gtest/gtest.h>

namespace qv::termui {
namespace {

TEST(Width, CountsColumnsNotBytesAndSkipsEscapes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},                      // wide
      {"e\u0301", 1},                     // a combining accent takes no column
      {"\x1b[1;36mok\x1b[0m", 2},         // SGR
      {"\x1b]8;;http://x\x1b\\link", 4},  // OSC ended by ESC backslash
      {"a\x1b]0;title\ab", 2},            // OSC ended by BEL
      {"\xff\xfe", 2},                    // invalid bytes count as U+FFFD
      {"tab\there", 7},                   // controls take nothing
      {"─┌┐", 3},
      {"🙂", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
}

TEST(Strip, DropsEveryEscapeSequence) {
  EXPECT_EQ(Strip("\x1b[1mbold\x1b[0m and \x1b[2;4mfaint\x1b[m"), "bold and faint");
  // The sequence has no final byte, so it runs to the end of the text and is dropped whole.
  EXPECT_EQ(Strip("cut \x1b[1"), "cut ");
}

TEST(Truncate, KeepsStyleCodesWholeAndTheResetAfterTheCut) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"\x1b[1mhello\x1b[0m", 2, "\x1b[1mhe\x1b[0m"},
      {"ab\x1b[31mcd\x1b[0mef", 3, "ab\x1b[31mc\x1b[0m"},
      {"日本語", 3, "日"},  // a wide character that does not fit whole is left out
      {"日本語", 4, "日本"},
      {"e\u0301e\u0301", 1, "e\u0301"},  // the mark stays with its letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truncate(c.in, c.width), c.want) << c.in << " " << c.width;
    // The width is checked apart from the bytes, so a wrong expectation in the table cannot hide
    // an overflow.
    EXPECT_LE(Width(Truncate(c.in, c.width)), c.width);
  }
}

// At width 8, "  one" takes 5 columns and " two" would make 9, so it breaks there. At width 3, "a
// ·" fits exactly; its reset comes before the break, so nothing is reopened on the next line.
TEST(Wrap, BreaksAtSpacesKeepsIndentationAndCarriesStyles) {
  struct Case {
    std::string in;
    int width;
    bool breakWords;
    std::vector<std::string> want;
  } cases[] = {
      {"one two three", 20, false, {"one two three"}},
      {"one two three", 7, false, {"one two", "three"}},
      {"  one two three", 8, false, {"  one", "two", "three"}},
      {"one    two", 5, false, {"one", "two"}},
      {"abcdefghij xy", 4, false, {"abcdefghij", "xy"}},
      {"abcdefghij xy", 4, true, {"abcd", "efgh", "ij", "xy"}},
      {"ab 日本語", 4, true, {"ab", "日本", "語"}},
      {"\x1b[1mone two\x1b[0m", 4, false, {"\x1b[1mone\x1b[0m", "\x1b[1mtwo\x1b[0m"}},
      {"a \x1b[2m·\x1b[0m b", 3, false, {"a \x1b[2m·\x1b[0m", "b"}},
      {"", 5, false, {""}},
      {"    ", 2, false, {""}},
      {"trailing   ", 20, false, {"trailing"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wrap(c.in, c.width, c.breakWords), c.want) << c.in << " " << c.width;
  }
}

// Tries many widths on a text with a long unbroken address and wide characters, where words have
// to be cut.
TEST(Wrap, NoLineIsWiderThanAskedWhenWordsMayBreak) {
  const std::string text =
      "Each infected branch gets one normal commit, \"security: remove malware\", and "
      "https://example.com/a/really/long/address/that/does/not/fit/anywhere 日本語日本語日本語";
  for (int w = 2; w < 40; ++w) {  // a wide character needs two
    for (const auto& line : Wrap(text, w, true)) EXPECT_LE(Width(line), w) << line;
  }
}

TEST(JoinHorizontal, PadsEachBlockToItsWidthAndAlignsAtTheTop) {
  // Both blocks are 2 columns wide. The first has no third line, so two blanks stand in front of
  // "zz".
  EXPECT_EQ(JoinHorizontal({"ab\nc", "x\ny\nzz"}), "abx \nc y \n  zz");
  EXPECT_EQ(JoinHorizontal({"\x1b[1mA\x1b[0m\nBB", "|"}), "\x1b[1mA\x1b[0m |\nBB ");
}

TEST(PadRight, CountsColumns) {
  EXPECT_EQ(PadRight("日", 4), "日  ");
  // The letter counts as one column despite its codes, and the added space comes after the reset,
  // so it is unstyled.
  EXPECT_EQ(PadRight("\x1b[1ma\x1b[0m", 2), "\x1b[1ma\x1b[0m ");
  EXPECT_EQ(PadRight("long", 2), "long");
}

}  // namespace
}  // namespace qv::termui
