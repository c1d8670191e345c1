#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::trust {

// The Ed25519 public keys (standard base64 of 32 bytes) that signed threat data and
// releases must verify against. Holds the vendor's release key; tests may put their
// own keys in place with ScopedTestKeys.
const std::vector<std::string>& BuiltinKeys();

// Verify checks a detached Ed25519 signature over the whole of data. The signature is
// either 64 raw bytes or their base64 text (white space around it and line breaks inside
// it allowed). The first key that verifies ends the check. name is the file name the user
// knows ("iocs.json"); it only shapes the error texts. Stateless; any thread may call it.
Status Verify(std::string_view data, std::string_view signature,
              const std::vector<std::string>& keys, std::string_view name);

// Standard base64 (RFC 4648, "=" padding); line feeds and carriage returns are skipped.
Result<std::string> DecodeBase64(std::string_view text);

// For tests only: while alive, BuiltinKeys() returns keys instead of the release key.
// Create it before any thread reads the keys and keep only one alive at a time.
class ScopedTestKeys {
 public:
  explicit ScopedTestKeys(std::vector<std::string> keys);
  ~ScopedTestKeys();
  ScopedTestKeys(const ScopedTestKeys&) = delete;
  ScopedTestKeys& operator=(const ScopedTestKeys&) = delete;

 private:
  std::vector<std::string> keys_;
  const std::vector<std::string>* previous_;
};

}  // namespace qv::trust
