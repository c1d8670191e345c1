/*
 * Decodes, encodes, checks and classifies UTF-8 text. Decode is the base: Valid, ToValid and the
 * trimming functions step through a text by the size it returns, which is at least 1, so their
 * loops always move on. A bad byte shows as kRuneError with size 1, and Append writes the
 * replacement for it.
 */
#include "base/utf8.h"

#include <cstring>

namespace qv::utf8 {

size_t NextNonASCII(std::string_view s, size_t from) {
  const size_t n = s.size();
  if (from >= n) return n;
  size_t i = from;
  // Blocks of 64 bytes OR-ed together without an early exit, which compilers vectorise.
  while (i + 64 <= n) {
    uint64_t acc = 0;
    for (size_t k = 0; k < 64; k += 8) {
      uint64_t w;
      // Copied rather than read through a cast pointer, because the text may start at any address.
      std::memcpy(&w, s.data() + i + k, 8);
      acc |= w;
    }
    // The mask holds the top bit of each of the eight bytes. A block with such a bit set is left
    // to the byte loop below, which finds the exact place.
    if (acc & 0x8080808080808080ULL) break;
    i += 64;
  }
  while (i < n && (static_cast<unsigned char>(s[i]) & 0x80) == 0) ++i;
  return i;
}

Rune Decode(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - pos;
  // Also false past the end, so a sequence cut short by the end of the text is an error and not a
  // read beyond it.
  auto cont = [&](size_t i) { return i < left && (b(pos + i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms and fall through to the error. C3 A9 gives (3 <<
  // 6) | 0x29, which is U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(pos + 1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    unsigned char c1 = b(pos + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return {kRuneError, 1};  // overlong
    if (c0 == 0xED && c1 > 0x9F) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(pos + 2) & 0x3F)),
            3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    unsigned char c1 = b(pos + 1);
    // A smaller second byte would encode a value below U+10000, which has a shorter form.
    if (c0 == 0xF0 && c1 < 0x90) return {kRuneError, 1};
    // A larger one would go past U+10FFFF.
    if (c0 == 0xF4 && c1 > 0x8F) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) |
                                  ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // A surrogate has no UTF-8 form; its replacement U+FFFD also takes three bytes, so this branch
    // still fits.
    if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    // Recurses once only, as U+FFFD lands in the three-byte branch.
    Append(out, kRuneError);
  }
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    // The size matters: U+FFFD properly written in the text decodes to the same rune with size 3
    // and is valid.
    if (r.r == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    // Each bad byte gets its own replacement: E2 82 at the end of the text becomes two U+FFFD. The
    // result can thus grow to three times the input.
    if (r.r == kRuneError && r.size == 1) {
      Append(out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

namespace {

struct Range {
  // Both ends belong to the range.
  char32_t lo, hi;
};

// Runes that are not printable although they are assigned: separators other than
// the ASCII space, format characters, and the noncharacters at the end of each plane.
constexpr Range kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF},
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // private use planes and beyond
  // Matches the last two code points of each plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  for (const Range& g : kNotPrint) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  // Variation selectors U+E0100..U+E01EF are marks and print, like in Go.
  if (r >= 0xE0000 && r < 0xE0100) return false;
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Rune r = Decode(s, i);
    if (!IsSpace(r.r)) break;
    i += static_cast<size_t>(r.size);
  }
  return s.substr(i);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  // Runes are decoded forwards, so the whole text is walked and end is kept just after the last
  // rune that is not a space. Text of spaces only leaves it at 0.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    i += static_cast<size_t>(r.size);
    if (!IsSpace(r.r)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace qv::utf8
