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

struct ByteTable {
  bool at[256] = {};
};

// The bytes a string body cannot hold unescaped: '"', '\' and U+0000..U+001F.
inline constexpr ByteTable kSpecial = [] {
  ByteTable table;
  for (int c = 0; c < 0x20; ++c) table.at[c] = true;
  table.at[static_cast<unsigned char>('"')] = true;
  table.at[static_cast<unsigned char>('\\')] = true;
  return table;
}();

inline bool is_special(unsigned char c) {
  return kSpecial.at[c];
}

// Marks the special bytes of `word` in the high bit of each byte. Each term marks its
// lowest match exactly and can mark falsely only above a real match, so the lowest mark of
// the union is the first special byte.
inline std::uint64_t special_mask(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t quote = word ^ (kOnes * '"');
  std::uint64_t backslash = word ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((word - kOnes * 0x20) & ~word)) &
         kHigh;
}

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
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      std::uint64_t mask = special_mask(word);
      if (mask != 0) return p + std::countr_zero(mask) / 8;
      p += 8;
    }
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace tarnwick::json::internal
