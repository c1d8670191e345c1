#include "base/json.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
