/*
 * Byte-wise text helpers that know only ASCII: case folding, trimming, splitting, joining and a
 * substring search steered by one chosen byte. RarestByte yields the offset that ContainsVia takes
 * as rare, so it can be worked out once for a needle and used on many texts. TrimAsciiSpace and
 * SplitFields return views into the caller's text, which must outlive them.
 */
#include "base/strings.h"

#include <cstring>

namespace qv {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool ContainsVia(std::string_view text, std::string_view needle, size_t rare) {
  if (needle.empty()) return true;
  // An offset beyond the needle falls back to its first byte, which keeps needle[rare] in range.
  if (rare >= needle.size()) rare = 0;
  const char* base = text.data();
  const size_t n = text.size();
  // Starting at rare keeps at - rare from wrapping below zero. For "atob" with rare 2 in "xatob(",
  // the 'o' is hit at 3, so the match is tried at 1.
  for (size_t from = rare; from < n;) {
    const void* hit = memchr(base + from, needle[rare], n - from);
    if (hit == nullptr) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    size_t start = at - rare;
    if (start + needle.size() <= n && memcmp(base + start, needle.data(), needle.size()) == 0) {
      return true;
    }
    from = at + 1;
  }
  return false;
}

size_t RarestByte(std::string_view word) {
  auto rank = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || c == ' ' || c == '\t' || c == '\n') return 3;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 2;
    if (std::string_view("_.,;:()=\"'/-{}[]").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return 1;
    }
    return 0;
  };
  size_t best = 0;
  for (size_t i = 1; i < word.size(); ++i) {
    // Strictly less, so the first of equal ranks wins: "_$_" ranks 1, 0, 1 and gives 1.
    if (rank(static_cast<unsigned char>(word[i])) < rank(static_cast<unsigned char>(word[best]))) {
      best = i;
    }
  }
  return best;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  size_t size = 0;
  // Counts one separator too many, which only reserves slightly more.
  for (const std::string& p : parts) size += p.size() + sep.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace qv
