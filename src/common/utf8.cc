/*
 * Checks, repairs, cuts, counts, encodes and decodes UTF-8 held in byte strings. Untrusted bytes
 * go through is_valid or decode_lossy, which both walk the input with sequence_length and so agree
 * on what is well formed. The other readers (cut, char_count and next) only look at lead and
 * continuation bits and rely on their text being valid already. No state is kept between calls;
 * next leaves the position with its caller.
 */
#include "common/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence that starts at `pos`, or the length of
// its maximal subpart (at least 1) with `valid` false. Follows Table 3-7 of the
// Unicode Standard.
std::size_t sequence_length(const unsigned char* s, std::size_t size, std::size_t pos,
                            bool& valid) {
  unsigned char lead = s[pos];
  valid = false;
  if (lead < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t needed;
  // Narrowing the second byte is enough to keep out overlongs (after E0 and F0), surrogates (after
  // ED) and values above U+10FFFF (after F4). For ED A0 80, A0 exceeds 9F, so the length is 1 and
  // the walk resumes at A0.
  unsigned char lo = 0x80, hi = 0xBF;  // Range of the second byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
  } else if (lead == 0xE0) {
    needed = 3;
    lo = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEC) {
    needed = 3;
  } else if (lead == 0xED) {
    needed = 3;
    hi = 0x9F;
  } else if (lead >= 0xEE && lead <= 0xEF) {
    needed = 3;
  } else if (lead == 0xF0) {
    needed = 4;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    needed = 4;
  } else if (lead == 0xF4) {
    needed = 4;
    hi = 0x8F;
  } else {
    // 80 to C1 and F5 to FF start no well-formed sequence.
    return 1;
  }
  std::size_t i = 1;
  for (; i < needed; ++i) {
    if (pos + i >= size) return i;
    unsigned char c = s[pos + i];
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    // The offending byte is left out of the length because it may start a character itself: C3 C3
    // A9 gives one bad byte, then a whole é.
    if (c < min || c > max) return i;
  }
  valid = true;
  return needed;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    // ASCII runs are the common case in a vault file: 16 bytes at a time where
    // SSE2 is available, then eight.
#if defined(__SSE2__)
    while (pos + 16 <= size) {
      auto high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos))));
      if (high != 0) {
        // Bit i of the mask is the top bit of byte i, so the lowest set bit is the distance to the
        // first non-ASCII byte.
        pos += static_cast<std::size_t>(std::countr_zero(high));
        break;
      }
      pos += 16;
    }
#endif
    while (pos + 8 <= size) {
      std::uint64_t word;
      // The copy avoids an unaligned read; the mask is the same for each byte, so byte order does
      // not matter.
      std::memcpy(&word, s + pos, 8);
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    // The block loops can end exactly at the end, where s[pos] must not be read.
    if (pos >= size) break;
    if (s[pos] < 0x80) {
      ++pos;
      continue;
    }
    bool valid;
    std::size_t length = sequence_length(s, size, pos, valid);
    if (!valid) return false;
    pos += length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  std::string out;
  // Only a starting size: one bad byte grows to three.
  out.reserve(size);
  std::size_t pos = 0;
  while (pos < size) {
    bool valid;
    std::size_t length = sequence_length(s, size, pos, valid);
    if (valid) {
      out.append(bytes.data() + pos, length);
    } else {
      out.append(kReplacement);
    }
    pos += length;
  }
  return out;
}

std::string_view cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped, and is in range because the text is longer than
  // max_bytes. Cutting "abé" at 3 finds A9 there, steps back to C3 and keeps "ab".
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would
  // be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

char32_t next(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // Testing upper bounds alone suffices, as valid text has no continuation byte at a character's
  // start.
  if (lead < 0xE0) {
    char32_t cp = ((lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if (lead < 0xF0) {
    char32_t cp = ((lead & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  char32_t cp = ((lead & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) |
                ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
  pos += 4;
  return cp;
}

}  // namespace tarnwick::utf8
