# Writes a C++ source that holds the file IN as bytes, exposing qv::docs::Reference().
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from the reference text at build time.
#include <string_view>

namespace qv::docs {
namespace {
// Ends with a NUL that is not part of the text, so an empty file still compiles.
constexpr unsigned char kReference[] = {
${bytes}0x00};
}  // namespace

std::string_view Reference() {
  return {reinterpret_cast<const char*>(kReference), sizeof(kReference) - 1};
}
}  // namespace qv::docs
")
file(RENAME "${OUT}.tmp" "${OUT}")
