/*
 * Checks the ASCII string helpers with one table for each function, and the steered search against
 * std::string::find. The tables lean on the edges: empty input, embedded zero bytes, bytes from
 * 0x80 up and the characters next to the letter ranges. Inputs with a zero byte are built with an
 * explicit length, since a plain literal would end at it.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(Strings, AsciiLower) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"MiXeD 09-_Z", "mixed 09-_z"},
      {"ÄÖÜ İ", "ÄÖÜ İ"},  // only A-Z change; other bytes stay as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xC0\xFF@[`{", "\xC0\xFF@[`{"},
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiLower(c.in), c.out) << c.in;
  // Checked while compiling, which also proves that the one-character overload stays constexpr.
  static_assert(AsciiLower('Q') == 'q' && AsciiLower('q') == 'q' && AsciiLower('[') == '[');
}

TEST(Strings, EqualFoldAscii) {
  struct Case {
    std::string a, b;
    // "[" and "{" differ by 0x20, just as "A" and "a" do, so folding by that bit alone would
    // wrongly call them equal.
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Critical", "CRITICAL", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"\xC4", "\xE4", false},
      {"[", "{", false},
      {"Path-X", "path-x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Strings, TrimAsciiSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \n", "a b"},
      {"\fx\v", "x"},
      // Unicode white space is no ASCII white space.
      {"\u00a0x\u3000", "\u00a0x\u3000"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimAsciiSpace(c.in), c.out) << c.in;
  for (char c : std::string(" \t\r\n\v\f")) EXPECT_TRUE(IsAsciiSpace(c)) << int(c);
  // 0x85 and 0xA0 are white space as code points, but not as single bytes here.
  for (char c : std::string("x\0\x85\xa0", 4)) EXPECT_FALSE(IsAsciiSpace(c)) << int(c);
}

TEST(Strings, SplitFields) {
  struct Case {
    std::string in;
    // The expected words view string literals, which live as long as the program, so they cannot
    // dangle.
    std::vector<std::string_view> out;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"one", {"one"}},
      {"  a  b\tc\r\n", {"a", "b", "c"}},
      {"require (\n\tx v1\n)", {"require", "(", "x", "v1", ")"}},
      {std::string("a\0b \xc2\xa0"
                   "c",
                   7),
       {std::string_view("a\0b", 3),
        "\xc2\xa0"
        "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.in), c.out) << c.in;
}

TEST(Strings, Join) {
  struct Case {
    std::vector<std::string> parts;
    std::string sep, out;
  } cases[] = {
      {{}, ", ", ""},       {{"a"}, ", ", "a"},     {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", ""}, "|", "|"}, {{"x", "y"}, "", "xy"}, {{"l1", "l2"}, "\n", "l1\nl2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.parts, c.sep), c.out) << c.out;
}

// The answer is the plain search's whichever byte is looked for first.
TEST(Strings, ContainsViaAgreesWithFind) {
  // Several texts hold a false start, such as "atoatob", where the search has to go on after a hit
  // that does not match.
  const std::vector<std::string> texts{"",        "atob",         "xatob(",  "atoatob", "at",
                                       "bbbbatb", "global['_V']", "_$_1e42", "a_$b_$_"};
  const std::vector<std::string> needles{"atob", "_$_", "b", "global['", "x"};
  for (const auto& t : texts) {
    for (const auto& n : needles) {
      // Each offset within the needle is tried, since rare may change the speed but not the
      // answer.
      for (size_t rare = 0; rare < n.size(); ++rare) {
        EXPECT_EQ(ContainsVia(t, n, rare), t.find(n) != std::string::npos) << t << " " << n;
      }
    }
  }
  // The ranks decide: '$' is 0 against 1 for '_', and '(' is 1 against 3 for letters. A tie or an
  // empty word gives 0.
  EXPECT_EQ(RarestByte("_$_"), 1u);
  EXPECT_EQ(RarestByte("atob"), 0u);
  EXPECT_EQ(RarestByte("a(b"), 1u);
  EXPECT_EQ(RarestByte(""), 0u);
}

}  // namespace
}  // namespace qv
