/*
 * Pins what callers of parse can observe: the exact fault texts with their positions, the nesting
 * limit, the kind chosen for each number, the handling of repeated names, string escapes and the
 * rounding of long decimals. Refusals are compared as whole messages through verdict, so a change
 * in wording or by one column fails a test. Accepted texts are checked either through the Value
 * accessors or by rendering them with to_compact, which makes the last two kinds of expectation
 * depend on the writer as well.
 */
#include "json/reader.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace tarnwick::json {
namespace {

// An expected text is the whole error message, byte for byte; an empty text means accepted.
struct Row {
  std::string_view input;
  std::string_view expected;
};

// Folds both outcomes into one string, so a single comparison covers accepted and refused rows,
// and a row that is wrongly refused shows its message in the failure.
std::string verdict(const Result<Value>& result) {
  return result ? "" : result.error().message;
}

// Guards every syntax description with its position, on the first line and on later ones.
TEST(ParseTest, SyntaxFaultsAreDescribedAtTheirPositions) {
  static constexpr Row kRows[] = {
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul!", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"hello", "expected value at line 1 column 1"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e309]", "number out of range at line 1 column 6"},
      {"123456789012345678901234567890e300", "number out of range at line 1 column 34"},
      {"\"a\x01"
       "b\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[0x1]", "expected `,` or `]` at line 1 column 3"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[\"\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"[\n  1,\n  2\n  3\n]", "expected `,` or `]` at line 4 column 3"},
      {"{\n  \"a\": 1,\n  \"b\": tru\n}", "expected ident at line 4 column 0"},
      {"[\n  \"ok\",\n  \"bad\tx\"\n]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 7"},
      {"\n\n   ]", "expected value at line 3 column 4"},
      {"{\r\n\"a\":\r\n}", "expected value at line 3 column 1"},
      {"[1e999999999999]", "number out of range at line 1 column 13"},
      {"[0e999999999999]", ""},
      {"[1e-999999999999]", ""},
      {"[-0]", ""},
      {"true false", "trailing characters at line 1 column 6"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(verdict(parse(row.input)), row.expected);
  }
}

// Unlike the "" row above, a default view has a null data pointer, so this shows that the size
// alone decides where the text ends.
TEST(ParseTest, EmptyViewIsRefused) {
  EXPECT_EQ(verdict(parse(std::string_view())), "EOF while parsing a value at line 1 column 0");
}

TEST(ParseTest, NestingStopsAtTheHundredTwentyEighthLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string objects;
  // Each round opens one object whose only member is the next object. The 1 gives the innermost
  // member a value, and 127 braces close them all.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(127, '}');
  Result<Value> nested = parse(objects);
  EXPECT_TRUE(nested.ok());

  // The brackets balance, so depth is the only ground for refusal. The 128th bracket is also the
  // 128th byte, which gives the column.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(verdict(parse(deep)), "recursion limit exceeded at line 1 column 128");
  // Far deeper input is refused at the same place without exhausting the stack.
  EXPECT_EQ(verdict(parse(std::string(100000, '['))),
            "recursion limit exceeded at line 1 column 128");
  // The depth limit is not reached here: after the first brace a member name is due, so the second
  // brace is refused as a key at column 2 of the second line.
  EXPECT_EQ(verdict(parse("[\n" + std::string(200000, '{'))),
            "key must be a string at line 2 column 2");
  // Each repetition is 6 bytes long and opens two levels, an object and an array. The 128th level
  // is therefore the bracket that ends the 64th repetition, and 64 times 6 is 384.
  std::string mixed;
  for (int i = 0; i < 50000; ++i) mixed += "{\"k\":[";
  EXPECT_EQ(verdict(parse(mixed)), "recursion limit exceeded at line 1 column 384");
}

// Non-negative integers up to 2^64-1 are unsigned, negative ones down to -2^63 signed, and
// everything else (fractions, exponents, -0, integers out of range) a double.
TEST(ParseTest, NumbersKeepTheirKinds) {
  Result<Value> value = parse(
      "[0,18446744073709551615,-1,-9223372036854775808,-0,1.5,1e2,"
      "18446744073709551616,-9223372036854775809]");
  // ASSERT rather than EXPECT, because the lines below read the value and must not run on a
  // refused text.
  ASSERT_TRUE(value.ok());
  const Array& a = value->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::kUnsigned);
  EXPECT_EQ(a[1].as_unsigned(), 18446744073709551615ULL);
  EXPECT_EQ(a[2].as_signed(), -1);
  EXPECT_EQ(a[3].as_signed(), INT64_MIN);
  ASSERT_EQ(a[4].kind(), Value::Kind::kDouble);
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(a[4].as_double()));
  EXPECT_EQ(a[5].as_double(), 1.5);
  EXPECT_EQ(a[6].as_double(), 100.0);
  EXPECT_EQ(a[7].as_double(), 18446744073709551616.0);
  // The text is one below -2^63, which no double can hold; the nearest one is -2^63 itself. The
  // neighbour above, 2^64, is exact.
  EXPECT_EQ(a[8].as_double(), -9223372036854775808.0);
}

TEST(ParseTest, ObjectsKeepTheLastOfRepeatedNamesInByteOrder) {
  Result<Value> value = parse(R"({"b":1,"a":{"x":1},"\u00e9":0,"B":2,"a":[true]})");
  ASSERT_TRUE(value.ok());
  // The second "a" replaces the whole object of the first; nothing is merged. Order goes by byte
  // value: B is 0x42, a is 0x61, and the UTF-8 form of é starts with 0xC3, so it comes last.
  EXPECT_EQ(to_compact(*value), R"({"B":2,"a":[true],"b":1,"é":0})");
}

TEST(ParseTest, StringsDecodeEveryEscape) {
  Result<Value> value = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000")");
  ASSERT_TRUE(value.ok());
  // The NUL is appended as a char, since a string built from a plain literal would stop at it and
  // the comparison would miss the last escape.
  EXPECT_EQ(value->as_string(), std::string("\"\\/\b\f\n\r\tAé€😀") + '\0');
}

// A decimal is read by scaling its significand by one power of ten in double precision, which
// does not round every long decimal correctly: the shortest text of a double may read back a
// step or two away. Each reading, and so its compact rendering, is pinned digit for digit.
TEST(ReaderTest, LongDecimalsAreScaledNotCorrectlyRounded) {
  struct Case {
    std::string text;
    std::string compact;
  };
  // The cases come in pairs: the second text of a pair is the rendering expected from the first.
  // Reading it again moves the last digits, as from 1.1111111131111111e20 to
  // 1.1111111131111113e20, so rendering and reading back is not a stable round trip for these
  // values.
  const Case cases[] = {
      {"[-0."
       "00000000000000000000000000000000000000000000000000000000000044674407370"
       "9551615]",
       "[-4.4674407370955164e-61]"},
      {"[-4.4674407370955164e-61]", "[-4.467440737095517e-61]"},
      {"[-0."
       "00000044444444444444444444444444444444444444440000000000000000000000000"
       "1]",
       "[-4.4444444444444444e-7]"},
      {"[-4.4444444444444444e-7]", "[-4.4444444444444454e-7]"},
      // An integer past 2^64 is a double: a request id like this one is echoed
      // as the first text, and that text reads as the second.
      {"111111111311111111111", "1.1111111131111111e20"},
      {"1.1111111131111111e20", "1.1111111131111113e20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_TRUE(value.ok()) << value.error().message;
    // Compared as text, because a double literal here would be rounded by other rules than the
    // reader's.
    EXPECT_EQ(to_compact(*value), c.compact);
  }
}

}  // namespace
}  // namespace tarnwick::json
