/*
 * Pins the page's side of the bridge: how methods are numbered, that the compiled table agrees
 * with bridge.json, which messages are accepted and what the generated scripts look like. The
 * table test reads the contract file from the source folder while it runs, so it compares two
 * separate readings of the same contract. The other tests feed small literals to one function each
 * and share no state. Several expected values are spelled out in full because the page relies on
 * the same ones.
 */
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

TEST(Bridge, FNV1a) {
  // The offset basis for no bytes, and the published values for "a" and "foobar".
  EXPECT_EQ(FNV1a32(""), 2166136261u);
  EXPECT_EQ(FNV1a32("a"), 0xe40c292cu);
  EXPECT_EQ(FNV1a32("foobar"), 0xbf9cf968u);
  // MethodNumber hashes the prefix and then carries on with the name; this shows that the result
  // equals one hash over the joined text.
  EXPECT_EQ(MethodNumber("Activity"), FNV1a32("desktop.DesktopService.Activity"));
}

TEST(Bridge, TableFollowsTheContractFile) {
  auto file = ParseJson(testing::ReadFile(testing::SourceDir() / "src/desktop/bridge.json"));
  ASSERT_TRUE(file);
  const Json& methods = (*file)["methods"];
  auto table = BridgeMethods();
  // The sizes are asserted before the loop, which indexes both lists with the same i.
  ASSERT_EQ(table.size(), methods.size());
  // A fixed count: adding a method to the contract or removing one means changing this number too.
  ASSERT_EQ(table.size(), 30u);
  for (size_t i = 0; i < table.size(); i++) {
    const Json& m = methods[i];
    EXPECT_EQ(table[i].Name, m["name"].get<std::string>()) << i;
    EXPECT_EQ(table[i].Results, static_cast<int>(m["results"].size())) << m["name"];
    EXPECT_EQ(table[i].Number, FNV1a32("desktop.DesktopService." + m["name"].get<std::string>()));
    // Comparing addresses shows that the lookup finds this very entry and not an earlier one with
    // the same number.
    EXPECT_EQ(FindMethod(table[i].Number), &table[i]);
  }
  // The numbers the page carries (its own unit test pins the same ones).
  struct {
    // Literal numbers catch a change of the hash or the prefix, which the loop above would miss if
    // both sides changed together.
    std::string name;
    uint32_t number;
  } pinned[] = {{"Activity", 2711855067u},
                {"Decide", 758016290u},
                {"State", 3633036283u},
                {"TurnOn", 649136792u},
                {"WindowStyle", 1584966767u}};
  for (const auto& p : pinned) EXPECT_EQ(MethodNumber(p.name), p.number) << p.name;
  EXPECT_EQ(FindMethod(12345), nullptr);
}

TEST(Bridge, Limits) {
  EXPECT_EQ(DecideLimit("delete"), std::chrono::seconds(10));
  EXPECT_EQ(DecideLimit("keep"), std::chrono::seconds(75));
  // An answer the contract does not know gets the longer limit, as "keep" does; only "delete" has
  // its own.
  EXPECT_EQ(DecideLimit("anything"), std::chrono::seconds(75));
  EXPECT_EQ(MethodLimit("InstallUpdate"), std::chrono::minutes(30));
  EXPECT_EQ(MethodLimit("SetScanRoots"), std::chrono::seconds(75));
  EXPECT_EQ(MethodLimit("Settings"), std::chrono::seconds(10));
}

TEST(Bridge, CallMessages) {
  // 758016290 is the number of Decide, but parsing does not look it up: the next message uses 1
  // and is accepted too.
  auto call = ParseCallMessage(Json::parse(R"({"method": 758016290, "args": ["d1", "keep"]})"));
  ASSERT_TRUE(call);
  auto* c = std::get_if<CallMessage>(&*call);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Method, 758016290u);
  EXPECT_EQ(c->Args, Json::parse(R"(["d1", "keep"])"));

  auto noArgs = ParseCallMessage(Json::parse(R"({"method": 1})"));
  ASSERT_TRUE(noArgs);
  EXPECT_EQ(std::get<CallMessage>(*noArgs).Args, Json::array());

  auto win = ParseCallMessage(Json::parse(R"({"window": "toggleMaximise"})"));
  ASSERT_TRUE(win);
  EXPECT_EQ(std::get<WindowMessage>(*win).Operation, "toggleMaximise");

  // The refused numbers cover a negative one, a fraction, a text and 4294967296, which is one more
  // than 32 bits can hold. Arguments given as an object are refused although the method number is
  // fine.
  for (const char* bad :
       {R"([1])", R"("x")", R"({})", R"({"method": -1})", R"({"method": 1.5})",
        R"({"method": "1"})", R"({"method": 4294967296})", R"({"method": 1, "args": {"a": 1}})",
        R"({"window": "fly"})", R"({"window": 3})"}) {
    EXPECT_FALSE(ParseCallMessage(Json::parse(bad))) << bad;
  }
}

TEST(Bridge, EventMessages) {
  auto e =
      ParseEventMessage(Json::parse(R"({"event": "qv:csp", "data": "script-src blocked inline"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "qv:csp");
  EXPECT_EQ(e->Data, "script-src blocked inline");
  // "qv:state" has the form of an event name but is not among those the page may send, so form
  // alone is not enough.
  for (const char* bad :
       {R"({"event": "qv:state", "data": {}})", R"({"data": 1})", R"(null)", R"({"event": 7})"}) {
    EXPECT_FALSE(ParseEventMessage(Json::parse(bad))) << bad;
  }
}

TEST(Bridge, Origin) {
  EXPECT_TRUE(FromAppPage("qv://app/"));
  EXPECT_TRUE(FromAppPage("qv://app/index.html#x"));
  // Near misses of the prefix: no closing slash, a longer host, another scheme, the origin further
  // inside the address, and capitals, which the comparison by bytes does not fold.
  for (const char* uri :
       {"", "qv://app", "qv://apps/", "qv://other/", "https://app/", "file:///qv://app/",
        "QV://APP/", "about:blank", "data:text/html,qv://app/"}) {
    EXPECT_FALSE(FromAppPage(uri)) << uri;
  }
}

TEST(Bridge, Scripts) {
  EXPECT_EQ(EventScript("qv:navigate", "alerts"), R"(window.__qvEvent("qv:navigate", "alerts");)");
  // Text from the guard cannot end the script or the literal.
  EXPECT_EQ(EventScript("qv:toast", "</script>\u2028\"&"),
            R"(window.__qvEvent("qv:toast", "\u003c/script\u003e\u2028\"\u0026");)");
  // The whole text is compared, so the order of the two globals and the freeze around the flags
  // are part of what is pinned.
  EXPECT_EQ(PageGlobalsScript("dev", "linux"),
            "Object.defineProperty(window, \"__qvFlags\", {value: "
            "Object.freeze({\"version\":\"dev\"})});\n"
            "Object.defineProperty(window, \"__qvOS\", {value: \"linux\"});\n");
}

TEST(Bridge, PageLine) {
  // The line break turns into a space and the escape byte disappears, but the printable "[31m"
  // after it stays.
  EXPECT_EQ(PageLine("img-src blocked https://x/\n\x1b[31m"), "img-src blocked https://x/ [31m");
  // Data that is not a text is shown as its JSON.
  EXPECT_EQ(PageLine(Json::object({{"a", 1}})), R"({"a":1})");
  EXPECT_EQ(PageLine(std::string(400, 'x')).size(), 300u);
  std::string wide;
  // Each letter takes two bytes in UTF-8, so the text has 400 bytes and 300 falls between two
  // letters.
  for (int i = 0; i < 200; i++) wide += "é";
  EXPECT_EQ(PageLine(wide).size(), 300u);
  // The leading space shifts each letter by one byte, so 300 would split one and the cut moves
  // back to 299.
  EXPECT_EQ(PageLine(" " + wide).size(), 299u);
}

}  // namespace
}  // namespace qv::desktop
