// The generated tables against ICU, code point by code point: lower- and upper-casing each
// one alone, the final-sigma rule with each one around a capital sigma, and White_Space.
// ICU is a dependency of this test only.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include "common/unicode.h"
#include "common/utf8.h"

namespace tarnwick::unicode {
namespace {

using MapFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string icu_map(std::string_view text, MapFunction function) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  std::string out(text.size() * 3 + 16, '\0');
  int32_t length = function(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                            static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool is_scalar(char32_t c) {
  return c < 0xD800 || (c > 0xDFFF && c < 0x110000);
}

std::string utf8_of(char32_t c) {
  std::string out;
  utf8::append(out, c);
  return out;
}

// Each row wraps every code point X in a context; the segments are separated by a space,
// which is neither cased nor case-ignorable, so each segment is mapped on its own. A
// mismatching batch is searched again segment by segment to name the code point.
TEST(UnicodeIcuTest, EveryCodePointMapsAsIcuDoes) {
  const std::string sigma = "\xCE\xA3";
  struct Context {
    const char* name;
    std::string before;
    std::string after;
  };
  const Context contexts[] = {
      {"alone", "", ""},
      {"before a final sigma (X ignorable or cased)", "a", sigma},
      {"after a word's sigma (X cased or not)", "a" + sigma, ""},
      {"between a sigma and a letter", "a" + sigma, "b"},
      {"a sigma's only neighbour", "", sigma},
  };
  constexpr char32_t kBatch = 4096;
  for (const Context& context : contexts) {
    SCOPED_TRACE(context.name);
    for (char32_t first = 0; first < 0x110000; first += kBatch) {
      std::string batch;
      for (char32_t c = first; c < first + kBatch; ++c) {
        if (!is_scalar(c)) continue;
        batch += context.before + utf8_of(c) + context.after + ' ';
      }
      // Upper-casing has no context rule: once alone is enough.
      const bool upper = context.before.empty() && context.after.empty();
      if (to_lower(batch) == icu_map(batch, ucasemap_utf8ToLower) &&
          (!upper || to_upper(batch) == icu_map(batch, ucasemap_utf8ToUpper))) {
        continue;
      }
      for (char32_t c = first; c < first + kBatch; ++c) {
        if (!is_scalar(c)) continue;
        const std::string text = context.before + utf8_of(c) + context.after;
        EXPECT_EQ(to_lower(text), icu_map(text, ucasemap_utf8ToLower)) << "U+" << std::hex << +c;
        if (upper) {
          EXPECT_EQ(to_upper(text), icu_map(text, ucasemap_utf8ToUpper)) << "U+" << std::hex << +c;
        }
      }
    }
  }
}

TEST(UnicodeIcuTest, WhiteSpaceAsIcu) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    ASSERT_EQ(is_white_space(c), u_isUWhiteSpace(static_cast<UChar32>(c)) != 0)
        << "U+" << std::hex << +c;
  }
}

// Word characters: Alphabetic, decimal digits and marks, as ICU classes them.
TEST(UnicodeIcuTest, WordCharactersAsIcu) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    const auto icu = static_cast<UChar32>(c);
    const std::int8_t type = u_charType(icu);
    const bool word = u_isUAlphabetic(icu) != 0 || type == U_DECIMAL_DIGIT_NUMBER ||
                      type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
                      type == U_ENCLOSING_MARK;
    ASSERT_EQ(is_word_character(c), word) << std::hex << static_cast<unsigned>(c);
  }
}

// The tables and ICU must read the same version of the database for the rows above to hold.
TEST(UnicodeIcuTest, SameUnicodeVersionAsIcu) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  std::string icu(text);
  // ICU writes "15.0" for 15.0.0.
  EXPECT_EQ(std::string(unicode_version()).substr(0, icu.size()), icu);
}

}  // namespace
}  // namespace tarnwick::unicode
