#include "deps/jsondecode.h"

#include <fmt/format.h>

namespace qv::deps {

void JsonFields::fail(const JsonDoc& v, std::string_view want, std::string_view where,
                      std::string_view key) {
  if (err_) return;
  std::string field = key.empty() ? std::string(where) : fmt::format("{}.{}", where, key);
  err_ = fmt::format("cannot decode {} into {} of type {}", v.type_name(), field, want);
}

std::string JsonFields::text(const JsonDoc& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    fail(*it, "string", where, key);
    return "";
  }
  return it->get<std::string>();
}

bool JsonFields::flag(const JsonDoc& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    fail(*it, "bool", where, key);
    return false;
  }
  return it->get<bool>();
}

const JsonDoc* JsonFields::object(const JsonDoc& obj, std::string_view key,
                                  std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    fail(*it, "object", where, key);
    return nullptr;
  }
  return &*it;
}

bool JsonFields::isObject(const JsonDoc& v, std::string_view where) {
  if (v.is_object() || v.is_null()) return true;
  fail(v, "object", where, "");
  return false;
}

}  // namespace qv::deps
