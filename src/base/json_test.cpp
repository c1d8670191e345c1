/*
 * Covers JSON writing, parsing, the nesting limit and the checked read of stored integers. Most
 * tests parse or build a small document and compare the exact text or value that comes back. The
 * failure tests expect an error value, so an exception escaping from a call would fail them too.
 * The nesting tests call JsonDepthError directly and then through ParseJson, which must report the
 * same text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace qv {
namespace {

TEST(Json, KeepsKeyOrder) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = "x";
  j["mid"] = Json::object();
  EXPECT_EQ(DumpJson(j), R"({"zeta":1,"alpha":"x","mid":{}})");
  EXPECT_EQ(DumpJson(j, {.indent = 2}), "{\n  \"zeta\": 1,\n  \"alpha\": \"x\",\n  \"mid\": {}\n}");
}

TEST(Json, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The string ends in the first two bytes of a three-byte sequence, and the cut pair comes out as
  // a single U+FFFD.
  Json j = {{"path", std::string("cut\xe2\x9c")}};
  EXPECT_EQ(DumpJson(j), "{\"path\":\"cut\xef\xbf\xbd\"}");
}

TEST(Json, HtmlEscapingOnRequest) {
  Json j = {{"t", "<a href=\"x\">&amp;</a>\u2028"}};
  EXPECT_EQ(DumpJson(j, {.escapeHtml = true}),
            R"({"t":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\u2028"})");
  EXPECT_EQ(DumpJson(j), "{\"t\":\"<a href=\\\"x\\\">&amp;</a>\u2028\"}");
}

TEST(Json, ParseErrorsAreValues) {
  EXPECT_TRUE(ParseJson(R"({"a":[1,2]})"));
  auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Text().empty());
}

// Wraps inner in depth pairs of square brackets, so nested(2, "1") is [[1]].
std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Json, DepthLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool tooDeep;
  };
  // The limit here is the default of 512. The row of 513 opening braces is never closed, which
  // shows that the depth check does not need well-formed text. In the escaped backslash row the
  // string ends before the 600 brackets, so they count.
  const Case cases[] = {
      {"511", nested(511), false},
      {"512", nested(512), false},
      {"513", nested(513), true},
      {"objects 513", std::string(513, '{'), true},
      {"300000 then sibling", "{\"x\":" + nested(300000) + ",\"y\":1}", true},
      {"brackets in a string", nested(2, "\"" + std::string(1000, '[') + "\""), false},
      {"escaped quote keeps the string open", nested(2, "\"\\\"" + std::string(1000, '{') + "\""),
       false},
      {"escaped backslash ends the string", "[\"\\\\\"" + nested(600) + "]", true},
      {"closing brackets lower the depth", nested(300) + nested(300), false},
  };
  for (const auto& c : cases) {
    auto err = JsonDepthError(c.text);
    EXPECT_EQ(err.has_value(), c.tooDeep) << c.name;
    if (err) {
      EXPECT_EQ(err->Text(), "nested too deeply") << c.name;
    }
  }
  // The limit is inclusive: with a maximum of 3, three levels pass and the fourth is refused.
  EXPECT_TRUE(JsonDepthError(nested(4), 3));
  EXPECT_FALSE(JsonDepthError(nested(3), 3));
}

TEST(Json, ParseRefusesDeepNesting) {
  auto deep = ParseJson("{\"x\":" + nested(300000) + ",\"y\":1}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "nested too deeply");
  auto over = ParseJson("{\"x\":" + nested(512) + "}");
  ASSERT_FALSE(over);  // a member already adds one level
  auto fits = ParseJson("{\"x\":" + nested(511) + ",\"y\":1}");
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)["y"], 1);
}

// The edge rows sit around 2^63. As a double, 9.223372036854775807e18 rounds up to 2^63, one more
// than INT64_MAX, so it is refused, while -2^63 is exact and equals INT64_MIN.
TEST(Json, StoredIntegersAreCheckedBeforeConversion) {
  struct Case {
    std::string text;
    int64_t min, max;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 0, 100, 42},
      {"-7", -10, 10, -7},
      {"1.7e3", 0, 10000, 1700},
      {"3.0", 0, 10, 3},
      {"1.5", 0, 10, std::nullopt},
      {"1e10", 0, INT32_MAX, std::nullopt},
      {"1e300", INT64_MIN, INT64_MAX, std::nullopt},
      {"-1e300", INT64_MIN, INT64_MAX, std::nullopt},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt},
      {"18446744073709551615", INT64_MIN, INT64_MAX, std::nullopt},
      {"9.223372036854775807e18", INT64_MIN, INT64_MAX, std::nullopt},
      {"-9.223372036854775808e18", INT64_MIN, INT64_MAX, INT64_MIN},
      {"101", 0, 100, std::nullopt},
      {"\"5\"", 0, 10, std::nullopt},
      {"true", 0, 10, std::nullopt},
      {"null", 0, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.text);
    ASSERT_TRUE(v) << c.text;
    auto n = JsonInt(*v, "k", c.min, c.max);
    EXPECT_EQ(n.has_value(), c.want.has_value()) << c.text;
    if (n && c.want) {
      EXPECT_EQ(*n, *c.want) << c.text;
    }
    // The error has to name the key in quotes, so that the damaged field can be found.
    if (!n) {
      EXPECT_NE(n.error().Text().find("\"k\""), std::string::npos) << n.error().Text();
    }
  }
}

}  // namespace
}  // namespace qv
