#include "advice/version.h"

#include <algorithm>
#include <limits>
#include <optional>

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

// npm rejects version numbers above JavaScript's largest exact integer.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

struct NpmVersion {
  std::int64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

int compareNpm(const NpmVersion& a, const NpmVersion& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  return comparePre(a.pre, b.pre);
}

bool sameRelease(const NpmVersion& a, const NpmVersion& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

enum class Op { Eq, Lt, Le, Gt, Ge };

struct Comparator {
  Op op;
  NpmVersion v;
};
// Every comparator must hold; an empty set takes any version.
using ComparatorSet = std::vector<Comparator>;

bool holds(const Comparator& c, const NpmVersion& v) {
  int r = compareNpm(v, c.v);
  switch (c.op) {
    case Op::Eq:
      return r == 0;
    case Op::Lt:
      return r < 0;
    case Op::Le:
      return r <= 0;
    case Op::Gt:
      return r > 0;
    case Op::Ge:
      return r >= 0;
  }
  return false;
}

// A version as a range may write it: up to three parts, each a number or a wildcard
// (x, X, *); known counts the numbers before the first wildcard or the end.
struct Partial {
  int known = 0;
  NpmVersion v;
};

bool takeNpmNumber(std::string_view& s, std::int64_t& out) {
  if (s.empty() || !isDigit(s.front())) return false;
  out = takeNumber(s);
  return out <= kMaxSafeInteger;
}

bool identChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool takeIdentifiers(std::string_view& s, std::string* out) {
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && identChar(s[i])) ++i;
    if (i == start) return false;
    if (i == s.size() || s[i] != '.') break;
    ++i;
  }
  if (out) *out = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

bool parsePartial(std::string_view s, Partial& out) {
  while (!s.empty() && (s.front() == 'v' || s.front() == '=')) s.remove_prefix(1);
  std::int64_t nums[3] = {0, 0, 0};
  bool wild = false;
  std::string pre;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (s.empty()) break;
      if (s.front() != '.') return false;
      s.remove_prefix(1);
    }
    if (!s.empty() && (s.front() == 'x' || s.front() == 'X' || s.front() == '*')) {
      s.remove_prefix(1);
      wild = true;
    } else if (!takeNpmNumber(s, nums[i])) {
      return false;
    } else if (!wild) {
      out.known = i + 1;
    }
    if (i == 2) {
      if (!s.empty() && s.front() == '-') {
        s.remove_prefix(1);
        if (!takeIdentifiers(s, &pre)) return false;
      }
      if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!takeIdentifiers(s, nullptr)) return false;
      }
    }
  }
  // Parts after a wildcard say nothing; neither does a pre-release of a partial version.
  out.v = NpmVersion{out.known > 0 ? nums[0] : 0, out.known > 1 ? nums[1] : 0,
                     out.known > 2 ? nums[2] : 0, out.known > 2 ? std::move(pre) : ""};
  return s.empty();
}

bool parseNpmVersion(std::string_view s, NpmVersion& out) {
  Partial p;
  if (!parsePartial(TrimAsciiSpace(s), p) || p.known != 3) return false;
  out = std::move(p.v);
  return true;
}

NpmVersion release(std::int64_t major, std::int64_t minor, std::int64_t patch,
                   std::string pre = "") {
  return NpmVersion{major, minor, patch, std::move(pre)};
}

// The smallest version of a release: its first possible pre-release.
NpmVersion floorOf(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  return release(major, minor, patch, "0");
}

void addCaret(const Partial& p, ComparatorSet& set) {
  const NpmVersion& v = p.v;
  if (p.known == 0) return;
  set.push_back({Op::Ge, v});
  if (p.known == 1 || v.major > 0) {
    set.push_back({Op::Lt, floorOf(v.major + 1, 0, 0)});
  } else if (p.known == 2 || v.minor > 0) {
    set.push_back({Op::Lt, floorOf(0, v.minor + 1, 0)});
  } else {
    set.push_back({Op::Lt, floorOf(0, 0, v.patch + 1)});
  }
}

void addTilde(const Partial& p, ComparatorSet& set) {
  const NpmVersion& v = p.v;
  if (p.known == 0) return;
  set.push_back({Op::Ge, v});
  if (p.known == 1) {
    set.push_back({Op::Lt, floorOf(v.major + 1, 0, 0)});
  } else {
    set.push_back({Op::Lt, floorOf(v.major, v.minor + 1, 0)});
  }
}

// The next release above every version that the partial names ("1.2" gives 1.3.0-0).
NpmVersion aboveAll(const Partial& p) {
  return p.known == 1 ? floorOf(p.v.major + 1, 0, 0) : floorOf(p.v.major, p.v.minor + 1, 0);
}

void addXRange(std::string_view op, const Partial& p, ComparatorSet& set) {
  if (p.known == 3) {
    Op o = op == "<"    ? Op::Lt
           : op == "<=" ? Op::Le
           : op == ">"  ? Op::Gt
           : op == ">=" ? Op::Ge
                        : Op::Eq;
    set.push_back({o, p.v});
    return;
  }
  if (p.known == 0) {
    // "<*" and ">*" take nothing; every other form takes anything.
    if (op == "<" || op == ">") set.push_back({Op::Lt, floorOf(0, 0, 0)});
    return;
  }
  if (op == ">") {
    // Above every version the partial names, from the release itself: ">1" is ">=2.0.0".
    NpmVersion next = aboveAll(p);
    next.pre.clear();
    set.push_back({Op::Ge, std::move(next)});
  } else if (op == "<=") {
    set.push_back({Op::Lt, aboveAll(p)});
  } else if (op == "<") {
    set.push_back({Op::Lt, floorOf(p.v.major, p.v.minor, 0)});
  } else if (op == ">=") {
    set.push_back({Op::Ge, p.v});
  } else {
    set.push_back({Op::Ge, p.v});
    set.push_back({Op::Lt, aboveAll(p)});
  }
}

// "A - B": from A's first version through the last version that B names.
void addHyphen(const Partial& from, const Partial& to, ComparatorSet& set) {
  if (from.known > 0) set.push_back({Op::Ge, from.v});
  if (to.known == 3) {
    set.push_back({Op::Le, to.v});
  } else if (to.known > 0) {
    set.push_back({Op::Lt, aboveAll(to)});
  }
}

bool parseComparator(std::string_view tok, ComparatorSet& set) {
  Partial p;
  if (tok.starts_with('^')) {
    if (!parsePartial(tok.substr(1), p)) return false;
    addCaret(p, set);
    return true;
  }
  if (tok.starts_with('~')) {
    tok.remove_prefix(1);
    if (tok.starts_with('>')) tok.remove_prefix(1);
    if (!parsePartial(tok, p)) return false;
    addTilde(p, set);
    return true;
  }
  size_t opLen = 0;
  if (tok.starts_with('<') || tok.starts_with('>')) opLen = 1;
  if (tok.size() > opLen && tok[opLen] == '=') ++opLen;
  if (!parsePartial(tok.substr(opLen), p)) return false;
  addXRange(tok.substr(0, opLen), p, set);
  return true;
}

bool onlyOperator(std::string_view tok) {
  return tok == "<" || tok == ">" || tok == "<=" || tok == ">=" || tok == "=" || tok == "~" ||
         tok == "~>" || tok == "^";
}

bool parseSet(std::string_view text, ComparatorSet& set) {
  const auto fields = SplitFields(text);
  std::vector<std::string> toks(fields.begin(), fields.end());
  if (toks.size() == 3 && toks[1] == "-") {
    Partial from, to;
    if (!parsePartial(toks[0], from) || !parsePartial(toks[2], to)) return false;
    addHyphen(from, to, set);
    return true;
  }
  // An operator written apart from its version (">= 1.2.3", "^ 1.2") belongs to it.
  for (size_t i = 0; i < toks.size(); ++i) {
    std::string tok = toks[i];
    if (onlyOperator(tok)) {
      if (i + 1 == toks.size()) return false;
      tok += toks[++i];
    }
    if (!parseComparator(tok, set)) return false;
  }
  return true;
}

std::optional<std::vector<ComparatorSet>> parseNpmRange(std::string_view range) {
  std::vector<ComparatorSet> sets;
  while (true) {
    size_t bar = range.find("||");
    ComparatorSet set;
    if (!parseSet(range.substr(0, bar), set)) return std::nullopt;
    sets.push_back(std::move(set));
    if (bar == std::string_view::npos) break;
    range.remove_prefix(bar + 2);
  }
  return sets;
}

bool setTakes(const ComparatorSet& set, const NpmVersion& v) {
  for (const Comparator& c : set) {
    if (!holds(c, v)) return false;
  }
  if (v.pre.empty()) return true;
  // Pre-releases only of a release that the set itself names with a pre-release.
  return std::any_of(set.begin(), set.end(),
                     [&](const Comparator& c) { return !c.v.pre.empty() && sameRelease(c.v, v); });
}

struct Bound {
  NpmVersion v;
  bool inclusive = true;
};

// Whether the versions between lo and hi (either may be open) may hold one.
bool mayMeet(const std::optional<Bound>& lo, const std::optional<Bound>& hi) {
  if (!lo || !hi) return true;
  int c = compareNpm(lo->v, hi->v);
  return c < 0 || (c == 0 && lo->inclusive && hi->inclusive);
}

void tighten(std::optional<Bound>& b, Bound with, int keepIf) {
  if (!b) {
    b = std::move(with);
    return;
  }
  int c = compareNpm(with.v, b->v);
  if (c == keepIf || (c == 0 && !with.inclusive)) b = std::move(with);
}

// Conservative: the order is taken as dense and the pre-release rule is applied only to a
// prefix that names pre-releases, so a false means no version can match.
bool setMayMeet(const ComparatorSet& set, const Bound& lo, const Bound& hi,
                const std::optional<NpmVersion>& preOf) {
  if (preOf && std::none_of(set.begin(), set.end(), [&](const Comparator& c) {
        return !c.v.pre.empty() && sameRelease(c.v, *preOf);
      })) {
    return false;
  }
  std::optional<Bound> low = lo, high = hi;
  for (const Comparator& c : set) {
    if (c.op == Op::Ge || c.op == Op::Gt || c.op == Op::Eq) {
      tighten(low, Bound{c.v, c.op != Op::Gt}, 1);
    }
    if (c.op == Op::Le || c.op == Op::Lt || c.op == Op::Eq) {
      tighten(high, Bound{c.v, c.op != Op::Lt}, -1);
    }
  }
  return mayMeet(low, high);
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

bool SatisfiesNpmRange(std::string_view range, std::string_view version, bool* parsed) {
  std::optional<std::vector<ComparatorSet>> sets = parseNpmRange(range);
  NpmVersion v;
  const bool ok = sets && parseNpmVersion(version, v);
  if (parsed) *parsed = ok;
  if (!ok) return false;
  return std::any_of(sets->begin(), sets->end(),
                     [&](const ComparatorSet& set) { return setTakes(set, v); });
}

bool NpmRangeMayMatchPrefix(std::string_view range, std::string_view prefix, bool* parsed) {
  std::optional<std::vector<ComparatorSet>> sets = parseNpmRange(range);
  LeadingNums ln = leadingNums(prefix);
  const auto& n = ln.nums;
  const bool safe =
      std::all_of(n.begin(), n.end(), [](std::int64_t x) { return x <= kMaxSafeInteger; });
  std::optional<Bound> lo, hi;
  std::optional<NpmVersion> preOf;
  if (safe && ln.rest == "." && n.size() == 1) {
    lo = Bound{floorOf(n[0], 0, 0)};
    hi = Bound{floorOf(n[0] + 1, 0, 0), false};
  } else if (safe && ln.rest == "." && n.size() == 2) {
    lo = Bound{floorOf(n[0], n[1], 0)};
    hi = Bound{floorOf(n[0], n[1] + 1, 0), false};
  } else if (safe && n.size() == 3 && ln.rest.starts_with('-') &&
             std::all_of(ln.rest.begin(), ln.rest.end(),
                         [](char c) { return identChar(c) || c == '.'; })) {
    preOf = release(n[0], n[1], n[2]);
    lo = Bound{floorOf(n[0], n[1], n[2])};
    hi = Bound{*preOf, false};
  }
  const bool ok = sets && lo && hi;
  if (parsed) *parsed = ok;
  if (!ok) return true;
  return std::any_of(sets->begin(), sets->end(),
                     [&](const ComparatorSet& set) { return setMayMeet(set, *lo, *hi, preOf); });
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
