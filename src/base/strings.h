#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A-Z lower-cased; every other byte, UTF-8 included, stays as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view s);
// Equal when A-Z and a-z are taken as the same; no other folding.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Space, tab, line feed, carriage return, vertical tab and form feed.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// The text without ASCII white space at either end (utf8::TrimSpace also trims the Unicode
// spaces).
std::string_view TrimAsciiSpace(std::string_view s);

// The words of s: the runs of bytes between ASCII white space, none empty.
std::vector<std::string_view> SplitFields(std::string_view s);

// Whether text contains needle, looking first for the needle's byte at rare, which should be
// one that the text seldom holds, so that a fast byte search skips most of it.
bool ContainsVia(std::string_view text, std::string_view needle, size_t rare);
// The offset of the byte of word that source code holds least often, by a rough rank:
// letters, digits, blanks and everyday punctuation come often.
size_t RarestByte(std::string_view word);

// The parts with sep between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace qv
