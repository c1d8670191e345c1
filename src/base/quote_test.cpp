/*
 * Checks the quoting functions with tables of inputs and exact outputs, along with the UTF-8
 * helpers ToValid, Valid and NextNonASCII. Several inputs are raw bytes, so the expected text
 * shows whether a byte was taken as part of a rune or as invalid. EscapeBytes is also tested by
 * reading its output back through UnescapeBytes.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace qv {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"bidi\u202e", R"("bidi\u202e")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "\"h\xc3\xa9llo \xe2\x9c\x93\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"cut \xe2\x9c", R"("cut \xe2\x9c")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"tag\U000E0041", R"("tag\U000e0041")"},
      {"\U0010FFFD", R"("\U0010fffd")"},
      {"selector\ufe0f", "\"selector\ufe0f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Bell and backspace come out as \x07 and \x08 here, where Quote uses \a and \b. The zero-width
// space is kept, because IsControlRune does not include it. The literal with "1m" is split so that
// the 1 is not read as another hex digit.
TEST(Escape, ControlsShownAsEscapesTheRestAsItIs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/home/u/src/app", "/home/u/src/app"},
      {"say \"hi\"\\", "say \"hi\"\\"},
      {"a\nb\tc\r", R"(a\nb\tc\r)"},
      {"x\n2026-01-01 00:00:00 guard stopped", R"(x\n2026-01-01 00:00:00 guard stopped)"},
      {"\x1b[2J\x1b[31mred", R"(\x1b[2J\x1b[31mred)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\x7f\a\b", R"(\x7f\x07\x08)"},
      {"\xc2\x9b"
       "1m",
       R"(\u009b1m)"},
      {"line\u2028para\u2029", R"(line\u2028para\u2029)"},
      {"bidi\u202e\u2066x\u2069", R"(bidi\u202e\u2066x\u2069)"},
      {"h\xc3\xa9llo \xe2\x9c\x93 zero\u200bwidth", "h\xc3\xa9llo \xe2\x9c\x93 zero\u200bwidth"},
      {"bad\xff\xfe", R"(bad\xff\xfe)"},
      {"cut \xe2\x9c", R"(cut \xe2\x9c)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escape(c.in), c.want) << Quote(c.in);
    // Holds whatever the table expects: no raw line break or escape character may remain.
    EXPECT_EQ(Escape(c.in).find_first_of("\n\r\x1b"), std::string::npos) << Quote(c.in);
  }
}

TEST(Utf8, ToValidReplacesEachBadByte) {
  EXPECT_EQ(utf8::ToValid("a\xffz"), "a\xef\xbf\xbdz");
  // These bytes would encode a surrogate, which UTF-8 forbids, so the three bytes give three
  // replacements.
  EXPECT_EQ(utf8::ToValid("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(utf8::Valid("h\xc3\xa9"));
  EXPECT_FALSE(utf8::Valid("\xc0\xaf"));  // overlong
}

// Every position of a byte above 0x7F in texts longer and shorter than the 64-byte blocks.
TEST(Utf8, NextNonASCIIAtEveryOffset) {
  // The sizes lie on both sides of a block boundary, and size 0 checks the empty text.
  for (size_t size : {0, 1, 63, 64, 65, 200}) {
    const std::string plain(size, 'a');
    EXPECT_EQ(utf8::NextNonASCII(plain, 0), size);
    for (size_t at = 0; at < size; ++at) {
      std::string t = plain;
      t[at] = '\x80';
      // Starting one past the marked byte must find nothing and return size, even when that start
      // is the end of the text.
      for (size_t from : {size_t{0}, at, at + 1}) {
        EXPECT_EQ(utf8::NextNonASCII(t, from), from <= at ? at : size) << size << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// An empty want can stand for a refusal because an accepted word has at least its two quotes. "$"
// is doubled in the command line rows and left alone in the other one.
TEST(SystemdWord, QuotesAndEscapes) {
  struct Case {
    std::string in;
    bool commandLine;
    std::string want;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"/usr/bin/q", true, "\"/usr/bin/q\""},
      {"/home/a b/q", true, "\"/home/a b/q\""},
      {"/opt/100%/$HOME/\"q\\", true, "\"/opt/100%%/$$HOME/\\\"q\\\\\""},
      {"QUORVALITH_HOME=/x/$y%h", false, "\"QUORVALITH_HOME=/x/$y%%h\""},
      {"/opt/q\nExecStartPre=/bin/evil", true, ""},
      {"/opt/q\tx", false, ""},
      {std::string("/opt/q\0x", 8), true, ""},
  };
  for (const auto& c : cases) {
    auto got = SystemdWord(c.in, c.commandLine);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ShellQuote, OneSafeWord) {
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("it's $(rm -rf ~) `x`"), "'it'\\''s $(rm -rf ~) `x`'");
}

TEST(EscapeBytes, RoundTripsAnyBytes) {
  // Holds each byte value once, including NUL and "%".
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  // The literal "%41" must come back as those three characters and not as "A". It survives because
  // its "%" is written as "%25", giving "%2541".
  for (const std::string& in :
       {std::string("/tmp/a b.js"), std::string("/x/\xff\xfe%41.js"), all}) {
    const std::string esc = EscapeBytes(in);
    for (char c : esc) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << esc;
    auto back = UnescapeBytes(esc);
    ASSERT_TRUE(back) << esc;
    EXPECT_EQ(*back, in);
  }
  EXPECT_EQ(EscapeBytes("/a\xff%.js"), "/a%FF%25.js");
  // Reading accepts lower-case digits, although EscapeBytes writes upper-case ones.
  EXPECT_EQ(*UnescapeBytes("%e2%80%a8"), "\xe2\x80\xa8");
  for (const char* bad : {"%", "%4", "%G1", "a%1"}) EXPECT_FALSE(UnescapeBytes(bad)) << bad;
}

}  // namespace
}  // namespace qv
