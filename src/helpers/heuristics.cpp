#include "helpers/heuristics.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "base/quote.h"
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

constexpr char lowerByte(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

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
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(lowerByte(static_cast<char>(i)));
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
          n.folded.resize(t.size());
          std::transform(t.begin(), t.end(), n.folded.begin(), lowerByte);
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

std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == npos ? path : path.substr(slash + 1);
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

  std::string window(rest.substr(0, kCodeWindow));
  for (char& c : window) c = lowerByte(c);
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
  std::string_view base = baseName(path);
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
  std::string_view t = utf8::TrimLeftSpace(line);
  if (t.starts_with("//") || (t.starts_with("*") && !t.starts_with("*/"))) return "";
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      while (j < line.size() && line[j] != c) j += line[j] == '\\' ? 2 : 1;
      out.push_back(c);
      out.push_back(c);
      if (j >= line.size()) break;
      i = j + 1;
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
      out.push_back(' ');
      size_t close = line.find("*/", i + 2);
      if (close == npos) break;
      i = close + 2;
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string HiddenSink(std::string_view code, const iocs::IOCs& set) {
  if (!set.ExecSink) return "";
  std::string stripped = StripLiterals(code);
  auto [s, e] = firstMatch(*set.ExecSink, stripped);
  return s == npos ? "" : stripped.substr(s, e - s);
}

Obfuscation ObfuscationScore(std::string_view text) {
  Obfuscation o;
  auto hit = [&](int points, std::string reason) {
    o.Score += points;
    o.Reasons.push_back(std::move(reason));
  };
  if (size_t n = countMatches(hexNameRe(), text, 200); n >= 20) {
    hit(2, fmt::format("{} obfuscator-style _0x names", n));
  }
  if (firstMatch(rotationLoopRe(), text).first != npos) {
    hit(2, "while(!![]) string-array rotation loop");
  }
  if (firstMatch(parseIntHexNameRe(), text).first != npos) hit(1, "parseInt(_0x...) checksum");
  if (size_t n = countMatches(disguisedNumberRe(), text, 400); n >= 20) {
    hit(2, fmt::format("{} numbers disguised as parseInt(0x...) arithmetic", n));
  }
  if (firstMatch(longHexStringRe(), text).first != npos) hit(1, "a long hex-encoded string");
  if (size_t n = countMatches(hexEscapeRe(), text, 400); n >= 100) {
    hit(1, fmt::format("{} \\x escapes", n));
  }
  if (size_t n = countMatches(unicodeEscapeRe(), text, 400); n >= 100) {
    hit(1, fmt::format("{} \\u escapes", n));
  }
  if (size_t n = countMatches(fromCharCodeRe(), text, 20); n >= 5) {
    hit(1, fmt::format("{} String.fromCharCode calls", n));
  }
  if (size_t n = countMatches(packedLiteralRe(), text, 400); n >= 300) {
    hit(1, fmt::format("{} packed string literals", n));
  }
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    size_t len = (nl == npos ? text.size() : nl) - start;
    if (len > 2000) {
      hit(1, fmt::format("a {}-character line", len));
      break;
    }
    if (nl == npos) break;
    start = nl + 1;
  }
  return o;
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

}  // namespace qv::helpers
