#include "scan/marker_filter.h"

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"

namespace qv::scan {

namespace {

// Parts shorter than this would pass on nearly every text.
constexpr int kMinPart = 4;

}  // namespace

bool hasFoldingRune(std::string_view text) {
  // Only the bytes above ASCII are looked at, which plain code has few of.
  const size_t n = text.size();
  for (size_t i = utf8::NextNonASCII(text, 0); i < n; i = utf8::NextNonASCII(text, i + 1)) {
    if (text[i] == '\xC5' && i + 1 < n && text[i + 1] == '\xBF') return true;
    if (text[i] == '\xE2' && text.substr(i, 3) == "\xE2\x84\xAA") return true;
  }
  return false;
}

markerFilter::markerFilter(const iocs::IOCs& set, LiteralSet& lits) : set_(set), filter_(kMinPart) {
  const auto& pats = set.MarkerPatterns();
  if (pats.empty()) return;
  for (const auto& p : pats) {
    int id = 0;
    if (!p.re || filter_.Add(p.re->pattern(), p.re->options(), &id) != RE2::NoError) whole_ = true;
    // Words of punctuation alone are often rarer than any part the prefilter keeps, and
    // need no case folding.
    auto& signs = signs_.emplace_back();
    for (const std::string& w : p.words) {
      if (w.size() >= 2 && std::none_of(w.begin(), w.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   (static_cast<unsigned char>(c) & 0x80) != 0;
          })) {
        signs.push_back({w, RarestByte(w)});
      }
    }
  }
  if (whole_) return;
  std::vector<std::string> parts;
  filter_.Compile(&parts);
  // The parts come lower-cased; one that is not ASCII would need Unicode folding.
  for (const std::string& a : parts) {
    if (utf8::NextNonASCII(a, 0) != a.size()) whole_ = true;
  }
  if (whole_) return;
  first_ = static_cast<uint32_t>(lits.size());
  parts_ = static_cast<uint32_t>(parts.size());
  for (const std::string& a : parts) lits.Add(a, true);
}

bool markerFilter::Matches(std::string_view text, const std::vector<char>& found,
                           std::vector<int>& atoms) const {
  if (set_.MarkerPatterns().empty()) return false;
  if (whole_ || hasFoldingRune(text)) return set_.MatchMarker(text);
  atoms.clear();
  for (uint32_t k = 0; k < parts_; ++k) {
    if (found[first_ + k]) atoms.push_back(static_cast<int>(k));
  }
  std::vector<int> regexes;
  filter_.AllPotentials(atoms, &regexes);
  const re2::StringPiece piece(text.data(), text.size());
  for (int k : regexes) {
    const auto& signs = signs_[static_cast<size_t>(k)];
    if (std::all_of(signs.begin(), signs.end(),
                    [&](const sign& s) { return ContainsVia(text, s.word, s.rare); }) &&
        RE2::PartialMatch(piece, filter_.GetRE2(k))) {
      return true;
    }
  }
  return false;
}

}  // namespace qv::scan
