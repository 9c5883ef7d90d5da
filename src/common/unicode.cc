#include "common/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "common/utf8.h"

namespace tarnwick::unicode {

namespace {

// One code point's case data. The deltas give the simple mappings; a full mapping (one
// code point to several, as SpecialCasing.txt lists them without conditions) is an offset
// into kFullMappings, where a count precedes the code points, 0 meaning none.
struct CaseRecord {
  std::int32_t lower_delta;
  std::int32_t upper_delta;
  std::uint8_t flags;
  std::uint16_t full_lower;
  std::uint16_t full_upper;
};

constexpr std::uint8_t kCased = 1;
constexpr std::uint8_t kCaseIgnorable = 2;

// The tables, written at build time from the Unicode Character Database by
// cmake/unicode_tables.py.
#include "unicode_tables.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

const CaseRecord& record_of(char32_t code_point) {
  if (code_point >= 0x110000) return kCaseRecords[0];
  const std::uint16_t block = kBlockOf[code_point >> kBlockBits];
  const std::uint32_t in_block = code_point & ((1U << kBlockBits) - 1);
  return kCaseRecords[kRecordOf[(static_cast<std::uint32_t>(block) << kBlockBits) + in_block]];
}

// The first byte of the character that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// Whether the nearest character before `start` (or from `pos` on), past any
// case-ignorable ones, is cased. A
// character that is both (U+0345, say) counts as case-ignorable, as in ICU.
bool cased_before(std::string_view text, std::size_t start) {
  while (start > 0) {
    std::size_t previous = previous_start(text, start);
    std::size_t pos = previous;
    const std::uint8_t flags = record_of(utf8::next(text, pos)).flags;
    if ((flags & kCaseIgnorable) == 0) return (flags & kCased) != 0;
    start = previous;
  }
  return false;
}

bool cased_after(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const std::uint8_t flags = record_of(utf8::next(text, pos)).flags;
    if ((flags & kCaseIgnorable) == 0) return (flags & kCased) != 0;
  }
  return false;
}

enum class Mapping { kLower, kUpper };

// Full case mapping of valid UTF-8, with the final-sigma rule of the Unicode Standard
// (Table 3-17) for lower-casing; no language-specific rules.
std::string map_text(std::string_view text, Mapping mapping) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::next(text, pos);
    if (c < 0x80) {
      char byte = static_cast<char>(c);
      if (mapping == Mapping::kLower && byte >= 'A' && byte <= 'Z')
        byte = static_cast<char>(byte + 32);
      if (mapping == Mapping::kUpper && byte >= 'a' && byte <= 'z')
        byte = static_cast<char>(byte - 32);
      out.push_back(byte);
      continue;
    }
    if (mapping == Mapping::kLower && c == kCapitalSigma) {
      const bool final = cased_before(text, start) && !cased_after(text, pos);
      utf8::append(out, final ? kFinalSigma : kSmallSigma);
      continue;
    }
    const CaseRecord& record = record_of(c);
    const std::uint16_t full = mapping == Mapping::kLower ? record.full_lower : record.full_upper;
    if (full != 0) {
      const char32_t count = kFullMappings[full];
      for (char32_t i = 1; i <= count; ++i) utf8::append(out, kFullMappings[full + i]);
      continue;
    }
    const std::int32_t delta = mapping == Mapping::kLower ? record.lower_delta : record.upper_delta;
    utf8::append(out, static_cast<char32_t>(static_cast<std::int32_t>(c) + delta));
  }
  return out;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t repeat(unsigned char c) {
  return 0x0101010101010101ULL * c;
}

// Maps the bytes in [first, last] of an ASCII word by XOR with 0x20: eight at a
// time.
std::uint64_t flip_case_in_range(std::uint64_t word, unsigned char first, unsigned char last) {
  std::uint64_t at_least_first = word + repeat(static_cast<unsigned char>(0x80 - first));
  std::uint64_t above_last = word + repeat(static_cast<unsigned char>(0x7F - last));
  std::uint64_t in_range = at_least_first & ~above_last & kHighBits;
  return word ^ (in_range >> 2);
}

// Case-maps ASCII text in place; false, with `out` unspecified, when a byte is
// not ASCII.
bool map_ascii(std::string_view text, std::string& out, unsigned char first, unsigned char last) {
  out.resize(text.size());
  const char* src = text.data();
  char* dst = out.data();
  std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    if (word & kHighBits) return false;
    word = flip_case_in_range(word, first, last);
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80) return false;
    dst[i] = static_cast<char>(c >= first && c <= last ? c ^ 0x20 : c);
  }
  return true;
}

bool ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  if (map_ascii(text, out, 'A', 'Z')) return out;
  return map_text(text, Mapping::kLower);
}

std::string to_upper(std::string_view text) {
  std::string out;
  if (map_ascii(text, out, 'a', 'z')) return out;
  return map_text(text, Mapping::kUpper);
}

bool is_word_character(char32_t code_point) {
  if (code_point < 0x80) {
    return (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') ||
           (code_point >= '0' && code_point <= '9');
  }
  // The runs are pairs in order: a code point is in one when the first run boundary after
  // it is a last code point (an odd index), or it is a boundary itself.
  const char32_t* after =
      std::upper_bound(std::begin(kWordRanges), std::end(kWordRanges), code_point);
  const auto index = static_cast<std::size_t>(after - std::begin(kWordRanges));
  if (index % 2 == 1) return true;
  return index > 0 && kWordRanges[index - 1] == code_point;
}

bool is_white_space(char32_t code_point) {
  if (code_point < 0x80) return ascii_space(static_cast<unsigned char>(code_point));
  return std::binary_search(std::begin(kWhiteSpace), std::end(kWhiteSpace), code_point);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_white_space(utf8::next(text, pos))) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_white_space(utf8::next(text, pos))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t start = pos;
    bool space = is_white_space(utf8::next(text, pos));
    if (space) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, start - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::string_view unicode_version() {
  return kUnicodeVersion;
}

}  // namespace tarnwick::unicode
