/*
 * Pins the exact bytes the JSON writer produces for numbers, strings and nested containers. The
 * number table and the container test read their input with the JSON reader first, so a failure
 * there can come from either side; the other tests build values or text directly. Table rows run
 * under a trace of their input, which names the failing row.
 */
#include "json/writer.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace tarnwick::json {
namespace {

struct Row {
  std::string_view input;
  std::string_view expected;
};

// Guards number values and their rendering: the expected column is the compact rendering of
// the value read from the input, so it also pins how each number was read.
TEST(WriterTest, NumbersRenderInTheShortestFormThatReadsBack) {
  // 18446744073709551615 is the largest unsigned 64-bit integer and stays one; the next number
  // becomes a double and gains an exponent. The same happens below -9223372036854775808, the
  // lowest signed value. 2094371191465826196797e-7 reads as 209437119146582.625, halfway between
  // two shortest texts, and the even one, ending in .62, is expected.
  static constexpr Row kRows[] = {
      {"0", "0"},
      {"1.0", "1.0"},
      {"1e21", "1e21"},
      {"1e20", "1e20"},
      {"1.5e-7", "1.5e-7"},
      {"-0.0", "-0.0"},
      {"-0", "-0.0"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"18446744073709551615", "18446744073709551615"},
      {"0.1", "0.1"},
      {"1e-7", "1e-7"},
      {"123.456", "123.456"},
      {"1e-5", "0.00001"},
      {"0.0001", "0.0001"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"0.3", "0.3"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {"1.23e+2", "123.0"},
      {"100e-2", "1.0"},
      {"3.0e0", "3.0"},
      {"2094371191465826196797e-7", "209437119146582.62"},
      {"1E2", "100.0"},
      {"-1.5E-10", "-1.5e-10"},
      {"1e-400", "0.0"},
      {"0.1e-999999999999", "0.0"},
      {"184467440737095516160.", "1.844674407370955e20"},
      {"1844674407370955161600.5", "1.8446744073709552e21"},
      {"12345678901234567890.123456789e-10", "1234567890.1234567"},
      {"-12", "-12"},
      {"[1,-1,1.0]", "[1,-1,1.0]"},
      {"54937321310030554e-13", "5493.732131003055"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    Result<Value> value = parse(row.input);
    // ASSERT leaves the test at once, so a failed parse is never dereferenced.
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(to_compact(*value), row.expected);
  }
}

TEST(WriterTest, BuiltNumbersRender) {
  // 1 shifted by 63 is above the signed maximum, so it must come out unsigned and positive.
  EXPECT_EQ(to_compact(Value(Array{Value(0), Value(-7), Value(std::uint64_t{1} << 63), Value(0.5),
                                   Value(-1e300), Value(1e-300), Value(-0.0)})),
            "[0,-7,9223372036854775808,0.5,-1e300,1e-300,-0.0]");
  std::string out;
  append_double(out, 1e22);
  out += ' ';
  append_double(out, 123456789012345.6);
  EXPECT_EQ(out, "1e22 123456789012345.6");
}

// Guards the escape table: exactly these escapes and no others.
TEST(WriterTest, StringsEscapeOnlyTheTable) {
  // The row with a zero byte gives its length explicitly, as a string_view made from the bare
  // literal would end at that byte. The long row puts its only escape after a run of ordinary
  // bytes that outlasts a scan block.
  static constexpr Row kRows[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f é € 😀 \u2028", "\"\x7f é € 😀 \u2028\""},
      {"", R"("")"},
      {"a long text without anything to escape in it at all, longer than one block\n",
       R"("a long text without anything to escape in it at all, longer than one block\n")"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    std::string out;
    append_string(out, row.input);
    EXPECT_EQ(out, row.expected);
  }
}

TEST(WriterTest, PrettyAndCompactRenderings) {
  // Names are given out of order, and both renderings must list them in ascending byte order, with
  // "t" before "tags" as its prefix.
  Result<Value> value = parse(
      R"({"tags":["git","undo"],"empty":[],"none":{},"n":55,"t":"a\tb","o":{"k":[{"x":null}]}})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(
      to_compact(*value),
      R"({"empty":[],"n":55,"none":{},"o":{"k":[{"x":null}]},"t":"a\tb","tags":["git","undo"]})");
  EXPECT_EQ(to_pretty(*value),
            "{\n"
            "  \"empty\": [],\n"
            "  \"n\": 55,\n"
            "  \"none\": {},\n"
            "  \"o\": {\n"
            "    \"k\": [\n"
            "      {\n"
            "        \"x\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"t\": \"a\\tb\",\n"
            "  \"tags\": [\n"
            "    \"git\",\n"
            "    \"undo\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_pretty(Value(Array())), "[]");
  EXPECT_EQ(to_pretty(Value(Object())), "{}");
  EXPECT_EQ(to_pretty(Value("x")), "\"x\"");

  // `indent` is the depth of the line the value starts on.
  std::string out = "  \"tags\": ";
  // At depth 1 the elements get four spaces and the closing bracket two; the first line is
  // indented by the caller.
  append_pretty(out, Value(Array{Value("a"), Value(true)}), 1);
  EXPECT_EQ(out, "  \"tags\": [\n    \"a\",\n    true\n  ]");
}

}  // namespace
}  // namespace tarnwick::json
