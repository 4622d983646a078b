#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace irc::detail {

// Where a byte occurs in a stretch of up to 64 bytes, as a bit mask: bit i is
// set when p[i] == c. One pass finds every separator of a short field, which
// costs less than a library search per separator. Reads only [p, p + n).
inline std::uint64_t ByteMask(const char* p, std::size_t n, char c) {
  std::uint64_t mask = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    mask |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)))) << i;
  }
  if (i < n && n >= 16) {
    // The last 16 bytes, less those already counted.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)));
    return mask | std::uint64_t(m >> (i + 16 - n)) << i;
  }
#endif
  for (; i < n; ++i) mask |= std::uint64_t(p[i] == c) << i;
  return mask;
}

// The index of the lowest set bit; mask must not be 0.
inline std::size_t LowestBit(std::uint64_t mask) { return std::size_t(__builtin_ctzll(mask)); }

// Finds one byte in a text front to back, 64 bytes at a time.
class ByteFinder {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  ByteFinder(std::string_view text, char c) : s(text), c(c) { load(0); }

  // The first position of the byte at or after from, or npos.
  std::size_t Next(std::size_t from) {
    if (from < base) load(from);
    for (;;) {
      if (from - base < 64) {
        if (const std::uint64_t m = mask & (~std::uint64_t(0) << (from - base))) return base + LowestBit(m);
      }
      from = std::max(from, base + 64);
      if (from >= s.size()) return npos;
      load(from);
    }
  }

 private:
  void load(std::size_t at) {
    base = at;
    mask = at < s.size() ? ByteMask(s.data() + at, std::min<std::size_t>(64, s.size() - at), c) : 0;
  }

  std::string_view s;
  char c;
  std::size_t base = 0;
  std::uint64_t mask = 0;
};

}  // namespace irc::detail
