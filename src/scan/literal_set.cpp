#include "scan/literal_set.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string.h>

#include <algorithm>

#include "base/strings.h"

namespace qv::scan {

uint32_t LiteralSet::load(const char* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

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
  index_.clear();
  short_.clear();
  marks_.assign((size_t{1} << kBits) + 3, 0);
  size_t shortest = 0;
  for (const lit& l : lits_) {
    if (l.text.size() >= 4 && (shortest == 0 || l.text.size() < shortest)) shortest = l.text.size();
  }
  // Every occurrence then covers one looked-at window that starts within its first stride_
  // bytes and ends inside it.
  stride_ = shortest == 0 ? 1 : std::min(kMaxStride, shortest - 3);
  for (uint32_t id = 0; id < lits_.size(); ++id) {
    const lit& l = lits_[id];
    if (l.text.empty()) continue;
    if (l.text.size() < 4) {
      short_.push_back(id);
      continue;
    }
    for (uint32_t off = 0; off < stride_; ++off) {
      uint32_t g = load(l.folded.data() + off);  // already folded
      uint32_t h = hashOf(g);
      marks_[h] = 1;
      index_.push_back({g, id, off});
    }
  }
  std::stable_sort(index_.begin(), index_.end());
  screen_ = screenPlain;
#if defined(__x86_64__)
  // The vector screen is only a faster way to the same windows.
  if (wide && (stride_ == 1 || stride_ == 4) && __builtin_cpu_supports("avx2"))
    screen_ = screenAVX2;
#endif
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
  const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(w, _mm256_set1_epi8('A' - 1)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), w));
  w = _mm256_or_si256(w, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
  const __m256i h =
      _mm256_srli_epi32(_mm256_mullo_epi32(w, _mm256_set1_epi32(static_cast<int>(2654435761u))),
                        static_cast<int>(32 - bits));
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
        if ((lanes[j & 3] >> (j >> 2)) & 1) hits[got++] = i + j;
      }
    }
  }
  if (got + 8 > kScreenBatch || (s.stride_ == 1 && got + 32 > kScreenBatch)) return i;
  return screenPlain(s, p, n, i, hits, got);
}

#endif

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
  size_t nextLo = from, nextUp = from;
  auto next = [&](char c, size_t& pos) {
    const void* at = memchr(base + pos, c, text.size() - pos);
    pos = at == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(at) - base);
  };
  next(lo, nextLo);
  if (up != lo) {
    next(up, nextUp);
  } else {
    nextUp = text.size();
  }
  while (true) {
    size_t i = std::min(nextLo, nextUp);
    if (i >= text.size()) return std::string_view::npos;
    if (matchesAt(id, text, i)) return i;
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
    auto it = std::lower_bound(index_.begin(), index_.end(), entry{g, 0, 0});
    for (; it != index_.end() && it->gram == g; ++it) {
      if (found[it->id] || it->off > i) continue;
      if (matchesAt(it->id, text, i - it->off)) found[it->id] = 1;
    }
    return true;
  });
  for (uint32_t id : short_) found[id] = findShort(id, text, 0) != std::string_view::npos;
}

}  // namespace qv::scan
