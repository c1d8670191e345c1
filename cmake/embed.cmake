# Writes a C++ source that holds the file IN as bytes, exposing
# std::string_view qv::<NS>::<FUNC>(). Run with cmake -P; NS, FUNC, IN and OUT are given with -D.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}.tmp" "// Generated from ${name} at build time.
#include <string_view>

namespace qv::${NS} {
namespace {
// Ends with a NUL that is not part of the file, so an empty file still compiles.
constexpr unsigned char kEmbedded[] = {
${bytes}0x00};
}  // namespace

std::string_view ${FUNC}() {
  return {reinterpret_cast<const char*>(kEmbedded), sizeof(kEmbedded) - 1};
}
}  // namespace qv::${NS}
")
file(RENAME "${OUT}.tmp" "${OUT}")
