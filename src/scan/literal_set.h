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
// Literals of 7 bytes or more are found by sampling every fourth position of the text and
// looking its four bytes up in a bit table of the literals' first four-byte windows; only
// the rare sampled hits are compared in full. Shorter literals are searched one by one.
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

  // The same, filling found[id] with 1 for every literal that occurs at least once.
  void Found(std::string_view text, std::vector<char>& found) const;

 private:
  static constexpr size_t kStride = 4;
  static constexpr size_t kLong = kStride + 3;  // shortest literal found by sampling
  static constexpr unsigned kBits = 17;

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
  static uint32_t foldGram(uint32_t w);
  static uint32_t hashOf(uint32_t g) { return (g * 2654435761u) >> (32 - kBits); }
  bool matchesAt(uint32_t id, std::string_view text, size_t at) const;
  template <typename Fn>
  bool runShort(uint32_t id, std::string_view text, Fn& hit) const;

  std::vector<lit> lits_;
  std::vector<entry> index_;  // sorted by gram
  std::vector<uint32_t> short_;
  std::vector<uint64_t> bits_;
};

template <typename Fn>
void LiteralSet::Run(std::string_view text, Fn&& hit) const {
  const size_t n = text.size();
  const char* p = text.data();
  if (!index_.empty() && n >= 4) {
    for (size_t i = 0; i + 4 <= n; i += kStride) {
      uint32_t g = foldGram(load(p + i));
      uint32_t h = hashOf(g);
      if (((bits_[h >> 6] >> (h & 63)) & 1) == 0) continue;
      auto it = std::lower_bound(index_.begin(), index_.end(), entry{g, 0, 0});
      for (; it != index_.end() && it->gram == g; ++it) {
        if (it->off > i) continue;
        size_t start = i - it->off;
        if (matchesAt(it->id, text, start) && !hit(it->id, start)) return;
      }
    }
  }
  for (uint32_t id : short_) {
    if (!runShort(id, text, hit)) return;
  }
}

template <typename Fn>
bool LiteralSet::runShort(uint32_t id, std::string_view text, Fn& hit) const {
  const lit& l = lits_[id];
  const size_t len = l.text.size();
  if (len > text.size()) return true;
  if (!l.fold) {
    for (size_t from = 0; from + len <= text.size();) {
      const void* at = memmem(text.data() + from, text.size() - from, l.text.data(), len);
      if (at == nullptr) return true;
      size_t start = static_cast<size_t>(static_cast<const char*>(at) - text.data());
      if (!hit(id, start)) return false;
      from = start + 1;
    }
    return true;
  }
  for (size_t i = 0; i + len <= text.size(); ++i) {
    if (matchesAt(id, text, i) && !hit(id, i)) return false;
  }
  return true;
}

}  // namespace qv::scan
