#pragma once

#include <string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::scan {

// Finds many literal texts in one pass over a text. Each literal compares exactly or with
// A to Z folded. Built once (Add, then Build) and read-only afterwards, so one set serves
// any number of threads.
//
// Literals of 4 bytes or more are found by looking the text's four-byte windows up in a bit
// table of the literals' leading windows; only the rare hits are compared in full. When every
// such literal is longer, only every (shortest length - 3)-th window is looked at, up to every
// fourth. Literals of 1 to 3 bytes are searched one by one.
class LiteralSet {
 public:
  // Adds a literal and returns its id; ids count up from 0. An empty literal is never found.
  uint32_t Add(std::string_view text, bool fold);
  // Prepares the search; call once after the last Add.
  void Build();

  size_t size() const { return lits_.size(); }

  // Calls hit(id, start) for occurrences of the literals in text, overlapping ones included,
  // in no particular order. hit returns false to stop the search early.
  template <typename Fn>
  void Run(std::string_view text, Fn&& hit) const;

  // Fills found[id] with 1 for every literal that occurs at least once; the short ones are
  // searched only up to their first occurrence.
  void Found(std::string_view text, std::vector<char>& found) const;

 private:
  static constexpr size_t kMaxStride = 4;
  static constexpr unsigned kBits = 15;

  struct lit {
    std::string text;
    std::string folded;  // A to Z lower-cased
    bool fold = false;
  };
  struct entry {
    uint32_t gram;  // folded four bytes of the literal at offset off
    uint32_t id;
    uint32_t off;
    bool operator<(const entry& o) const { return gram < o.gram; }
  };

  static uint32_t load(const char* p);
  // A to Z lower-cased in every byte of w; other bytes stay as they are.
  static uint64_t foldWord(uint64_t w) {
    const uint64_t low7 = w & 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t geA = low7 + 0x3F3F3F3F3F3F3F3FULL;  // high bit set from 'A' up
    const uint64_t gtZ = low7 + 0x2525252525252525ULL;  // high bit set above 'Z'
    const uint64_t upper = (geA & ~gtZ) & ~w & 0x8080808080808080ULL;
    return w | (upper >> 2);
  }
  // Calls candidate(position, folded window) for each looked-at window whose bit is set.
  template <typename Fn>
  bool windows(std::string_view text, Fn&& candidate) const;
  static uint32_t hashOf(uint32_t g) { return (g * 2654435761u) >> (32 - kBits); }
  bool matchesAt(uint32_t id, std::string_view text, size_t at) const;
  // The first occurrence of a short literal at or after from, or npos.
  size_t findShort(uint32_t id, std::string_view text, size_t from) const;

  std::vector<lit> lits_;
  std::vector<entry> index_;  // sorted by gram
  std::vector<uint32_t> short_;
  std::vector<uint8_t> marks_;  // one byte per hash value: a byte load, no shift
  size_t stride_ = 1;
};

template <typename Fn>
bool LiteralSet::windows(std::string_view text, Fn&& candidate) const {
  const size_t n = text.size();
  if (index_.empty() || n < 4) return true;
  const char* p = text.data();
  const uint8_t* marks = marks_.data();
  auto set = [marks](uint32_t h) { return marks[h]; };
  size_t i = 0;
  if (stride_ == 1) {
    // Four windows from one eight-byte load, with one branch for the four.
    for (; i + 8 <= n; i += 4) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      w = foldWord(w);
      const uint32_t g0 = static_cast<uint32_t>(w), g1 = static_cast<uint32_t>(w >> 8),
                     g2 = static_cast<uint32_t>(w >> 16), g3 = static_cast<uint32_t>(w >> 24);
      if ((set(hashOf(g0)) | set(hashOf(g1)) | set(hashOf(g2)) | set(hashOf(g3))) == 0) continue;
      if (set(hashOf(g0)) && !candidate(i, g0)) return false;
      if (set(hashOf(g1)) && !candidate(i + 1, g1)) return false;
      if (set(hashOf(g2)) && !candidate(i + 2, g2)) return false;
      if (set(hashOf(g3)) && !candidate(i + 3, g3)) return false;
    }
  }
  for (; i + 4 <= n; i += stride_) {
    uint32_t g;
    memcpy(&g, p + i, 4);
    g = static_cast<uint32_t>(foldWord(g));
    if (set(hashOf(g)) && !candidate(i, g)) return false;
  }
  return true;
}

template <typename Fn>
void LiteralSet::Run(std::string_view text, Fn&& hit) const {
  bool more = windows(text, [&](size_t i, uint32_t g) {
    auto it = std::lower_bound(index_.begin(), index_.end(), entry{g, 0, 0});
    for (; it != index_.end() && it->gram == g; ++it) {
      if (it->off > i) continue;
      size_t start = i - it->off;
      if (matchesAt(it->id, text, start) && !hit(it->id, start)) return false;
    }
    return true;
  });
  if (!more) return;
  for (uint32_t id : short_) {
    for (size_t at = findShort(id, text, 0); at != std::string_view::npos;
         at = findShort(id, text, at + 1)) {
      if (!hit(id, at)) return;
    }
  }
}

}  // namespace qv::scan
