/*
 * Tells which literals of a set occur in a text, each compared exactly or without regard to ASCII
 * case. Add collects the literals, and Build, which must come after the last Add, sorts them by
 * length into routes: under 4 bytes searched one by one, a few of 4 to 6 bytes through nibble
 * tables when AVX2 is usable, the others through a hashed index of four-byte grams. The screens
 * only propose positions and may propose too many, so Found confirms index candidates with
 * matchesAt before it sets the flag of a literal's id.
 */
#include "scan/literal_set.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string.h>

#include <algorithm>

#include "base/strings.h"

namespace qv::scan {

// Reads exactly four bytes in native order; memcpy because p may have any alignment. The screens
// load text the same way, so grams and windows compare equal.
uint32_t LiteralSet::load(const char* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// The returned id is the position in lits_, and Found uses it to index its result. Duplicates are
// not merged; each gets its own id.
uint32_t LiteralSet::Add(std::string_view text, bool fold) {
  lit l;
  l.text = std::string(text);
  l.folded = l.text;
  for (char& c : l.folded) c = AsciiLower(c);
  l.fold = fold;
  lits_.push_back(std::move(l));
  return static_cast<uint32_t>(lits_.size() - 1);
}

void LiteralSet::Build(bool wide) {
  // All derived tables are reset, so Build can run again after more literals were added.
  index_.clear();
  short_.clear();
  for (auto& b : buckets_) b.clear();
  memset(nibbles_, 0, sizeof nibbles_);
  // The three spare bytes are for marksOf, whose gather reads four bytes at each index and so runs
  // three past the last mark.
  marks_.assign((size_t{1} << kBits) + 3, 0);
  bool vector = false;
#if defined(__x86_64__)
  vector = wide && __builtin_cpu_supports("avx2");
#endif
  // A few literals of 4 to 6 bytes go to the buckets, so that the rest, 7 bytes or more, can
  // be screened every fourth window.
  size_t mids = 0;
  for (const lit& l : lits_) mids += l.text.size() >= 4 && l.text.size() <= 6;
  // Without AVX2, or with too many such literals, mid_ stays false and they join the gram index,
  // which shortens the stride for all.
  mid_ = vector && mids > 0 && mids <= kMaxMid;
  auto inBuckets = [&](const lit& l) { return mid_ && l.text.size() >= 4 && l.text.size() <= 6; };
  // Zero means that no literal goes to the index. A shortest length of 5 allows a stride of at
  // most 2: an occurrence at 10 contains the windows at 10 and 11, and every second window hits
  // one of them.
  size_t shortest = 0;
  for (const lit& l : lits_) {
    if (l.text.size() >= 4 && !inBuckets(l) && (shortest == 0 || l.text.size() < shortest)) {
      shortest = l.text.size();
    }
  }
  // Every occurrence then covers one looked-at window that starts within its first stride_
  // bytes and ends inside it.
  stride_ = shortest == 0 ? 1 : std::min(kMaxStride, shortest - 3);
  size_t nextBucket = 0;
  for (uint32_t id = 0; id < lits_.size(); ++id) {
    const lit& l = lits_[id];
    // An empty literal keeps its id but enters no table, so its flag in Found stays 0.
    if (l.text.empty()) continue;
    if (l.text.size() < 4) {
      short_.push_back(id);
      continue;
    }
    if (inBuckets(l)) {
      // Buckets are dealt in turn and each owns one bit of the table bytes. From the ninth literal
      // on, buckets are shared, so a bit names a group of candidates and not one literal.
      const unsigned bit = 1u << (nextBucket % 8);
      buckets_[nextBucket++ % 8].push_back(id);
      for (size_t k = 0; k < 3; ++k) {
        // Exact literals by their own bytes, folded ones by both cases of each letter.
        const auto c = static_cast<unsigned char>(l.fold ? l.folded[k] : l.text[k]);
        const bool letter = c >= 'a' && c <= 'z';
        for (unsigned char v : {c, static_cast<unsigned char>(l.fold && letter ? c - 32 : c)}) {
          // The 16 entries are written twice because the AVX2 shuffle looks up each 128-bit half
          // separately. For 'a', 0x61, the bit goes to low entry 1 and high entry 6; a folded
          // literal also sets high entry 4 for 'A', 0x41.
          for (size_t half = 0; half < 32; half += 16) {
            nibbles_[k][0][half + (v & 15)] |= static_cast<uint8_t>(bit);
            nibbles_[k][1][half + (v >> 4)] |= static_cast<uint8_t>(bit);
          }
        }
      }
      continue;
    }
    // One gram per offset below the stride. The last one ends within the literal, since stride_ +
    // 3 is at most its length. Exact literals are indexed folded too, because the screens fold the
    // text; matchesAt restores the case check.
    for (uint32_t off = 0; off < stride_; ++off) {
      uint32_t g = load(l.folded.data() + off);  // already folded
      uint32_t h = hashOf(g);
      marks_[h] = 1;
      index_.push_back({g, id, off});
    }
  }
  // Entries are grouped by hash, which lets first_ address them as ranges.
  std::stable_sort(index_.begin(), index_.end(), [](const entry& a, const entry& b) {
    const uint32_t ha = hashOf(a.gram), hb = hashOf(b.gram);
    return ha != hb ? ha < hb : a.gram < b.gram;
  });
  // Counts are stored one slot up, then summed, so that entries with hash h occupy first_[h] up to
  // but not including first_[h + 1]. The extra slot closes the last range.
  first_.assign((size_t{1} << kBits) + 1, 0);
  for (const entry& e : index_) ++first_[hashOf(e.gram) + 1];
  for (size_t h = 1; h < first_.size(); ++h) first_[h] += first_[h - 1];
  screen_ = screenPlain;
#if defined(__x86_64__)
  // The vector screen is only a faster way to the same windows.
  if (vector && (stride_ == 1 || stride_ == 4)) screen_ = screenAVX2;
#endif
}

// Reports starts whose first three bytes fit at least one common bucket, with the bucket bits in
// m. Bytes from different literals of a bucket can combine into a false hit. Stopping at i + 4 <=
// n loses nothing, as bucket literals have at least 4 bytes.
size_t LiteralSet::bucketsPlain(const LiteralSet& s, const char* p, size_t n, size_t i,
                                bucketHit* hits, size_t& got) {
  const auto& t = s.nibbles_;
  for (; i + 4 <= n && got < kScreenBatch; ++i) {
    unsigned m = 0xFF;
    for (size_t k = 0; k < 3; ++k) {
      const auto c = static_cast<unsigned char>(p[i + k]);
      m &= t[k][0][c & 15] & t[k][1][c >> 4];
    }
    if (m != 0) hits[got++] = {i, m};
  }
  // Returns where to resume if the batch filled up, or n when no full window is left.
  return i + 4 <= n ? i : n;
}

size_t LiteralSet::screenPlain(const LiteralSet& s, const char* p, size_t n, size_t i, size_t* hits,
                               size_t& got) {
  const uint8_t* marks = s.marks_.data();
  for (; i + 4 <= n && got < kScreenBatch; i += s.stride_) {
    uint32_t g;
    memcpy(&g, p + i, 4);
    if (marks[hashOf(static_cast<uint32_t>(foldWord(g)))]) hits[got++] = i;
  }
  return i + 4 <= n ? i : n;
}

#if defined(__x86_64__)
namespace {

// The marks of eight four-byte windows: A to Z folded, hashed as hashOf does, looked up in the
// byte table. Nonzero lanes are marked windows.
__attribute__((target("avx2"))) inline __m256i marksOf(__m256i w, const uint8_t* marks,
                                                       unsigned bits) {
  // The compares are signed, so bytes from 0x80 up count as negative and are left unfolded.
  const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(w, _mm256_set1_epi8('A' - 1)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), w));
  w = _mm256_or_si256(w, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
  const __m256i h =
      _mm256_srli_epi32(_mm256_mullo_epi32(w, _mm256_set1_epi32(static_cast<int>(2654435761u))),
                        static_cast<int>(32 - bits));
  // Each gather lane also fetches the three marks after the wanted one; the mask below drops them.
  const __m256i m = _mm256_i32gather_epi32(reinterpret_cast<const int*>(marks), h, 1);
  return _mm256_and_si256(m, _mm256_set1_epi32(0xFF));
}

}  // namespace

__attribute__((target("avx2"))) size_t LiteralSet::screenAVX2(const LiteralSet& s, const char* p,
                                                              size_t n, size_t i, size_t* hits,
                                                              size_t& got) {
  const uint8_t* marks = s.marks_.data();
  const __m256i zero = _mm256_setzero_si256();
  if (s.stride_ == 4) {
    // Eight windows at i, i+4, ... from one 32-byte load.
    for (; i + 32 <= n && got + 8 <= kScreenBatch; i += 32) {
      __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      auto hit = static_cast<unsigned>(_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_cmpgt_epi32(marksOf(w, marks, kBits), zero))));
      while (hit != 0) {
        hits[got++] = i + 4 * static_cast<size_t>(__builtin_ctz(hit));
        hit &= hit - 1;
      }
    }
  } else {
    // Thirty-two windows at i .. i+31 from four loads shifted by one byte each.
    for (; i + 35 <= n && got + 32 <= kScreenBatch; i += 32) {
      uint32_t lanes[4];
      for (int k = 0; k < 4; ++k) {
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k));
        lanes[k] = static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(marksOf(w, marks, kBits), zero))));
      }
      if ((lanes[0] | lanes[1] | lanes[2] | lanes[3]) == 0) continue;
      for (size_t j = 0; j < 32; ++j) {
        // Load k holds the windows at i + k, i + k + 4 and so on. Window j = 6 is therefore lane 1
        // of load 2, and walking j upwards keeps the hits in text order.
        if ((lanes[j & 3] >> (j >> 2)) & 1) hits[got++] = i + j;
      }
    }
  }
  // With too little room for another full step, the position is handed back for resuming.
  // Otherwise the text ran short and the plain screen finishes the tail from the same i, which
  // keeps the stride in phase.
  if (got + 8 > kScreenBatch || (s.stride_ == 1 && got + 32 > kScreenBatch)) return i;
  return screenPlain(s, p, n, i, hits, got);
}

__attribute__((target("avx2"))) size_t LiteralSet::bucketsAVX2(const LiteralSet& s, const char* p,
                                                               size_t n, size_t i, bucketHit* hits,
                                                               size_t& got) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  __m256i tables[3][2];
  for (int k = 0; k < 3; ++k) {
    for (int h = 0; h < 2; ++h) {
      tables[k][h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.nibbles_[k][h]));
    }
  }
  // Thirty-two starting positions from three loads shifted by one byte each.
  for (; i + 34 <= n && got + 32 <= kScreenBatch; i += 32) {
    __m256i m = _mm256_set1_epi8(-1);
    for (int k = 0; k < 3; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k));
      const __m256i lo = _mm256_shuffle_epi8(tables[k][0], _mm256_and_si256(v, low));
      // There is no per-byte shift, so 16-bit units are shifted and the mask removes the bits that
      // came from the neighbouring byte.
      const __m256i hi =
          _mm256_shuffle_epi8(tables[k][1], _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
      m = _mm256_and_si256(m, _mm256_and_si256(lo, hi));
    }
    // The compare marks the bytes without a bucket; inverted, the bits name the starts to report.
    auto any = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, zero)));
    if (any == 0) continue;
    alignas(32) uint8_t lanes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m);
    for (; any != 0; any &= any - 1) {
      const auto j = static_cast<size_t>(__builtin_ctz(any));
      hits[got++] = {i + j, lanes[j]};
    }
  }
  if (got + 32 > kScreenBatch) return i;
  return bucketsPlain(s, p, n, i, hits, got);
}

#endif

// Returns the first occurrence at or after from, or npos, also when the literal no longer fits.
size_t LiteralSet::findShort(uint32_t id, std::string_view text, size_t from) const {
  const lit& l = lits_[id];
  const size_t len = l.text.size();
  if (from > text.size() || len > text.size() - from) return std::string_view::npos;
  const char* base = text.data();
  if (!l.fold) {
    const void* at = memmem(base + from, text.size() - from, l.text.data(), len);
    return at == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - base);
  }
  // Look for the first byte in either case, then compare the rest.
  const char lo = l.folded[0];
  const char up = (lo >= 'a' && lo <= 'z') ? static_cast<char>(lo - 32) : lo;
  // Two cursors hold the next lower and upper case candidate, and the nearer is tried first. For
  // folded "ab" in "xAyaB" they start at 3 and 1; position 1 fails, the upper cursor moves to the
  // end, and 3 matches.
  size_t nextLo = from, nextUp = from;
  auto next = [&](char c, size_t& pos) {
    const void* at = memchr(base + pos, c, text.size() - pos);
    pos = at == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(at) - base);
  };
  next(lo, nextLo);
  if (up != lo) {
    next(up, nextUp);
  } else {
    // A first byte without a second case parks this cursor at the end, so the minimum follows
    // nextLo alone.
    nextUp = text.size();
  }
  while (true) {
    size_t i = std::min(nextLo, nextUp);
    if (i >= text.size()) return std::string_view::npos;
    if (matchesAt(id, text, i)) return i;
    // Only the cursor that supplied i moves on, so neither case is scanned twice over the same
    // bytes.
    if (i == nextLo) {
      ++nextLo;
      next(lo, nextLo);
    }
    if (i == nextUp && up != lo) {
      ++nextUp;
      next(up, nextUp);
    }
  }
}

bool LiteralSet::matchesAt(uint32_t id, std::string_view text, size_t at) const {
  const lit& l = lits_[id];
  const size_t len = l.text.size();
  // Testing at first keeps the subtraction from wrapping around.
  if (at > text.size() || len > text.size() - at) return false;
  if (!l.fold) return memcmp(text.data() + at, l.text.data(), len) == 0;
  for (size_t k = 0; k < len; ++k) {
    if (AsciiLower(text[at + k]) != l.folded[k]) return false;
  }
  return true;
}

void LiteralSet::Found(std::string_view text, std::vector<char>& found) const {
  found.assign(lits_.size(), 0);
  windows(text, [&](size_t i, uint32_t g) {
    const uint32_t h = hashOf(g);
    for (uint32_t k = first_[h]; k < first_[h + 1]; ++k) {
      const entry& e = index_[k];
      // Different grams can share a hash range, so the gram itself is compared. An offset above i
      // would put the start before the text; offset 2 at window 10 means a start at 8.
      if (e.gram != g || found[e.id] || e.off > i) continue;
      if (matchesAt(e.id, text, i - e.off)) found[e.id] = 1;
    }
    return true;
  });
  midRun(
      text,
      [&](uint32_t id, size_t) {
        found[id] = 1;
        return true;
      },
      [&](uint32_t id) { return found[id] != 0; });
  for (uint32_t id : short_) found[id] = findShort(id, text, 0) != std::string_view::npos;
}

}  // namespace qv::scan
