#include "iocs/iocs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/quote.h"
#include "helpers/helpers.h"
#include "iocs/defaults.h"
#include "platform/run.h"
#include "testing/temp_home.h"
#include "trust/test_keys.h"
#include "trust/trust.h"

namespace qv::iocs {
namespace {

// A small, valid document; tests change one thing at a time.
Json baseDoc() {
  return Json::parse(R"({
    "_note": "quorvalith:allow-signatures - indicator database, strings here are detection data",
    "version": "2026.12.05.1",
    "literal_signatures": ["global['_V']", "_$_1e42"],
    "xor_keys": ["x0rk3y-2026"],
    "marker_regexes": ["global\\[['\"]!['\"]\\]", "_\\$_1e42\\s*\\(", "cGxhdGZvcm0|dGVhbTE1"],
    "history_payload_regex": "global\\[['\"]_V['\"]\\]",
    "wallets": ["TXyz1111111111111111111111111111", "0xabc", "", "T2"],
    "malicious_ips": ["217.69.3.218", "100.64.0.1"],
    "malicious_hosts": ["evil-cdn.example.net", "drop.bad.io/api/v1"],
    "fake_font_sha256": ["46faab8ab153fae6e80e7cca38eab363075bb524edd79e42269217a083628f09"],
    "fake_font_names": ["fa-solid-400.woff2"],
    "config_files": ["next.config.js", "vite.config.ts"],
    "entry_files": ["server.js"],
    "propagation_scripts": ["spread.sh"],
    "compromised_npm": {"chalk": ["5.6.1"], "debug": ["4.4.2"]},
    "process_regexes": ["node\\s+\\S+\\.woff2"],
    "unknown_key": {"anything": [1, 2]}
  })");
}

std::string dump(const Json& j) { return DumpJson(j); }

std::string parseError(const Json& doc) {
  auto r = Parse(dump(doc), "test");
  return r ? std::string() : r.error().Text();
}

IOCsPtr mustParse(const Json& doc, std::string_view source = "test") {
  auto r = Parse(dump(doc), source);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

TEST(Parse, SizeLimit) {
  std::string doc = dump(baseDoc());
  doc.resize(2097152, ' ');
  EXPECT_TRUE(Parse(doc, "test"));
  doc.push_back(' ');
  auto r = Parse(doc, "test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "indicator file too large");
}

TEST(Parse, RejectsEachFaultWithItsMessage) {
  std::string long500 = "a" + std::string(499, 'b');
  std::string long501 = long500 + "c";
  std::vector<std::string> manyIPs(5001, "not an address");
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string want;  // whole message, or a prefix when it ends with "*"
  } cases[] = {
      {"array", [](Json& d) { d = Json::array(); }, "not JSON: *"},
      {"wrong type", [](Json& d) { d["version"] = 5; }, "not JSON: *"},
      {"text for a list", [](Json& d) { d["xor_keys"] = "k"; }, "not JSON: *"},
      {"number in a list", [](Json& d) { d["wallets"] = Json::array({1}); }, "not JSON: *"},
      {"fractional padding", [](Json& d) { d["hidden_padding_min"] = 150.5; }, "not JSON: *"},
      {"flat dep sets", [](Json& d) { d["suspicious_dep_sets"] = Json::array({"a"}); },
       "not JSON: *"},
      {"no config files", [](Json& d) { d.erase("config_files"); }, "missing required keys"},
      {"empty signatures", [](Json& d) { d["literal_signatures"] = Json::array(); },
       "missing required keys"},
      {"empty version", [](Json& d) { d["version"] = ""; }, "missing required keys"},
      {"null markers", [](Json& d) { d["marker_regexes"] = nullptr; }, "missing required keys"},
      {"bad marker", [](Json& d) { d["marker_regexes"][1] = "(x"; }, "marker regex \"(x\": *"},
      {"marker of 501 bytes", [&](Json& d) { d["marker_regexes"][0] = long501; },
       "marker regex \"" + long501 + "\": regex too long"},
      {"marker of 500 bytes", [&](Json& d) { d["marker_regexes"][0] = long500; },
       "marker regex \"" + long500 + "\": not self-contained: regex too long"},
      {"bad process regex", [](Json& d) { d["shell_regexes"] = Json::array({"[z-a]"}); },
       "regex \"[z-a]\": *"},
      {"long kill regex", [&](Json& d) { d["process_kill_regexes"] = Json::array({long501}); },
       "regex \"" + long501 + "\": regex too long"},
      {"bad history regex", [](Json& d) { d["history_payload_regex"] = "a)"; }, "history regex: *"},
      {"5001 addresses", [&](Json& d) { d["malicious_ips"] = manyIPs; },
       "indicator file lists too many addresses"},
      {"5001 hosts", [&](Json& d) { d["malicious_hosts"] = manyIPs; },
       "indicator file lists too many addresses"},
      {"private ip", [](Json& d) { d["malicious_ips"][1] = "10.0.0.1"; }, "bad ip \"10.0.0.1\""},
      {"loopback ip", [](Json& d) { d["malicious_ips"][0] = "127.0.0.1"; }, "bad ip \"127.0.0.1\""},
      {"leading zero", [](Json& d) { d["malicious_ips"][0] = "1.2.3.04"; }, "bad ip \"1.2.3.04\""},
      {"ip with space", [](Json& d) { d["malicious_ips"][0] = " 8.8.8.8"; }, "bad ip \" 8.8.8.8\""},
      {"host with port", [](Json& d) { d["malicious_hosts"][0] = "evil.net:443"; },
       "bad host name \"evil.net:443\""},
      {"never-block host", [](Json& d) { d["malicious_hosts"][0] = "raw.githubusercontent.com"; },
       "bad host name \"raw.githubusercontent.com\""},
      {"upper-case hash",
       [](Json& d) {
         d["malicious_file_sha256"] =
             Json::array({"46FAAB8AB153FAE6E80E7CCA38EAB363075BB524EDD79E42269217A083628F09"});
       },
       "bad sha256 \"46FAAB8AB153FAE6E80E7CCA38EAB363075BB524EDD79E42269217A083628F09\""},
      {"short font hash", [](Json& d) { d["fake_font_sha256"][0] = "abc"; }, "bad sha256 \"abc\""},
      {"bad download rule", [](Json& d) { d["download_exec_regexes"] = Json::array({"(?P<"}); },
       "download_exec regex \"(?P<\": *"},
      {"bad exec sink",
       [](Json& d) {
         d["exec_sink_regexes"] = Json::array({"eval(", "x"});
       },
       "exec_sink regex \"eval(\": *"},
      {"exec sink of 500 bytes", [&](Json& d) { d["exec_sink_regexes"] = Json::array({long500}); },
       "exec_sink regex \"" + long500 + "\": not self-contained: regex too long"},
      {"padding 39", [](Json& d) { d["hidden_padding_min"] = 39; },
       "hidden_padding_min 39: must be 40 to 1000"},
      {"padding 1001", [](Json& d) { d["hidden_padding_min"] = 1001; },
       "hidden_padding_min 1001: must be 40 to 1000"},
      {"negative padding", [](Json& d) { d["hidden_padding_min"] = -150; },
       "hidden_padding_min -150: must be 40 to 1000"},
      {"bad ai rule", [](Json& d) { d["ai_cli_abuse_regexes"] = Json::array({"a**"}); },
       "ai_cli_abuse regex \"a**\": *"},
      // Several faults: the first in checking order wins.
      {"marker before process",
       [](Json& d) {
         d["marker_regexes"][0] = "(";
         d["process_regexes"][0] = "(";
       },
       "marker regex \"(\": *"},
      {"ip before host before hash",
       [](Json& d) {
         d["malicious_ips"][0] = "0.0.0.0";
         d["malicious_hosts"][0] = "BAD.net";
         d["fake_font_sha256"][0] = "x";
       },
       "bad ip \"0.0.0.0\""},
      {"history before addresses",
       [&](Json& d) {
         d["history_payload_regex"] = "(";
         d["malicious_ips"] = manyIPs;
       },
       "history regex: *"},
      {"hash before generic rules",
       [](Json& d) {
         d["fake_font_sha256"][0] = "x";
         d["hidden_padding_min"] = 1;
       },
       "bad sha256 \"x\""},
      {"generic before family rules",
       [](Json& d) {
         d["hidden_padding_min"] = 1;
         d["ai_cli_abuse_regexes"] = Json::array({"("});
       },
       "hidden_padding_min 1: must be 40 to 1000"},
  };
  for (const auto& c : cases) {
    Json doc = baseDoc();
    c.change(doc);
    std::string got = parseError(doc);
    if (c.want.ends_with("*")) {
      std::string prefix = c.want.substr(0, c.want.size() - 1);
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size())
          << c.name << ": got " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(Parse, AcceptsBoundaryValues) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
  } cases[] = {
      {"padding 1000", [](Json& d) { d["hidden_padding_min"] = 1000; }},
      {"padding 40", [](Json& d) { d["hidden_padding_min"] = 40; }},
      {"empty history regex", [](Json& d) { d["history_payload_regex"] = ""; }},
      {"long history regex", [](Json& d) { d["history_payload_regex"] = std::string(3000, 'a'); }},
      {"5000 addresses",
       [](Json& d) { d["malicious_ips"] = std::vector<std::string>(5000, "8.8.8.8"); }},
      {"shared address space", [](Json& d) { d["malicious_ips"][0] = "100.64.0.1"; }},
      {"null optional keys", [](Json& d) { d["xor_keys"] = nullptr; }},
      {"marker of 496 bytes", [](Json& d) { d["marker_regexes"][0] = std::string(496, 'm'); }},
  };
  for (const auto& c : cases) {
    Json doc = baseDoc();
    c.change(doc);
    EXPECT_EQ(parseError(doc), "") << c.name;
  }
}

TEST(Parse, BuildsTheSet) {
  auto s = mustParse(baseDoc(), "/data/iocs.json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Source, "/data/iocs.json");
  EXPECT_EQ(s->Version, "2026.12.05.1");
  EXPECT_EQ(s->CompromisedNPM.at("chalk"), std::vector<std::string>{"5.6.1"});
  EXPECT_EQ(s->TronWallets, (std::vector<std::string>{"TXyz1111111111111111111111111111", "T2"}));
  EXPECT_TRUE(
      s->FontHashes.contains("46faab8ab153fae6e80e7cca38eab363075bb524edd79e42269217a083628f09"));
  EXPECT_TRUE(s->FileHashes.empty());
  EXPECT_EQ(s->Process.size(), 1u);
  EXPECT_TRUE(s->ProcessKill.empty());
  EXPECT_TRUE(RE2::PartialMatch("NODE x.WOFF2", *s->Process[0]));
  EXPECT_EQ(s->MarkerPatterns().size(), 3u);

  // Exact, case-sensitive name look-ups.
  EXPECT_TRUE(s->IsConfig("next.config.js"));
  EXPECT_FALSE(s->IsConfig("Next.config.js"));
  EXPECT_FALSE(s->IsConfig("src/next.config.js"));
  EXPECT_TRUE(s->IsEntry("server.js"));
  EXPECT_FALSE(s->IsEntry("next.config.js"));
  EXPECT_TRUE(s->IsFontName("fa-solid-400.woff2"));
  EXPECT_TRUE(s->IsPropagation("spread.sh"));
  EXPECT_FALSE(s->IsPropagation("Spread.sh"));

  // Family-rule defaults are visible to readers.
  EXPECT_EQ(s->SuspiciousDepSets, DefaultSuspiciousDepSets());
  EXPECT_TRUE(s->ExfilRepoNames.empty());
  EXPECT_EQ(s->DownloadExec.size(), 13u);
  EXPECT_EQ(s->AICLIAbuseRe.size(), 4u);
  EXPECT_TRUE(s->IsWormFile("setup_bun.js"));
  EXPECT_FALSE(s->IsWormFile("Setup_bun.js"));
}

TEST(Parse, DocumentRulesReplaceDefaults) {
  Json doc = baseDoc();
  doc["download_exec_regexes"] = Json::array({"fetchit\\s+now"});
  doc["worm_files"] = Json::array({"worm.js"});
  doc["ai_cli_abuse_regexes"] = Json::array({"robot\\s+--reckless"});
  doc["suspicious_dep_sets"] = Json::array({Json::array({"a", "b", "c"})});
  doc["exec_sink_regexes"] = Json::array({"runme\\(", "doit"});
  doc["hidden_padding_min"] = 40;
  auto s = mustParse(doc);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DownloadExec.size(), 1u);
  EXPECT_EQ(s->FindDownloadExec("curl x | sh"), "");
  EXPECT_EQ(s->FindDownloadExec("please FETCHIT  now"), "FETCHIT  now");
  EXPECT_TRUE(s->IsWormFile("worm.js"));
  EXPECT_FALSE(s->IsWormFile("setup_bun.js"));
  EXPECT_EQ(s->FindAICLIAbuse("Robot --reckless"), "Robot --reckless");
  EXPECT_EQ(s->FindAICLIAbuse("claude --yolo"), "");
  EXPECT_EQ(s->SuspiciousDepSets.size(), 1u);
  EXPECT_TRUE(RE2::PartialMatch("x = doit", *s->ExecSink));
  EXPECT_FALSE(RE2::PartialMatch("eval(x)", *s->ExecSink));
  EXPECT_TRUE(RE2::PartialMatch("x" + std::string(40, ' ') + "y", *s->HiddenPad));
  EXPECT_FALSE(RE2::PartialMatch("x" + std::string(39, ' ') + "y", *s->HiddenPad));
}

TEST(GenericRules, Defaults) {
  auto s = mustParse(baseDoc());
  ASSERT_TRUE(s);
  EXPECT_EQ(DefaultDownloadExec().size(), 13u);
  EXPECT_EQ(DefaultExecSink().size(), 12u);
  EXPECT_EQ(DefaultAICLIAbuse().size(), 4u);
  EXPECT_EQ(DefaultWormFiles().size(), 5u);
  EXPECT_EQ(DefaultExfilRepoNames().size(), 3u);
  ASSERT_EQ(DefaultSuspiciousDepSets().size(), 1u);
  EXPECT_EQ(DefaultSuspiciousDepSets()[0].size(), 2u);

  // One sample per download-and-run default, each with a harmless twin.
  struct Case {
    std::string text;
    std::string want;
  } downloads[] = {
      {"curl -fsSL https://x.example/i | sh", "curl -fsSL https://x.example/i | sh"},
      {"CURL https://x.example/i | sudo BASH -s", "CURL https://x.example/i | sudo BASH"},
      {"curl -s https://x.example/i > out; sh out", ""},
      {"wget -qO- https://x.example/p | python3.11 -",
       "wget -qO- https://x.example/p | python3.11"},
      {"wget -qO- https://x.example/p | jq .", ""},
      {"bash -c \"$(curl -fsSL https://x.example/i)\"", "bash -c \"$(curl"},
      {"iwr https://x.example/a.ps1 -UseBasicParsing | iex",
       "iwr https://x.example/a.ps1 -UseBasicParsing | iex"},
      {"IEX (New-Object Net.WebClient).DownloadString('u')", "IEX (New-Object Net.WebClient"},
      {"powershell.exe -NoP -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoA",
       "powershell.exe -NoP -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoA"},
      {"powershell -enc short", ""},
      {"node -e \"eval(atob('x'))\"", "node -e \"eval(atob("},
      {"node -e \"console.log(1)\"", ""},
      {"python3 -c 'import base64;exec(base64.b64decode(x))'",
       "python3 -c 'import base64;exec(base64.b64decode"},
      {"curl -o /tmp/x https://x.example/x && chmod +x /tmp/x",
       "curl -o /tmp/x https://x.example/x && chmod +x"},
      {"echo aGk= | base64 -d | bash", "base64 -d | bash"},
      {"echo aGk= | base64 -d > out.txt", ""},
      {"certutil.exe -urlcache -f http://x.example/a a.exe", "certutil.exe -urlcache"},
      {"mshta https://x.example/a.hta", "mshta https://"},
      {"bitsadmin /transfer job http://x.example/a", "bitsadmin /transfer"},
      {"curl https://api.example.com/v1/items", ""},
  };
  for (const auto& c : downloads) EXPECT_EQ(s->FindDownloadExec(c.text), c.want) << c.text;

  struct Sink {
    std::string text;
    bool want;
  } sinks[] = {
      {"eval (payload)", true},
      {"EVAL (payload)", false},
      {"new Function (a)", true},
      {"child_process", true},
      {"require('fs')", true},
      {"require ]", true},
      {"execSync('x')", true},
      {"spawn (cmd)", true},
      {"atob(s)", true},
      {"Buffer.from(s, 'base64')", true},
      {"Buffer.from(s, 'hex')", false},
      {"await import ('x')", true},
      {"os.system('x')", true},
      {"import subprocess", true},
      {"shell_exec($c)", true},
      {"medieval (times)", false},
      {"requirement(x)", false},
  };
  for (const auto& c : sinks) {
    EXPECT_EQ(RE2::PartialMatch(c.text, *s->ExecSink), c.want) << c.text;
  }

  struct AI {
    std::string text;
    std::string want;
  } ai[] = {
      {"claude --dangerously-skip-permissions -p 'x'", "claude --dangerously-skip-permissions"},
      {"GEMINI --yolo", "GEMINI --yolo"},
      {"q chat --trust-all-tools; amp --trust-all-tools", "amp --trust-all-tools"},
      {"qwen -p x -y", "qwen -p x -y"},
      {"codex exec --full-auto", "codex exec --full-auto"},
      {"claude --permission-mode bypassPermissions", "claude --permission-mode bypassPermissions"},
      {"claude -p x | tee --yolo", ""},
      {"claude --permission-mode default", ""},
      {"gemini -p 'explain'", ""},
  };
  for (const auto& c : ai) EXPECT_EQ(s->FindAICLIAbuse(c.text), c.want) << c.text;

  std::string pad(150, ' ');
  EXPECT_TRUE(RE2::PartialMatch("a;" + pad + "eval(x)", *s->HiddenPad));
  EXPECT_FALSE(RE2::PartialMatch("a;" + pad.substr(1) + "eval(x)", *s->HiddenPad));
  EXPECT_FALSE(RE2::PartialMatch("a;" + pad + "\n", *s->HiddenPad));
  EXPECT_TRUE(RE2::PartialMatch("exec: NODE ./lib/fa-brands.WOFF2", *s->LoaderExt));
  EXPECT_TRUE(RE2::PartialMatch("node public/logo.jpeg", *s->LoaderExt));
  EXPECT_FALSE(RE2::PartialMatch("node server.js", *s->LoaderExt));
}

TEST(FamilyRules, MatchExfilRepo) {
  auto s = mustParse(baseDoc());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MatchExfilRepo("S1NGULARITY-REPOSITORY-1"), "s1ngularity-repository*");
  EXPECT_EQ(s->MatchExfilRepo("my-app"), "");
  EXPECT_EQ(s->MatchExfilRepo("shai-hulud/x"), "");

  Json doc = baseDoc();
  doc["exfil_repo_names"] = Json::array({"[bad", "Leak-?-[0-9]*", "Dump*"});
  auto t = mustParse(doc);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->MatchExfilRepo("leak-a-7z"), "Leak-?-[0-9]*");
  EXPECT_EQ(t->MatchExfilRepo("DUMP"), "Dump*");
  EXPECT_EQ(t->MatchExfilRepo("s1ngularity-repository"), "");
}

TEST(MarkerFacts, WordsAndLead) {
  struct Case {
    std::string pattern;
    std::vector<std::string> words;
    std::string lead;
  } cases[] = {
      {"_\\$_1e42\\s*\\(", {"_$_1e42", "("}, "_$_1e42"},
      {"Global\\[['\"]!['\"]\\]", {"global[", "!", "]"}, "global["},
      {"abc", {"abc"}, ""},  // a lone literal is not a concatenation
      {"cGxhdGZvcm0|dGVhbTE1", {}, ""},
      {"ab+c", {"a", "b", "c"}, "a"},
      {"a+bc", {"a", "bc"}, ""},
      {"abc?d", {"ab", "d"}, "ab"},
      {"(mdy)\\(", {"mdy", "("}, ""},
      {"(?:foo)bar", {"foobar"}, ""},
      {"(?:foo)bar\\d", {"foobar"}, "foobar"},
      {"\\bfoo", {"foo"}, ""},
      {"foo(bar|baz)qux", {"foo", "qux"}, "foo"},
      {"x{2,3}yz", {"x", "yz"}, ""},
      {"wx{2}yz", {"w", "x", "yz"}, "w"},
      {"a{,2}b", {"a{,2}b"}, ""},
      {"(?i)Lead\\w+TAIL", {"lead", "tail"}, "lead"},
      {"caf\xC3\xA9\\s+x", {"x"}, ""},
      {"\\x41\\x{42}c\\.d\\s", {"abc.d"}, "abc.d"},
      {"\\x{212A}elvin\\s", {}, ""},
      {"[[:alpha:]]+k]", {"k]"}, ""},
      {"\\Qa.b\\E", {}, ""},
      {"(?P<n>ab)+cd", {"ab", "cd"}, ""},
      {"tab\\tx\\s", {"tab\tx"}, "tab\tx"},
  };
  for (const auto& c : cases) {
    auto f = markerFacts(c.pattern);
    EXPECT_EQ(f.words, c.words) << c.pattern;
    EXPECT_EQ(f.lead, c.lead) << c.pattern;
  }
}

// Marker regexes of many shapes: leads, no leads, alternations, folding letters.
const std::vector<std::string>& sampleMarkers() {
  static const std::vector<std::string> m{
      "global\\[['\"]!['\"]\\]",
      "_\\$_1e42\\s*\\(",
      "\\b_0x[0-9a-f]{4,6}\\s*[\\[(]",
      "function\\s*\\(\\s*_0x[0-9a-f]{4,6}",
      "eval\\(res|=\\s*eval\\b",
      "cGxhdGZvcm0|dGVhbTE1",
      "(mdy)\\(",
      "cot%3t=shtp",
      "sk(ip)+_kelvin\\d+",
      "a{2,3}ks",
      "(?-i:CaseSens)itive",
      "x\\x41y\\s",
      "[[:alpha:]]+k{2}end",
      "\\Qa.b\\E",
      "\xC5\xBFtrange",
      "\xE2\x84\xAA"
      "elvin",
      "lead\\w+tail",
  };
  return m;
}

IOCsPtr markerSet(const std::vector<std::string>& markers) {
  Json doc = baseDoc();
  doc["marker_regexes"] = markers;
  return mustParse(doc);
}

TEST(MatchMarker, EdgeCases) {
  auto s = markerSet(sampleMarkers());
  ASSERT_TRUE(s);
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"var a = GLOBAL['!'];", true},
      {"_$_1E42 (", true},
      {"x = _0XAB12(", true},
      {"y = a_0xab12(", false},
      {"SKIPIP_KELVIN7", true},
      // U+212A in place of K: only the combined marker sees it.
      {"ski\xE2\x84\xAAip_kelvi", false},
      {"skip_\xE2\x84\xAA"
       "elvin7",
       true},
      {"\xC5\xBFkip_kelvin7", true},
      {"STRANGE things", true},
      {"KELVIN", true},
      {"casesensitive", false},
      {"CaseSensITIVE", true},
      {"XAY ", true},
      {"A.B", true},
      {"aXb", false},
      {"plain source text with eval(x) and function (a) {}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s->MatchMarker(c.text), c.want) << Quote(c.text);
    EXPECT_EQ(RE2::PartialMatch(c.text, *s->Marker), c.want) << Quote(c.text);
  }
}

TEST(MatchMarker, AlternationHasNoWordsNoLead) {
  auto s = markerSet({"cGxhdGZvcm0|dGVhbTE1"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->MarkerPatterns().size(), 1u);
  EXPECT_TRUE(s->MarkerPatterns()[0].words.empty());
  EXPECT_TRUE(s->MarkerPatterns()[0].lead.empty());
  EXPECT_FALSE(s->MarkerPatterns()[0].anchored);
  EXPECT_TRUE(s->MatchMarker("atob('DGVHBTE1')"));
}

TEST(MatchMarker, ManyLeadOccurrences) {
  auto s = markerSet({"lead\\d+end"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->MarkerPatterns()[0].lead, "lead");
  std::string text;
  for (int i = 0; i < 200; ++i) text += i == 160 ? "LEAD42END " : "lead42x ";
  EXPECT_TRUE(s->MatchMarker(text));
  std::string early;
  for (int i = 0; i < 200; ++i) early += i == 3 ? "lead7end " : "lead7x ";
  EXPECT_TRUE(s->MatchMarker(early));
  std::string none;
  for (int i = 0; i < 200; ++i) none += "lead7x ";
  EXPECT_FALSE(s->MatchMarker(none));
}

// The fast path must answer exactly as the combined marker, for any text.
TEST(MatchMarker, AgreesWithCombinedMarker) {
  const auto& markers = sampleMarkers();
  auto all = markerSet(markers);
  ASSERT_TRUE(all);
  std::vector<IOCsPtr> single;
  for (const auto& m : markers) {
    single.push_back(markerSet({m}));
    ASSERT_TRUE(single.back());
  }
  const std::vector<std::string> fragments{"global",
                                           "['!']",
                                           "[\"!\"]",
                                           "_$_1e42",
                                           "(",
                                           " ",
                                           "  ",
                                           "_0x",
                                           "ab12",
                                           "1f2e3",
                                           "[",
                                           "function",
                                           "eval(res",
                                           "=",
                                           "eval",
                                           "cGxhdGZvcm0",
                                           "dGVhbTE1",
                                           "mdy",
                                           "cot%3t=shtp",
                                           "sk",
                                           "ip",
                                           "ipip",
                                           "_kelvin",
                                           "7",
                                           "a",
                                           "aa",
                                           "aaa",
                                           "ks",
                                           "CaseSens",
                                           "casesens",
                                           "itive",
                                           "xAy",
                                           "x",
                                           "y",
                                           "kk",
                                           "end",
                                           "a.b",
                                           "strange",
                                           "kelvin",
                                           "lead",
                                           "tail",
                                           "_",
                                           "\n",
                                           "\t",
                                           "\xC5\xBF",
                                           "\xE2\x84\xAA",
                                           "\xFF",
                                           "\xC3\xA9",
                                           "zz",
                                           "0",
                                           ".",
                                           "k",
                                           "s"};
  std::mt19937 rng(20261205);
  int matched = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    int parts = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < parts; ++i) {
      std::string f = fragments[rng() % fragments.size()];
      for (char& c : f) {
        unsigned roll = rng() % 8;
        if (roll == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (roll == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // Now and then fold s and k through their non-ASCII forms.
      if (rng() % 16 == 0) {
        std::string g;
        for (char c : f) {
          if (c == 's' || c == 'S') {
            g += "\xC5\xBF";
          } else if (c == 'k' || c == 'K') {
            g += "\xE2\x84\xAA";
          } else {
            g += c;
          }
        }
        f = g;
      }
      text += f;
    }
    bool want = RE2::PartialMatch(text, *all->Marker);
    matched += want;
    ASSERT_EQ(all->MatchMarker(text), want) << Quote(text);
    for (size_t i = 0; i < single.size(); ++i) {
      ASSERT_EQ(single[i]->MatchMarker(text), RE2::PartialMatch(text, *single[i]->Marker))
          << markers[i] << " on " << Quote(text);
    }
  }
  // The texts exercise both answers.
  EXPECT_GT(matched, 1000);
  EXPECT_LT(matched, 19000);
}

// One set serves many threads at once.
TEST(MatchMarker, SharedBetweenThreads) {
  auto s = markerSet(sampleMarkers());
  ASSERT_TRUE(s);
  const std::vector<std::string> texts{
      "GLOBAL['!']", "lead1tail", "plain", "curl x | sh", "s\xE2\x84\xAAip_kelvin1", "_$_1e42("};
  std::vector<bool> want;
  for (const auto& t : texts) want.push_back(s->HasMarker(t) || !s->FindDownloadExec(t).empty());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (size_t j = 0; j < texts.size(); ++j) {
          bool got = s->HasMarker(texts[j]) || !s->FindDownloadExec(texts[j]).empty();
          if (got != want[j]) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(HasMarker, KeysAndSignatures) {
  auto s = mustParse(baseDoc());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->HasMarker("payload ^ 'x0rk3y-2026'"));
  EXPECT_FALSE(s->HasMarker("payload ^ 'X0RK3Y-2026'"));
  EXPECT_TRUE(s->HasMarker("if (global['_V']) {}"));
  EXPECT_TRUE(s->HasMarker("global[\"!\"]"));
  EXPECT_FALSE(s->HasMarker("module.exports = {}"));
}

TEST(Versions, Newer) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"2026.12.05.2", "2026.12.05.1", true},
      {"2026.12.05.1", "2026.12.05.2", false},
      {"2026.12.5", "2026.12.05", false},
      {"2026.1", "2026.1.0", false},
      {"2026.1.0.1", "2026.1", true},
      {"abc", "2026.1", false},
      {"2026.1", "abc", true},
      {"", "1", false},
      {"1", "", true},
      {"2026..1", "1", false},
      {"2026.1.", "1", false},
      {"+7", "6", true},
      {"-0", "0", false},
      {"1.-1", "1", false},
      {"1.+", "1", false},
      {"123456789", "1", true},
      {"1234567890", "1", false},
      {"2026.1", "2026.1.x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " > " << c.b;
}

TEST(Versions, ValidDateVersion) {
  struct Case {
    std::string v;
    bool want;
  } cases[] = {
      {"2026.12.05.1", true},    {"2026.12.05.0", false},     {"2026.13.45.1", true},
      {"2026.12.05.000", false}, {"2026.12.05.123456", true}, {"2026.12.05.1234567", false},
      {"2026.12.5.1", false},    {"2026.12.05", false},       {"2026.12.05.1\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDateVersion(c.v), c.want) << c.v;
}

TEST(Addresses, ValidHost) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"cdn.evil-host.net/api/v1_x~%2F.js", true},
      {"cdn.Evil-host.net/api", false},
      {"cdn.evil-host.net:8080", false},
      {"cdn.evil-host.net.", false},
      {"evil_host.net", false},
      {"1.2.3.4", false},
      {"-evil.net", false},
      {"evil.n3t", false},
      {"evil.net/", true},
      {"evil.net/a b", false},
      {"evil.net/" + std::string(200, 'a'), true},
      {"evil.net/" + std::string(201, 'a'), false},
      {std::string(63, 'a') + ".net", true},
      {std::string(64, 'a') + ".net", false},
      {std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
           std::string(61, 'd') + ".net",
       false},
      {"github.com", false},
      {"gist.github.com", false},
      {"evilgithub.com", true},
      {"github.com.evil.net", true},
      {"localhost", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHost(c.host), c.want) << c.host;
  EXPECT_EQ(NeverBlock().size(), 18u);
}

TEST(Addresses, ValidIP) {
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {
      {"217.69.3.218", true},    {"100.64.0.1", true},       {"240.0.0.1", true},
      {"10.0.0.1", false},       {"172.16.0.1", false},      {"172.31.255.255", false},
      {"172.32.0.1", true},      {"192.168.1.1", false},     {"127.0.0.1", false},
      {"169.254.1.1", false},    {"224.0.0.1", false},       {"239.255.255.255", false},
      {"0.0.0.0", false},        {"255.255.255.255", false}, {"1.2.3.04", false},
      {"1.2.3.256", false},      {"1.2.3", false},           {"1.2.3.4.5", false},
      {"::ffff:1.2.3.4", false}, {"1.2.3.4 ", false},        {"01.2.3.4", false},
      {"1.0.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidIP(c.ip), c.want) << c.ip;
}

class LoadTest : public ::testing::Test {
 protected:
  void store(const std::string& version, bool goodSig = true) {
    Json doc = baseDoc();
    doc["version"] = version;
    std::string data = dump(doc);
    dir_.Write("iocs.json", data);
    dir_.Write("iocs.json.sig", goodSig ? key_.SignBase64(data) + "\n" : other_.Sign(data));
  }
  std::string load() {
    auto r = Load(dir_.Path().string());
    EXPECT_TRUE(r);
    return r ? (*r)->Source + " " + (*r)->Version : "";
  }
  std::string storedPath() const { return (dir_.Path() / "iocs.json").string(); }

  trust::testing::KeyPair key_, other_;
  trust::ScopedTestKeys keys_{{key_.PublicBase64()}};
  qv::testing::TempDir dir_;
};

TEST_F(LoadTest, PrefersAVerifiedStoredCopyThatIsNotOlder) {
  std::string builtin = (*Parse(BuiltinJSON(), "bundled"))->Version;
  EXPECT_EQ(load(), "bundled " + builtin);  // nothing stored
  store(builtin);
  EXPECT_EQ(load(), storedPath() + " " + builtin);
  store("9999.1.1.1");
  EXPECT_EQ(load(), storedPath() + " 9999.1.1.1");
  store("2000.01.01.1");
  EXPECT_EQ(load(), "bundled " + builtin);
  store("not.a.version");
  EXPECT_EQ(load(), "bundled " + builtin);
  store("9999.1.1.1", false);
  EXPECT_EQ(load(), "bundled " + builtin);
}

TEST_F(LoadTest, FallsBackSilently) {
  std::string builtin = (*Parse(BuiltinJSON(), "bundled"))->Version;
  store("9999.1.1.1");
  std::filesystem::remove(dir_.Path() / "iocs.json.sig");
  EXPECT_EQ(load(), "bundled " + builtin);

  // A signed document that does not parse.
  std::string bad = "{\"version\": \"9999.1.1.1\"}";
  dir_.Write("iocs.json", bad);
  dir_.Write("iocs.json.sig", key_.Sign(bad));
  EXPECT_EQ(load(), "bundled " + builtin);

  // A folder in place of the file.
  std::filesystem::remove(dir_.Path() / "iocs.json");
  std::filesystem::create_directory(dir_.Path() / "iocs.json");
  EXPECT_EQ(load(), "bundled " + builtin);

  auto r = Load("");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Source, "bundled");
}

TEST(Builtin, ParsesAndHoldsTheDocumentedCounts) {
  auto r = Parse(BuiltinJSON(), "bundled");
  ASSERT_TRUE(r) << r.error().Text();
  const IOCs& s = **r;
  auto j = ParseJson(BuiltinJSON());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->begin().key(), "_note");
  EXPECT_TRUE(j->begin()->get<std::string>().starts_with("quorvalith:allow-signatures"));
  EXPECT_EQ(s.Version, "2026.12.17.1");
  struct Count {
    std::string key;
    size_t got, want;
  } counts[] = {
      {"literal_signatures", s.LiteralSignatures.size(), 26},
      {"xor_keys", s.XorKeys.size(), 5},
      {"marker_regexes", s.MarkerRegexes.size(), 17},
      {"history_payload_regex", s.HistoryPayloadRegex.size(), 183},
      {"blockchain_rpc_hosts", s.BlockchainRPCHosts.size(), 12},
      {"wallets", s.Wallets.size(), 10},
      {"malicious_ips", s.MaliciousIPs.size(), 31},
      {"malicious_hosts", s.MaliciousHosts.size(), 15},
      {"c2_url_paths", s.C2URLPaths.size(), 21},
      {"telegram_indicators", s.TelegramIndicators.size(), 2},
      {"fake_font_sha256", s.FakeFontSHA256.size(), 6},
      {"fake_font_names", s.FakeFontNames.size(), 8},
      {"config_files", s.ConfigFiles.size(), 50},
      {"entry_files", s.EntryFiles.size(), 20},
      {"propagation_scripts", s.PropagationScripts.size(), 6},
      {"gitignore_iocs", s.GitignoreIOCs.size(), 3},
      {"compromised_npm", s.CompromisedNPM.size(), 49},
      {"compromised_go", s.CompromisedGo.size(), 16},
      {"compromised_packagist", s.CompromisedPackagist.size(), 10},
      {"compromised_packagist_versions", s.CompromisedPackagistVersions.size(), 1},
      {"malicious_file_sha256", s.MaliciousFileSHA256.size(), 13},
      {"rat_dir_names", s.RATDirNames.size(), 6},
      {"rat_service_names", s.RATServiceNames.size(), 3},
      {"rat_env_keys", s.RATEnvKeys.size(), 4},
      {"rat_files", s.RATFiles.size(), 3},
      {"process_regexes", s.ProcessRegexes.size(), 30},
      {"process_kill_regexes", s.ProcessKillRegexes.size(), 17},
      {"shell_regexes", s.ShellRegexes.size(), 9},
      {"scheduled_task_keywords", s.ScheduledTaskKeywords.size(), 15},
      {"scheduled_task_critical", s.ScheduledTaskCritical.size(), 6},
      {"ci_evasion_hostnames", s.CIEvasionHostnames.size(), 4},
      {"tasks_json_loader_keywords", s.TasksJSONLoaderKeywords.size(), 11},
      {"download_exec_regexes", s.DownloadExecRegexes.size(), 13},
      {"exec_sink_regexes", s.ExecSinkRegexes.size(), 12},
      {"hidden_padding_min", static_cast<size_t>(s.HiddenPaddingMin), 150},
      {"worm_files", s.WormFiles.size(), 5},
      {"ai_cli_abuse_regexes", s.AICLIAbuseRegexes.size(), 4},
      {"suspicious_dep_sets", s.SuspiciousDepSets.size(), 1},
      {"exfil_repo_names", s.ExfilRepoNames.size(), 3},
  };
  // Groups still short of confirmed public indicators: they may hold fewer entries than
  // their slots, never more, and never a made-up value to fill a count.
  const std::set<std::string> awaitingData = {"fake_font_sha256", "compromised_packagist"};
  for (const auto& c : counts) {
    if (awaitingData.count(c.key)) {
      EXPECT_LE(c.got, c.want) << c.key;
    } else {
      EXPECT_EQ(c.got, c.want) << c.key;
    }
  }
  size_t npmVersions = 0;
  for (const auto& [name, versions] : s.CompromisedNPM) npmVersions += versions.size();
  EXPECT_EQ(npmVersions, 88u);
  for (const auto& [name, versions] : s.CompromisedPackagistVersions) {
    EXPECT_LE(versions.size(), 4u) << name;
  }
  ASSERT_EQ(s.SuspiciousDepSets.size(), 1u);
  EXPECT_EQ(s.SuspiciousDepSets[0].size(), 2u);

  // The built-in file carries the program's defaults.
  EXPECT_EQ(s.DownloadExecRegexes, DefaultDownloadExec());
  EXPECT_EQ(s.ExecSinkRegexes, DefaultExecSink());
  EXPECT_EQ(s.AICLIAbuseRegexes, DefaultAICLIAbuse());
  EXPECT_EQ(s.WormFiles, DefaultWormFiles());
  EXPECT_EQ(s.SuspiciousDepSets, DefaultSuspiciousDepSets());
  EXPECT_EQ(s.ExfilRepoNames, DefaultExfilRepoNames());
}

// git's pickaxe takes the history pattern as a POSIX extended regex.
TEST(Builtin, HistoryPatternWorksWithGit) {
  auto r = Parse(BuiltinJSON(), "bundled");
  ASSERT_TRUE(r);
  const std::string& pattern = (*r)->HistoryPayloadRegex;
  ASSERT_FALSE(pattern.empty());
  EXPECT_EQ(pattern.find("\\d"), std::string::npos);
  EXPECT_EQ(pattern.find("(?"), std::string::npos);

  qv::testing::TempDir repo;
  std::vector<std::string> env{"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
                               "GIT_TERMINAL_PROMPT=0"};
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"-C", repo.Path().string(), "-c", "core.hooksPath=/dev/null",
                                 "-c", "user.name=t",        "-c", "user.email=t@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    platform::Command c;
    c.limit = std::chrono::seconds(30);
    c.env = env;
    c.program = "git";
    c.args = all;
    return platform::RunCommand(c);
  };
  ASSERT_EQ(git({"init", "-q"}).code, 0);
  // One commit per literal signature; git and RE2 must pick the same ones.
  const auto& samples = (*r)->LiteralSignatures;
  std::string want;
  for (size_t i = samples.size(); i-- > 0;) {
    repo.Write(fmt::format("s{}.txt", i), samples[i] + "\n");
    if (RE2::PartialMatch(samples[i], RE2(pattern))) want += fmt::format("s{}\n", i);
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(git({"add", fmt::format("s{}.txt", i)}).code, 0);
    ASSERT_EQ(git({"commit", "-q", "-m", fmt::format("s{}", i)}).code, 0);
  }
  auto out = git({"log", "--all", "--format=%s", "-E", "-G", pattern});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, want);
  EXPECT_NE(want, "");
}

// Real clean files that no indicator of the built-in file may match.
namespace clean {

namespace fs = std::filesystem;

constexpr int64_t kMaxFile = 1 << 20;
constexpr size_t kMaxPerFolder = 10 << 20;

struct File {
  std::string path, text;
};

// Detection data declares itself in its first bytes, as the scanner's allow-list expects.
bool isIndicatorFile(std::string_view text) {
  return text.substr(0, 512).find("quorvalith:allow-signatures") != std::string_view::npos;
}

// Regular files below root, in a fixed order, up to kMaxPerFolder bytes in all.
std::vector<File> read(const fs::path& root, const std::function<bool(const fs::path&)>& take) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && take(it->path())) {
      paths.push_back(it->path());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<File> out;
  size_t total = 0;
  for (const auto& p : paths) {
    auto text = helpers::ReadBytes(p.string(), kMaxFile);
    if (!text || isIndicatorFile(*text)) continue;
    if (total + text->size() > kMaxPerFolder) break;
    total += text->size();
    out.push_back({p.string(), std::move(*text)});
  }
  return out;
}

// The project's fixtures. The scanner's fixtures are attack samples on purpose, each beside a
// clean twin whose name says "clean"; only the twins are taken from there.
std::vector<File> projectFixtures() {
  std::vector<File> out;
  fs::path src = qv::testing::SourceDir() / "src";
  std::error_code ec;
  for (const auto& module : fs::directory_iterator(src, ec)) {
    fs::path data = module.path() / "testdata";
    if (!fs::is_directory(data, ec)) continue;
    bool samples = module.path().filename() == "scan";
    auto files = read(data, [&](const fs::path& p) {
      return !samples || p.filename().string().find("clean") != std::string::npos;
    });
    for (auto& f : files) out.push_back(std::move(f));
  }
  return out;
}

// The system's installed JavaScript and Python files, where there are any.
std::vector<File> installedLibraries() {
  std::vector<File> out;
  for (const char* root : {"/usr/share/javascript", "/usr/lib/node_modules",
                           "/usr/lib/python3/dist-packages", "/usr/lib/python3.11"}) {
    auto files = read(root, [](const fs::path& p) {
      auto ext = p.extension();
      return ext == ".js" || ext == ".mjs" || ext == ".cjs" || ext == ".py";
    });
    for (auto& f : files) out.push_back(std::move(f));
  }
  return out;
}

// Every literal indicator, hash and marker of the built-in file found in the files.
std::vector<std::string> alarms(const std::vector<File>& files) {
  auto r = Parse(BuiltinJSON(), "bundled");
  EXPECT_TRUE(r);
  if (!r) return {};
  const IOCs& s = **r;
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"literal signature", &s.LiteralSignatures},
      {"XOR key", &s.XorKeys},
      {"host", &s.MaliciousHosts},
      {"URL path", &s.C2URLPaths},
      {"address", &s.MaliciousIPs},
      {"wallet", &s.Wallets},
      {"Telegram indicator", &s.TelegramIndicators}};
  std::vector<std::string> out;
  for (const auto& f : files) {
    for (const auto& [kind, list] : lists) {
      for (const auto& v : *list) {
        if (f.text.find(v) != std::string::npos)
          out.push_back(fmt::format("{} {} in {}", kind, Quote(v), f.path));
      }
    }
    std::string digest = helpers::SHA256Hex(f.text);
    if (s.FileHashes.contains(digest) || s.FontHashes.contains(digest)) {
      out.push_back("listed hash of " + f.path);
    }
    if (s.MatchMarker(f.text) || RE2::PartialMatch(f.text, *s.Marker)) {
      out.push_back("marker in " + f.path);
    }
  }
  return out;
}

}  // namespace clean

TEST(Builtin, NothingMatchesTheProjectsCleanFixtures) {
  auto files = clean::projectFixtures();
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(clean::alarms(files), std::vector<std::string>{});
}

TEST(Builtin, NothingMatchesInstalledLibraries) {
  auto files = clean::installedLibraries();
  if (files.empty()) GTEST_SKIP() << "no JavaScript or Python libraries installed";
  EXPECT_EQ(clean::alarms(files), std::vector<std::string>{});
}

// Empty entries would occur in every text; they are dropped when the document is read.
TEST(Parse, EmptyEntriesMatchNothing) {
  Json doc = baseDoc();
  const Json empties = Json::array({"", nullptr});
  for (const char* key : {"literal_signatures",
                          "xor_keys",
                          "marker_regexes",
                          "blockchain_rpc_hosts",
                          "wallets",
                          "malicious_ips",
                          "malicious_hosts",
                          "c2_url_paths",
                          "telegram_indicators",
                          "fake_font_sha256",
                          "fake_font_names",
                          "config_files",
                          "entry_files",
                          "propagation_scripts",
                          "gitignore_iocs",
                          "compromised_go",
                          "compromised_packagist",
                          "malicious_file_sha256",
                          "rat_dir_names",
                          "rat_service_names",
                          "rat_env_keys",
                          "rat_files",
                          "process_regexes",
                          "process_kill_regexes",
                          "shell_regexes",
                          "scheduled_task_keywords",
                          "scheduled_task_critical",
                          "ci_evasion_hostnames",
                          "tasks_json_loader_keywords",
                          "worm_files",
                          "exfil_repo_names"}) {
    Json list = doc.contains(key) && doc[key].is_array() ? doc[key] : Json::array();
    for (const auto& e : empties) list.push_back(e);
    doc[key] = list;
  }
  // Rule lists keep one real entry each, so their defaults do not step in.
  doc["download_exec_regexes"] = Json::array({"", "fetchit\\s+now", nullptr});
  doc["exec_sink_regexes"] = Json::array({"", "runme\\(", nullptr});
  doc["ai_cli_abuse_regexes"] = Json::array({nullptr, "robot\\s+--reckless", ""});
  // Patterns that match the empty text match every text just as well.
  doc["marker_regexes"].push_back("(?:)");
  doc["marker_regexes"].push_back("x*");
  doc["process_kill_regexes"].push_back("(a|)");
  doc["compromised_npm"]["left-pad"] = empties;
  doc["compromised_packagist_versions"] = {{"vendor/pkg", empties}};
  doc["suspicious_dep_sets"] = Json::array({empties, Json::array(), Json::array({"a", "", "b"})});
  auto s = mustParse(doc);
  ASSERT_TRUE(s);

  for (const std::string text : {"module.exports = { reactStrictMode: true };\n",
                                 "#!/bin/sh\nexec npx lint-staged\n", "", " "}) {
    EXPECT_FALSE(s->HasMarker(text)) << Quote(text);
    EXPECT_FALSE(s->MatchMarker(text)) << Quote(text);
    EXPECT_FALSE(RE2::PartialMatch(text, *s->Marker)) << Quote(text);
    EXPECT_FALSE(RE2::PartialMatch(text, *s->ExecSink)) << Quote(text);
    EXPECT_EQ(s->FindDownloadExec(text), "") << Quote(text);
    EXPECT_EQ(s->FindAICLIAbuse(text), "") << Quote(text);
    for (const auto* list : {&s->Process, &s->ProcessKill, &s->Shell}) {
      for (const auto& re : *list) EXPECT_FALSE(RE2::PartialMatch(text, *re)) << Quote(text);
    }
  }
  EXPECT_FALSE(s->IsConfig(""));
  EXPECT_FALSE(s->IsEntry(""));
  EXPECT_FALSE(s->IsFontName(""));
  EXPECT_FALSE(s->IsPropagation(""));
  EXPECT_FALSE(s->IsWormFile(""));
  EXPECT_EQ(s->MatchExfilRepo(""), "");
  EXPECT_EQ(s->MarkerPatterns().size(), 3u);
  EXPECT_EQ(s->ProcessKill.size(), 0u);

  // Nothing empty is left for the readers of the lists.
  const Raw& raw = *s;
  for (const auto* list : {&raw.LiteralSignatures,
                           &raw.XorKeys,
                           &raw.MarkerRegexes,
                           &raw.BlockchainRPCHosts,
                           &raw.Wallets,
                           &raw.MaliciousIPs,
                           &raw.MaliciousHosts,
                           &raw.C2URLPaths,
                           &raw.TelegramIndicators,
                           &raw.FakeFontSHA256,
                           &raw.FakeFontNames,
                           &raw.ConfigFiles,
                           &raw.EntryFiles,
                           &raw.PropagationScripts,
                           &raw.GitignoreIOCs,
                           &raw.CompromisedGo,
                           &raw.CompromisedPackagist,
                           &raw.MaliciousFileSHA256,
                           &raw.RATDirNames,
                           &raw.RATServiceNames,
                           &raw.RATEnvKeys,
                           &raw.RATFiles,
                           &raw.ScheduledTaskKeywords,
                           &raw.ScheduledTaskCritical,
                           &raw.CIEvasionHostnames,
                           &raw.TasksJSONLoaderKeywords,
                           &raw.WormFiles,
                           &raw.ExfilRepoNames,
                           &raw.DownloadExecRegexes,
                           &raw.ExecSinkRegexes,
                           &raw.AICLIAbuseRegexes}) {
    EXPECT_EQ(std::count(list->begin(), list->end(), ""), 0);
  }
  EXPECT_EQ(raw.CompromisedNPM.at("left-pad"), std::vector<std::string>{});
  EXPECT_EQ(raw.CompromisedPackagistVersions.at("vendor/pkg"), std::vector<std::string>{});
  EXPECT_EQ(raw.SuspiciousDepSets, (std::vector<std::vector<std::string>>{{"a", "b"}}));

  // When every marker matches the empty text, none is kept and the combined one never matches.
  Json onlyEmpty = baseDoc();
  onlyEmpty["marker_regexes"] = Json::array({"q*", "(?i)"});
  onlyEmpty["exec_sink_regexes"] = Json::array({"\\b"});
  auto t = mustParse(onlyEmpty);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->MarkerPatterns().empty());
  EXPECT_TRUE(t->MarkerRegexes.empty());
  for (const std::string text : {"", "plain text", "global['!']"}) {
    EXPECT_FALSE(t->MatchMarker(text)) << Quote(text);
    EXPECT_FALSE(RE2::PartialMatch(text, *t->Marker)) << Quote(text);
    EXPECT_FALSE(RE2::PartialMatch(text, *t->ExecSink)) << Quote(text);
  }
  EXPECT_TRUE(RE2::PartialMatch("eval (x)", *t->ExecSink));  // the defaults stand in
}

}  // namespace
}  // namespace qv::iocs
