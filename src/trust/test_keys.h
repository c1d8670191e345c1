#pragma once

#include <string>
#include <string_view>

namespace qv::trust::testing {

// A fresh Ed25519 key pair made for one test; the private half lives only in memory.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // Standard base64 of the 32-byte public key, as BuiltinKeys holds it.
  const std::string& PublicBase64() const { return public_; }
  // The 64 raw signature bytes over data.
  std::string Sign(std::string_view data) const;
  // The same signature as base64 text.
  std::string SignBase64(std::string_view data) const;

 private:
  void* pkey_;  // EVP_PKEY*
  std::string public_;
};

std::string EncodeBase64(std::string_view raw);

}  // namespace qv::trust::testing
