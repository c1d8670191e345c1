#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ghauth/device.h"

namespace qv::ghauth {

inline constexpr Sentinel ErrNotConnected{"no GitHub account is connected"};
inline constexpr Sentinel ErrNoKeychain{"no system keychain is available"};
inline constexpr std::string_view kDamaged =
    "the saved GitHub connection is damaged; run `quorvalith github connect` again";

// Where a connection is kept, in the user's words.
inline constexpr std::string_view kKeychain = "the system keychain";
inline constexpr std::string_view kPrivateFile = "a private file";

// The keychain item: its service, and its account is the host of the public GitHub web.
inline constexpr std::string_view kService = "QuorValith";
std::string Account();

// The GitHub connection made by `github connect`.
struct Connection {
  std::string Login{};
  std::string ClientID{};
  std::optional<Time> Created{};  // UTC
  std::optional<Time> Saved{};    // UTC; set by Store::Save
  UserToken Token{};

  bool operator==(const Connection&) const = default;
};

// The connection as one compact JSON object; the same text goes into the keychain and the
// file.
std::string encode(const Connection& c);
// The saved text back; a text that does not read, or has no key, is the damaged error.
Result<Connection> decode(std::string_view text);

// A credential store. Get of an item that is not there fails with ErrNotFound; a store
// that cannot be reached fails with ErrNoKeychain.
class Ring {
 public:
  virtual ~Ring() = default;
  virtual Status Delete(const std::string& service, const std::string& account) = 0;
  virtual Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  virtual Status Set(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
};

// The Secret Service of the session bus, through libsecret. No session bus or no service
// is ErrNoKeychain.
std::shared_ptr<Ring> SecretServiceRing();

// Every call of inner runs on a thread of its own and is waited for at most limit; after
// that the call fails with ErrNoKeychain and its late answer is dropped.
std::shared_ptr<Ring> WithTimeout(std::shared_ptr<Ring> inner, std::chrono::milliseconds limit);

struct Loaded {
  Connection Conn{};
  std::string Place{};  // kKeychain or kPrivateFile
};

// Keeps the one GitHub connection of this device: in the keychain when it answers, else
// in the private file "github-connection.json" of the data folder.
struct Store {
  std::string Path{};
  std::shared_ptr<ghauth::Ring> Ring{};
  std::function<Time()> Now{};

  // Stores c (its Saved set to now) and tells where it went.
  Result<std::string> Save(Connection c) const;
  // The newer of the keychain item and the file; ErrNotConnected when there is neither.
  Result<Loaded> Load() const;

 private:
  Status writeFile(const std::string& text) const;
  Result<std::optional<std::string>> readFile() const;
};

// The store of a data folder: the system keychain with a 10 s limit, and the wall clock.
Store Open(const std::string& dataDir);

}  // namespace qv::ghauth
