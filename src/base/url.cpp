/*
 * Escapes text for URLs byte by byte, so a multi-byte UTF-8 character becomes several %XX groups.
 * PathEscape and QueryEscape share the unreserved set and the hex writer, and differ in the extra
 * bytes kept and in how a space is written.
 */
#include "base/url.h"

namespace qv {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void escapeByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High half first: 0xC3 gives 'C' and then '3'.
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = unreserved(c);
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      escapeByte(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A real '+' goes to escapeByte as %2B, so the two stay distinct.
      out += '+';
    } else {
      escapeByte(out, c);
    }
  }
  return out;
}

}  // namespace qv
