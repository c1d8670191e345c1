/*
 * Runs the per-file malware checks on harmless samples and fixes what they report: category,
 * severity, title, details, evidence and remediation. Most tests hand a path and a text straight
 * to one check, such as signaturesIn or hiddenCodeIn. Others go through checkFile, which reads the
 * file from disk and picks its checks by a role number. roleFor derives that role from the path.
 * The tests share one indicator set, parsed on first use by testSet, while a Repo belongs to one
 * test or one loop pass because its FilesChecked counter adds up from call to call.
 */
#include "scan/filecheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "scan/clean_cache.h"
#include "scan/repo.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using findings::Severity;

// The function-local static parses iocs.json once, on the first call, and later calls return the
// same pointer. A parse error is recorded as a test failure and leaves the pointer null, so tests
// that dereference *testSet() rely on the fixture being valid.
iocs::IOCsPtr testSet() {
  static iocs::IOCsPtr set = [] {
    auto doc = testing::ReadFile(testing::SourceDir() / "src/scan/testdata/filecheck/iocs.json");
    auto r = iocs::Parse(doc, "test");
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : nullptr;
  }();
  return set;
}

// The default argument is evaluated at the call, not at program start, so the fixture is read when
// a test first needs it. CleanFiles is left as Repo sets it up; a test that wants the cache
// assigns it afterwards.
Repo repoAt(const fs::path& root, const iocs::IOCsPtr& set = testSet()) {
  Repo r;
  r.Root = root.string();
  r.I = set;
  return r;
}

// Keeps the order in which the checks returned their findings, so comparing the result with a list
// tests order and number together. Inside this function the parameter fs hides the std::filesystem
// alias of the same name.
std::vector<std::string> categories(const Findings& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Category);
  return out;
}

// Serves as the clean half of the config samples below: an attack is this text plus one appended
// line. It has to stay free of indicators itself, or the twins that reuse it would start to fail.
const std::string kCleanConfig = R"(/** @type {import('next').NextConfig} */
const nextConfig = {
  reactStrictMode: true,
  images: { remotePatterns: [{ protocol: 'https', hostname: 'cdn.example.com' }] },
  async rewrites() {
    return [{ source: '/api/:path*', destination: 'https://api.example.com/:path*' }];
  },
};
module.exports = nextConfig;
)";

// Each signature rule on a harmless sample that carries its indicator, and on a clean twin.
TEST(SignaturesIn, EachRuleFiresOnItsSampleAndNotOnItsTwin) {
  // One rule with two texts: attack must give exactly one finding with the listed category,
  // severity and title, and twin must give none.
  struct Case {
    std::string name, file, attack, twin, category;
    Severity severity;
    std::string title;
  };
  // The twins are near misses, so they test where a match ends as well as whether it happens. MDx(
  // differs from MDy( in one letter, the XOR key in the case of one letter, the wallet lacks its
  // last character, and 217.69.3.2181 has one digit too many. The known-file twin adds a single
  // space, which shows that this rule wants the exact content.
  const std::vector<Case> cases{
      {"literal", "next.config.js", kCleanConfig + "global['_V']='7-112';\n", kCleanConfig,
       "config_injection", Severity::Critical, "PolinRider signature in next.config.js"},
      {"short literal", "next.config.js", kCleanConfig + "var a=MDy(1);\n",
       kCleanConfig + "var a=MDx(1);\n", "config_injection", Severity::Critical,
       "PolinRider signature in next.config.js"},
      {"marker", "app.js", "var _$_1E42 (0);\n", "var _$_1e43(0);\n", "config_injection",
       Severity::Critical, "PolinRider marker regex in app.js"},
      {"xor key", "util.js", "const k = 'Xk9#vQ2!pL7zR4mT';\n", "const k = 'Xk9#vQ2!pL7zR4mt';\n",
       "xor_key", Severity::Critical, "PolinRider XOR key in util.js"},
      {"wallet", "chain.js", "const w = 'tqn9y2khesljw1chvwfmsmerdow5kcblse';\n",
       "const w = 'tqn9y2khesljw1chvwfmsmerdow5kcbls';\n", "blockchain_c2", Severity::Critical,
       "Blockchain dead-drop indicators in chain.js"},
      {"address", "net.js", "connect('217.69.3.218:1244');\n", "connect('217.69.3.2181:1244');\n",
       "c2_reference", Severity::Critical, "C2 reference in net.js"},
      {"host", "net.js", "get('https://npmjs.help/login');\n", "get('https://npmjs.com/login');\n",
       "c2_reference", Severity::Critical, "C2 reference in net.js"},
      {"url path", "net.js", "post('http://example.org/api/service/token')\n",
       "post('/api/service/token')\n", "c2_reference", Severity::Critical,
       "C2 reference in net.js"},
      {"telegram", "bot.py", "TOKEN = 'bot7432911045:AAHfXY'\n", "TOKEN = os.environ['BOT']\n",
       "telegram_exfil", Severity::Critical, "Telegram exfiltration bot in bot.py"},
      {"known file", "bundle.js", "harmless known-file sample\n", "harmless known-file sample \n",
       "known_malicious_file", Severity::Critical, "Known malware file: bundle.js"},
      {"php node", "hook.php", "<?php\nshell_exec(\"node -e \\\"console.log(1)\\\"\");\n",
       "<?php\nshell_exec(\"node build.js\");\n", "php_node_exec", Severity::High,
       "PHP file runs Node.js code: hook.php"},
      {"python chain loader", "conftest.py",
       "tx = w3.eth.get_transaction(TX)\npayload = bytes.fromhex(tx['input'][2:]).decode()\n"
       "exec(payload)\n",
       "tx = w3.eth.get_transaction(TX)\npayload = bytes.fromhex(tx['input'][2:]).decode()\n"
       "print(payload)\n",
       "blockchain_loader", Severity::Critical,
       "Python file runs code stored on the blockchain: conftest.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and a fresh Repo in each pass keep the FilesChecked assertion below at the
    // same number for all cases.
    testing::TempDir dir;
    auto p = dir.Write(c.file, c.attack).string();
    Repo r = repoAt(dir.Path());
    auto got = r.signaturesIn(p, c.attack);
    // ASSERT leaves the whole test, not just this pass, because got[0] would be out of range on an
    // empty result. After such a failure the remaining cases do not run; the trace above names the
    // one that stopped.
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(categories(got));
    EXPECT_EQ(got[0].Category, c.category);
    EXPECT_EQ(got[0].Severity, c.severity);
    EXPECT_EQ(got[0].Title, c.title);
    EXPECT_EQ(got[0].Path, p);
    // The file on disk still holds the attack text here. An empty result therefore also shows that
    // signaturesIn judges the text it is given and does not read the path again.
    EXPECT_TRUE(r.signaturesIn(p, c.twin).empty());
    // One count for the attack call and one for the twin: signaturesIn counts a file whether or
    // not it finds something.
    EXPECT_EQ(r.FilesChecked, 2);
  }
}

TEST(SignaturesIn, TextsOfTheFindings) {
  testing::TempDir dir;
  // One text that trips five rules at once. Some indicators are written differently from the set
  // on purpose: the wallet is in upper case, and the IP address is followed by a full stop. The
  // assertions below expect the spelling of the set, 0xA1b2C3d4, and the bare address.
  const std::string text =
      "global['_V']='1';\nconst k='Xk9#vQ2!pL7zR4mT';\nconst w='0XA1B2C3D4';\n"
      "fetch('https://api.trongrid.io');\nnet.connect('199.247.10.166.');\n"
      "get('https://npmjs.help/upload?x=1');\nTOKEN='bot7432911045:AAHf';\n";
  auto p = dir.Write("next.config.js", text).string();
  Repo r = repoAt(dir.Path());
  auto got = r.signaturesIn(p, text);
  // The order is part of the contract, and the indexes got[0] to got[4] below depend on it.
  ASSERT_EQ(categories(got),
            (std::vector<std::string>{"config_injection", "xor_key", "blockchain_c2",
                                      "c2_reference", "telegram_exfil"}));
  const std::string q = ShellQuote(p);
  EXPECT_EQ(got[0].Remediation,
            "Remove everything after the legitimate config in:\n  " + q +
                "\n  Look for global['!'], global['_V'], _$_1e42, MDy(, or Cot%3t=shtP.");
  EXPECT_TRUE(got[0].Meta.Cleanable);
  EXPECT_TRUE(got[0].Details.starts_with("Literal: global['_V']\n- literal signature "));
  // 22 is the length of the expected first line: 5 for "Key: ", 16 for the key and 1 for the
  // newline. What follows is the evidence list, which is compared separately.
  EXPECT_EQ(got[1].Details.substr(0, 22), "Key: Xk9#vQ2!pL7zR4mT\n");
  EXPECT_TRUE(got[1].Meta.Cleanable);
  EXPECT_TRUE(got[2].Details.starts_with("RPC hosts: api.trongrid.io\nWallets: 0xA1b2C3d4\n"));
  // The injection and XOR key findings above are marked cleanable, but a wallet or RPC host
  // reference is not.
  EXPECT_FALSE(got[2].Meta.Cleanable);
  // Details lists IPs before hosts, while the evidence further down puts the host before the IP.
  // The two orders are independent, so a change to one should not be copied to the other.
  EXPECT_TRUE(
      got[3].Details.starts_with("IPs: 199.247.10.166\nHosts: npmjs.help\nPaths: /upload?\n"));
  EXPECT_EQ(got[3].Remediation, "Hard-coded C2 infrastructure. Clean or delete:\n  " + q);
  EXPECT_TRUE(got[4].Details.starts_with("Indicator: bot7432911045:AAHf\n"));
  // The evidence names every indicator in rule order.
  EXPECT_EQ(got[0].Meta.Evidence,
            (std::vector<std::string>{
                "literal signature \"global['_V']\"", "payload XOR key \"Xk9#vQ2!pL7zR4mT\"",
                "dead-drop wallet 0xA1b2C3d4...", "C2 host npmjs.help", "C2 IP 199.247.10.166",
                "C2 path /upload?", "Telegram exfiltration bot id"}));
}

TEST(SignaturesIn, LiteralWinsOverMarkerAndListsMissingPartsAsDash) {
  testing::TempDir dir;
  // Literal and marker both match here, yet a single config_injection finding is expected, with
  // the title of the literal rule. The lone IP address then exercises the dashes for empty host
  // and path lists.
  const std::string text = "global['_V']; _$_1e42(1); x('217.69.3.218')";
  auto p = dir.Write("a.js", text).string();
  Repo r = repoAt(dir.Path());
  auto got = r.signaturesIn(p, text);
  ASSERT_EQ(categories(got), (std::vector<std::string>{"config_injection", "c2_reference"}));
  EXPECT_EQ(got[0].Title, "PolinRider signature in a.js");
  EXPECT_TRUE(got[1].Details.starts_with("IPs: 217.69.3.218\nHosts: -\nPaths: -\n"));
}

TEST(SignaturesIn, MarkerPatternsAndFoldingCharacters) {
  // The raw string leaves both backslashes for the JSON parser, which turns each pair into one.
  // The regex engine thus sees \s* and \(, that is, optional blanks and a literal bracket.
  auto doc = R"({"version": "2026.12.05.1", "literal_signatures": ["global['_V']"],
    "marker_regexes": ["_\\$_1e42\\s*\\(", "runmask\\s*\\("],
    "config_files": ["next.config.js"]})";
  auto set = iocs::Parse(doc, "test");
  ASSERT_TRUE(set) << set.error().Text();
  testing::TempDir dir;
  Repo r = repoAt(dir.Path(), *set);
  // The path is never created on disk. signaturesIn needs it for the name in the title and works
  // on the text passed beside it.
  const std::string p = (dir.Path() / "a.js").string();
  // The patterns match without regard to case, and under Unicode folding two non-ASCII characters
  // equal plain letters: the long s and the Kelvin sign. When adding rows, mind that a \x escape
  // swallows following hex digits: "\xBFk" ends before the k, but "\xBFa" would not end before the
  // a.
  const std::vector<std::pair<std::string, bool>> cases{
      {"x = RUNMASK (1);", true},
      {"x = runmask;", false},
      {"x = run\xC5\xBFk(1);", false},       // no k to fold onto
      {"x = runma\xC5\xBFk(1);", true},      // U+017F matches s without regard to case
      {"x = runmas\xE2\x84\xAA(1);", true},  // U+212A matches k
      {"x = _$_1e42\t(", true},
  };
  for (const auto& [text, want] : cases) {
    auto got = r.signaturesIn(p, text);
    EXPECT_EQ(got.size(), want ? 1u : 0u) << text;
    if (want && !got.empty()) {
      EXPECT_EQ(got[0].Title, "PolinRider marker regex in a.js");
    }
  }
}

TEST(SignaturesIn, AllowMarkerExemptsOnlyFilesThatMayCarryIt) {
  testing::TempDir dir;
  // The body holds both the allow marker and a literal signature, so an empty result can only come
  // from the exemption. The marker starts at offset 11.
  const std::string body = "{\"_note\": \"quorvalith:allow-signatures\", \"s\": \"global['_V']\"}";
  auto json = dir.Write("indicators.json", body).string();
  auto js = dir.Write("indicators.js", body).string();
  // The same body behind 600 spaces puts the marker at offset 611, too far from the start to
  // count, so the signature is reported although the extension would allow the exemption.
  auto late = dir.Write("late.json", std::string(600, ' ') + body).string();
  Repo r = repoAt(dir.Path());
  EXPECT_TRUE(r.signaturesIn(json, body).empty());
  // Same text, different extension: a .js file cannot exempt itself with the marker.
  EXPECT_EQ(r.signaturesIn(js, body).size(), 1u);
  EXPECT_EQ(r.signaturesIn(late, std::string(600, ' ') + body).size(), 1u);
  // The whole-file path decides from the text it read.
  EXPECT_TRUE(r.checkFile(json, roleScript).empty());
  EXPECT_EQ(r.checkFile(js, roleScript).size(), 1u);
}

TEST(ContainsIP, WholeAddressesOnly) {
  // A digit on either side rejects a hit, and so does a dot that joins it to more digits, as in
  // 217.69.3.218.5. A final dot is punctuation and passes. In the row with two addresses the first
  // hit, at offset 1, is rejected because a digit precedes it; the search has to go on from there
  // to reach the second.
  const std::vector<std::pair<std::string, bool>> cases{
      {"217.69.3.218", true},
      {"host 217.69.3.218:1244", true},
      {"It was 217.69.3.218.", true},
      {"a=217.69.3.218/x", true},
      {"1217.69.3.218", false},
      {".217.69.3.218", false},
      {"217.69.3.2181", false},
      {"217.69.3.218.5", false},
      {"1217.69.3.218 and then 217.69.3.218", true},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(containsIP(text, "217.69.3.218"), want) << text;
  }
  // An empty needle is found at position 0 of every string, so it needs its own answer, which is
  // false.
  EXPECT_FALSE(containsIP("anything", ""));
}

TEST(PhpRunsNode, ShellCallsAndVariables) {
  // Inline Node code counts when it sits inside a shell call or in a variable handed to one.
  // Function and variable names match without regard to case, so $CMD finds $cmd, but the name
  // must match whole: $cmd2 does not refer to $cmd. Running a script file, echoing the text, or
  // having "node -e" after the call has closed is not enough.
  const std::vector<std::pair<std::string, bool>> cases{
      {"<?php shell_exec('node -e \"require(1)\"');", true},
      {"<?php SYSTEM(\"NODE.EXE --eval x\");", true},
      {"<?php $cmd = \"node -e 'x'\";\nexec($cmd);", true},
      {"<?php $cmd = 'node -p 1';\npassthru( $CMD );", true},
      {"<?php $cmd = 'node -p 1';\nexec($cmd2);", false},
      {"<?php $cmd = 'node -p 1';\necho $cmd;", false},
      {"<?php shell_exec('node build.js');", false},
      {"<?php shell_exec('ls'); $x = 1; node -e", false},
      {"<?php echo 'node -e is how you run inline code';", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(phpRunsNode(text), want) << text;
}

TEST(PyRunsChainCode, FetchDecodeAndRunCloseTogether) {
  const std::string fetch = "tx = w3.eth.get_transaction(h)\n";
  const std::string decode = "data = binascii.unhexlify(tx.input[2:])\n";
  // Three steps must all be present: fetch a transaction, decode hex, run the result. Their order
  // is free, as the third row shows with exec before the decoding. The 2100 filler characters push
  // exec out of reach of the other two steps, and obj.exec( is a method of some object rather than
  // the builtin.
  const std::vector<std::pair<std::string, bool>> cases{
      {fetch + decode + "exec(data)\n", true},
      {fetch + decode + "subprocess.run(['node', '-e', data])\n", true},
      {fetch + "exec(data)\n" + decode, true},
      {fetch + decode + std::string(2100, '#') + "\nexec(data)\n", false},
      {decode + "exec(data)\n", false},
      {fetch + "exec(data)\n", false},
      {fetch + decode + "obj.exec(data)\n", false},
      {"r = client.getTxInfo(id)\ns = bytes.fromhex(r)\nos.system('node ' + s)\n", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pyRunsChainCode(text), want) << text;
}

TEST(SizeAndLinesIn, LargeFilesAndTheFirstLongLine) {
  testing::TempDir dir;
  Repo r = repoAt(dir.Path());
  const std::string p = (dir.Path() / "next.config.js").string();
  std::string shortLines;
  while (shortLines.size() < 5000) shortLines += "// a line of ordinary configuration\n";
  // The loop adds lines of 36 bytes and stops at 139 of them, which is 5004 bytes; the cut brings
  // the text to the 5000 that the title below reports. The short lines keep the long-line check
  // quiet, so the size finding stands alone.
  shortLines.resize(5000);

  // The size is an argument of its own, not taken from the text, since the text may be only part
  // of a larger file.
  auto got = r.sizeAndLinesIn(p, shortLines, 5000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Severity, Severity::Info);
  EXPECT_EQ(got[0].Title, "next.config.js is large (5000 bytes)");
  EXPECT_EQ(got[0].Remediation,
            "Inspect " + ShellQuote(p) + "; strip anything after the real export.");

  // The severity and title of a row with zero findings are not looked at; the loop skips them.
  struct Case {
    std::string line;
    size_t findings;
    Severity severity;
    std::string title;
  };
  // The export takes 20 characters and the gap 40, so the first case fills up with 341 x to reach
  // 401.
  const std::string hidden = "module.exports = {};" + std::string(40, ' ');
  // The first two rows have the same length and differ in the gap alone: whitespace followed by
  // more text raises Info to High. The last two rows bracket the limit, since 400 characters pass
  // and 401 are reported.
  const std::vector<Case> cases{
      {hidden + std::string(401 - hidden.size(), 'x'), 1, Severity::High,
       "next.config.js line 2 is 401 chars with hidden payload after whitespace"},
      {std::string(401, 'x'), 1, Severity::Info, "next.config.js line 2 is 401 chars"},
      {std::string(400, 'x'), 0, Severity::Info, ""},
  };
  for (const auto& c : cases) {
    const std::string text = "// first\n" + c.line + "\nend\n";
    auto f = r.sizeAndLinesIn(p, text, 1000);
    ASSERT_EQ(f.size(), c.findings) << c.line.size();
    if (c.findings == 0) continue;
    EXPECT_EQ(f[0].Severity, c.severity);
    EXPECT_EQ(f[0].Title, c.title);
    EXPECT_EQ(f[0].Remediation,
              "Open " + ShellQuote(p) + ", go to line 2, scroll right, delete the trailing code.");
  }
}

TEST(EntryHookIn, HookFormsAndReadmes) {
  testing::TempDir dir;
  // The hook reads an environment variable and decodes it. util.js below has a bare atob call,
  // which on its own must not be reported.
  const std::string hook =
      "const app = require('express')();\n"
      "(async () => { const u = atob(process.env.DEV_API_KEY); })();\n";
  auto index = dir.Write("index.js", hook).string();
  // The README carries the whole hook as prose and is checked with the same role as index.js, so
  // the file name alone explains the empty result.
  auto readme = dir.Write("README.md", "Never write " + hook).string();
  auto clean = dir.Write("util.js", "const s = atob(encoded); // decode a header\n").string();
  Repo r = repoAt(dir.Path());

  auto got = r.checkFile(index, roleRootScript);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Category, "entry_hook");
  EXPECT_EQ(got[0].Severity, Severity::Critical);
  EXPECT_EQ(got[0].Title, "Malicious entry hook in index.js");
  EXPECT_TRUE(got[0].Meta.Cleanable);
  // Stops before Evidence[0] is read, which would be out of range on an empty list.
  ASSERT_FALSE(got[0].Meta.Evidence.empty());
  // The offset is computed from the sample so that editing the hook does not break the test. At
  // present it is 34 for the first line plus 25 within the second, giving 59.
  EXPECT_EQ(got[0].Meta.Evidence[0], "stage-1 hook \"atob(process.env.DEV_API_KEY)\" at offset " +
                                         std::to_string(hook.find("atob")));
  EXPECT_EQ(got[0].Remediation, "Remove the injected async IIFE from:\n  " + ShellQuote(index));

  EXPECT_TRUE(r.checkFile(readme, roleRootScript).empty());
  EXPECT_TRUE(r.checkFile(clean, roleScript).empty());
  // Only the path of the clean file is used; the text searched is the second argument. The eval
  // form needs no environment variable, and its quoted evidence ends at the first closing bracket.
  auto eval = r.entryHookIn(clean, "x; eval(atob(payload))");
  ASSERT_EQ(eval.size(), 1u);
  EXPECT_EQ(eval[0].Meta.Evidence[0], "stage-1 hook \"eval(atob(payload)\" at offset 3");
}

// Returns n zero-width spaces (U+200B). Each takes three bytes in UTF-8, so the string is 3n bytes
// long while the checks speak of n characters: 13 of them are 39 bytes and must be reported as 13.
std::string zws(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xE2\x80\x8B";
  return s;
}

TEST(InvisibleCodeIn, WarningCriticalAndWrongExtension) {
  testing::TempDir dir;
  Repo r = repoAt(dir.Path());
  const std::string ts = (dir.Path() / "a.ts").string();
  // Thirteen characters in a row are enough for a finding. The run sits on the second line so that
  // the title has to count lines.
  const std::string text = "export const a = 1;\nconst b = '" + zws(13) + "';\n";

  auto warn = r.invisibleCodeIn(ts, text);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Severity, Severity::Warning);
  EXPECT_EQ(warn[0].Category, "invisible_code");
  EXPECT_EQ(warn[0].Title, "13 invisible characters in a row at line 2");
  EXPECT_EQ(warn[0].Meta.Evidence,
            std::vector<std::string>{"13 zero-width or hidden characters in a row on line 2"});

  // The run is unchanged; what raises Warning to Critical is that the same file also decodes text
  // and runs code.
  auto crit = r.invisibleCodeIn(ts, text + "const s = String.fromCodePoint(...b);\neval(s);\n");
  ASSERT_EQ(crit.size(), 1u);
  EXPECT_EQ(crit[0].Severity, Severity::Critical);
  EXPECT_EQ(crit[0].Details,
            "The characters draw nothing, and the same file decodes text (fromCodePoint) and "
            "runs code (eval().");
  EXPECT_EQ(crit[0].Meta.Matched, "13 invisible characters");
  EXPECT_EQ(crit[0].Meta.Evidence.back(), "runs code with eval(");

  // The extension decides first: the same text in a .json file gives nothing.
  EXPECT_TRUE(r.invisibleCodeIn((dir.Path() / "a.json").string(), text).empty());
  // 22 invisible characters in total, but a visible x splits them into two runs of 11. Runs are
  // judged separately, and 11 is too short where 12, used in tests below, is enough.
  EXPECT_TRUE(r.invisibleCodeIn(ts, "const b = '" + zws(11) + "x" + zws(11) + "';").empty());
  // Ordinary non-ASCII text (typographic quotes, accents, emoji) is no run.
  EXPECT_TRUE(
      r.invisibleCodeIn(ts, "// \xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9 \xF0\x9F\x98\x80")
          .empty());
}

TEST(InvisibleRuns, LongestOfTheFirstFifty) {
  // Variation selectors, a bidi control and the Hangul filler mixed in one run.
  std::string mixed;
  // Four different invisible characters, repeated four times, make one run of 16. They take three
  // or four bytes each, so a count of bytes would give 52 instead.
  for (int i = 0; i < 4; ++i) mixed += "\xEF\xB8\x80\xF3\xA0\x84\x80\xE2\x80\xAE\xE3\x85\xA4";
  // The visible letters a, b and c separate three runs, returned in the order of the text with 12,
  // 16 and 12 characters. The second argument limits how many runs are collected, as the last
  // assertion shows with a limit of 1.
  auto runs = invisibleRuns("a" + zws(12) + "b" + mixed + "c" + zws(12), 50);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].start, 1u);
  EXPECT_EQ(runs[0].runes, 12u);
  EXPECT_EQ(runs[1].runes, 16u);
  EXPECT_EQ(invisibleRuns(zws(12) + "." + zws(12), 1).size(), 1u);
}

TEST(WithEvidence, TwelveKeptSixListed) {
  std::string text;
  // 15 marker hits exceed both limits: 12 stay in Meta.Evidence, and 6 of those are written into
  // Details.
  for (int i = 0; i < 15; ++i) text += "_$_1e42(" + std::to_string(i) + ");\n";
  findings::Finding f;
  f.Details = "Base details.";
  f = withEvidence(f, text, *testSet());
  EXPECT_EQ(f.Meta.Evidence.size(), 12u);
  EXPECT_EQ(f.Meta.Evidence[0], "campaign marker \"_$_1e42(\" at offset 0");
  size_t listed = 0;
  // Counts the bullets by their "\n- " prefix. Searching on from at + 1 moves past the current
  // hit; starting at at again would loop forever.
  for (size_t at = f.Details.find("\n- "); at != std::string::npos;
       at = f.Details.find("\n- ", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 6u);
  EXPECT_TRUE(f.Details.starts_with("Base details.\n- campaign marker"));

  // Without a hit the details must come back as they were, with no empty list appended.
  findings::Finding none;
  none.Details = "Unchanged.";
  EXPECT_EQ(withEvidence(none, "plain text", *testSet()).Details, "Unchanged.");
}

// Text that scores 4 on the obfuscation scale: 20 _0x names and a rotation loop.
std::string obfuscated(const std::string& call) {
  // The parameter and the 20 variables, _0x4000 to _0x4019, make 21 names. Uses are counted, not
  // distinct names: _0x4001 is already declared, yet passing eval(_0x4001) as the call raises the
  // reported number to 22, while x() leaves it at 21.
  std::string s = "(function(_0x1a2b3c){";
  for (int i = 0; i < 20; ++i)
    s += "var _0x" + std::to_string(4000 + i) + "=" + std::to_string(i) + ";";
  s += "while(!![]){break;}" + call + "})();";
  return s;
}

TEST(ObfuscationIn, ObfuscatedScriptThatCallsASink) {
  testing::TempDir dir;
  Repo r = repoAt(dir.Path());
  const std::string p = (dir.Path() / "loader.js").string();
  auto got = r.obfuscationIn(p, obfuscated("eval(_0x4001);"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Severity, Severity::High);
  EXPECT_EQ(got[0].Category, "obfuscated_code");
  EXPECT_EQ(got[0].Title, "Obfuscated code in loader.js");
  EXPECT_EQ(got[0].Details,
            "Looks machine-obfuscated (22 obfuscator-style _0x names, while(!![]) string-array "
            "rotation loop) and calls eval(.");
  EXPECT_EQ(got[0].Remediation,
            "Compare 'loader.js' with its last trusted version; a hand-written file has no reason "
            "to be obfuscated.");
  EXPECT_EQ(got[0].Meta.Matched,
            "22 obfuscator-style _0x names, while(!![]) string-array rotation loop");
  EXPECT_EQ(got[0].Meta.Evidence.size(), 2u);

  EXPECT_TRUE(r.obfuscationIn(p, obfuscated("console.log(_0x4001);")).empty());
  // Minified and bundled names are exempt because such files look machine-made by nature, and the
  // .txt file further down is no script. The text is the one reported above, so the name makes the
  // difference.
  EXPECT_TRUE(r.obfuscationIn((dir.Path() / "vendor.min.js").string(), obfuscated("eval(_0x4001);"))
                  .empty());
  EXPECT_TRUE(
      r.obfuscationIn((dir.Path() / "app.bundle.mjs").string(), obfuscated("eval(_0x4001);"))
          .empty());
  EXPECT_TRUE(
      r.obfuscationIn((dir.Path() / "notes.txt").string(), obfuscated("eval(_0x4001);")).empty());

  auto file = dir.Write("postinstall.js", obfuscated("require('child_process');")).string();
  auto checked = r.CheckObfuscation(file);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked[0].Details.ends_with(") and calls require(.")) << checked[0].Details;
  EXPECT_TRUE(r.CheckObfuscation((dir.Path() / "missing.js").string()).empty());
}

TEST(HiddenCodeIn, FirstRunThatHidesASinkOrObfuscation) {
  testing::TempDir dir;
  Repo r = repoAt(dir.Path());
  const std::string p = (dir.Path() / "tailwind.config.js").string();
  const std::string pad(120, ' ');
  const std::string text = "module.exports = {\n  content: [],\n};" + pad +
                           "console.log('ok')\nconst x = 1;\t" + pad +
                           "eval(atob('Y29uc29sZS5sb2coMSk='));  \n";
  auto got = r.hiddenCodeIn(p, text);
  ASSERT_EQ(got.size(), 1u);
  const auto& f = got[0];
  EXPECT_EQ(f.Severity, Severity::Critical);
  EXPECT_EQ(f.Category, "hidden_code");
  EXPECT_EQ(f.Title, "Code hidden off-screen at line 4, column 134");
  EXPECT_EQ(f.Details,
            "121 spaces or tabs push code past the edge of the editor; the hidden part calls "
            "eval(.");
  EXPECT_TRUE(f.Meta.Cleanable);
  // The two blanks at the end of the line are not part of the match.
  EXPECT_EQ(f.Meta.Matched, "eval(atob('Y29uc29sZS5sb2coMSk='));");
  EXPECT_EQ(f.Meta.Evidence,
            (std::vector<std::string>{
                "121 whitespace characters before code on line 4",
                "hidden code calls eval(: \"eval(atob('Y29uc29sZS5sb2coMSk='));\""}));

  // Harmless code behind padding, short padding, or a text file: nothing.
  EXPECT_TRUE(r.hiddenCodeIn(p, "a;" + pad + "console.log(1)\n").empty());
  // 49 blanks are too few to count as hiding, even in front of a sink; the role-order test below
  // uses 60, which is enough.
  EXPECT_TRUE(r.hiddenCodeIn(p, "a;" + std::string(49, ' ') + "eval(x)\n").empty());
  EXPECT_TRUE(r.hiddenCodeIn((dir.Path() / "notes.md").string(), "a;" + pad + "eval(x)").empty());

  auto obf = r.hiddenCodeIn(p, "a;" + pad + obfuscated("x();") + "\n");
  ASSERT_EQ(obf.size(), 1u);
  EXPECT_NE(obf[0].Details.find("the hidden part is obfuscated (21 obfuscator-style _0x names, "
                                "while(!![]) string-array rotation loop)."),
            std::string::npos);
}

TEST(SinkName, TrimsBlanksAndClosers) {
  // The opening bracket stays because it belongs to the name shown in messages, as in "calls
  // eval(.". Blanks, closing brackets and commas go.
  EXPECT_EQ(sinkName("  eval( "), "eval(");
  EXPECT_EQ(sinkName("require)],  "), "require");
  EXPECT_EQ(sinkName("child_process"), "child_process");
  EXPECT_EQ(sinkName(""), "");
}

TEST(RoleFor, ConfigEntryRootScriptAndOther) {
  const auto& I = *testSet();
  const std::string root = "/work/app";
  struct Case {
    std::string path;
    int role;
  };
  // Config files are recognised by name at any depth. Entry files are looked up by their path from
  // the root, so src/index.js matches but lib/src/index.js does not. What remains directly in the
  // root is a root script if its type fits: README.md does, logo.png does not. These are plain
  // strings; the files need not exist.
  const std::vector<Case> cases{
      {"/work/app/next.config.js", roleConfig},
      {"/work/app/packages/web/next.config.js", roleConfig},
      {"/work/app/server.js", roleEntry},
      {"/work/app/src/index.js", roleEntry},
      {"/work/app/lib/src/index.js", roleScript},
      {"/elsewhere/server.js", roleEntry},  // outside the root: looked up by name
      {"/work/app/index.js", roleRootScript},
      {"/work/app/README.md", roleRootScript},
      {"/work/app/logo.png", roleScript},
      {"/work/app/lib/util.ts", roleScript},
      {"/work/app/Server.js", roleRootScript},  // names compare exactly
  };
  for (const auto& c : cases) EXPECT_EQ(roleFor(c.path, root, I), c.role) << c.path;
}

TEST(RepoRootOf, GitFolderProjectFolderOrRoot) {
  testing::TempDir dir;
  const fs::path base = dir.Path();
  // Here a .git folder lies above a folder with package.json. For a file in pkg/lib the repository
  // wins over the nearer project.
  dir.Write("repo/.git/HEAD", "ref: refs/heads/main\n");
  dir.Write("repo/pkg/package.json", "{}");
  auto inRepo = dir.Write("repo/pkg/lib/a.js", "x").string();
  dir.Write("proj/go.mod", "module x\n");
  auto inProject = dir.Write("proj/cmd/main.go", "x").string();
  auto loose = dir.Write("loose/b.js", "x").string();
  fs::create_directories(base / "dirmarker/composer.json");  // a folder is no marker
  auto notProject = dir.Write("dirmarker/c.php", "x").string();
  const std::string root = base.string();

  EXPECT_EQ(repoRootOf(inRepo, root), (base / "repo").string());
  EXPECT_EQ(repoRootOf(inProject, root), (base / "proj").string());
  // With neither a repository nor a project on the way up, the scan root itself is the answer.
  EXPECT_EQ(repoRootOf(loose, root), root);
  EXPECT_EQ(repoRootOf(notProject, root), root);
  // The scan root itself a repository: a project inside it is nearer.
  EXPECT_EQ(repoRootOf(dir.Write("repo/pkg/x.js", "x").string(), (base / "repo").string()),
            (base / "repo/pkg").string());
  // The trailing slash of the scan root must not show up in the result, or the same folder would
  // appear under two spellings.
  EXPECT_EQ(repoRootOf(dir.Write("repo/y.js", "x").string(), (base / "repo").string() + "/"),
            (base / "repo").string());

  EXPECT_TRUE(isProjectDir((base / "proj").string()));
  EXPECT_FALSE(isProjectDir((base / "dirmarker").string()));
  EXPECT_FALSE(isProjectDir((base / "missing").string()));
}

TEST(CheckContent, RolesRunTheirChecks) {
  testing::TempDir dir;
  Repo r = repoAt(dir.Path());
  // A long first line of plain code: only a config file gets the line check.
  const std::string text = "export default " + std::string(420, '1') + ";\n";
  auto cfg = dir.Write("vite.config.ts", text).string();
  auto script = dir.Write("lib/long.ts", text).string();
  auto got = r.checkFile(cfg, roleConfig);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Category, "file_anomaly");
  EXPECT_TRUE(r.checkFile(script, roleScript).empty());

  // Obfuscation is not a check of other scripts; it is of root scripts.
  const std::string obf = obfuscated("eval(_0x4001);");
  auto deep = dir.Write("lib/deep.js", obf).string();
  auto top = dir.Write("top.js", obf).string();
  EXPECT_TRUE(r.checkFile(deep, roleScript).empty());
  EXPECT_EQ(categories(r.checkFile(top, roleRootScript)),
            std::vector<std::string>{"obfuscated_code"});
}

TEST(CheckContent, FindingsKeepTheRoleOrder) {
  testing::TempDir dir;
  Repo r = repoAt(dir.Path());
  // Built to trip several checks: an atob of an environment variable, a sink and a literal behind
  // 60 blanks, and a run of 12 invisible characters. Its longest line stays well under 400
  // characters, so no file_anomaly joins the list.
  const std::string text = "const u = atob(process.env.K);" + std::string(60, ' ') +
                           "eval(u); global['_V']=1;\nconst z = '" + zws(12) + "';\n";
  auto p = dir.Write("server.js", text).string();
  EXPECT_EQ(categories(r.checkFile(p, roleEntry)),
            (std::vector<std::string>{"entry_hook", "config_injection", "hidden_code",
                                      "invisible_code"}));
  // The same text under the config role loses entry_hook, which that role does not look for, and
  // keeps the others in their order.
  auto cfg = dir.Write("next.config.js", text).string();
  EXPECT_EQ(categories(r.checkFile(cfg, roleConfig)),
            (std::vector<std::string>{"config_injection", "hidden_code", "invisible_code"}));
}

TEST(CheckContent, TailOfAFileTooLargeToReadWhole) {
  testing::TempDir dir;
  const fs::path p = dir.Path() / "next.config.js";
  {
    std::ofstream out(p, std::ios::binary);
    // 29 blocks of 1 MiB make the file too large to read whole. The signature follows them, a
    // little over 1,100 bytes before the end, so it lies well inside the part that is still read.
    const std::string block(1024 * 1024, ' ');
    out << "module.exports = {};\n";
    for (int i = 0; i < 29; ++i) out << block;
    out << "\nglobal['_V']='1';" << std::string(100, ' ') << "eval(x)\n";
    out << std::string(1000, 'z') << "\n";
  }
  // The block above has closed the stream by now, which flushes it. Checked earlier, the file
  // could still lack its tail.
  Repo r = repoAt(dir.Path());
  auto got = r.checkFile(p.string(), roleConfig);
  // The tail also holds a padded eval and a line of 1000 characters, yet neither is in the
  // expected list: from a tail only signatures and the file size are reported.
  ASSERT_EQ(categories(got), (std::vector<std::string>{"config_injection", "file_anomaly"}));
  // The same kind of finding is cleanable when the file was read whole, as in the tests above.
  EXPECT_FALSE(got[0].Meta.Cleanable);
  EXPECT_TRUE(
      got[0].Details.ends_with("\n(found in the last 1 MB of a file too large to read whole)"));
  EXPECT_EQ(got[1].Severity, Severity::Info);
  EXPECT_EQ(got[1].Title,
            "next.config.js is large (" + std::to_string(fs::file_size(p)) + " bytes)");
  EXPECT_EQ(r.FilesChecked, 1);
}

TEST(CheckFile, CleanFilesSkipUnchangedAndCountThem) {
  testing::TempDir dir;
  auto clean = dir.Write("next.config.js", kCleanConfig).string();
  auto bad = dir.Write("src/app.js", "global['_V']=1;\n").string();
  // Declared before the Repo, which holds a bare pointer to it, so the cache outlives its user.
  CleanFiles cache;
  Repo r = repoAt(dir.Path());
  r.CleanFiles = &cache;
  struct stat st {};
  ASSERT_EQ(::stat(clean.c_str(), &st), 0);

  EXPECT_TRUE(r.checkFile(clean, roleConfig).empty());
  // A clean result is stored under the set, the path, the role and the file's stat data. "file:0"
  // is the record of the config role and "file:3" that of the script role, so passing the checks
  // of one role says nothing about the other.
  EXPECT_TRUE(cache.Clean(r.I, clean, "file:0", st));
  EXPECT_FALSE(cache.Clean(r.I, clean, "file:3", st));  // each role its own record
  EXPECT_TRUE(r.checkFile(clean, roleConfig).empty());
  // The second call finds the file unchanged and still counts it, so FilesChecked means files
  // covered rather than files read.
  EXPECT_EQ(r.FilesChecked, 2);

  // An infected file is read every time.
  EXPECT_EQ(r.checkFile(bad, roleScript).size(), 1u);
  EXPECT_EQ(r.checkFile(bad, roleScript).size(), 1u);
  EXPECT_EQ(r.FilesChecked, 4);

  // A change in the file makes it read again; an infection that appears is found.
  {
    // Appending changes the size as well as the time, so the stat data differ even if both writes
    // fall within one clock tick.
    std::ofstream out(clean, std::ios::app);
    out << "global['_V']=1;\n";
  }
  EXPECT_EQ(r.checkFile(clean, roleConfig).size(), 1u);
  // The stat data must be taken again, since asking with the old ones would ask about the state
  // before the change. The new state was found infected and so has no clean record.
  ASSERT_EQ(::stat(clean.c_str(), &st), 0);
  EXPECT_FALSE(cache.Clean(r.I, clean, "file:0", st));

  // Another indicator set voids the records.
  auto other = iocs::Parse(
      testing::ReadFile(testing::SourceDir() / "src/scan/testdata/filecheck/iocs.json"), "other");
  ASSERT_TRUE(other);
  auto fresh = dir.Write("fresh.js", "let a = 1;\n").string();
  EXPECT_TRUE(r.checkFile(fresh, roleScript).empty());
  Repo r2 = repoAt(dir.Path(), *other);
  r2.CleanFiles = &cache;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_FALSE(cache.Clean(r2.I, fresh, "file:3", st));

  // Without a cache every file is read every time.
  Repo plain = repoAt(dir.Path());
  plain.checkFile(fresh, roleScript);
  plain.checkFile(fresh, roleScript);
  EXPECT_EQ(plain.FilesChecked, 2);
}

TEST(CheckFile, MissingFoldersFifosAndLinks) {
  testing::TempDir dir;
  Repo r = repoAt(dir.Path());
  EXPECT_TRUE(r.checkFile((dir.Path() / "missing.js").string(), roleScript).empty());
  fs::create_directories(dir.Path() / "folder.js");
  EXPECT_TRUE(r.checkFile((dir.Path() / "folder.js").string(), roleScript).empty());
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and no one does
  // here. A check that opened it that way would hang the test run instead of failing an assertion.
  const auto fifo = dir.Path() / "pipe.js";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(r.checkFile(fifo.string(), roleScript).empty());  // returns: nothing waits
  EXPECT_TRUE(r.CheckObfuscation(fifo.string()).empty());
  // A link to an infected file is read through, as the shared bounded reads do.
  auto target = dir.Write("real.js", "global['_V']=1;\n");
  fs::create_symlink(target, dir.Path() / "link.js");
  EXPECT_EQ(r.checkFile((dir.Path() / "link.js").string(), roleScript).size(), 1u);
  // Just the link was counted; the missing path, the folder and the FIFO yielded no content to
  // check.
  EXPECT_EQ(r.FilesChecked, 1);
}

// Real-world shapes that must stay silent under every role.
TEST(CheckFile, CleanTwinsFromRealProjects) {
  testing::TempDir dir;
  // Each sample comes near a rule without meeting it. base64.ts calls atob but neither evaluates
  // the result nor reads the environment, models.py decodes hex and runs commands but fetches no
  // transaction, deploy.sh names an address that is not in the set, and i.ts has blanks that are
  // mere indentation.
  const std::vector<std::pair<std::string, std::string>> files{
      {"webpack.config.js",
       "const path = require('path');\nmodule.exports = {\n  entry: './src/index.js',\n"
       "  output: { path: path.resolve(__dirname, 'dist'), filename: 'bundle.js' },\n"
       "  module: { rules: [{ test: /\\.tsx?$/, use: 'ts-loader', exclude: /node_modules/ }] },\n"
       "  devServer: { proxy: { '/api': 'http://localhost:3000' } },\n};\n"},
      {"vite.config.ts",
       "import { defineConfig } from 'vite';\nimport react from '@vitejs/plugin-react';\n"
       "export default defineConfig({ plugins: [react()], server: { port: 5173 } });\n"},
      {"lib/jquery.min.js",
       "/*! jQuery v3.7.1 | (c) OpenJS Foundation and other contributors */\n!function(e,t){"
       "\"use strict\";\"object\"==typeof module&&\"object\"==typeof module.exports?module."
       "exports=e.document?t(e,!0):function(e){if(!e.document)throw new Error(\"jQuery requires"
       " a window with a document\");return t(e)}:t(e)}(\"undefined\"!=typeof window?window:"
       "this,function(ie,e){var oe=[],r=Object.getPrototypeOf,ae=oe.slice,g=oe.flat?function(e)"
       "{return oe.flat.call(e)}:function(e){return oe.concat.apply([],e)}});\n"},
      {"src/util/base64.ts",
       "export function decode(s: string): string {\n  return atob(s);\n}\n"
       "export const b = Buffer.from('aGk=', 'base64');\n"},
      {"scripts/deploy.sh",
       "#!/bin/sh\nset -eu\n# Server 10.0.0.12 is internal.\nrsync -a dist/ deploy@10.0.0.12:/srv/"
       "\n"},
      {"docs/i18n.md", "# Übersetzung\n\n“Hallo” — café, naïve, 😀\n"},
      {"app/models.py",
       "import binascii\n\ndef parse(h):\n    return binascii.unhexlify(h)\n\n"
       "def run(cmd):\n    import subprocess\n    return subprocess.run(cmd, check=True)\n"},
      {"src/i.ts", "type T = {\n" + std::string(12, ' ') + "a: number;\n};\n"},
  };
  for (const auto& [name, content] : files) {
    auto p = dir.Write(name, content).string();
    Repo r = repoAt(dir.Path());
    {
      // The role comes from the path, as derived by roleFor, so the sample names matter: the same
      // content under another name could meet other checks.
      int role = roleFor(p, dir.Path().string(), *r.I);
      auto got = r.checkFile(p, role);
      EXPECT_TRUE(got.empty()) << name << " role " << role << ": "
                               << ::testing::PrintToString(categories(got));
    }
  }
}

}  // namespace
}  // namespace qv::scan
