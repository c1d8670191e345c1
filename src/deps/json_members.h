#pragma once

// Members of decoded JSON objects read the way a typed decoder would: absent or null
// reads as empty, a value of another kind is a decoding error.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "deps/deps.h"

namespace qv::deps {

// The member by exact key or, when fold is set, the first whose key matches ignoring
// letter case; nullptr when there is none.
inline const Json* jsonMember(const Json& obj, std::string_view key, bool fold) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  if (!fold) return nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFoldAscii(i.key(), key)) return &*i;
  return nullptr;
}

inline Result<std::string> jsonText(const Json& obj, std::string_view key, bool fold = false) {
  const Json* v = jsonMember(obj, key, fold);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return Fail(Errorf("json: cannot decode {} of kind {} into a string", key, v->type_name()));
  return v->get<std::string>();
}

}  // namespace qv::deps
