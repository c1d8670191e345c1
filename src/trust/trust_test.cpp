/*
 * Checks Verify, DecodeBase64 and the key list through the public functions, signing with key
 * pairs from the test helpers. The Verify tests compare the whole error text, so the wording
 * counts as part of the contract. Inputs that don't have the form of a signature must give one
 * message, and well-formed signatures that no key accepts must give another. The last tests cover
 * swapping the built-in key for a test key and the strictness of the decoder.
 */
#include "trust/trust.h"

#include <gtest/gtest.h>

#include "trust/test_keys.h"

namespace qv::trust {
namespace {

using testing::EncodeBase64;
using testing::KeyPair;

constexpr std::string_view kData = "{\"version\":\"2026.12.05.1\"}\n";
constexpr std::string_view kBadSig = "iocs.json.sig is not an ed25519 signature";
constexpr std::string_view kNoMatch = "iocs.json signature does not match any trusted key";

// Success becomes an empty string, so one EXPECT_EQ covers both outcomes and a failed check prints
// the real message.
std::string errorText(const Status& s) { return s ? std::string() : s.error().Text(); }

TEST(Verify, AcceptsEverySignatureForm) {
  KeyPair kp;
  std::string b64 = kp.SignBase64(kData);
  // 64 bytes fill 22 groups of three, the last one padded: 22 * 4 = 88 characters.
  ASSERT_EQ(b64.size(), 88u);
  // The no-break space is the two bytes C2 A0 in UTF-8, so trimming ASCII white space alone would
  // fail its case. The break after 40 characters lies inside the text, where trimming can't reach
  // it.
  struct Case {
    std::string name;
    std::string sig;
  } cases[] = {
      {"raw", kp.Sign(kData)},
      {"base64", b64},
      {"base64 with line break", b64 + "\n"},
      {"base64 with CRLF and spaces", "  \t" + b64 + "\r\n"},
      {"base64 over two lines", b64.substr(0, 40) + "\n" + b64.substr(40) + "\n"},
      {"base64 after a no-break space", "\xC2\xA0" + b64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(Verify(kData, c.sig, {kp.PublicBase64()}, "iocs.json")), "") << c.name;
  }
}

TEST(Verify, EmptyKeyListComesFirst) {
  // "garbage" is no signature either, so this text shows that the key list is checked first.
  EXPECT_EQ(errorText(Verify(kData, "garbage", {}, "iocs.json")),
            "no signing key is built into this version");
}

TEST(Verify, Failures) {
  KeyPair kp, other;
  std::string raw = kp.Sign(kData);
  std::string b64 = kp.SignBase64(kData);
  std::string changed(kData);
  // Flips the lowest bit of one byte ('e' becomes 'd'), so the length stays the same.
  changed[3] ^= 1;
  // Decodes well but to 31 bytes. Such a key is passed over, which ends in the no-match text and
  // not in an error of its own.
  std::string shortKey = EncodeBase64(std::string(31, 'k'));
  // A raw signature isn't trimmed: with a line break it has 65 bytes and is refused. Keys are
  // decoded more strictly than signatures, so a space in front or 43 of the 44 characters make a
  // key unusable.
  struct Case {
    std::string name;
    std::string data;
    std::string sig;
    std::vector<std::string> keys;
    std::string_view want;
  } cases[] = {
      {"raw plus line break", std::string(kData), raw + "\n", {kp.PublicBase64()}, kBadSig},
      {"63 bytes",
       std::string(kData),
       EncodeBase64(raw.substr(0, 63)),
       {kp.PublicBase64()},
       kBadSig},
      {"65 bytes", std::string(kData), EncodeBase64(raw + "x"), {kp.PublicBase64()}, kBadSig},
      {"not base64", std::string(kData), std::string(88, '*'), {kp.PublicBase64()}, kBadSig},
      {"empty signature", std::string(kData), "", {kp.PublicBase64()}, kBadSig},
      // 64 printable bytes are still raw bytes, not base64.
      {"64 printable bytes", std::string(kData), b64.substr(0, 64), {kp.PublicBase64()}, kNoMatch},
      {"data changed", changed, raw, {kp.PublicBase64()}, kNoMatch},
      {"other key", std::string(kData), raw, {other.PublicBase64()}, kNoMatch},
      {"31-byte key", std::string(kData), raw, {shortKey}, kNoMatch},
      {"key with padding trimmed",
       std::string(kData),
       raw,
       {kp.PublicBase64().substr(0, 43)},
       kNoMatch},
      {"key with surrounding space", std::string(kData), raw, {" " + kp.PublicBase64()}, kNoMatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(Verify(c.data, c.sig, c.keys, "iocs.json")), c.want) << c.name;
  }
}

TEST(Verify, NameShapesMessages) {
  KeyPair kp;
  EXPECT_EQ(errorText(Verify("x", "y", {kp.PublicBase64()}, "malpkgs.json.gz")),
            "malpkgs.json.gz.sig is not an ed25519 signature");
  // The signature is well formed but made over "z", so the text names the file itself, without
  // ".sig".
  EXPECT_EQ(errorText(Verify("x", kp.Sign("z"), {kp.PublicBase64()}, "checksums.txt")),
            "checksums.txt signature does not match any trusted key");
}

TEST(Verify, TriesKeysInOrderSkippingMalformed) {
  KeyPair kp, other;
  // The first entry doesn't decode, the second decodes to 5 bytes and the third is a valid key of
  // another pair. None of them may end the search.
  std::vector<std::string> keys{"not base64!", EncodeBase64("short"), other.PublicBase64(),
                                kp.PublicBase64()};
  EXPECT_EQ(errorText(Verify(kData, kp.Sign(kData), keys, "iocs.json")), "");
}

TEST(BuiltinKeys, HoldsTheReleaseKeyAndAcceptsTestKeys) {
  ASSERT_EQ(BuiltinKeys().size(), 1u);
  EXPECT_EQ(BuiltinKeys()[0], "8u1wLH2v02JvKU1gDXEeJmloz5PdqCb/L6obk/iiDvE=");
  auto key = DecodeBase64(BuiltinKeys()[0]);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);

  KeyPair kp;
  {
    ScopedTestKeys scoped({kp.PublicBase64()});
    EXPECT_EQ(BuiltinKeys(), std::vector<std::string>{kp.PublicBase64()});
    EXPECT_EQ(errorText(Verify(kData, kp.Sign(kData), BuiltinKeys(), "iocs.json")), "");
  }
  EXPECT_EQ(BuiltinKeys()[0], "8u1wLH2v02JvKU1gDXEeJmloz5PdqCb/L6obk/iiDvE=");
  // The same key pair passed inside the block, so this shows that the destructor really put the
  // old list back.
  EXPECT_EQ(errorText(Verify(kData, kp.Sign(kData), BuiltinKeys(), "iocs.json")), kNoMatch);
}

TEST(DecodeBase64, Forms) {
  // "T===" fails because one character carries 6 bits, less than a byte. " TWFu" fails because the
  // decoder skips line breaks but not spaces; Verify trims those itself.
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},           {"TWFu", true, "Man"}, {"TWE=", true, "Ma"}, {"TQ==", true, "M"},
      {"TW\r\nE=", true, "Ma"}, {"TWE", false, ""},    {"TQ=a", false, ""},  {"T===", false, ""},
      {"TQ==TWFu", false, ""},  {"TW-u", false, ""},   {" TWFu", false, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace qv::trust
