#pragma once

// Decoding of the JSON lockfiles. The whole document is checked at once (syntax, UTF-8,
// nesting depth); the readers then look only at the members they use. A member of the
// wrong kind is a decoding error, as it would be for a typed decoder; null and absent
// members are simply empty.

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::deps {

using JsonValue = simdjson::dom::element;
using JsonObject = simdjson::dom::object;
using JsonArray = simdjson::dom::array;

// Deeper documents are refused before anything walks them.
inline constexpr std::size_t kJsonMaxDepth = 512;

// Owns the decoded document: values stay valid until the next Parse or the decoder's end.
class JsonDecoder {
 public:
  JsonDecoder() = default;
  JsonDecoder(const JsonDecoder&) = delete;
  JsonDecoder& operator=(const JsonDecoder&) = delete;
  ~JsonDecoder();

  // The root value; a document that does not decode gives the decoder's message, and
  // one nested deeper than kJsonMaxDepth gives "nested too deeply".
  Result<JsonValue> Parse(std::string_view text);

 private:
  bool holdsShared_ = false;
  std::unique_ptr<simdjson::dom::parser> own_;
};

// The kind of a value as decoding errors name it: "null", "boolean", "number",
// "string", "array" or "object".
std::string_view jsonTypeName(JsonValue v);

// Where a value sits, for error texts; the parts are joined only when an error is made.
struct JsonPlace {
  std::string_view head;
  std::string_view name = {};
  std::string_view tail = {};
  std::string text() const;
};

class JsonFields {
 public:
  // Text member; "" when null.
  std::string_view text(JsonValue v, const JsonPlace& where, std::string_view key);
  // Truth-value member; false when null.
  bool flag(JsonValue v, const JsonPlace& where, std::string_view key);
  // Object member; nothing when null or of another kind.
  std::optional<JsonObject> object(JsonValue v, const JsonPlace& where, std::string_view key);
  // A value that should be an object itself: nothing when null or of another kind.
  std::optional<JsonObject> asObject(JsonValue v, const JsonPlace& where) {
    return object(v, where, "");
  }

  // Records an error of the document's content (the first one wins).
  void setError(std::string message) {
    if (!err_) err_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return err_; }

 private:
  void fail(JsonValue v, std::string_view want, const JsonPlace& where, std::string_view key);
  std::optional<std::string> err_;
};

}  // namespace qv::deps
