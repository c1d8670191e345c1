#include "scan/literal_set.h"

#include <string.h>

#include <algorithm>

namespace qv::scan {

namespace {

char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

uint32_t LiteralSet::load(const char* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// A to Z lower-cased in all four bytes at once; other bytes stay as they are.
uint32_t LiteralSet::foldGram(uint32_t w) {
  const uint32_t low7 = w & 0x7F7F7F7Fu;
  const uint32_t geA = low7 + 0x3F3F3F3Fu;  // high bit set where the byte is 'A' or above
  const uint32_t gtZ = low7 + 0x25252525u;  // high bit set where the byte is above 'Z'
  const uint32_t upper = (geA & ~gtZ) & ~w & 0x80808080u;
  return w | (upper >> 2);
}

uint32_t LiteralSet::Add(std::string_view text, bool fold) {
  lit l;
  l.text = std::string(text);
  l.folded = l.text;
  for (char& c : l.folded) c = lowerByte(c);
  l.fold = fold;
  lits_.push_back(std::move(l));
  return static_cast<uint32_t>(lits_.size() - 1);
}

void LiteralSet::Build() {
  index_.clear();
  short_.clear();
  bits_.assign((size_t{1} << kBits) / 64, 0);
  for (uint32_t id = 0; id < lits_.size(); ++id) {
    const lit& l = lits_[id];
    if (l.text.empty()) continue;
    if (l.text.size() < kLong) {
      short_.push_back(id);
      continue;
    }
    for (uint32_t off = 0; off < kStride; ++off) {
      uint32_t g = load(l.folded.data() + off);
      uint32_t h = hashOf(g);
      bits_[h >> 6] |= uint64_t{1} << (h & 63);
      index_.push_back({g, id, off});
    }
  }
  std::stable_sort(index_.begin(), index_.end());
}

bool LiteralSet::matchesAt(uint32_t id, std::string_view text, size_t at) const {
  const lit& l = lits_[id];
  const size_t len = l.text.size();
  if (at > text.size() || len > text.size() - at) return false;
  if (!l.fold) return memcmp(text.data() + at, l.text.data(), len) == 0;
  for (size_t k = 0; k < len; ++k) {
    if (lowerByte(text[at + k]) != l.folded[k]) return false;
  }
  return true;
}

void LiteralSet::Found(std::string_view text, std::vector<char>& found) const {
  found.assign(lits_.size(), 0);
  Run(text, [&](uint32_t id, size_t) {
    found[id] = 1;
    return true;
  });
}

}  // namespace qv::scan
