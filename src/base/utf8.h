#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  int size;  // bytes consumed; 1 for an invalid byte (then r is kRuneError)
};

// Decodes the rune at s[pos] the way Go does: invalid or overlong sequences and
// surrogates give kRuneError with size 1. pos must be < s.size().
Rune Decode(std::string_view s, size_t pos);

void Append(std::string& out, char32_t r);
bool Valid(std::string_view s);
// Replaces each invalid byte sequence with U+FFFD.
std::string ToValid(std::string_view s);

// The offset of the first byte at or after from that is not ASCII, or s.size().
size_t NextNonASCII(std::string_view s, size_t from);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Control, format, private-use, surrogate and separator runes are not printable.
bool IsPrint(char32_t r);

// Unicode white space (Go's unicode.IsSpace).
bool IsSpace(char32_t r);
// The text without leading, trailing or surrounding Unicode white space.
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace qv::utf8
