#pragma once

// Typed reads from a decoded JSON document for the JSON lockfiles: a field of the wrong
// type is a decoding error, as it would be for a typed decoder; null and absent fields
// are simply empty.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::deps {

using JsonDoc = nlohmann::json;  // keys in byte order

class JsonFields {
 public:
  // Text field; "" when absent or null.
  std::string text(const JsonDoc& obj, std::string_view key, std::string_view where);
  bool flag(const JsonDoc& obj, std::string_view key, std::string_view where);
  // Object field; nullptr when absent or null.
  const JsonDoc* object(const JsonDoc& obj, std::string_view key, std::string_view where);
  // Checks that a value is an object (or null); false otherwise.
  bool isObject(const JsonDoc& v, std::string_view where);

  // Records an error of the document's content (the first one wins).
  void setError(std::string message) {
    if (!err_) err_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return err_; }

 private:
  void fail(const JsonDoc& v, std::string_view want, std::string_view where, std::string_view key);
  std::optional<std::string> err_;
};

}  // namespace qv::deps
