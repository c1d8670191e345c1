#include "helpers/heuristics.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "helpers/helpers.h"

namespace qv::helpers {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kMaxOffsets = 2000;
constexpr int64_t kAssetHead = 8192;
constexpr size_t kCodeWindow = 2048;
constexpr int64_t kAllowHead = 512;
constexpr size_t kMarkerQuote = 60;
constexpr size_t kWalletShown = 14;

// Script and markup that betray a file that should hold binary data; matched lower-cased.
constexpr std::array<std::string_view, 14> kCodeMarkers{
    "<html", "<!doc",  "<script", "require(", "global[", "global.",     "function",
    "eval(", "const ", "var ",    "let ",     "#!/",     "process.env", "=>"};

// The first occurrence of needle at or after from; npos for none or an empty needle.
size_t findFrom(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty() || from > text.size()) return npos;
  const void* p = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return p == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(p) - text.data());
}

bool contains(std::string_view text, std::string_view needle) {
  return findFrom(text, needle, 0) != npos;
}

// A closed path must not run on into a longer name ("/api" is not "/api2" or "/api-x").
bool wholePathAt(std::string_view text, std::string_view path, size_t at) {
  char last = path.back();
  if (last == '/' || last == '=' || last == '?') return true;
  size_t after = at + path.size();
  if (after >= text.size()) return true;
  char c = text[after];
  bool nameByte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
  return !nameByte;
}

// The indicator lists that are plain texts, in the order the evidence rules take them.
enum Group { kSignature, kXorKey, kWallet, kHost, kAddress, kURLPath, kTelegram };

constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(AsciiLower(static_cast<char>(i)));
  return t;
}();

// Finds every indicator text of a set in one pass. A bit table of the first two bytes of
// each (A to Z folded) picks the few positions worth comparing, so a text is read once
// rather than once per indicator. Wallets compare with A to Z folded, all else exactly.
class NeedleScan {
 public:
  struct Needle {
    std::string_view text;
    std::string folded;  // the lower-cased text, for wallets only
    Group group;
  };

  NeedleScan(const iocs::IOCs& set, bool withURLPaths) {
    const std::pair<const std::vector<std::string>*, Group> lists[] = {
        {&set.LiteralSignatures, kSignature},
        {&set.XorKeys, kXorKey},
        {&set.Wallets, kWallet},
        {&set.MaliciousHosts, kHost},
        {&set.MaliciousIPs, kAddress},
        {&set.C2URLPaths, kURLPath},
        {&set.TelegramIndicators, kTelegram}};
    for (auto [list, group] : lists) {
      if (group == kURLPath && !withURLPaths) continue;
      for (const auto& t : *list) {
        if (t.empty()) continue;  // an empty indicator would "occur" everywhere
        Needle n{t, "", group};
        if (group == kWallet) {
          n.folded = AsciiLower(t);
        }
        auto id = static_cast<uint32_t>(needles_.size());
        if (t.size() == 1) {
          single_.push_back(id);
        } else {
          uint16_t p = pairOf(t[0], t[1]);
          bits_[p >> 6] |= uint64_t{1} << (p & 63);
          index_.emplace_back(p, id);
        }
        needles_.push_back(std::move(n));
      }
    }
    std::sort(index_.begin(), index_.end());
  }

  size_t size() const { return needles_.size(); }
  const Needle& operator[](size_t id) const { return needles_[id]; }

  // Calls hit(id, position) for every occurrence, overlapping ones included; the positions
  // of one needle come in ascending order.
  template <typename Fn>
  void Run(std::string_view text, Fn hit) const {
    const size_t n = text.size();
    if (!index_.empty()) {
      for (size_t i = 0; i + 1 < n; ++i) {
        uint16_t p = pairOf(text[i], text[i + 1]);
        if (((bits_[p >> 6] >> (p & 63)) & 1) == 0) continue;
        auto it =
            std::lower_bound(index_.begin(), index_.end(), std::pair<uint16_t, uint32_t>{p, 0});
        for (; it != index_.end() && it->first == p; ++it) {
          if (matchesAt(needles_[it->second], text, i)) hit(it->second, i);
        }
      }
    }
    for (uint32_t id : single_) {
      for (size_t i = 0; i < n; ++i) {
        if (matchesAt(needles_[id], text, i)) hit(id, i);
      }
    }
  }

 private:
  static uint16_t pairOf(char a, char b) {
    return static_cast<uint16_t>(kLower[static_cast<unsigned char>(a)] << 8 |
                                 kLower[static_cast<unsigned char>(b)]);
  }

  static bool matchesAt(const Needle& nd, std::string_view text, size_t i) {
    const size_t len = nd.text.size();
    if (len > text.size() - i) return false;
    if (nd.group != kWallet) return memcmp(text.data() + i, nd.text.data(), len) == 0;
    for (size_t k = 0; k < len; ++k) {
      if (kLower[static_cast<unsigned char>(text[i + k])] !=
          static_cast<unsigned char>(nd.folded[k])) {
        return false;
      }
    }
    return true;
  }

  std::vector<Needle> needles_;
  std::array<uint64_t, 1024> bits_{};
  std::vector<std::pair<uint16_t, uint32_t>> index_;
  std::vector<uint32_t> single_;
};

// Calls fn(start, end) for each leftmost, non-overlapping, non-empty match until fn returns
// false. An empty match says nothing about the text, so it never counts as a hit.
template <typename Fn>
void eachMatch(const RE2& re, std::string_view text, Fn fn) {
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    if (m.empty()) {
      pos = end + 1;
      continue;
    }
    if (!fn(start, end)) return;
    pos = end;
  }
}

// The first non-empty match as [start, end), or npos.
std::pair<size_t, size_t> firstMatch(const RE2& re, std::string_view text) {
  std::pair<size_t, size_t> r{npos, npos};
  eachMatch(re, text, [&](size_t s, size_t e) {
    r = {s, e};
    return false;
  });
  return r;
}

size_t countMatches(const RE2& re, std::string_view text, size_t limit) {
  size_t n = 0;
  eachMatch(re, text, [&](size_t, size_t) { return ++n < limit; });
  return n;
}

// The marker pattern's matches, skipping the regex run entirely on the common clean text.
template <typename Fn>
void eachMarker(std::string_view text, const iocs::IOCs& set, Fn fn) {
  if (!set.Marker || !set.MatchMarker(text)) return;
  eachMatch(*set.Marker, text, fn);
}

// Valid UTF-8, allowing a character cut off by the end of a read that stopped at its limit.
bool validHead(std::string_view b, bool maybeCut) {
  if (maybeCut) {
    // Look back over at most three continuation bytes for the lead of the last character.
    size_t k = 0;
    while (k < 3 && k < b.size() &&
           (static_cast<unsigned char>(b[b.size() - 1 - k]) & 0xC0) == 0x80)
      ++k;
    if (k < b.size()) {
      auto lead = static_cast<unsigned char>(b[b.size() - 1 - k]);
      size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (want > k + 1) b.remove_suffix(k + 1);
    }
  }
  return utf8::Valid(b);
}

// A line that StripLiterals leaves empty whatever follows: a comment line.
bool commentLine(std::string_view line) {
  std::string_view t = utf8::TrimLeftSpace(line);
  return t.starts_with("//") || (t.starts_with("*") && !t.starts_with("*/"));
}

// One step of StripLiterals at position i of line: appends what the step leaves of the line
// to out and returns where the next step starts (the line's size or more when none does).
// The steps from a position depend only on the text from there on.
size_t stripStep(std::string_view line, size_t i, std::string& out) {
  const size_t n = line.size();
  char c = line[i];
  if (c == '"' || c == '\'' || c == '`') {
    size_t j = i + 1;
    while (j < n && line[j] != c) j += line[j] == '\\' ? 2 : 1;
    out.push_back(c);
    out.push_back(c);
    return j >= n ? npos : j + 1;
  }
  if (c == '/' && i + 1 < n && line[i + 1] == '*') {
    out.push_back(' ');
    size_t close = line.find("*/", i + 2);
    return close == npos ? npos : close + 2;
  }
  if (c == '/' && i + 1 < n && line[i + 1] == '/') return npos;
  out.push_back(c);
  return i + 1;
}

// The obfuscation rules in their order. A rule without a floor asks only whether its
// pattern occurs; the others count matches up to cap and fire from floor.
struct obfuscationRule {
  const RE2& (*re)();
  size_t cap;
  size_t floor;
  int points;
  const char* reason;  // with "{}" for the count when counted
};
const std::array<obfuscationRule, 9> kObfuscationRules{{
    {hexNameRe, 200, 20, 2, "{} obfuscator-style _0x names"},
    {rotationLoopRe, 1, 0, 2, "while(!![]) string-array rotation loop"},
    {parseIntHexNameRe, 1, 0, 1, "parseInt(_0x...) checksum"},
    {disguisedNumberRe, 400, 20, 2, "{} numbers disguised as parseInt(0x...) arithmetic"},
    {longHexStringRe, 1, 0, 1, "a long hex-encoded string"},
    {hexEscapeRe, 400, 100, 1, "{} \\x escapes"},
    {unicodeEscapeRe, 400, 100, 1, "{} \\u escapes"},
    {fromCharCodeRe, 20, 5, 1, "{} String.fromCharCode calls"},
    {packedLiteralRe, 400, 300, 1, "{} packed string literals"},
}};
constexpr size_t kLongLine = 2000;

// The score from each rule's count (capped) and the length of the first line longer than
// 2000 bytes (0 for none).
Obfuscation scoreOf(const std::array<size_t, 9>& counts, size_t longLine) {
  Obfuscation o;
  auto hit = [&](int points, std::string reason) {
    o.Score += points;
    o.Reasons.push_back(std::move(reason));
  };
  for (size_t k = 0; k < kObfuscationRules.size(); ++k) {
    const auto& r = kObfuscationRules[k];
    if (r.floor == 0) {
      if (counts[k] > 0) hit(r.points, r.reason);
    } else if (counts[k] >= r.floor) {
      hit(r.points, fmt::format(fmt::runtime(r.reason), counts[k]));
    }
  }
  if (longLine > 0) hit(1, fmt::format("a {}-character line", longLine));
  return o;
}

}  // namespace

Asset AssetVerdict(const std::string& path, const re2::RE2* marker) {
  auto data = head(path, kAssetHead);
  if (!data) return {"unknown", ""};
  std::string_view b = *data;
  if (b.empty()) return {"text", "file is empty"};

  std::string ext = LowerExt(path);
  if (auto it = AssetMagic.find(ext); it != AssetMagic.end()) {
    for (const auto& m : it->second) {
      if (m.Matches(b)) return {"real", ""};
    }
  }
  // A git large-file-storage pointer stands in for the asset itself.
  if (b.starts_with("version https://git-lfs")) return {"real", ""};

  size_t lead = b.find_first_not_of(" \t\r\n\f\v");
  if (lead == npos) lead = b.size();
  std::string_view rest = b.substr(lead);
  std::string padding =
      lead >= 32 ? fmt::format(" after {} bytes of whitespace padding", lead) : "";

  const std::string window = AsciiLower(rest.substr(0, kCodeWindow));
  for (std::string_view cm : kCodeMarkers) {
    if (window.find(cm) == npos) continue;
    std::string reason = "JavaScript/HTML" + padding;
    if (marker != nullptr) {
      auto [s, e] = firstMatch(*marker, rest);
      if (s != npos) {
        reason += "; campaign marker: ";
        reason += rest.substr(s, std::min(e - s, kMarkerQuote));
      }
    }
    return {"code", reason};
  }

  if (DictExts.contains(ext)) return {"real", ""};
  bool maybeCut = static_cast<int64_t>(b.size()) == kAssetHead;
  if (b.find('\0') != npos || !validHead(b, maybeCut)) return {"unknown", ""};
  return {"text", "plain text" + padding};
}

bool IsAllowlisted(const std::string& path, const iocs::IOCs& set) {
  const std::string base = BaseName(path);
  if (set.IsConfig(base) || set.IsEntry(base) || set.IsFontName(base)) return false;
  std::string ext = LowerExt(path);
  if (AssetMagic.contains(ext) || DictExts.contains(ext) || WebCodeExts.contains(ext)) {
    return false;
  }
  auto data = head(path, kAllowHead);
  return data && contains(*data, AllowMarker);
}

std::vector<std::string> Evidence(std::string_view text, const iocs::IOCs& set, int max) {
  std::vector<std::string> out;
  if (max <= 0) return out;
  const auto limit = static_cast<size_t>(max);
  std::unordered_set<std::string> seen;
  // Lines only ever join the end, so once the list is full nothing later can change it.
  auto full = [&] { return out.size() >= limit; };
  auto add = [&](std::string line) {
    if (!full() && seen.insert(line).second) out.push_back(std::move(line));
    return !full();
  };

  // Which indicator texts occur, from one pass; the lines then follow the rule order.
  NeedleScan scan(set, contains(text, "http"));
  std::vector<char> found(scan.size(), 0);
  scan.Run(text, [&](uint32_t id, size_t at) {
    const auto& nd = scan[id];
    if (nd.group != kURLPath || wholePathAt(text, nd.text, at)) found[id] = 1;
  });
  auto lineOf = [&](const NeedleScan::Needle& nd) -> std::string {
    switch (nd.group) {
      case kSignature:
        return "literal signature " + Quote(nd.text);
      case kXorKey:
        return "payload XOR key " + Quote(nd.text);
      case kWallet:
        return fmt::format("dead-drop wallet {}...", nd.text.substr(0, kWalletShown));
      case kHost:
        return fmt::format("C2 host {}", nd.text);
      case kAddress:
        return fmt::format("C2 IP {}", nd.text);
      case kURLPath:
        return fmt::format("C2 path {}", nd.text);
      case kTelegram:
        return "Telegram exfiltration bot id";
    }
    return "";
  };
  size_t id = 0;
  for (; id < scan.size() && scan[id].group == kSignature; ++id) {
    if (found[id] && !add(lineOf(scan[id]))) return out;
  }
  size_t markers = 0;
  eachMarker(text, set, [&](size_t s, size_t e) {
    std::string_view m = text.substr(s, std::min(e - s, kMarkerQuote));
    return add(fmt::format("campaign marker {} at offset {}", Quote(m), s)) && ++markers < limit;
  });
  if (full()) return out;
  for (; id < scan.size(); ++id) {
    if (found[id] && !add(lineOf(scan[id]))) return out;
  }
  if (auto [s, e] = firstMatch(paddedCodeRe(), text); s != npos) {
    add(fmt::format("{} whitespace characters hiding code on one line", e - s - 1));
  }
  return out;
}

std::vector<size_t> EvidenceOffsets(std::string_view text, const iocs::IOCs& set) {
  NeedleScan scan(set, contains(text, "http"));
  // Each indicator's own hits: a new search starts after the end of the previous hit, except
  // for URL paths, whose every whole-path occurrence counts.
  std::vector<std::vector<size_t>> hits(scan.size());
  std::vector<size_t> resume(scan.size(), 0);
  scan.Run(text, [&](uint32_t id, size_t at) {
    const auto& nd = scan[id];
    auto& h = hits[id];
    if (h.size() >= kMaxOffsets) return;
    if (nd.group == kURLPath) {
      if (wholePathAt(text, nd.text, at)) h.push_back(at);
    } else if (at >= resume[id]) {
      h.push_back(at);
      resume[id] = at + nd.text.size();
    }
  });

  std::vector<size_t> out;
  auto full = [&] { return out.size() >= kMaxOffsets; };
  size_t id = 0;
  auto takeWhile = [&](auto keep) {
    for (; id < scan.size() && keep(scan[id].group); ++id) {
      for (size_t at : hits[id]) {
        if (full()) return;
        out.push_back(at);
      }
    }
  };
  takeWhile([](Group g) { return g == kSignature; });
  size_t markers = 0;
  eachMarker(text, set, [&](size_t s, size_t) {
    if (full()) return false;
    out.push_back(s);
    return ++markers < kMaxOffsets;
  });
  takeWhile([](Group) { return true; });
  size_t padded = 0;
  eachMatch(paddedCodeRe(), text, [&](size_t, size_t e) {
    if (full()) return false;
    out.push_back(e - 1);
    return ++padded < kMaxOffsets;
  });
  return out;
}

bool ContainsURLPath(std::string_view text, std::string_view path) {
  for (size_t at = findFrom(text, path, 0); at != npos; at = findFrom(text, path, at + 1)) {
    if (wholePathAt(text, path, at)) return true;
  }
  return false;
}

void urlPathOffsets(std::string_view text, std::string_view path, std::vector<size_t>& out) {
  for (size_t at = findFrom(text, path, 0); at != npos && out.size() < kMaxOffsets;
       at = findFrom(text, path, at + 1)) {
    if (wholePathAt(text, path, at)) out.push_back(at);
  }
}

std::string StripLiterals(std::string_view line) {
  if (commentLine(line)) return "";
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) i = stripStep(line, i, out);
  return out;
}

std::string HiddenSink(std::string_view code, const iocs::IOCs& set) {
  if (!set.ExecSink) return "";
  std::string stripped = StripLiterals(code);
  auto [s, e] = firstMatch(*set.ExecSink, stripped);
  return s == npos ? "" : stripped.substr(s, e - s);
}

Obfuscation ObfuscationScore(std::string_view text) {
  std::array<size_t, 9> counts{};
  for (size_t k = 0; k < kObfuscationRules.size(); ++k) {
    counts[k] = countMatches(kObfuscationRules[k].re(), text, kObfuscationRules[k].cap);
  }
  size_t longLine = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    size_t len = (nl == npos ? text.size() : nl) - start;
    if (len > kLongLine) {
      longLine = len;
      break;
    }
    if (nl == npos) break;
    start = nl + 1;
  }
  return scoreOf(counts, longLine);
}

int64_t hiddenTailCut(std::string_view text, const iocs::IOCs& set) {
  if (!set.HiddenPad) return -1;
  size_t end = text.find_last_not_of(" \t\r\n");
  std::string_view trimmed = end == npos ? std::string_view() : text.substr(0, end + 1);
  size_t nl = trimmed.rfind('\n');
  size_t lineStart = nl == npos ? 0 : nl + 1;
  std::string_view line = trimmed.substr(lineStart);
  auto [s, e] = firstMatch(*set.HiddenPad, line);
  if (s == npos) return -1;
  std::string_view tail = trimmed.substr(lineStart + e - 1);
  if (HiddenSink(tail, set).empty() && ObfuscationScore(tail).Score < 3) return -1;
  return static_cast<int64_t>(lineStart + s);
}

int64_t PayloadCut(std::string_view text, const iocs::IOCs& set) {
  size_t hit = npos;
  eachMarker(text, set, [&](size_t s, size_t) {
    hit = s;
    return false;
  });
  // Only an occurrence that starts before the current hit matters, so the search stops there.
  // An empty indicator would "occur" at offset 0 and cut away the whole file; it is skipped.
  auto earlier = [&](const std::vector<std::string>& needles) {
    for (const auto& n : needles) {
      if (n.empty()) continue;
      std::string_view scope = hit == npos ? text : text.substr(0, hit + n.size() - 1);
      if (size_t at = findFrom(scope, n, 0); at != npos) hit = at;
    }
  };
  earlier(set.LiteralSignatures);
  earlier(set.XorKeys);
  if (hit == npos) return hiddenTailCut(text, set);

  size_t lineStart = 0;
  if (hit > 0) {
    size_t nl = text.rfind('\n', hit - 1);
    lineStart = nl == npos ? 0 : nl + 1;
  }
  re2::StringPiece m;
  if (blankRunRe().Match(text, lineStart, hit, RE2::UNANCHORED, &m, 1)) {
    return static_cast<int64_t>(m.data() - text.data());
  }
  return static_cast<int64_t>(lineStart);
}

// The facts of one line, for the hidden parts that end on it. Every hidden part of a line
// ends at the same place, since each one starts right after an ASCII blank, where a
// forward reading of the line's characters always passes.
struct HiddenTails::Line {
  static constexpr uint32_t kNone = UINT32_MAX;

  size_t base = 0;        // the first position asked about
  size_t end = 0;         // the line feed that ends the line, or the text's end
  size_t trimmed = 0;     // the end of the last character that is not white space
  std::string_view upTo;  // the text up to trimmed

  // Each obfuscation rule's leftmost, non-overlapping matches from chainBase to trimmed,
  // relative to chainBase.
  bool chained = false;
  size_t chainBase = 0;
  std::array<std::vector<uint32_t>, 9> starts, ends;

  // StripLiterals run once from walkBase: its output and, for each position a step began
  // at, where that step's output starts in it.
  bool walked = false;
  bool walkClean = false;  // the output holds no sink, so no part of it does either
  size_t walkBase = 0;
  std::string walkOut;
  std::vector<uint32_t> stepOut;  // indexed by position - walkBase
};

HiddenTails::HiddenTails(std::string_view text, const iocs::IOCs& set) : text_(text), set_(set) {}
HiddenTails::~HiddenTails() = default;

HiddenTails::Line& HiddenTails::lineAt(size_t from) {
  if (line_ && from >= line_->base && from < line_->end) return *line_;
  line_ = std::make_unique<Line>();
  Line& L = *line_;
  L.base = from;
  L.end = std::min(text_.find('\n', from), text_.size());
  std::string_view v = text_.substr(0, L.end);
  L.trimmed = from;
  for (size_t i = from; i < L.end;) {
    utf8::Rune r = utf8::Decode(v, i);
    i += static_cast<size_t>(r.size);
    if (!utf8::IsSpace(r.r)) L.trimmed = i;
  }
  L.upTo = text_.substr(0, L.trimmed);
  return L;
}

std::string_view HiddenTails::Hidden(size_t from) {
  Line& L = lineAt(from);
  size_t i = from;
  while (i < L.trimmed) {
    utf8::Rune r = utf8::Decode(L.upTo, i);
    if (!utf8::IsSpace(r.r)) break;
    i += static_cast<size_t>(r.size);
  }
  if (i >= L.trimmed) return {};
  return text_.substr(i, L.trimmed - i);
}

std::string HiddenTails::Sink(size_t from) {
  std::string_view hidden = Hidden(from);
  if (!set_.ExecSink || hidden.empty() || commentLine(hidden)) return "";
  const RE2& sink = *set_.ExecSink;
  Line& L = *line_;
  const size_t at = static_cast<size_t>(hidden.data() - text_.data());
  auto slice = [](std::string_view s, std::pair<size_t, size_t> m) {
    return m.first == npos ? std::string() : std::string(s.substr(m.first, m.second - m.first));
  };

  if (!L.walked) {
    L.walked = true;
    L.walkBase = at;
    L.stepOut.assign(L.trimmed - at, Line::kNone);
    L.walkOut.reserve(L.trimmed - at);
    for (size_t i = at; i < L.trimmed;) {
      L.stepOut[i - at] = static_cast<uint32_t>(L.walkOut.size());
      i = stripStep(L.upTo, i, L.walkOut);
    }
    auto m = firstMatch(sink, L.walkOut);
    L.walkClean = m.first == npos;
    return slice(L.walkOut, m);
  }
  if (!L.walkClean) return HiddenSink(hidden, set_);

  // Walk until a position the first walk stepped from; the output from there on is the
  // first walk's, in which no match starts. Only a match that starts in this walk's own
  // output, or where the two meet, where what comes before differs, can be new.
  auto joined = [&](size_t i) {
    return i >= L.walkBase && L.stepOut[i - L.walkBase] != Line::kNone;
  };
  std::string own;
  size_t i = at;
  while (i < L.trimmed && !joined(i)) i = stripStep(L.upTo, i, own);
  if (i >= L.trimmed) return slice(own, firstMatch(sink, own));
  const size_t meet = own.size();
  if (meet == 0) {
    // This part's output is a tail of the first walk's, taken as a text of its own.
    std::string_view tail = std::string_view(L.walkOut).substr(L.stepOut[i - L.walkBase]);
    re2::StringPiece m;
    if (sink.Match(tail, 0, tail.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      return std::string(m.data(), m.size());
    }
    return "";
  }
  std::string out = own;
  out.append(std::string_view(L.walkOut).substr(L.stepOut[i - L.walkBase]));
  // A long own part is searched whole; a short one only where a match may begin.
  if (meet > 64) return slice(out, firstMatch(sink, out));
  re2::StringPiece m;
  for (size_t q = 0; q <= meet; ++q) {
    if (sink.Match(out, q, out.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      return std::string(m.data(), m.size());
    }
  }
  return "";
}

Obfuscation HiddenTails::Score(size_t from) {
  std::string_view hidden = Hidden(from);
  if (hidden.empty()) return ObfuscationScore(hidden);
  Line& L = *line_;
  const size_t at = static_cast<size_t>(hidden.data() - text_.data());
  if (L.trimmed - L.base >= Line::kNone) return ObfuscationScore(hidden);
  const std::string_view w = L.upTo;
  if (!L.chained) {
    L.chained = true;
    L.chainBase = at;
    for (size_t k = 0; k < kObfuscationRules.size(); ++k) {
      const RE2& re = kObfuscationRules[k].re();
      re2::StringPiece m;
      for (size_t pos = at;
           pos <= w.size() && re.Match(w, pos, w.size(), RE2::UNANCHORED, &m, 1);) {
        size_t st = static_cast<size_t>(m.data() - w.data());
        size_t en = st + m.size();
        if (m.empty()) {
          pos = en + 1;
          continue;
        }
        L.starts[k].push_back(static_cast<uint32_t>(st - at));
        L.ends[k].push_back(static_cast<uint32_t>(en - at));
        pos = en;
      }
    }
  }
  // The matches of a rule in the hidden part: the line's own from the first one that starts
  // at or after the search position, unless a match of the line runs across that position;
  // then the search goes on by hand until it meets the line's matches again. None of these
  // patterns looks at the start of the text, and the character before any hidden part is
  // white space, so a search from inside the line sees what a search of the part sees.
  std::array<size_t, 9> counts{};
  for (size_t k = 0; k < kObfuscationRules.size(); ++k) {
    const RE2& re = kObfuscationRules[k].re();
    const size_t cap = kObfuscationRules[k].cap;
    const auto& st = L.starts[k];
    const auto& en = L.ends[k];
    size_t n = 0;
    size_t q = at - L.chainBase;  // relative to chainBase
    while (n < cap) {
      size_t i = static_cast<size_t>(
          std::lower_bound(st.begin(), st.end(), static_cast<uint32_t>(q)) - st.begin());
      if (i == 0 || en[i - 1] <= q) {
        n += std::min(cap - n, st.size() - i);
        break;
      }
      // Match i-1 covers q: a match of the part starts before its end, or the part's next
      // match is the line's match i.
      bool found = false;
      re2::StringPiece m;
      for (size_t p = q; p < en[i - 1]; ++p) {
        if (re.Match(w, L.chainBase + p, w.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
          ++n;
          q = static_cast<size_t>(m.data() - w.data()) + m.size() - L.chainBase;
          found = true;
          break;
        }
      }
      if (!found) {
        n += std::min(cap - n, st.size() - i);
        break;
      }
    }
    counts[k] = n;
  }
  return scoreOf(counts, hidden.size() > kLongLine ? hidden.size() : 0);
}

}  // namespace qv::helpers
