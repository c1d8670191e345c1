#include "advice/version.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"

namespace qv::advice {
namespace {

constexpr std::int64_t kMaxNum = std::numeric_limits<std::int64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isSep(char c) { return c == '.' || c == '-' || c == '_'; }

// Reads a run of digits from the front of s, saturating at kMaxNum.
std::int64_t takeNumber(std::string_view& s) {
  std::int64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    int d = s[i] - '0';
    n = (n > (kMaxNum - d) / 10) ? kMaxNum : n * 10 + d;
  }
  s.remove_prefix(i);
  return n;
}

std::string_view takeLetters(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isLower(s[i])) ++i;
  std::string_view word = s.substr(0, i);
  s.remove_prefix(i);
  return word;
}

void dropSeps(std::string_view& s) {
  while (!s.empty() && isSep(s.front())) s.remove_prefix(1);
}

std::string_view cutAtPlus(std::string_view s) { return s.substr(0, s.find('+')); }

void removePrefix(std::string_view& s, char c) {
  if (!s.empty() && s.front() == c) s.remove_prefix(1);
}

template <typename T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compareNums(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    std::int64_t x = i < a.size() ? a[i] : 0;
    std::int64_t y = i < b.size() ? b[i] : 0;
    if (int c = cmp(x, y)) return c;
  }
  return 0;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// Numeric pre-release identifiers of any length compare by value.
int compareNumeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return cmp(a.size(), b.size());
  return cmp(a, b);
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

int comparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = splitDots(a);
  auto pb = splitDots(b);
  size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    bool na = allDigits(pa[i]);
    bool nb = allDigits(pb[i]);
    int c = 0;
    if (na && nb) {
      c = compareNumeric(pa[i], pb[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = cmp(pa[i], pb[i]);
    }
    if (c) return c;
  }
  return cmp(pa.size(), pb.size());
}

}  // namespace

LeadingNums leadingNums(std::string_view text) {
  LeadingNums out;
  if (text.empty() || !isDigit(text.front())) {
    out.rest = std::string(text);
    return out;
  }
  std::string_view s = text;
  out.nums.push_back(takeNumber(s));
  while (s.size() >= 2 && s[0] == '.' && isDigit(s[1])) {
    s.remove_prefix(1);
    out.nums.push_back(takeNumber(s));
  }
  out.rest = std::string(s);
  return out;
}

Semver splitSemver(std::string_view version) {
  std::string_view s = utf8::TrimSpace(version);
  removePrefix(s, 'v');
  removePrefix(s, 'V');
  s = cutAtPlus(s);
  LeadingNums ln = leadingNums(s);
  std::string_view pre = ln.rest;
  removePrefix(pre, '-');
  return Semver{std::move(ln.nums), std::string(pre)};
}

int compareSemver(std::string_view a, std::string_view b) {
  Semver x = splitSemver(a);
  Semver y = splitSemver(b);
  if (int c = compareNums(x.nums, y.nums)) return c;
  return comparePre(x.pre, y.pre);
}

ComposerVersion parseComposer(std::string_view version) {
  std::string lowered = AsciiLower(utf8::TrimSpace(version));
  std::string_view s = lowered;
  removePrefix(s, 'v');
  s = cutAtPlus(s);
  LeadingNums ln = leadingNums(s);
  ComposerVersion v;
  v.nums = std::move(ln.nums);
  std::string_view rest = ln.rest;
  dropSeps(rest);
  std::string_view word = takeLetters(rest);
  int rank = -1;
  if (word == "dev") {
    rank = 0;
  } else if (word == "a" || word == "alpha") {
    rank = 1;
  } else if (word == "b" || word == "beta") {
    rank = 2;
  } else if (word == "rc") {
    rank = 3;
  } else if (word == "p" || word == "pl" || word == "patch") {
    rank = 5;
  }
  if (rank >= 0) {
    v.stability = rank;
    dropSeps(rest);
    v.stabilityNum = takeNumber(rest);
  }
  return v;
}

int compareComposer(std::string_view a, std::string_view b) {
  ComposerVersion x = parseComposer(a);
  ComposerVersion y = parseComposer(b);
  if (int c = compareNums(x.nums, y.nums)) return c;
  if (int c = cmp(x.stability, y.stability)) return c;
  return cmp(x.stabilityNum, y.stabilityNum);
}

PEP440Version parsePEP440(std::string_view version) {
  std::string lowered = AsciiLower(utf8::TrimSpace(version));
  std::string_view s = lowered;
  removePrefix(s, 'v');
  s = cutAtPlus(s);
  PEP440Version v;
  if (size_t bang = s.find('!'); bang != std::string_view::npos) {
    std::string_view epoch = s.substr(0, bang);
    if (allDigits(epoch)) v.epoch = takeNumber(epoch);
    s.remove_prefix(bang + 1);
  }
  LeadingNums ln = leadingNums(s);
  v.release = std::move(ln.nums);
  std::string_view rest = ln.rest;
  while (true) {
    dropSeps(rest);
    std::string_view word = takeLetters(rest);
    dropSeps(rest);
    bool hasDigits = !rest.empty() && isDigit(rest.front());
    std::int64_t num = takeNumber(rest);
    if (word.empty()) {
      if (!hasDigits) break;
      v.post = num;  // the implicit post-release form 1.0-1
    } else if (word == "a" || word == "alpha") {
      v.preKind = 0;
      v.preNum = num;
    } else if (word == "b" || word == "beta") {
      v.preKind = 1;
      v.preNum = num;
    } else if (word == "c" || word == "rc" || word == "pre" || word == "preview") {
      v.preKind = 2;
      v.preNum = num;
    } else if (word == "post" || word == "rev" || word == "r") {
      v.post = num;
    } else if (word == "dev") {
      v.dev = num;
    }
  }
  // A development release sorts below the pre-releases of its version.
  if (v.dev >= 0 && v.preKind == 3 && v.post < 0) v.preKind = -1;
  return v;
}

int comparePEP440(std::string_view a, std::string_view b) {
  PEP440Version x = parsePEP440(a);
  PEP440Version y = parsePEP440(b);
  if (int c = cmp(x.epoch, y.epoch)) return c;
  if (int c = compareNums(x.release, y.release)) return c;
  if (int c = cmp(x.preKind, y.preKind)) return c;
  if (int c = cmp(x.preNum, y.preNum)) return c;
  if (int c = cmp(x.post, y.post)) return c;
  std::int64_t dx = x.dev < 0 ? kMaxNum : x.dev;
  std::int64_t dy = y.dev < 0 ? kMaxNum : y.dev;
  return cmp(dx, dy);
}

int compareVersions(std::string_view ecosystem, std::string_view a, std::string_view b) {
  if (ecosystem == "PyPI") return comparePEP440(a, b);
  if (ecosystem == "Packagist") return compareComposer(a, b);
  return compareSemver(a, b);
}

}  // namespace qv::advice
