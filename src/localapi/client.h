#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "localapi/errors.h"

namespace qv::localapi {

// Reply bodies are read only this far: into a result, thrown away, and of an error reply.
inline constexpr size_t kMaxResultBody = 16 << 20;
inline constexpr size_t kMaxDiscardBody = 1 << 20;
inline constexpr size_t kMaxErrorBody = 65536;

// Client is the caller's side of the local API. Each request opens its own connection,
// which passes the owner check before anything is written.
class Client {
 public:
  explicit Client(std::string home);

  // One request. A limit of zero or below sets no time limit. With request the body is
  // its JSON; with result the reply's JSON is read into it. A status above 299 gives the
  // error the reply stands for (decodeError).
  qv::Status send(std::chrono::milliseconds limit, const std::string& method,
                  const std::string& path, const Json* request, Json* result);

  // Marks alerts reviewed in the guard; the number it marked.
  Result<int> MarkReviewed(const std::vector<std::string>& keys, bool all);

  // The guard's version from the latest reply that carried one.
  std::string Version() const;

 private:
  void noteVersion(std::string_view header);

  std::string home_;
  std::string base_;
  mutable std::mutex mu_;
  std::string version_;
};

inline Client NewClient(std::string home) { return Client(std::move(home)); }

// The error an error reply stands for: the sentinel of its code, or "guard error (<status>):
// <code>" for an unknown code; without a code, not found for 404 and "guard error
// (<status>)" otherwise.
Error decodeError(int status, std::string_view body);

}  // namespace qv::localapi
