#include "common/unicode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::unicode {
namespace {

// Guards full, context-sensitive case mapping (not a per-character table).
TEST(UnicodeTest, CaseMapping) {
  struct Row {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Row rows[] = {
      {"Python", "python", "PYTHON"},
      {"SQL 1.0 [x]", "sql 1.0 [x]", "SQL 1.0 [X]"},
      // The bytes around the letter ranges stay: @ [ ` { and DEL.
      {"@AZ[`az{\x7f@MIXED case Text~", "@az[`az{\x7f@mixed case text~",
       "@AZ[`AZ{\x7f@MIXED CASE TEXT~"},
      // Capital sigma at the end of a word becomes final sigma; inside a word
      // it does not.
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3",  // ΣΟΦΙΑΣ
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82",  // σοφιας
       "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3"},
      {"\xCE\x9F\xCE\xA3 x", "\xCE\xBF\xCF\x82 x", "\xCE\x9F\xCE\xA3 X"},  // ΟΣ x → ος x
      // ß upper-cases to SS; lower-casing leaves it.
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},
      // İ lower-cases to i followed by a combining dot above (root locale).
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // ÉTÉ
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(to_lower(row.text), row.lower);
    EXPECT_EQ(to_upper(row.text), row.upper);
  }
}

// Guards the White_Space property: the full set, and look-alikes that are not
// in it.
TEST(UnicodeTest, WhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(is_white_space(cp));
  }
  const char32_t others[] = {0x00, 0x08, 0x1C, 0x1F, 0x41, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x7F};
  for (char32_t cp : others) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(is_white_space(cp));
  }
}

TEST(UnicodeTest, TrimAndSplitWords) {
  struct Row {
    std::string text;
    std::string trimmed;
    std::vector<std::string> words;
  };
  const Row rows[] = {
      {"", "", {}},
      {" \t\r\n", "", {}},
      {"  kill port  ", "kill port", {"kill", "port"}},
      {"\xC2\x85"
       "a\xE3\x80\x80"
       "b\xC2\xA0",
       "a\xE3\x80\x80"
       "b",
       {"a", "b"}},  // U+0085, U+3000, U+00A0
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},                                    // U+200B is not space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x", {"x"}},  // U+2028, U+2029
      {"caf\xC3\xA9  na\xC3\xAFve", "caf\xC3\xA9  na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(trim(row.text), row.trimmed);
    std::vector<std::string> words;
    for (std::string_view w : split_words(row.text)) words.emplace_back(w);
    EXPECT_EQ(words, row.words);
  }
}

TEST(UnicodeTest, AsciiEqualIgnoreCase) {
  EXPECT_TRUE(ascii_equal_ignore_case("BASH", "bash"));
  EXPECT_TRUE(ascii_equal_ignore_case("Docker", "dOCKER"));
  EXPECT_TRUE(ascii_equal_ignore_case("", ""));
  EXPECT_FALSE(ascii_equal_ignore_case("bash", "bas"));
  EXPECT_FALSE(ascii_equal_ignore_case("bash", "bosh"));
  // Only A-Z fold: É and é differ.
  EXPECT_FALSE(ascii_equal_ignore_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii_equal_ignore_case("[", "{"));
}

}  // namespace
}  // namespace tarnwick::unicode
