#include "common/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::utf8 {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// Guards the validator against accepting overlongs, surrogates and out-of-range
// sequences.
TEST(Utf8Test, Validation) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii text, long enough for the word loop", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},      // U+20AC
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xED\x9F\xBF", true},      // U+D7FF
      {"\xEE\x80\x80", true},      // U+E000
      {"\xC0\xAF", false},         // overlong "/"
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // U+D800 surrogate
      {"\xED\xBF\xBF", false},      // U+DFFF surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},              // lone continuation byte
      {"abc\xC3", false},           // truncated at the end
      {"abcdefgh\xE2\x82", false},  // truncated after the word loop
      {"\xE2\x82"
       "abcdefghijk",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.bytes));
    EXPECT_EQ(is_valid(row.bytes), row.valid);
  }
}

// Guards the maximal-subpart rule: one U+FFFD per truncated valid prefix, one
// per other bad byte.
TEST(Utf8Test, DecodeLossyUsesMaximalSubparts) {
  struct Row {
    std::string bytes;
    std::string expected;
  };
  const Row rows[] = {
      {"ok", "ok"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},  // truncated three-byte sequence
      {"\xE2\x82"
       "a",
       kFffd + "a"},
      {"\xF0\x9F\x98", kFffd},  // truncated four-byte sequence
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", kFffd + "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", kFffd + kFffd},              // C0 never starts a sequence
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},  // 80 is not allowed after E0
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate: each byte on its own
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\x80\x80", kFffd + kFffd},
      {"\xC3"
       "\xC3\xA9",
       kFffd + "\xC3\xA9"},
      // The Unicode Standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.bytes));
    EXPECT_EQ(decode_lossy(row.bytes), row.expected);
  }
}

// Guards cuts against splitting a multi-byte character.
TEST(Utf8Test, CutNeverSplitsACharacter) {
  struct Row {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Row rows[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"ab\xC3\xA9", 3, "ab"},  // é would be split
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // €€ cut inside the second
      {"\xE2\x82\xAC", 2, ""},
      {"a\xF0\x9F\x98\x80", 4, "a"},
      {"a\xF0\x9F\x98\x80"
       "b",
       5, "a\xF0\x9F\x98\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text) + " at " + std::to_string(row.max));
    EXPECT_EQ(cut(row.text, row.max), row.expected);
  }
}

TEST(Utf8Test, CountAppendAndNextRoundTrip) {
  const char32_t points[] = {0x41,   0x7F,   0x80,    0xE9,    0x7FF,   0x800,
                             0x20AC, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF};
  std::string text;
  for (char32_t cp : points) append(text, cp);
  EXPECT_TRUE(is_valid(text));
  EXPECT_EQ(char_count(text), std::size(points));
  std::size_t pos = 0;
  for (char32_t cp : points) {
    ASSERT_LT(pos, text.size());
    EXPECT_EQ(next(text, pos), cp);
  }
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(char_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
}  // namespace tarnwick::utf8
