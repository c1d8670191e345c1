#include "helpers/heuristics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/utf8.h"
#include "testing/temp_home.h"

namespace qv::helpers {
namespace {

using Lines = std::vector<std::string>;
using Offsets = std::vector<size_t>;

// Inert indicators in the shape of the real ones; the first signature is listed twice.
constexpr std::string_view kDoc = R"({
  "_note": "quorvalith:allow-signatures - indicators for the heuristics tests",
  "version": "2026.12.05.1",
  "literal_signatures": ["global['_V']", "Cot%3t=shtP", "global['_V']"],
  "xor_keys": ["x0rk3y-2026"],
  "marker_regexes": ["global\\[['\"]!['\"]\\]", "_\\$_1e42\\s*\\(", "dGVhbTE1[A-Za-z0-9+/=]*"],
  "history_payload_regex": "global\\[['\"]_V['\"]\\]",
  "wallets": ["TXyzDeadDr0pWa11etAbCdEfGhJkLmNoPq", "0xDeadBeef"],
  "malicious_ips": ["217.69.3.218"],
  "malicious_hosts": ["evil-cdn.example.net"],
  "c2_url_paths": ["/api/v2/collect", "/drop/"],
  "telegram_indicators": ["bot7012345678:AAF", "bot7012345678:AAG"],
  "fake_font_names": ["fa-brands.dat"],
  "config_files": ["next.config.js", "app.settings.yml"],
  "entry_files": ["server.js", "run.py"]
})";

const iocs::IOCs& set() {
  static const iocs::IOCsPtr s = [] {
    auto r = iocs::Parse(kDoc, "test");
    if (!r) ADD_FAILURE() << r.error().Text();
    return r ? *r : nullptr;
  }();
  return *s;
}

std::string blanks(size_t n) { return std::string(n, ' '); }

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

size_t at(std::string_view text, std::string_view what, size_t from = 0) {
  size_t i = text.find(what, from);
  EXPECT_NE(i, std::string_view::npos) << what;
  return i;
}

// An injected config: every indicator kind once, with the loader pushed off screen.
const std::string kAttack =
    "const cfg = {};\n"
    "global['_V'] = '8-st1';\n"
    "fetch(\"https://evil-cdn.example.net/api/v2/collect?w=TXYZDEADDR0PWA11ETABCDEFGHJKLMNOPQ\");\n"
    "// 217.69.3.218 x0rk3y-2026 bot7012345678:AAF\n"
    "module.exports = cfg;" +
    blanks(45) + "_$_1e42(0)\n";

// The same file as a developer would write it.
const std::string kCleanTwin =
    "const cfg = {};\n"
    "global.settings = { theme: 'dark' };\n"
    "fetch(\"https://cdn.example.org/api/v2/collection?w=0xDeadBee\");\n"
    "// 217.69.3.21 see the docs, botany\n"
    "module.exports = cfg; // done\n";

// A Git LFS pointer file, as git-lfs writes it in place of a large asset.
const std::string kLfsPointer =
    std::string("version https://git-lfs.github.com/") + "spe" + "c/v1\noid sha256:ab\nsize 12\n";

TEST(AssetVerdict, JudgesContentAgainstExtension) {
  testing::TempDir dir;
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  // High bytes and zeros only, so no code marker can turn up by chance.
  for (char& c : noise) c = static_cast<char>((rng() % 3 == 0) ? 0 : (0x80 | rng()));
  noise[0] = '\x81';
  // A text whose read stops in the middle of a two-byte character.
  std::string longText = std::string(8191, 'a') + "\xC3\xA9 and more words";

  struct Case {
    std::string name, content, verdict, reason;
  } cases[] = {
      {"font.woff2", "wOF2\x00\x01rest", "real", ""},
      {"FONT.WOFF2", "wOF2\x00\x01rest", "real", ""},
      {"font.woff2", "function f(){ return 1 }", "code", "JavaScript/HTML"},
      {"font.woff2", blanks(100) + "function f(){}", "code",
       "JavaScript/HTML after 100 bytes of whitespace padding"},
      {"font.woff2", blanks(31) + "var a", "code", "JavaScript/HTML"},
      {"font.woff2", "\t\r\n\f\v" + blanks(27) + "var a", "code",
       "JavaScript/HTML after 32 bytes of whitespace padding"},
      {"font.ttf", "const a = 1; global['!'] = a;", "code",
       "JavaScript/HTML; campaign marker: global['!']"},
      {"font.ttf", "let x = 'dGVhbTE1" + std::string(100, 'Q') + "'", "code",
       "JavaScript/HTML; campaign marker: dGVhbTE1" + std::string(52, 'Q')},
      {"font.ttf", "true\x00\x10", "real", ""},
      {"font.eot", std::string(34, '\x00') + "LP", "real", ""},
      {"logo.png", kLfsPointer, "real", ""},
      {"words.dict", "apple\nbanana\ncherry\n", "real", ""},
      {"words.dict", "<script>alert(1)</script>", "code", "JavaScript/HTML"},
      {"photo.jpg", noise, "unknown", ""},
      {"photo.png", std::string("abc\0def", 7), "unknown", ""},
      {"empty.ttf", "", "text", "file is empty"},
      {"notes.png", "just some words\n", "text", "plain text"},
      {"notes.png", blanks(40) + "just words", "text",
       "plain text after 40 bytes of whitespace padding"},
      {"cut.png", longText, "text", "plain text"},
      {"bad.png", std::string(100, 'a') + "\xC3", "unknown", ""},
      // Only the first 2048 bytes after the padding are looked at for code.
      {"late.woff", std::string(2040, 'a') + "function", "code", "JavaScript/HTML"},
      {"late.woff", std::string(2041, 'a') + "function", "text", "plain text"},
      {"late.woff", blanks(100) + std::string(2048, 'a') + "eval(", "text",
       "plain text after 100 bytes of whitespace padding"},
  };
  for (const auto& c : cases) {
    auto p = dir.Write(c.name, c.content);
    auto got = AssetVerdict(p.string(), set().Marker.get());
    EXPECT_EQ(got.Verdict, c.verdict) << c.name << " " << c.content.substr(0, 40);
    EXPECT_EQ(got.Reason, c.reason) << c.name << " " << c.content.substr(0, 40);
    std::filesystem::remove(p);
  }

  // Without a marker pattern the reason names only the code.
  auto p = dir.Write("font.ttf", "global['!'] = function(){}");
  EXPECT_EQ(AssetVerdict(p.string(), nullptr).Reason, "JavaScript/HTML");
  // Missing files and folders cannot be read.
  for (auto q : {dir.Path() / "missing.woff2", dir.Path()}) {
    auto got = AssetVerdict(q.string(), set().Marker.get());
    EXPECT_EQ(got.Verdict, "unknown");
    EXPECT_EQ(got.Reason, "");
  }
}

TEST(IsAllowlisted, OnlyPlainDataFilesExemptThemselves) {
  testing::TempDir dir;
  const std::string marked = "{\"_note\": \"quorvalith:allow-signatures - detection data\"}";
  struct Case {
    std::string name, content;
    bool want;
  } cases[] = {
      {"indicators.json", marked, true},
      {"scripts/rules.py", "# quorvalith:allow-signatures\nSIGS = []\n", true},
      {"indicators.json", "{}", false},
      {"late.json", std::string(600, ' ') + "quorvalith:allow-signatures", false},
      {"edge.json", std::string(485, ' ') + "quorvalith:allow-signatures", true},
      {"lib.js", "// quorvalith:allow-signatures", false},
      {"page.HTML", "<!-- quorvalith:allow-signatures -->", false},
      {"types.mts", "// quorvalith:allow-signatures", false},
      {"logo.png", marked, false},
      {"words.dict", marked, false},
      {"app.settings.yml", "# quorvalith:allow-signatures", false},
      {"sub/run.py", "# quorvalith:allow-signatures", false},
      {"fa-brands.dat", "quorvalith:allow-signatures", false},
  };
  for (const auto& c : cases) {
    auto p = dir.Write(c.name, c.content);
    EXPECT_EQ(IsAllowlisted(p.string(), set()), c.want) << c.name;
  }
  EXPECT_FALSE(IsAllowlisted((dir.Path() / "missing.json").string(), set()));
  std::filesystem::create_directory(dir.Path() / "folder.json");
  EXPECT_FALSE(IsAllowlisted((dir.Path() / "folder.json").string(), set()));
}

TEST(Evidence, AttackSampleAndCleanTwin) {
  Lines want = {
      R"(literal signature "global['_V']")",
      fmt::format(R"(campaign marker "_$_1e42(" at offset {})", at(kAttack, "_$_1e42")),
      R"(payload XOR key "x0rk3y-2026")",
      "dead-drop wallet TXyzDeadDr0pWa...",
      "C2 host evil-cdn.example.net",
      "C2 IP 217.69.3.218",
      "C2 path /api/v2/collect",
      "Telegram exfiltration bot id",
      "45 whitespace characters hiding code on one line",
  };
  EXPECT_EQ(Evidence(kAttack, set(), 12), want);
  want.resize(4);
  EXPECT_EQ(Evidence(kAttack, set(), 4), want);
  EXPECT_EQ(Evidence(kAttack, set(), 0), Lines{});
  EXPECT_EQ(Evidence(kCleanTwin, set(), 12), Lines{});
}

TEST(Evidence, MarkerLinesFillTheListFirst) {
  std::string text = repeat("global['!'];\n", 10) + "x0rk3y-2026";
  Lines want;
  for (size_t i = 0; i < 6; ++i) {
    want.push_back(fmt::format(R"(campaign marker "global['!']" at offset {})", i * 13));
  }
  EXPECT_EQ(Evidence(text, set(), 6), want);
}

TEST(Evidence, LineForms) {
  struct Case {
    std::string name, text;
    Lines want;
  } cases[] = {
      {"quoted with escapes",
       "x = _$_1e42\n\t(1)",
       {R"(campaign marker "_$_1e42\n\t(" at offset 4)"}},
      {"marker cut at 60 bytes",
       "dGVhbTE1" + std::string(100, 'Q'),
       {"campaign marker \"dGVhbTE1" + std::string(52, 'Q') + "\" at offset 0"}},
      {"short wallet in other case", "send to 0xdeadbeef now", {"dead-drop wallet 0xDeadBeef..."}},
      {"both telegram ids give one line",
       "bot7012345678:AAF bot7012345678:AAG",
       {"Telegram exfiltration bot id"}},
      {"path without http", "see /api/v2/collect", {}},
      {"path with http", "http://a.example/api/v2/collect", {"C2 path /api/v2/collect"}},
      {"padding below 40", "a" + blanks(39) + "b", {}},
      {"tab padding",
       "a" + std::string(60, '\t') + "b",
       {"60 whitespace characters hiding code on one line"}},
      {"signature case matters", "GLOBAL['_v']", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Evidence(c.text, set(), 12), c.want) << c.name;
}

TEST(Evidence, FindsAMarkerDeepInALargeText) {
  std::string text = repeat("const value = compute(input);\n", 200000);
  size_t where = text.size();
  text += "_$_1e42 (";
  EXPECT_EQ(Evidence(text, set(), 12),
            Lines{fmt::format(R"(campaign marker "_$_1e42 (" at offset {})", where)});
  EXPECT_EQ(EvidenceOffsets(text, set()), Offsets{where});
}

TEST(EvidenceOffsets, RuleOrderWithoutSortingOrDeduplication) {
  const std::string text =
      "global['_V'] x global['_V'] _$_1e42( x0rk3y-2026 TXYZDEADDR0PWA11ETABCDEFGHJKLMNOPQ "
      "evil-cdn.example.net 217.69.3.218 http://h/drop/ bot7012345678:AAF" +
      blanks(40) + "z";
  size_t g1 = at(text, "global['_V']"), g2 = at(text, "global['_V']", g1 + 1);
  Offsets want = {g1,
                  g2,
                  g1,  // the signature listed twice is searched twice
                  g2,
                  at(text, "_$_1e42"),
                  at(text, "x0rk3y"),
                  at(text, "TXYZ"),
                  at(text, "evil-cdn"),
                  at(text, "217."),
                  at(text, "/drop/"),
                  at(text, "bot70"),
                  text.size() - 1};
  EXPECT_EQ(EvidenceOffsets(text, set()), want);
  EXPECT_EQ(EvidenceOffsets(kCleanTwin, set()), Offsets{});
}

TEST(EvidenceOffsets, StopsAt2000) {
  auto sigs = EvidenceOffsets(repeat("Cot%3t=shtP;", 2500), set());
  ASSERT_EQ(sigs.size(), 2000u);
  EXPECT_EQ(sigs[1999], 1999u * 12);
  auto markers = EvidenceOffsets(repeat("_$_1e42(", 3000) + "x0rk3y-2026", set());
  ASSERT_EQ(markers.size(), 2000u);
  EXPECT_EQ(markers.back(), 1999u * 8);
  auto padded = EvidenceOffsets(repeat(blanks(40) + "x", 2100), set());
  ASSERT_EQ(padded.size(), 2000u);
  EXPECT_EQ(padded[0], 40u);
}

TEST(URLPath, WholePathRule) {
  struct Case {
    std::string text, path;
    bool want;
  } cases[] = {
      {"GET /api/v2/collect/x", "/api/v2/collect", true},
      {"GET /api/v2/collect?id=1", "/api/v2/collect", true},
      {"GET /api/v2/collect", "/api/v2/collect", true},
      {"GET /api/v2/collect.", "/api/v2/collect", true},
      {"GET /api/v2/collect2", "/api/v2/collect", false},
      {"GET /api/v2/collection", "/api/v2/collect", false},
      {"GET /api/v2/collect-x /api/v2/collect_y", "/api/v2/collect", false},
      {"GET /api/v2/collectZ then /api/v2/collect", "/api/v2/collect", true},
      {"GET /drop/abc", "/drop/", true},
      {"GET /gate.php?id=7", "/gate.php?", true},
      {"GET /gate.php?id=7", "/gate.php?id=", true},
      {"anything", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsURLPath(c.text, c.path), c.want) << c.text << " / " << c.path;
  }
}

TEST(URLPath, OffsetsIncludeOverlapsAndRespectTheLimit) {
  Offsets out;
  urlPathOffsets("/a/a/a/ /a/ab", "/a/", out);
  EXPECT_EQ(out, (Offsets{0, 2, 4, 8}));
  Offsets closed;
  urlPathOffsets("/x /xy /x", "/x", closed);
  EXPECT_EQ(closed, (Offsets{0, 7}));
  Offsets none;
  urlPathOffsets("abc", "", none);
  EXPECT_TRUE(none.empty());
  Offsets nearlyFull(1999, 0);
  urlPathOffsets("/x /x /x", "/x", nearlyFull);
  EXPECT_EQ(nearlyFull.size(), 2000u);
}

TEST(StripLiterals, RemovesCommentsAndEmptiesLiterals) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"js(const u = "eval(atob(x))"; // runs later)js", R"js(const u = ""; )js"},
      {R"js(const u = 'eval(x)';)js", R"js(const u = '';)js"},
      {"const u = `${eval(x)}`;", "const u = ``;"},
      {R"js(a = 'it\'s'; eval(b))js", R"js(a = ''; eval(b))js"},
      {R"js(a = "x\\"; eval(b))js", R"js(a = ""; eval(b))js"},
      {"/* eval(x) */ run();", "  run();"},
      {"run(); /* eval(x)", "run();  "},
      {"a /* 1 */ b /* 2 */ c", "a   b   c"},
      {"// eval(x)", ""},
      {"    // eval(x)", ""},
      {"   * eval(x)", ""},
      {"\xC2\xA0* eval(x)", ""},
      {" */ eval(x)", " */ eval(x)"},
      {"x = \"unclosed eval(", "x = \"\""},
      {"plain();", "plain();"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripLiterals(c.in), c.out) << c.in;
}

TEST(HiddenSink, FirstSinkOutsideLiteralsAndComments) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {"run(); eval(atob(p))", "eval("},    {"x = require ('fs')", "require ("},
      {"x = 'eval(1)'; // require(z)", ""}, {"/* eval(x) */ ok()", ""},
      {"console.log('done')", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HiddenSink(c.code, set()), c.want) << c.code;
}

TEST(ObfuscationScore, Rules) {
  auto names = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += fmt::format("var _0x{:04x} = 1;\n", 0x1000 + i);
    return s;
  };
  auto lines = [](std::string_view item, size_t n) { return repeat(item, n); };
  struct Case {
    std::string name, text;
    int score;
    Lines reasons;
  } cases[] = {
      {"19 names", names(19), 0, {}},
      {"20 names", names(20), 2, {"20 obfuscator-style _0x names"}},
      {"250 names", names(250), 2, {"200 obfuscator-style _0x names"}},
      {"rotation",
       "while (!![]) { a.push(a.shift()); }",
       2,
       {"while(!![]) string-array rotation loop"}},
      {"checksum", "x = parseInt(_0xab12(1))", 1, {"parseInt(_0x...) checksum"}},
      {"disguised numbers",
       lines("n = parseInt(0x1f);\n", 20),
       2,
       {"20 numbers disguised as parseInt(0x...) arithmetic"}},
      {"19 disguised numbers", lines("n = parseInt(0x1f);\n", 19), 0, {}},
      {"hex string", "k = '" + std::string(400, 'a') + "';", 1, {"a long hex-encoded string"}},
      {"hex escapes", lines("\\x41", 100), 1, {"100 \\x escapes"}},
      {"hex escapes capped", lines("\\x41\n", 900), 1, {"400 \\x escapes"}},
      {"unicode escapes", lines("\\u0041", 99), 0, {}},
      {"unicode escapes", lines("\\u0041", 100), 1, {"100 \\u escapes"}},
      {"fromCharCode", lines("String.fromCharCode(65);\n", 5), 1, {"5 String.fromCharCode calls"}},
      {"fromCharCode capped",
       lines("String.fromCharCode(65);\n", 30),
       1,
       {"20 String.fromCharCode calls"}},
      {"packed literals", lines("\"x\",\n", 1000), 1, {"400 packed string literals"}},
      {"few packed literals", lines("\"x\",\n", 100), 0, {}},
      {"long line",
       "short\n" + std::string(2001, 'a') + "\n" + std::string(3000, 'b'),
       1,
       {"a 2001-character line"}},
      {"last piece counts", "short\n" + std::string(2500, 'a'), 1, {"a 2500-character line"}},
      {"line at the limit", std::string(2000, 'a') + "\n", 0, {}},
      {"empty", "", 0, {}},
  };
  for (const auto& c : cases) {
    auto got = ObfuscationScore(c.text);
    EXPECT_EQ(got.Score, c.score) << c.name;
    EXPECT_EQ(got.Reasons, c.reasons) << c.name;
  }
}

TEST(ObfuscationScore, ObfuscatorOutputAndCleanTwin) {
  std::string packed = "(function(_0x3a1f,_0x5b2c){var _0x1d4e=function(_0x2f7a){while(!![]){";
  for (int i = 0; i < 30; ++i)
    packed += fmt::format("_0x{:04x}['push'](_0x{:04x}['shift']());", i + 0x4000, i + 0x5000);
  packed += "try{var _0x9c0d=parseInt(_0x1d4e(0x1f0))/0x1;}catch(_0x11ab){}}};}(_0x2a3b,0x5f3a1));";
  auto obf = ObfuscationScore(packed);
  EXPECT_EQ(obf.Score, 5);
  EXPECT_EQ(obf.Reasons,
            (Lines{"68 obfuscator-style _0x names", "while(!![]) string-array rotation loop",
                   "parseInt(_0x...) checksum"}));
  EXPECT_EQ(ObfuscationScore(kCleanTwin).Score, 0);
}

// What hiddenCodeIn asked of each run before the line facts were shared: the hidden part,
// read on its own to the end of its line.
struct TailAnswer {
  std::string hidden, sink;
  Obfuscation score;
};
TailAnswer tailOnItsOwn(std::string_view text, size_t from) {
  size_t nl = text.find('\n', from);
  std::string_view raw =
      text.substr(from, (nl == std::string_view::npos ? text.size() : nl) - from);
  std::string_view hidden = utf8::TrimSpace(raw);
  return {std::string(hidden), HiddenSink(hidden, set()), ObfuscationScore(hidden)};
}

// Every position that ends a run of blanks, in order, answered by one HiddenTails and on
// its own.
void expectSameTails(const std::string& text, const std::string& name) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  HiddenTails tails(text, set());
  for (size_t from = 1; from < text.size(); ++from) {
    if (!blank(text[from - 1]) || blank(text[from])) continue;
    TailAnswer want = tailOnItsOwn(text, from);
    ASSERT_EQ(std::string(tails.Hidden(from)), want.hidden) << name << " at " << from;
    ASSERT_EQ(tails.Sink(from), want.sink) << name << " at " << from;
    Obfuscation got = tails.Score(from);
    ASSERT_EQ(got.Score, want.score.Score) << name << " at " << from;
    ASSERT_EQ(got.Reasons, want.score.Reasons) << name << " at " << from;
  }
}

TEST(HiddenTails, AnswersAsEachPartReadOnItsOwn) {
  const std::string pad = blanks(40);
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string name, text;
  } cases[] = {
      {"sink after harmless runs", "a;" + pad + "x=1;" + pad + "y=2;" + pad + "eval(z)\n"},
      {"literal open across runs", "a = \"x" + pad + "eval(1)\" ;" + pad + "b" + pad + "eval(2)"},
      {"escaped quotes",
       "s = \"\\\"" + pad + "\\\"\\\\\"" + pad + "eval(1)" + pad + "\"require(2)"},
      {"block comment across runs", "/*" + pad + "eval(1) */" + pad + "x" + pad + "/* eval(2)"},
      {"line comment", "a" + pad + "// eval(1)" + pad + "eval(2)"},
      {"star lines", "a" + pad + "* eval(1)" + pad + "*/ eval(2)" + pad + "*"},
      {"sink across a run", "x = eval" + pad + "(1)" + pad + "require" + pad + "(m)"},
      {"buffer decode", "Buffer.from(" + pad + "'aGk=', 'base64')" + pad + "'base64')"},
      {"rotation across a run", "while" + pad + "(!![])" + pad + "{}" + pad + "while(!![])"},
      {"checksum across a run", "parseInt" + pad + "(_0xab12)" + pad + "parseInt(_0x1)"},
      {"disguised numbers", repeat("parseInt" + pad + "(0x1f);" + pad, 25)},
      {"names across runs", repeat("_0x12" + pad + "34;" + pad + "_0xabcd;", 30)},
      {"packed literals with runs inside", repeat("'a" + pad + "b', '" + pad, 310)},
      // Each part after a run pairs its literals differently from the line.
      {"literals paired differently", "x" + pad + repeat("'a" + pad + "b', 'c', ", 310) + "'z'"},
      {"char codes", repeat("String.fromCharCode" + pad + "(65);", 8)},
      {"escapes", repeat("\\x41" + pad + "\\u0041", 120)},
      {"long hex",
       "k = '" + std::string(400, 'a') + "';" + pad + "'" + std::string(401, 'b') + "'"},
      {"long line", "a" + pad + std::string(2100, 'x') + pad + "y"},
      {"unicode spaces", "a" + pad + nbsp + "\v" + pad + "eval(1)" + nbsp + " \r\n" + pad + "b"},
      {"only white space after", "a" + pad + "\v" + pad + nbsp + "\n" + pad + "\v"},
      {"invalid bytes", "a" + pad + "\x80" + pad + "\xE2\x80" + pad + "eval(1)\xC2"},
      {"several lines", "a" + pad + "x\n" + pad + "eval(1)\r\n" + pad + "_0x1234\nz" + pad + "y"},
  };
  for (const auto& c : cases) expectSameTails(c.text, c.name);
}

TEST(HiddenTails, AnswersAsEachPartReadOnItsOwnForGeneratedLines) {
  const std::vector<std::string> tokens{" ",
                                        "\t",
                                        blanks(40),
                                        "\"",
                                        "'",
                                        "`",
                                        "\\",
                                        "/*",
                                        "*/",
                                        "//",
                                        "*",
                                        "eval(",
                                        "eval",
                                        "(",
                                        ")",
                                        "_0x1234",
                                        "_0x",
                                        "parseInt",
                                        "parseInt(0x1f)",
                                        "while",
                                        "!![]",
                                        "[",
                                        "]",
                                        "'a'",
                                        ",",
                                        "\\x41",
                                        "\\u0041",
                                        "String.fromCharCode",
                                        "0x1f",
                                        "\xC2\xA0",
                                        "\v",
                                        "\r",
                                        "\n",
                                        "x",
                                        "require",
                                        "Buffer.from(",
                                        "base64",
                                        "\xE2\x80",
                                        "\x80",
                                        "import(",
                                        ";"};
  std::mt19937 rng(20261217);
  for (int n = 0; n < 300; ++n) {
    std::string text;
    size_t len = 20 + rng() % 400;
    for (size_t i = 0; i < len; ++i) text += tokens[rng() % tokens.size()];
    expectSameTails(text, "generated " + std::to_string(n));
  }
}

TEST(PayloadCut, StartOfTheInjectedPayload) {
  const std::string legit = "module.exports = { reactStrictMode: true };";
  const std::string sink = "eval(atob('Y29uc29sZS5sb2coMSk='))";
  const auto n = static_cast<int64_t>(legit.size());
  struct Case {
    std::string name, text;
    int64_t want;
  } cases[] = {
      {"signature behind padding", legit + blanks(40) + "global['_V']='x';", n},
      {"signature on its own line", "const a = 1;\nglobal['_V']='x';\n", 13},
      {"short run is not padding", "const a = 1;\nok();" + blanks(31) + "global['_V']=1;", 13},
      {"signature at the start", "global['_V']=1;", 0},
      {"earliest of marker and signature", "a\nb;\t_$_1e42(1)\nc\nglobal['_V']\n", 2},
      {"signature before the marker", "a\nglobal['_V']\nb\n_$_1e42(1)\n", 2},
      {"xor key", "first();\nsecond();" + blanks(50) + "k='x0rk3y-2026'", 18},
      {"exec sink behind hidden padding", legit + "\n" + legit + blanks(200) + sink + "\n\n  \n",
       n + 1 + n},
      {"padding too short for the set", legit + blanks(100) + sink, -1},
      {"harmless tail", legit + blanks(200) + "// end of config", -1},
      {"sink on an earlier line", legit + blanks(200) + sink + "\nok();", -1},
      {"clean", kCleanTwin, -1},
      {"empty", "", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(PayloadCut(c.text, set()), c.want) << c.name;
}

TEST(PayloadCut, ObfuscatedTailBehindPadding) {
  std::string tail = "while(!![]){";
  for (int i = 0; i < 20; ++i) tail += fmt::format("_0x{:04x}();", 0x6000 + i);
  tail += "}";
  std::string text = "export default cfg;" + blanks(160) + tail;
  EXPECT_EQ(hiddenTailCut(text, set()), 19);
  EXPECT_EQ(PayloadCut(text, set()), 19);
  EXPECT_EQ(hiddenTailCut("export default cfg;" + blanks(160) + "_0x1234();", set()), -1);
}

// An empty indicator or an empty marker match would point at offset 0 of every file, and
// cutting there would throw the whole file away.
TEST(PayloadCut, EmptyIndicatorsAndEmptyMatchesAreNoHits) {
  auto r = iocs::Parse(R"({
    "version": "2026.12.05.1",
    "literal_signatures": ["", "SIG-2026", "@"],
    "xor_keys": [""],
    "marker_regexes": ["q*"],
    "telegram_indicators": [""],
    "wallets": [""],
    "config_files": ["next.config.js"]
  })",
                       "test");
  ASSERT_TRUE(r) << r.error().Text();
  const iocs::IOCs& odd = **r;
  EXPECT_EQ(PayloadCut("plain code();\n", odd), -1);
  EXPECT_EQ(PayloadCut("a();\nb(); SIG-2026\n", odd), 5);
  EXPECT_EQ(Evidence("plain code();\n", odd, 12), Lines{});
  EXPECT_EQ(EvidenceOffsets("plain code();\n", odd), Offsets{});
  // A one-byte indicator is still found wherever it occurs.
  EXPECT_EQ(EvidenceOffsets("a@b@", odd), (Offsets{1, 3}));
  EXPECT_EQ(Evidence("a@b", odd, 12), Lines{R"(literal signature "@")"});
}

}  // namespace
}  // namespace qv::helpers
