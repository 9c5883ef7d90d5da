#include "json/reader.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace tarnwick::json {
namespace {

// Expected texts are the reference reader's, byte for byte; an empty text means accepted.
struct Row {
  std::string_view input;
  std::string_view expected;
};

std::string verdict(const Result<Value>& result) {
  return result ? "" : result.error().message;
}

// Guards every syntax description with its position, on the first line and on later ones.
TEST(ParseTest, SyntaxFaultsMatchTheReference) {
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

TEST(ParseTest, EmptyViewIsRefused) {
  EXPECT_EQ(verdict(parse(std::string_view())), "EOF while parsing a value at line 1 column 0");
  auto record = decode_record(std::string_view(), RecordSpec{"R", {}, false});
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().message, "EOF while parsing a value at line 1 column 0");
}

TEST(ParseTest, NestingStopsAtTheHundredTwentyEighthLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(127, '}');
  Result<Value> nested = parse(objects);
  EXPECT_TRUE(nested.ok());

  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(verdict(parse(deep)), "recursion limit exceeded at line 1 column 128");
  // Far deeper input is refused at the same place without exhausting the stack.
  EXPECT_EQ(verdict(parse(std::string(100000, '['))),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(verdict(parse("[\n" + std::string(200000, '{'))),
            "key must be a string at line 2 column 2");
  std::string mixed;
  for (int i = 0; i < 50000; ++i) mixed += "{\"k\":[";
  EXPECT_EQ(verdict(parse(mixed)), "recursion limit exceeded at line 1 column 384");
}

TEST(ParseTest, NumbersKeepTheReferenceKinds) {
  Result<Value> value = parse(
      "[0,18446744073709551615,-1,-9223372036854775808,-0,1.5,1e2,"
      "18446744073709551616,-9223372036854775809]");
  ASSERT_TRUE(value.ok());
  const Array& a = value->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::kUnsigned);
  EXPECT_EQ(a[1].as_unsigned(), 18446744073709551615ULL);
  EXPECT_EQ(a[2].as_signed(), -1);
  EXPECT_EQ(a[3].as_signed(), INT64_MIN);
  ASSERT_EQ(a[4].kind(), Value::Kind::kDouble);
  EXPECT_TRUE(std::signbit(a[4].as_double()));
  EXPECT_EQ(a[5].as_double(), 1.5);
  EXPECT_EQ(a[6].as_double(), 100.0);
  EXPECT_EQ(a[7].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[8].as_double(), -9223372036854775808.0);
}

TEST(ParseTest, ObjectsKeepTheLastOfRepeatedNamesInByteOrder) {
  Result<Value> value = parse(R"({"b":1,"a":{"x":1},"\u00e9":0,"B":2,"a":[true]})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(to_compact(*value), R"({"B":2,"a":[true],"b":1,"é":0})");
}

TEST(ParseTest, StringsDecodeEveryEscape) {
  Result<Value> value = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000")");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->as_string(), std::string("\"\\/\b\f\n\r\tAé€😀") + '\0');
}

// The request record, as the MCP transport reads it.
constexpr FieldSpec kRequestFields[] = {
    {"jsonrpc", FieldKind::kString},
    {"id", FieldKind::kOptionalValue},
    {"method", FieldKind::kString},
    {"params", FieldKind::kOptionalValue},
};
constexpr RecordSpec kRequest{"JsonRpcRequest", kRequestFields, true};

// Guards the record faults (missing, duplicate, wrong type, length), members skipped
// unconverted, and syntax faults met inside a record.
TEST(DecodeRecordTest, RequestVerdictsMatchTheReference) {
  static constexpr Row kRows[] = {
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}", ""},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"params\":{\"a\":[1,2]}}", ""},
      {"[\"2.0\",null,\"ping\",null]", ""},
      {"{}", "missing field `jsonrpc` at line 1 column 2"},
      {"{\"jsonrpc\":\"2.0\"}", "missing field `method` at line 1 column 17"},
      {"{\"method\":\"m\",\"jsonrpc\":\"2.0\",\"method\":\"n\"}",
       "duplicate field `method` at line 1 column 38"},
      {"{\"id\":1,\"id\":2}", "duplicate field `id` at line 1 column 12"},
      {"{\"jsonrpc\" : \"2.0\" , \"\\u0069d\":1, \"id\" :2}",
       "duplicate field `id` at line 1 column 39"},
      {"{\"jsonrpc\":5,\"method\":\"m\"}",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"{\"jsonrpc\":-5,\"method\":\"m\"}",
       "invalid type: integer `-5`, expected a string at line 1 column 13"},
      {"{\"jsonrpc\":1.5,\"method\":\"m\"}",
       "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
      {"{\"jsonrpc\":1e21,\"method\":\"m\"}",
       "invalid type: floating point `1000000000000000000000`, expected a string at line 1 column "
       "15"},
      {"{\"jsonrpc\":true,\"method\":\"m\"}",
       "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {"{\"jsonrpc\":null,\"method\":\"m\"}",
       "invalid type: null, expected a string at line 1 column 15"},
      {"{\"jsonrpc\":[1],\"method\":\"m\"}",
       "invalid type: sequence, expected a string at line 1 column 11"},
      {"{\"jsonrpc\":{},\"method\":\"m\"}",
       "invalid type: map, expected a string at line 1 column 11"},
      {"{\"jsonrpc\":\"2.0\",\"method\":false}",
       "invalid type: boolean `false`, expected a string at line 1 column 31"},
      {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct JsonRpcRequest at line 1 column 4"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {"\"hello\"",
       "invalid type: string \"hello\", expected struct JsonRpcRequest at line 1 column 7"},
      {"\"tab\\there \\u00e9 \\u0301\"",
       "invalid type: string \"tab\\there é \\u{301}\", expected struct JsonRpcRequest at line 1 "
       "column 25"},
      {"-2.5",
       "invalid type: floating point `-2.5`, expected struct JsonRpcRequest at line 1 column 4"},
      {"1e-7",
       "invalid type: floating point `0.0000001`, expected struct JsonRpcRequest at line 1 column "
       "4"},
      {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
      {"[\"2.0\"]",
       "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 column 7"},
      {"[\"2.0\",1]",
       "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
      {"[\"2.0\",1,\"m\"]",
       "invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 13"},
      {"[\"2.0\",1,\"m\",{},5]", "trailing characters at line 1 column 17"},
      {"[\"2.0\",1,\"m\",{},]", "trailing comma at line 1 column 17"},
      {"[\"2.0\",1,\"m\",{}", "EOF while parsing a list at line 1 column 15"},
      {"[5,1,\"m\",{}]", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"extra\":1e999}", ""},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"extra\":\"\\udead\"}", ""},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"extra\":18446744073709551616}", ""},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"x\":-}", "invalid number at line 1 column 36"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"x\":[1,]}", "expected value at line 1 column 38"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"x\":{\"a\":1,}}",
       "key must be a string at line 1 column 42"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 36"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"x\":1.}", "invalid number at line 1 column 37"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":1e999}",
       "number out of range at line 1 column 40"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":\"\\udead\"}",
       "lone leading surrogate in hex escape at line 1 column 42"},
      {"{\"jsonrpc\":\"2.0\"", "EOF while parsing an object at line 1 column 16"},
      {"{\"jsonrpc\"", "EOF while parsing an object at line 1 column 10"},
      {"{\"jsonrpc\":", "EOF while parsing a value at line 1 column 11"},
      {"{\"jsonrpc\":\"2.0\",}", "trailing comma at line 1 column 18"},
      {"{\"jsonrpc\":\"2.0\" \"method\":\"m\"}", "expected `,` or `}` at line 1 column 18"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\"} x", "trailing characters at line 1 column 32"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\"}{}", "trailing characters at line 1 column 31"},
      {"{\"jsonrpc\":nul}", "expected ident at line 1 column 15"},
      {"{\"jsonrpc\":tru,\"method\":\"m\"}", "expected ident at line 1 column 15"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":null}", ""},
      {"hello", "expected value at line 1 column 1"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    auto result = decode_record(row.input, kRequest);
    EXPECT_EQ(result ? "" : result.error().message, row.expected);
  }
}

TEST(DecodeRecordTest, OptionalFieldsTellAbsentFromNull) {
  auto absent = decode_record(R"({"method":"m","jsonrpc":"2.0","x":[1]})", kRequest);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(std::get<std::string>((*absent)[0]), "2.0");
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*absent)[1]));
  EXPECT_EQ(std::get<std::string>((*absent)[2]), "m");
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*absent)[3]));

  auto present =
      decode_record(R"({"jsonrpc":"2.0","id":null,"method":"m","params":{"b":[1,"x"]}})", kRequest);
  ASSERT_TRUE(present.ok());
  ASSERT_TRUE(std::holds_alternative<Value>((*present)[1]));
  EXPECT_TRUE(std::get<Value>((*present)[1]).is_null());
  EXPECT_EQ(to_compact(std::get<Value>((*present)[3])), R"({"b":[1,"x"]})");

  auto array_form = decode_record(R"(["2.0","7","m",null])", kRequest);
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(std::get<Value>((*array_form)[1]).as_string(), "7");
  EXPECT_TRUE(std::get<Value>((*array_form)[3]).is_null());
}

TEST(DecodeRecordTest, ValuesInsideARecordShareTheDepthLimit) {
  // The record is the first level, so a value in it may open 126 more.
  std::string ok = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(126, '[') +
                   std::string(126, ']') + "}";
  EXPECT_TRUE(decode_record(ok, kRequest).ok());
  std::string deep = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(100000, '[');
  auto result = decode_record(deep, kRequest);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "recursion limit exceeded at line 1 column 166");
  // A member the record does not know is skipped whatever its depth.
  std::string skipped = R"({"jsonrpc":"2.0","method":"m","x":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}";
  EXPECT_TRUE(decode_record(skipped, kRequest).ok());
}

// The vault's snippet record.
constexpr FieldSpec kSnippetFields[] = {
    {"id", FieldKind::kString},
    {"title", FieldKind::kString},
    {"code", FieldKind::kString},
    {"language", FieldKind::kString},
    {"tags", FieldKind::kStringList},
    {"description", FieldKind::kString},
    {"is_template", FieldKind::kBool},
    {"variables", FieldKind::kStringList},
    {"usage_count", FieldKind::kUnsigned},
    {"created_at", FieldKind::kString},
    {"updated_at", FieldKind::kString},
};
constexpr RecordSpec kSnippet{"Snippet", kSnippetFields, false};

// Guards the vault's acceptance rules: exact types, the u64 range, every key required,
// unknown keys skipped, and positions on later lines.
TEST(DecodeRecordArrayTest, VaultVerdictsMatchTheReference) {
  static constexpr Row kRows[] = {
      // accepted: accepted 2
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  },\n  {\n    \"id\": \"seed-1\",\n    "
       "\"title\": \"T\",\n    \"code\": \"c\",\n    \"language\": \"bash\",\n    \"tags\": [\n    "
       "  \"a\"\n    ],\n    \"description\": \"\",\n    \"is_template\": false,\n    "
       "\"variables\": [],\n    \"usage_count\": 3,\n    \"created_at\": \"x\",\n    "
       "\"updated_at\": \"y\"\n  }\n]",
       ""},
      // extra members skipped: accepted 1
      {"[\n  {\n    \"extra\": [[[1e999, \"\\udead\", 18446744073709551616]]],\n    \"id\": "
       "\"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    \"language\": \"bash\",\n    "
       "\"tags\": [\n      \"a\"\n    ],\n    \"description\": \"\",\n    \"is_template\": "
       "false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    \"created_at\": \"x\",\n    "
       "\"updated_at\": \"y\"\n  }\n]",
       ""},
      // u64 max: accepted 1
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": "
       "18446744073709551615,\n    \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       ""},
      // u64 negative: refused: invalid value: integer `-1`, expected u64 at line 13 column 21
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": -1,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid value: integer `-1`, expected u64 at line 13 column 21"},
      // u64 fraction: refused: invalid type: floating point `7`, expected u64 at line 13 column 22
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 7.0,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: floating point `7`, expected u64 at line 13 column 22"},
      // u64 exponent: refused: invalid type: floating point `100`, expected u64 at line 13 column
      // 22
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 1e2,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: floating point `100`, expected u64 at line 13 column 22"},
      // u64 too large: refused: invalid type: floating point `18446744073709552000`, expected u64
      // at line 13 column 39
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": "
       "18446744073709551616,\n    \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: floating point `18446744073709552000`, expected u64 at line 13 column 39"},
      // u64 minus zero: refused: invalid type: floating point `-0`, expected u64 at line 13 column
      // 21
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": -0,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: floating point `-0`, expected u64 at line 13 column 21"},
      // u64 string: refused: invalid type: string "5", expected u64 at line 13 column 22
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": \"5\",\n  "
       "  \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: string \"5\", expected u64 at line 13 column 22"},
      // bool string: refused: invalid type: string "yes", expected a boolean at line 11 column 24
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": \"yes\",\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: string \"yes\", expected a boolean at line 11 column 24"},
      // bool null: refused: invalid type: null, expected a boolean at line 11 column 23
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": null,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: null, expected a boolean at line 11 column 23"},
      // tags non-string: refused: invalid type: integer `1`, expected a string at line 7 column 19
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\"a\", 1],\n    \"description\": \"\",\n    "
       "\"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: integer `1`, expected a string at line 7 column 19"},
      // tags not list: refused: invalid type: string "a", expected a sequence at line 7 column 15
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": \"a\",\n    \"description\": \"\",\n    "
       "\"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: string \"a\", expected a sequence at line 7 column 15"},
      // title null: refused: invalid type: null, expected a string at line 4 column 17
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": null,\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: null, expected a string at line 4 column 17"},
      // missing in second: refused: missing field `usage_count` at line 30 column 3
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  },\n  {\n    \"id\": \"seed-1\",\n    "
       "\"title\": \"T\",\n    \"code\": \"c\",\n    \"language\": \"bash\",\n    \"tags\": [\n    "
       "  \"a\"\n    ],\n    \"description\": \"\",\n    \"is_template\": false,\n    "
       "\"variables\": [],\n    \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "missing field `usage_count` at line 30 column 3"},
      // duplicate: refused: duplicate field `id` at line 4 column 8
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"id\": \"again\",\n    \"title\": \"T\",\n    "
       "\"code\": \"c\",\n    \"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    "
       "\"description\": \"\",\n    \"is_template\": false,\n    \"variables\": [],\n    "
       "\"usage_count\": 3,\n    \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "duplicate field `id` at line 4 column 8"},
      // element not object: refused: invalid type: integer `5`, expected struct Snippet at line 2
      // column 3
      {"[\n  5\n]", "invalid type: integer `5`, expected struct Snippet at line 2 column 3"},
      // top not array: refused: invalid type: map, expected a sequence at line 1 column 0
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      // empty: accepted 0
      {"[]", ""},
      // trailing: refused: trailing characters at line 18 column 1
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]\nx",
       "trailing characters at line 18 column 1"},
      // bom: refused: expected value at line 1 column 1
      {"﻿[]", "expected value at line 1 column 1"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    auto result = decode_record_array(row.input, kSnippet);
    EXPECT_EQ(result ? "" : result.error().message, row.expected);
  }
}

TEST(DecodeRecordArrayTest, DecodesEveryFieldType) {
  auto result = decode_record_array(
      R"([{"id":"a","title":"T","code":"x\ny","language":"sql","tags":["p","q"],)"
      R"("description":"","is_template":true,"variables":[],"usage_count":18446744073709551615,)"
      R"("created_at":"c","updated_at":"u","other":{"n":1e999}}])",
      kSnippet);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->size(), 1u);
  const std::vector<FieldValue>& s = (*result)[0];
  EXPECT_EQ(std::get<std::string>(s[2]), "x\ny");
  EXPECT_EQ(std::get<std::vector<std::string>>(s[4]), (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE(std::get<bool>(s[6]));
  EXPECT_TRUE(std::get<std::vector<std::string>>(s[7]).empty());
  EXPECT_EQ(std::get<std::uint64_t>(s[8]), 18446744073709551615ULL);
  EXPECT_EQ(std::get<std::string>(s[10]), "u");
}

TEST(DecodeRecordArrayTest, RefusesTheArrayFormOfAnElementWhenNotAccepted) {
  std::string element = R"(["a","T","c","l",[],"",false,[],0,"x","y"])";
  auto refused = decode_record_array("[\n  " + element + "\n]", kSnippet);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "invalid type: sequence, expected struct Snippet at line 2 column 2");
  RecordSpec with_array_form = kSnippet;
  with_array_form.accepts_array_form = true;
  EXPECT_TRUE(decode_record_array("[" + element + "]", with_array_form).ok());
}

// The stream reuses one record between elements: values moved out of one element must not
// show through in the next, and a fault after some elements still reports its position.
TEST(DecodeRecordStreamTest, HandsOverEachElementInOrderThenTheFault) {
  auto element = [](std::string_view id, std::string_view code) {
    return R"({"id":")" + std::string(id) + R"(","title":"T","code":")" + std::string(code) +
           R"(","language":"sql","tags":[],"description":"","is_template":false,)"
           R"("variables":[],"usage_count":1,"created_at":"c","updated_at":"u"})";
  };
  const std::string long_code = std::string(100, 'x') + R"(\n\u00e9\\)" + std::string(50, 'y');
  const std::string text =
      "[" + element("a", long_code) + "," + element("b", "") + "," + R"({"id":"c"}])";
  std::vector<std::pair<std::string, std::string>> taken;
  Result<void> decoded =
      decode_record_stream(text, kSnippet, [&](std::vector<FieldValue>& record) {
        taken.emplace_back(std::move(std::get<std::string>(record[0])),
                           std::move(std::get<std::string>(record[2])));
      });
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message, "missing field `title` at line 1 column " +
                                         std::to_string(text.size() - 1));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", std::string(100, 'x') + "\n\xc3\xa9\\" + std::string(50, 'y')}, {"b", ""}};
  EXPECT_EQ(taken, expected);
}

// Numbers are read as the reference reader reads them, which is not correctly
// rounded for every long decimal: the shortest text of a double may read back a
// step or two away. The compact rendering must still match the reference, digit
// for digit.
TEST(ReaderTest, LongDecimalsReadAsTheReferenceReadsThem) {
  struct Case {
    std::string text;
    std::string compact;
  };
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
    EXPECT_EQ(to_compact(*value), c.compact);
  }
}

}  // namespace
}  // namespace tarnwick::json
