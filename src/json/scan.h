// Byte scans shared by the reader and the writer: finding the next byte of a string body
// that needs attention (a quotation mark, a reverse solidus or a control character).
// Internal to the json module.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::json::internal {

/// True for the bytes a string body cannot hold unescaped: '"', '\' and U+0000..U+001F.
inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

/// The first byte in [p, end) for which is_special holds, or `end`.
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash));
    // max(c, 0x1f) == 0x1f exactly when c <= 0x1f as an unsigned byte.
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_max_epu8(chunk, control_max), control_max));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      std::uint64_t q = word ^ (kOnes * '"');
      std::uint64_t b = word ^ (kOnes * '\\');
      // Each term flags its lowest matching byte exactly; only higher bytes can be
      // flagged falsely, so the lowest flag of the union is the first real match.
      std::uint64_t mask = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((word - kOnes * 0x20) & ~word);
      mask &= kHigh;
      if (mask != 0) return p + std::countr_zero(mask) / 8;
      p += 8;
    }
  }
#endif
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace tarnwick::json::internal
