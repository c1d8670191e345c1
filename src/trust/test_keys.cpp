/*
 * Makes an Ed25519 key pair through OpenSSL and signs test data with it, as raw bytes or base64. A
 * KeyPair owns its key from constructor to destructor, and failures in OpenSSL are thrown as
 * runtime_error.
 */
#include "trust/test_keys.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace qv::trust::testing {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::string EncodeBase64(std::string_view raw) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL. For a 32-byte key that is 4 * 11 + 1 = 45 bytes, cut to 44 below.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

KeyPair::KeyPair() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (pkey_ == nullptr) throw std::runtime_error("ed25519 key generation failed");
  unsigned char pub[32];
  size_t len = sizeof(pub);
  // len goes in as the size of the buffer and comes back as the length of the key.
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), pub, &len) != 1 || len != 32) {
    throw std::runtime_error("ed25519 public key unavailable");
  }
  public_ = EncodeBase64(std::string_view(reinterpret_cast<const char*>(pub), len));
}

KeyPair::~KeyPair() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string KeyPair::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so no digest is named, and the data must be signed in one call
  // instead of in pieces.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) !=
          1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      len != 64) {
    throw std::runtime_error("ed25519 signing failed");
  }
  return sig;
}

std::string KeyPair::SignBase64(std::string_view data) const { return EncodeBase64(Sign(data)); }

}  // namespace qv::trust::testing
