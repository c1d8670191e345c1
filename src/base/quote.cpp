/*
 * Renders strings for places with their own quoting rules: messages, log lines, shells, unit files
 * and stored ASCII text. Quote and Escape walk the text rune by rune through utf8::Decode, while
 * the others work byte by byte. SystemdWord and UnescapeBytes can refuse their input, and both use
 * Quote to show it in the error. EscapeBytes and UnescapeBytes form a pair and must agree on the
 * "%" form.
 */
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
    // A bad byte is told from a genuine U+FFFD by its size: the real character takes three bytes
    // and is kept as text.
    if (r.r == utf8::kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += r.size;
    switch (r.r) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue goes to the next rune and so skips the generic output below.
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
      // A single-quoted word cannot contain a quote, so the word is closed, an escaped quote is
      // added and the word is opened again.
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
    // Bytes from 0x80 up pass, so UTF-8 text is kept.
    if (u < 0x20 || u == 0x7f) return Fail("control character in " + Quote(s));
    // The extra character goes out first and c itself follows below, so "%" ends up as "%%".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && commandLine) out += '$';
    out += c;
  }
  return out + "\"";
}

std::string EscapeBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '%') {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> UnescapeBytes(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s before they are read. For "%4" at i = 0, 2 < 2 is false and
    // the escape is refused.
    const bool two = i + 2 < s.size();
    const int hi = two ? hex(s[i + 1]) : -1;
    const int lo = two ? hex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail(Errorf("bad escape at byte {} of {}", i, Quote(s)));
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return out;
}

}  // namespace qv
