#include "common/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include "common/utf8.h"

namespace tarnwick::unicode {

namespace {

// One case map for the root locale, shared by all threads: ICU's mapping
// functions take it as const and keep no state in it.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_FAILURE(status) ? nullptr : m;
  }();
  return map;
}

using MapFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_with_icu(std::string_view text, MapFunction function) {
  if (root_case_map() == nullptr) return std::string(text);
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = function(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                              text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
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
  return map_with_icu(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  std::string out;
  if (map_ascii(text, out, 'a', 'z')) return out;
  return map_with_icu(text, ucasemap_utf8ToUpper);
}

bool is_white_space(char32_t code_point) {
  if (code_point < 0x80) return ascii_space(static_cast<unsigned char>(code_point));
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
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

}  // namespace tarnwick::unicode
