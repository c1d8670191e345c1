/*
 * Checks a detached Ed25519 signature against a list of base64 public keys, where one match is
 * enough. Verify brings the signature and each key to raw bytes, with DecodeBase64 where needed,
 * and hands them to verifyOne. BuiltinKeys supplies the compiled-in key unless a ScopedTestKeys
 * object has put its own list in testKeys; Verify itself uses only the list it is given.
 */
#include "trust/trust.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>

#include "base/utf8.h"

namespace qv::trust {

namespace {

// The public half of the vendor's release signing key; its private half never leaves
// the release machine.
constexpr std::string_view kReleaseKey = "8u1wLH2v02JvKU1gDXEeJmloz5PdqCb/L6obk/iiDvE=";

// Points to the list inside a living ScopedTestKeys and owns nothing; null selects the built-in
// key.
std::atomic<const std::vector<std::string>*> testKeys{nullptr};

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding also ends up here, so "=" is refused wherever DecodeBase64 has not counted it as
  // padding.
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool verifyOne(std::string_view data, const std::string& sig, const std::string& key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so it
  // must be compared with 1 and not tested for being nonzero.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace

const std::vector<std::string>& BuiltinKeys() {
  static const std::vector<std::string> keys{std::string(kReleaseKey)};
  // This reference is good only while the ScopedTestKeys object lives.
  if (const auto* k = testKeys.load()) return *k;
  return keys;
}

// exchange hands back the list in force until now, so these objects can be nested as long as they
// end in reverse order.
ScopedTestKeys::ScopedTestKeys(std::vector<std::string> keys)
    : keys_(std::move(keys)), previous_(testKeys.exchange(&keys_)) {}

ScopedTestKeys::~ScopedTestKeys() { testKeys.store(previous_); }

Result<std::string> DecodeBase64(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') chars.push_back(c);
  }
  // Line breaks are already gone, so wrapped text passes, but text without its padding does not.
  // Empty input decodes to an empty string.
  if (chars.size() % 4 != 0) return Fail("illegal base64 data: length");
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    // Padding counts only at the end of the last group: "TQ==" has 2, "TWE=" has 1.
    if (last && chars[i + 3] == '=') pad = chars[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = 0;
      if (j < 4 - pad) {
        d = base64Value(chars[i + j]);
        // The position counts characters after line breaks were dropped, so in wrapped text it can
        // be lower than the place in the input.
        if (d < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
      }
      // Four values of 6 bits fill 24 bits, with zeros for padding. For "TQ==" the values 19, 16,
      // 0, 0 give 5046272, whose top byte is 77, the letter M.
      v = v << 6 | static_cast<unsigned>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

Status Verify(std::string_view data, std::string_view signature,
              const std::vector<std::string>& keys, std::string_view name) {
  if (keys.empty()) return Fail("no signing key is built into this version");
  std::string sig;
  // Exactly 64 bytes is taken as a raw signature. The base64 form of one has at least 88
  // characters, so the two cannot be confused.
  if (signature.size() == 64) {
    sig = std::string(signature);
  } else {
    auto decoded = DecodeBase64(utf8::TrimSpace(signature));
    if (!decoded || decoded->size() != 64) {
      return Fail(fmt::format("{}.sig is not an ed25519 signature", name));
    }
    sig = std::move(*decoded);
  }
  for (const auto& k : keys) {
    auto key = DecodeBase64(k);
    // An entry that is not a 32-byte key is passed over so that the keys after it still get their
    // turn; if none is usable, the result is the mismatch failure below.
    if (!key || key->size() != 32) continue;
    if (verifyOne(data, sig, *key)) return {};
  }
  return Fail(fmt::format("{} signature does not match any trusted key", name));
}

}  // namespace qv::trust
