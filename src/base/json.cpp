#include "base/json.h"

#include <cmath>

namespace qv {

namespace {

// The dump of a document holds <, > and & only inside strings, so they can be
// replaced in the text as a whole.
std::string escapeHtml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string DumpJson(const Json& j, JsonStyle style) {
  std::string out = j.dump(style.indent, ' ', false, Json::error_handler_t::replace);
  if (style.escapeHtml) out = escapeHtml(out);
  return out;
}

std::string_view JsonKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error JsonKindError(std::string_view key, std::string_view want, const Json& got) {
  return Errorf("json: cannot read {} into \"{}\" of type {}", JsonKindName(got), key, want);
}

std::optional<Error> JsonDepthError(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return Error("nested too deeply");
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

Result<Json> ParseJson(std::string_view text) {
  // The parsed value is copied and destroyed recursively, so depth is checked first.
  if (auto err = JsonDepthError(text)) return Fail(*err);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<int64_t> JsonInt(const Json& v, std::string_view key, int64_t min, int64_t max) {
  auto outOfRange = [&] {
    return Fail(Errorf("json: {} is out of range for \"{}\"", DumpJson(v), key));
  };
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return outOfRange();
    n = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return Fail(JsonKindError(key, "integer", v));
    // 2^63 is the first double past the range; every smaller whole double converts exactly.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return outOfRange();
    n = static_cast<int64_t>(d);
  } else {
    return Fail(JsonKindError(key, "integer", v));
  }
  if (n < min || n > max) return outOfRange();
  return n;
}

}  // namespace qv
