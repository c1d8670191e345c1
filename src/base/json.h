#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Keys keep the order in which they were added, as the file formats fix it.
using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = -1;          // -1: compact; otherwise spaces per level
  bool escapeHtml = false;  // write <, > and & as \u003c, \u003e, \u0026 (and U+2028/U+2029)
};

// Dump never throws: invalid UTF-8 in strings comes out as U+FFFD.
std::string DumpJson(const Json& j, JsonStyle style = {});

// The kind of a JSON value in a decoder's words: "null", "bool", "string", "array",
// "object" or "number".
std::string_view JsonKindName(const Json& j);
// The error of a value of the wrong kind for a field:
// json: cannot read <kind> into "<key>" of type <want>.
Error JsonKindError(std::string_view key, std::string_view want, const Json& got);

// JsonDepthError is "nested too deeply" when arrays and objects in text nest deeper than
// maxDepth; brackets inside strings do not count. It checks nothing else, so it is cheap
// to run before any parser whose values would recurse through that depth.
std::optional<Error> JsonDepthError(std::string_view text, int maxDepth = 512);

// ParseJson reads a whole document; a syntax error or nesting too deep for
// JsonDepthError is an Error, never a throw.
Result<Json> ParseJson(std::string_view text);

// Unix seconds of the last second of the year 9999: the latest time a stored file may name.
inline constexpr int64_t kMaxStoredSeconds = 253402300799;

// JsonInt reads a stored whole number within [min, max]: an integer, or a number written
// with a fraction or an exponent whose value is whole. Another kind, a fraction and a value
// out of range are errors naming key, so a damaged file never reaches a conversion that
// cannot hold its value. Every number read back from a state file goes through here.
Result<int64_t> JsonInt(const Json& v, std::string_view key, int64_t min, int64_t max);

}  // namespace qv
