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

// The parts with sep between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace qv
