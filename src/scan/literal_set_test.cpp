/*
 * Checks LiteralSet against a plain string search that serves as the reference. Most tests add a
 * list of literals in order, build the set, collect what Run reports as pairs of id and start, and
 * compare them with the pairs naive finds in the same text. Two tests also hold Found against the
 * same reference. This works only while ids equal positions in the literal list, so literals must
 * be added in list order and Build must come before any search.
 */
#include "scan/literal_set.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace qv::scan {
namespace {

// Every occurrence, found the slow way.
std::set<std::pair<uint32_t, size_t>> naive(const std::vector<std::pair<std::string, bool>>& lits,
                                            const std::string& text) {
  std::set<std::pair<uint32_t, size_t>> out;
  for (uint32_t id = 0; id < lits.size(); ++id) {
    const auto& [t, fold] = lits[id];
    // string::find matches an empty needle at every position, so without this skip the reference
    // would contradict the rule that empty literals are never found. The id is still used up.
    if (t.empty()) continue;
    std::string hay = fold ? AsciiLower(text) : text;
    std::string needle = fold ? AsciiLower(t) : t;
    // Going on from at + 1 rather than past the match keeps overlapping occurrences: "aaa" in
    // "aaaa" gives starts 0 and 1.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
      out.emplace(id, at);
    }
  }
  return out;
}

// Collects Run's hits in a set, since Run promises no order. A set would also swallow duplicates,
// so a failed emplace is reported as a test failure here.
std::set<std::pair<uint32_t, size_t>> run(const LiteralSet& set, const std::string& text) {
  std::set<std::pair<uint32_t, size_t>> out;
  set.Run(text, [&](uint32_t id, size_t at) {
    EXPECT_TRUE(out.emplace(id, at).second) << "reported twice: " << id << " at " << at;
    return true;
  });
  return out;
}

TEST(LiteralSet, FindsEveryOccurrenceAtEveryAlignment) {
  const std::vector<std::pair<std::string, bool>> lits{
      {"global['_V']", false},
      {"MDy(", false},  // short: searched on its own
      {"TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE", true},
      {"217.69.3.218", false},
      {"aaaaaaa", false},  // overlaps itself
      {"", false},         // never found
      {"Ab", true},
      {"x", false},
  };
  LiteralSet set;
  for (const auto& [t, fold] : lits) set.Add(t, fold);
  set.Build();
  // The empty literal counts too: it takes an id like the others.
  ASSERT_EQ(set.size(), lits.size());

  std::vector<std::string> texts{
      "",
      "global['_V']",
      "global['_v']",  // exact literal, other case: not found
      "tqn9y2khesljw1chvwfmsmerdow5kcblse and TQN9Y2KHESLJW1CHVWFMSMERDOW5KCBLSE",
      "aaaaaaaaaaaa",
      "MDy(MDy( 217.69.3.2184 xAB ab x",
      "\xC3\xA9"
      "global['_V']"
      "\xE2\x80\x8B"
      "217.69.3.218",
  };
  // Each literal at each offset modulo the sampling stride.
  for (int pad = 0; pad < 8; ++pad) {
    // The first literal starts at pad and the second at 2 * pad + 12; with pad 3 they start at 3
    // and 18.
    texts.push_back(std::string(static_cast<size_t>(pad), '-') + "global['_V']" +
                    std::string(static_cast<size_t>(pad), '+') + "217.69.3.218");
  }
  for (const auto& text : texts) {
    EXPECT_EQ(run(set, text), naive(lits, text)) << text;
  }
}

// The sampling stride follows the shortest literal of 4 bytes or more; every stride must find
// every occurrence.
TEST(LiteralSet, EveryStrideFindsEverything) {
  const std::vector<std::string> texts{
      "0123456789abcdefghij",
      "xx npmjs.help npmjs.helpnpmjs.help 199.247.10.166 /api/keys/ NPMJS.HELP",
      "bsc-dataseed.binance.orgbsc-dataseed.binance.org",
      std::string(37, 'a') + "aaaaaaaab" + std::string(5, 'b'),
      // Long enough for the wide blocks, with hits on both sides of block edges.
      std::string(29, '.') + "npmjs.help" + std::string(23, ',') + "NPMJS.HELP0123" +
          std::string(61, ' ') + "199.247.10.166/keys/aaaab56789AB",
  };
  // By the rule of shortest length minus 3, at most 4, counting only literals of 4 bytes or more,
  // these sets give strides 4, 2 (from "/keys"), 3 (from "56789a") and 1 (from "0123").
  const std::vector<std::vector<std::pair<std::string, bool>>> sets{
      {{"npmjs.help", false}, {"bsc-dataseed.binance.org", false}, {"aaaaaaab", false}},
      {{"npmjs.help", true}, {"/keys", false}, {"aaaab", false}},
      {{"npmjs.help", false}, {"199.247", false}, {"56789a", true}},
      {{"npmjs.help", false}, {"0123", false}, {"ab", false}, {"AB", true}},
  };
  for (const auto& lits : sets) {
    // Both settings are compared with naive rather than with each other, so an error they share
    // still shows.
    for (bool wide : {true, false}) {
      LiteralSet set;
      for (const auto& [t, fold] : lits) set.Add(t, fold);
      set.Build(wide);
      for (const auto& text : texts) {
        // Dropping 0 to 3 leading bytes moves each remaining occurrence through all four positions
        // relative to a stride of 4. Texts need at least 3 bytes, or substr throws.
        for (size_t cutAt = 0; cutAt <= 3; ++cutAt) {
          std::string t = text.substr(cutAt);
          EXPECT_EQ(run(set, t), naive(lits, t)) << t;
          std::vector<char> found;
          set.Found(t, found);
          auto all = naive(lits, t);
          for (uint32_t id = 0; id < lits.size(); ++id) {
            bool any = false;
            for (const auto& [i, at] : all) any = any || i == id;
            // Found has to size the vector itself, as it is passed in empty and then indexed by
            // id.
            EXPECT_EQ(found[id] != 0, any) << lits[id].first << " in " << t;
          }
        }
      }
    }
  }
}

// Literals of 4 to 6 bytes, few enough for the buckets or too many for them, exact and folded,
// at every offset around the vector blocks and at the very end of the text.
TEST(LiteralSet, ShortLiteralsInBucketsAtEveryOffset) {
  // Ten of these have 4 to 6 bytes, below kMaxMid (16); the twelve added to many make 22, above
  // it. "atob" is listed exact and folded, so the text "atob" must report two ids and "ATOB" only
  // the folded one.
  const std::vector<std::pair<std::string, bool>> few{
      {"MDy(", false},   {"atob", false},  {"eval", true},        {"node", true},
      {".yml", true},    {"0xfe00", true}, {"module", true},      {"/pdown", false},
      {"/0x/ls", false}, {"atob", true},   {"npmjs.help", false}, {"global['_V']", false},
  };
  std::vector<std::pair<std::string, bool>> many = few;
  for (int i = 0; i < 12; ++i) many.emplace_back("k" + std::to_string(1000 + i), i % 2 == 0);
  const std::vector<std::string> pieces{
      "MDy(",   "mdy(",   "ATOB",   "atob",   "EvAl",       "NODE",  ".YML",  "0XFE00",
      "Module", "/pdown", "/PDOWN", "/0x/ls", "npmjs.help", "K1003", "k1004", "global['_V']"};
  std::vector<std::string> texts;
  // The fixed seed keeps failures repeatable. No expected values depend on the sequence, because
  // naive works from the generated text.
  uint32_t seed = 48;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int t = 0; t < 40; ++t) {
    std::string text;
    // Minimum lengths run from 20 to 371 bytes. Each round ends with a piece, so a piece always
    // closes the text, and a filler length of 0 lets two pieces touch.
    while (text.size() < 20 + static_cast<size_t>(t) * 9) {
      text.append(next() % 7, "x y.(/"[next() % 6]);
      text += pieces[next() % pieces.size()];
    }
    texts.push_back(text);
  }
  for (const auto& piece : pieces) {
    // Pads 0, 3, up to 69 all differ modulo 32, and the piece forms the last bytes of the text,
    // where a read past the end or a skipped tail would matter.
    for (size_t pad = 0; pad < 70; pad += 3) texts.push_back(std::string(pad, ' ') + piece);
  }
  // The cast adds const to the second pointer; the braced list needs both elements to have one
  // type.
  for (const auto* lits : {&few, static_cast<const decltype(few)*>(&many)}) {
    for (bool wide : {true, false}) {
      LiteralSet set;
      for (const auto& [t, fold] : *lits) set.Add(t, fold);
      set.Build(wide);
      for (const auto& text : texts) {
        const auto want = naive(*lits, text);
        EXPECT_EQ(run(set, text), want) << text;
        std::vector<char> found;
        set.Found(text, found);
        for (uint32_t id = 0; id < lits->size(); ++id) {
          bool any = false;
          for (const auto& [i, at] : want) any = any || i == id;
          EXPECT_EQ(found[id] != 0, any) << (*lits)[id].first << " in " << text;
        }
      }
    }
  }
}

TEST(LiteralSet, FoundMarksLiteralsThatOccur) {
  LiteralSet set;
  uint32_t a = set.Add("npmjs.help", false);
  uint32_t b = set.Add("api.trongrid.io", false);
  uint32_t c = set.Add("0xA1b2C3d4", true);
  set.Build();
  std::vector<char> found;
  // The text spells the third literal with other letter case, so it is found only through folding.
  set.Found("fetch('https://npmjs.help/x'); const w = '0XA1B2C3D4';", found);
  EXPECT_TRUE(found[a]);
  EXPECT_FALSE(found[b]);
  EXPECT_TRUE(found[c]);
}

// An empty literal would occur everywhere; it is never reported, folded or not.
TEST(LiteralSet, EmptyLiteralsAreNeverFound) {
  for (bool wide : {true, false}) {
    LiteralSet set;
    uint32_t exact = set.Add("", false);
    uint32_t folded = set.Add("", true);
    set.Build(wide);
    // The first two texts are shorter than the four bytes that windows and midRun require; the
    // third gets past that length check.
    for (const std::string text : {"", "a", "plain text of some length"}) {
      std::vector<char> found;
      set.Found(text, found);
      EXPECT_FALSE(found[exact] || found[folded]) << text;
      EXPECT_TRUE(run(set, text).empty()) << text;
    }
  }
}

TEST(LiteralSet, StopsWhenAsked) {
  LiteralSet set;
  set.Add("needle-one", false);
  set.Build();
  int calls = 0;
  // The text holds three occurrences. Returning false on the first makes windows return false, and
  // Run then leaves before the later searches, so calls stays at 1 instead of reaching 3.
  set.Run("needle-one needle-one needle-one", [&](uint32_t, size_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv::scan
