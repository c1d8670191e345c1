#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace qv {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    if (r.r == utf8::kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += r.size;
    switch (r.r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (utf8::IsPrint(r.r)) {
      utf8::Append(out, r.r);
    } else if (r.r < 0x20 || r.r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.r));
    } else if (r.r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.r));
    }
  }
  out.push_back('"');
  return out;
}

bool IsControlRune(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    if (r.r == utf8::kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r.r == '\n') {
      out += "\\n";
    } else if (r.r == '\r') {
      out += "\\r";
    } else if (r.r == '\t') {
      out += "\\t";
    } else if (r.r < 0x20 || r.r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.r));
    } else if (IsControlRune(r.r)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.r));
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.size)));
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

}  // namespace qv

namespace qv {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Result<std::string> SystemdWord(std::string_view s, bool commandLine) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("control character in " + Quote(s));
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && commandLine) out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace qv
