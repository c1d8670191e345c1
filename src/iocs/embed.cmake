# Writes a C++ source that holds the file IN as bytes, exposing qv::iocs::BuiltinJSON().
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from the indicator file at build time.
#include <string_view>

namespace qv::iocs {
namespace {
// Ends with a NUL that is not part of the document, so an empty file still compiles.
constexpr unsigned char kBuiltin[] = {
${bytes}0x00};
}  // namespace

std::string_view BuiltinJSON() {
  return {reinterpret_cast<const char*>(kBuiltin), sizeof(kBuiltin) - 1};
}
}  // namespace qv::iocs
")
file(RENAME "${OUT}.tmp" "${OUT}")
