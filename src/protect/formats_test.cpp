#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "protect/protect.h"

namespace qv::protect {
namespace {

using Lines = std::vector<std::string>;

TEST(Entry, JsonKeysInOrderAndEmptyOnesLeftOut) {
  Entry e;
  e.TS = "2026-03-14T09:26:53";
  e.Type = "kill";
  e.Title = "Malicious process";
  e.PID = 42;
  e.Cmd = "node x.js";
  e.OK = false;
  e.Mode = 0644;
  EXPECT_EQ(DumpJson(ToJson(e)),
            R"({"ts":"2026-03-14T09:26:53","type":"kill","title":"Malicious process","pid":42,)"
            R"("cmd":"node x.js","ok":false,"mode":420})");

  Entry full{"t", "clean", "/o", "/c", "ti", "th", {"ev"}, 1,   "cmd", true,
             5,   6,       "ab", "n",  "l",  7,    true,   "r", 0755};
  EXPECT_EQ(DumpJson(ToJson(full)),
            R"({"ts":"t","type":"clean","original":"/o","copy":"/c","title":"ti","threat":"th",)"
            R"("evidence":["ev"],"pid":1,"cmd":"cmd","ok":true,"cut":5,"removed_bytes":6,)"
            R"("sha256":"ab","name":"n","line":"l","copies":7,"dry_run":true,"reason":"r",)"
            R"("mode":493})");
  auto back = EntryFromJson(ToJson(full));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, full);
}

TEST(Entry, WrongKindsAreErrors) {
  for (const char* doc :
       {R"({"type":1})", R"({"pid":"1"})", R"({"ok":"yes"})", R"({"evidence":"x"})",
        R"({"mode":-1})", R"([1])", R"({"pid":1e300})", R"({"cut":-1e300})", R"({"pid":1.5})",
        R"({"mode":4294967296})", R"({"uid":-1})", R"({"original_raw":"%zz"})",
        R"({"copies":18446744073709551615})"}) {
    auto j = ParseJson(doc);
    ASSERT_TRUE(j);
    EXPECT_FALSE(EntryFromJson(*j)) << doc;
  }
  auto j = ParseJson(R"({"type":"restore","unknown":{"x":1},"copy":null})");
  ASSERT_TRUE(j);
  auto e = EntryFromJson(*j);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "restore");
  EXPECT_FALSE(e->OK.has_value());
}

class WithTZ : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(WithTZ, EventForMapsTheHistoryLine) {
  Entry e{"2026-03-14T09:26:53",
          "clean",
          "/p/a.js",
          "/q/1/a.js",
          "Payload",
          "Trojan:JS/X",
          {"sig"},
          0,
          "",
          std::nullopt,
          40,
          12,
          "",
          "",
          "",
          0,
          true,
          "because",
          0644};
  journal::Event ev = eventFor("scan", e);
  EXPECT_EQ(ev.TS, "2026-03-14T09:26:53+01:00");
  EXPECT_EQ(ev.Ctx, "scan");
  EXPECT_EQ(ev.Kind, "action");
  EXPECT_EQ(ev.Action, "clean");
  EXPECT_EQ(ev.Path, "/p/a.js");
  EXPECT_EQ(ev.Threat, "Trojan:JS/X");
  EXPECT_EQ(ev.Title, "Payload");
  EXPECT_EQ(ev.Evidence, Lines{"sig"});
  EXPECT_EQ(ev.Response, "because");
  EXPECT_EQ(DumpJson(ev.Data), R"({"copy":"/q/1/a.js","removed_bytes":12,"dry_run":true})");

  Entry kill;
  kill.TS = "not a time";
  kill.Type = "kill";
  kill.PID = 7;
  kill.OK = false;
  ev = eventFor("guard", kill);
  EXPECT_EQ(ev.TS, "");
  EXPECT_EQ(ev.PID, 7);
  EXPECT_EQ(ev.OK, std::optional<bool>(false));
  EXPECT_TRUE(ev.Data.is_null());
}

// Paths and titles that are not valid UTF-8 come back byte for byte; the readable keys stay
// for other readers.
TEST(Entry, RawBytesRoundTrip) {
  Entry e;
  e.TS = "t";
  e.Type = "quarantine";
  e.Original = "/p/\xff\xfe.js";
  e.Copy = "/q/20260101-000000/1/\xff\xfe.js";
  e.Title = "Loader in \xff\xfe.js";
  e.Real = "/real/\xff\xfe.js";
  e.UID = 1000;
  e.GID = 0;
  const Json j = ToJson(e);
  EXPECT_EQ(DumpJson(j["original"]), "\"/p/\xEF\xBF\xBD\xEF\xBF\xBD.js\"");
  EXPECT_EQ(j["original_raw"], "/p/%FF%FE.js");
  EXPECT_EQ(j["gid"], 0);
  auto back = EntryFromJson(*ParseJson(DumpJson(j)));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, e);
  // Valid names carry no raw key; an old line without the new keys still reads.
  Entry plain;
  plain.Original = "/p/ä.js";
  EXPECT_FALSE(ToJson(plain).contains("original_raw"));
  auto old = EntryFromJson(*ParseJson(R"({"ts":"t","type":"quarantine","original":"/a"})"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Real, "");
  EXPECT_FALSE(old->UID.has_value());
}

// A history time that the clock cannot hold reaches the journal without one.
TEST(Entry, EventForTimesOutsideTheClock) {
  for (const char* ts : {"1500-01-01T00:00:00", "9999-12-31T23:59:59", "2262-06-01T00:00:00"}) {
    Entry e;
    e.TS = ts;
    e.Type = "delete";
    EXPECT_EQ(eventFor("scan", e).TS, "") << ts;
  }
}

TEST(Decisions, FileFormatRoundTrip) {
  Decisions d{{"/p/a.js", {"keep", "abc", 1765000000, "Payload <x>"}},
              {"/p/b", {"keep", "dir:ff", 1765000001, "allowed by user"}}};
  const std::string text = DumpDecisions(d);
  EXPECT_EQ(text,
            "{\n \"/p/a.js\": {\n  \"decision\": \"keep\",\n  \"sha256\": \"abc\",\n"
            "  \"ts\": 1765000000,\n  \"title\": \"Payload \\u003cx\\u003e\"\n },\n"
            " \"/p/b\": {\n  \"decision\": \"keep\",\n  \"sha256\": \"dir:ff\",\n"
            "  \"ts\": 1765000001,\n  \"title\": \"allowed by user\"\n }\n}");
  auto back = ParseDecisions(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, d);
  EXPECT_TRUE(ParseDecisions(R"({"/a":{"ts":1.7e9}})"));
  EXPECT_FALSE(ParseDecisions(R"({"/a":{"ts":"x"}})"));
  // A time no conversion can hold is the file's error, not a number to write back.
  for (const char* doc : {R"({"a":{"ts":1e308}})", R"({"a":{"ts":-1e308}})", R"({"a":{"ts":1.5}})",
                          R"({"a":{"ts":1e19}})"}) {
    EXPECT_FALSE(ParseDecisions(doc)) << doc;
  }
  // Two paths that are not UTF-8 and read alike keep their own decisions.
  Decisions raw{{"/p/\xff.js", {"keep", "a", 1765000000, "t"}},
                {"/p/\xfe.js", {"keep", "b", 1765000000, "t"}}};
  auto rawBack = ParseDecisions(DumpDecisions(raw));
  ASSERT_TRUE(rawBack) << rawBack.error().Text();
  EXPECT_EQ(*rawBack, raw);
  EXPECT_FALSE(ParseDecisions("[]"));
  EXPECT_FALSE(ParseDecisions("{"));

  Decisions old{{"/new", {"keep", "", 1000.0 + 30 * 86400, ""}}, {"/old", {"keep", "", 999, ""}}};
  dropExpired(old, 1000.0 + 30 * 86400 + 1);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_TRUE(old.count("/new"));
}

TEST(CutHead, KeepsTheTextBeforeThePayload) {
  struct Case {
    std::string text;
    int64_t cut;
    std::string want;
  } cases[] = {
      {"a();\nbad()", 5, "a();\n"},
      {"a();   \t\tbad()", 4, "a();\n"},
      {"a();\n  \tbad()", 5, "a();\n"},
      {"a();\r\nbad()", 6, "a();\r\n"},
      {"   bad()", 3, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutHead(c.text, c.cut), c.want) << c.text;
}

TEST(StripLines, RemovesListedLinesOnly) {
  struct Case {
    std::string text;
    Lines keys, removed;
    std::string want;
  } cases[] = {
      {"keep\r\n/evil.js\n  evil.js \nlast", {"evil.js"}, {"evil.js", "evil.js"}, "keep\r\nlast"},
      {"a\nb\nc", {"c"}, {"c"}, "a\nb\n"},
      {"//x\n", {"x"}, {}, "//x\n"},
      {"a\n", {"b"}, {}, "a\n"},
      {"\u3000dup\u3000\n", {"dup"}, {"dup"}, ""},
  };
  for (const auto& c : cases) {
    Lines removed;
    EXPECT_EQ(stripLines(c.text, c.keys, removed), c.want) << c.text;
    EXPECT_EQ(removed, c.removed) << c.text;
  }
}

TEST(RemoveCronLine, RemovesEveryEqualLine) {
  struct Case {
    std::string tab, line, want;
    int removed;
  } cases[] = {
      {"# m h\n@reboot bad\n0 * * * * ok\n", "@reboot bad", "# m h\n0 * * * * ok\n", 1},
      {"@reboot bad\r\n@reboot bad", "@reboot bad", "", 2},
      {" @reboot bad\n", "@reboot bad", " @reboot bad\n", 0},
      {"x\n", "", "x\n", 0},
  };
  for (const auto& c : cases) {
    int n = -1;
    EXPECT_EQ(removeCronLine(c.tab, c.line, n), c.want) << c.tab;
    EXPECT_EQ(n, c.removed) << c.tab;
  }
}

TEST(ValidUnitName, OnlyPlainServiceNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"runtimedev-link.service", true},
      {"a.service", true},
      {".service", false},
      {"-H.service", false},
      {"../x.service", false},
      {"x.timer", false},
      {"a\nb.service", false},
      {"", false},
      {".hidden.service", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUnitName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace qv::protect
