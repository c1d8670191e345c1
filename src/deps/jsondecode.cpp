#include "deps/jsondecode.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace qv::deps {

namespace {

// Parser memory grows to about fifteen times the largest document read. Documents up to
// this size share one parser per thread, so reading many lockfiles does not map and
// fault in fresh memory each time; larger ones get memory of their own.
constexpr std::size_t kSharedParserLimit = 4u << 20;

struct sharedParser {
  simdjson::dom::parser parser;
  bool busy = false;  // a live decoder holds values of its document
};

thread_local sharedParser tShared;

}  // namespace

JsonDecoder::~JsonDecoder() {
  if (holdsShared_) tShared.busy = false;
}

Result<JsonValue> JsonDecoder::Parse(std::string_view text) {
  simdjson::dom::parser* parser = nullptr;
  if (text.size() <= kSharedParserLimit && (holdsShared_ || !tShared.busy)) {
    holdsShared_ = tShared.busy = true;
    parser = &tShared.parser;
  } else {
    own_ = std::make_unique<simdjson::dom::parser>();
    parser = own_.get();
  }
  // The depth limit is fixed when the parser's memory is sized.
  auto code = simdjson::SUCCESS;
  if (parser->capacity() < text.size() || parser->max_depth() != kJsonMaxDepth) {
    code = parser->allocate(std::max<std::size_t>(text.size(), 64), kJsonMaxDepth);
  }
  if (code == simdjson::SUCCESS) {
    JsonValue root;
    code = parser->parse(text.data(), text.size(), true).get(root);
    if (code == simdjson::SUCCESS) return root;
  }
  if (code == simdjson::DEPTH_ERROR) return Fail("nested too deeply");
  return Fail(simdjson::error_message(code));
}

std::string_view jsonTypeName(JsonValue v) {
  switch (v.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    default:
      return "number";
  }
}

std::string JsonPlace::text() const {
  std::string s;
  s.reserve(head.size() + name.size() + tail.size());
  s.append(head).append(name).append(tail);
  return s;
}

void JsonFields::fail(JsonValue v, std::string_view want, const JsonPlace& where,
                      std::string_view key) {
  if (err_) return;
  std::string field = where.text();
  if (!key.empty()) field.append(".").append(key);
  err_ = fmt::format("cannot decode {} into {} of type {}", jsonTypeName(v), field, want);
}

std::string_view JsonFields::text(JsonValue v, const JsonPlace& where, std::string_view key) {
  std::string_view s;
  if (v.get(s) == simdjson::SUCCESS) return s;
  if (!v.is_null()) fail(v, "string", where, key);
  return {};
}

bool JsonFields::flag(JsonValue v, const JsonPlace& where, std::string_view key) {
  bool b = false;
  if (v.get(b) == simdjson::SUCCESS) return b;
  if (!v.is_null()) fail(v, "bool", where, key);
  return false;
}

std::optional<JsonObject> JsonFields::object(JsonValue v, const JsonPlace& where,
                                             std::string_view key) {
  JsonObject obj;
  if (v.get(obj) == simdjson::SUCCESS) return obj;
  if (!v.is_null()) fail(v, "object", where, key);
  return std::nullopt;
}

}  // namespace qv::deps
