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
// fourth. With the processor's vector instructions, a few literals of 4 to 6 bytes are instead
// found by their first three bytes through nibble tables in eight buckets, so that the longer
// ones can be screened every fourth window. Literals of 1 to 3 bytes are searched one by one.
class LiteralSet {
 public:
  // Adds a literal and returns its id; ids count up from 0. An empty literal is never found.
  uint32_t Add(std::string_view text, bool fold);
  // Prepares the search; call once after the last Add. Without wide, the screening never
  // uses the processor's vector instructions (the results are the same).
  void Build(bool wide = true);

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
  // Calls candidate(position, folded window) for each looked-at window whose mark is set.
  template <typename Fn>
  bool windows(std::string_view text, Fn&& candidate) const;
  // Screens the windows from position from on: writes the positions of marked windows to
  // hits (at most kScreenBatch, count in got) and returns the next position to screen.
  using screenFn = size_t (*)(const LiteralSet&, const char* p, size_t n, size_t from, size_t* hits,
                              size_t& got);
  static constexpr size_t kScreenBatch = 64;
  static size_t screenPlain(const LiteralSet&, const char* p, size_t n, size_t from, size_t* hits,
                            size_t& got);
#if defined(__x86_64__)
  static size_t screenAVX2(const LiteralSet&, const char* p, size_t n, size_t from, size_t* hits,
                           size_t& got);
#endif
  static uint32_t hashOf(uint32_t g) { return (g * 2654435761u) >> (32 - kBits); }
  bool matchesAt(uint32_t id, std::string_view text, size_t at) const;

  // The bucketed search of the 4-to-6-byte literals: calls candidate(position, buckets) for
  // each position whose first three bytes may start one of them.
  static constexpr size_t kMaxMid = 16;
  struct bucketHit {
    size_t pos;
    unsigned buckets;
  };
  using bucketFn = size_t (*)(const LiteralSet&, const char* p, size_t n, size_t from,
                              bucketHit* hits, size_t& got);
  static size_t bucketsPlain(const LiteralSet&, const char* p, size_t n, size_t from,
                             bucketHit* hits, size_t& got);
#if defined(__x86_64__)
  static size_t bucketsAVX2(const LiteralSet&, const char* p, size_t n, size_t from,
                            bucketHit* hits, size_t& got);
#endif
  // skip(id) passes over a literal without comparing it.
  template <typename Fn, typename Skip>
  bool midRun(std::string_view text, Fn&& hit, Skip&& skip) const;
  // The first occurrence of a short literal at or after from, or npos.
  size_t findShort(uint32_t id, std::string_view text, size_t from) const;

  std::vector<lit> lits_;
  std::vector<entry> index_;     // sorted by the hash of gram, then gram
  std::vector<uint32_t> first_;  // per hash value: its first entry; one more at the end
  std::vector<uint32_t> short_;
  std::vector<uint8_t> marks_;  // one byte per hash value (and 3 spare for wide loads)
  screenFn screen_ = screenPlain;
  size_t stride_ = 1;
  std::vector<uint32_t> buckets_[8];  // ids of the 4-to-6-byte literals by bucket; empty: none
  // Per leading byte k: a bucket bit for each low nibble, then for each high nibble, each
  // table twice (both halves of a vector register).
  alignas(32) uint8_t nibbles_[3][2][32] = {};
  bool mid_ = false;
};

template <typename Fn, typename Skip>
bool LiteralSet::midRun(std::string_view text, Fn&& hit, Skip&& skip) const {
  const size_t n = text.size();
  if (!mid_ || n < 4) return true;
  bucketHit hits[kScreenBatch];
#if defined(__x86_64__)
  const bucketFn scan = bucketsAVX2;
#else
  const bucketFn scan = bucketsPlain;
#endif
  for (size_t i = 0; i + 4 <= n;) {
    size_t got = 0;
    i = scan(*this, text.data(), n, i, hits, got);
    for (size_t k = 0; k < got; ++k) {
      for (unsigned b = hits[k].buckets; b != 0; b &= b - 1) {
        for (uint32_t id : buckets_[__builtin_ctz(b)]) {
          if (skip(id) || !matchesAt(id, text, hits[k].pos)) continue;
          if (!hit(id, hits[k].pos)) return false;
        }
      }
    }
  }
  return true;
}

template <typename Fn>
bool LiteralSet::windows(std::string_view text, Fn&& candidate) const {
  const size_t n = text.size();
  if (index_.empty() || n < 4) return true;
  size_t hits[kScreenBatch];
  for (size_t i = 0; i + 4 <= n;) {
    size_t got = 0;
    i = screen_(*this, text.data(), n, i, hits, got);
    for (size_t k = 0; k < got; ++k) {
      uint32_t g;
      memcpy(&g, text.data() + hits[k], 4);
      if (!candidate(hits[k], static_cast<uint32_t>(foldWord(g)))) return false;
    }
  }
  return true;
}

template <typename Fn>
void LiteralSet::Run(std::string_view text, Fn&& hit) const {
  bool more = windows(text, [&](size_t i, uint32_t g) {
    const uint32_t h = hashOf(g);
    for (uint32_t k = first_[h]; k < first_[h + 1]; ++k) {
      const entry& e = index_[k];
      if (e.gram != g || e.off > i) continue;
      size_t start = i - e.off;
      if (matchesAt(e.id, text, start) && !hit(e.id, start)) return false;
    }
    return true;
  });
  if (!more || !midRun(text, hit, [](uint32_t) { return false; })) return;
  for (uint32_t id : short_) {
    for (size_t at = findShort(id, text, 0); at != std::string_view::npos;
         at = findShort(id, text, at + 1)) {
      if (!hit(id, at)) return;
    }
  }
}

}  // namespace qv::scan
