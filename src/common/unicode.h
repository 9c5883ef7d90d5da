// Unicode text services: full case mapping, the White_Space property and the word and
// trimming rules built on it, from tables generated at build time out of the Unicode
// Character Database, so every platform maps alike. ASCII text takes a fast path.
// All inputs are valid UTF-8. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::unicode {

/// Full lower-case mapping, context-sensitive (Greek capital sigma becomes final sigma at
/// the end of a word).
std::string to_lower(std::string_view text);

/// Full upper-case mapping (ß becomes SS).
std::string to_upper(std::string_view text);

/// True for characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

/// True for the characters of words in any script: Alphabetic ones, decimal digits and
/// combining marks.
bool is_word_character(char32_t code_point);

/// `text` without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

/// The maximal runs of non-White_Space characters, in order.
std::vector<std::string_view> split_words(std::string_view text);

/// Same length in bytes and equal after mapping A-Z to a-z; other bytes compare exactly.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);

/// The version of the Unicode Character Database the tables were made from ("15.0.0").
std::string_view unicode_version();

}  // namespace tarnwick::unicode
