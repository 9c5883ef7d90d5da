// UTF-8 helpers on byte strings: validation, lossy decoding, code point walking and
// character-safe cuts. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

/// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

/// Decodes `bytes`, replacing each invalid sequence by U+FFFD. Follows the maximal-subpart
/// rule: a truncated but otherwise valid prefix of a sequence becomes one U+FFFD, and every
/// other bad byte becomes its own U+FFFD.
std::string decode_lossy(std::string_view bytes);

/// The longest prefix of `text` that is at most `max_bytes` long and does not split a
/// character. REQUIRES: `text` is valid UTF-8.
std::string_view cut(std::string_view text, std::size_t max_bytes);

/// Number of code points in valid UTF-8 `text`.
std::size_t char_count(std::string_view text);

/// Appends the UTF-8 encoding of `code_point` to `out`. REQUIRES: a Unicode scalar value.
void append(std::string& out, char32_t code_point);

/// Decodes the code point that starts at `pos` and advances `pos` past it.
/// REQUIRES: `text` is valid UTF-8 and pos < text.size().
char32_t next(std::string_view text, std::size_t& pos);

}  // namespace tarnwick::utf8
