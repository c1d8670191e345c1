#include "helpers/pathmatch.h"

#include <optional>

#include "base/utf8.h"

namespace qv::helpers {

namespace {

struct BadPattern {};

// Splits off a leading run of "*" and the chunk up to the next "*" outside a class.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, with its escape; the class must go on after it.
char32_t classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') throw BadPattern{};
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) throw BadPattern{};
  }
  auto r = utf8::Decode(chunk, 0);
  if (r.r == utf8::kRuneError && r.size == 1) throw BadPattern{};
  chunk.remove_prefix(static_cast<size_t>(r.size));
  if (chunk.empty()) throw BadPattern{};
  return r.r;
}

// Matches chunk at the start of s; the rest of s on success. Once the match has failed
// the chunk is still read to the end, so a malformed pattern is always noticed.
std::optional<std::string_view> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        auto d = utf8::Decode(s, 0);
        r = d.r;
        s.remove_prefix(static_cast<size_t>(d.size));
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int ranges = 0;
      while (true) {
        if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = classChar(chunk), hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          hi = classChar(chunk);
        }
        if (lo <= r && r <= hi) match = true;
        ++ranges;
      }
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        s.remove_prefix(static_cast<size_t>(utf8::Decode(s, 0).size));
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) throw BadPattern{};
      }
      if (!failed) {
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return std::nullopt;
  return s;
}

bool match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    auto t = matchChunk(chunk, name);
    if (t && (t->empty() || !pattern.empty())) {
      name = *t;
      continue;
    }
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t2 = matchChunk(chunk, name.substr(i + 1));
        if (t2) {
          if (pattern.empty() && !t2->empty()) continue;
          name = *t2;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // Read the rest of the pattern so that a malformed one is never a plain "no".
    while (!pattern.empty()) {
      scanChunk(pattern, star, chunk);
      matchChunk(chunk, "");
    }
    return false;
  }
  return name.empty();
}

}  // namespace

bool PathMatch(std::string_view pattern, std::string_view name, bool* malformed) {
  if (malformed != nullptr) *malformed = false;
  try {
    return match(pattern, name);
  } catch (const BadPattern&) {
    if (malformed != nullptr) *malformed = true;
    return false;
  }
}

}  // namespace qv::helpers
