/*
 * Checks how request lines are read and how responses are written, by exact text. The parsing
 * tests pass a line to parse_request and compare either the fields of the request it yields or the
 * full error message, position included, so a changed word or a column off by one fails them. The
 * response tests go the other way, from a JsonRpcResponse or a reader's error text to the JSON
 * sent out. The tests share no state and can run in any order; describe is their one common
 * helper, turning an optional member into comparable text.
 */
#include "mcp/json_rpc.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace tarnwick::mcp {
namespace {

// The marker for an absent member cannot collide with a real value: a JSON string would be printed
// with its quotes, and a null member gives "null". Printing through the compact writer also sorts
// object keys, so expected texts must list them sorted.
std::string describe(const std::optional<json::Value>& value) {
  return value ? json::to_compact(*value) : "(absent)";
}

// Both request forms; absent members stay apart from members that hold null.
TEST(JsonRpcParseTest, ReadsObjectAndArrayForms) {
  // The id and params columns hold the output of describe, not raw values, so a string id is
  // expected with its quotes, as in "x", while the number 1 is expected bare.
  struct Case {
    std::string_view line;
    std::string_view method;
    std::string_view id;
    std::string_view params;
  };
  // The reader checks shape, not meaning: version "1.0", an empty version and an empty method all
  // parse, members may come in any order, and the unknown member "x" is dropped. In array form a
  // null in the id or params place is a present null, as the last case shows, so leaving a member
  // out takes the object form.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "ping", "1", "(absent)"},
      {R"({"method":"tools/list","jsonrpc":"1.0","params":null})", "tools/list", "(absent)",
       "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":[1,{"b":2,"a":1}],"x":{"y":[]}})", "m",
       "null", R"([1,{"a":1,"b":2}])"},
      {R"({"jsonrpc":"","id":"x","method":""})", "", R"("x")", "(absent)"},
      {R"(["2.0",0,"initialize",{}])", "initialize", "0", "{}"},
      {R"(["2.0",null,"m",null])", "m", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    Result<JsonRpcRequest> request = parse_request(c.line);
    // This has to be ASSERT, not EXPECT, because the lines below reach into the request, which
    // exists only on success.
    ASSERT_TRUE(request.ok()) << request.error().message;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(describe(request->id), c.id);
    EXPECT_EQ(describe(request->params), c.params);
  }
}

// Only "jsonrpc" and "method" are required. The fault is known once the object ends, so the column
// is that of the closing brace: 17 for this 17-character line.
TEST(JsonRpcParseTest, ReportsTheReadersText) {
  Result<JsonRpcRequest> request = parse_request(R"({"jsonrpc":"2.0"})");
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().message, "missing field `method` at line 1 column 17");
}

// Guards the request's refusal texts, which reach clients as "Parse error: ...": the record
// faults (missing, duplicate, wrong type, length), members skipped unconverted, and syntax
// faults met inside a record. An empty expected text means accepted.
TEST(JsonRpcParseTest, RefusalsNameTheFaultAndItsPosition) {
  // Columns in the expected text count from 1 and mostly name the last character read. A duplicate
  // key is reported at its closing quote: in {"id":1,"id":2} the second key spans columns 9 to 12,
  // hence 12. A wrong scalar is reported at its last character, so true in columns 12 to 15 gives
  // 15, but a wrong array or object after a colon is reported one column before its bracket, at
  // 11.
  struct Row {
    std::string_view input;
    std::string_view expected;
  };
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
      // An integer past 64 bits with a bare point: converted where it is read (the id), and
      // refused where it is skipped, as the reader this one follows does.
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"x\":18446744073709551616.}",
       "invalid number at line 1 column 56"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":18446744073709551616.}", ""},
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
  // EXPECT lets the remaining rows run after a mismatch, and the trace names the input that
  // failed.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    Result<JsonRpcRequest> request = parse_request(row.input);
    // The result is tested before its error is read; success maps to the empty text that marks an
    // accepted row.
    EXPECT_EQ(request ? "" : request.error().message, row.expected);
  }
}

// An absent id makes the request a notification, which gets no response, while a null id is still
// an id. Folding the two together in the reader would change which requests are answered.
TEST(JsonRpcParseTest, OptionalMembersTellAbsentFromNull) {
  Result<JsonRpcRequest> absent = parse_request(R"({"method":"m","jsonrpc":"2.0","x":[1]})");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->jsonrpc, "2.0");
  EXPECT_FALSE(absent->id.has_value());
  EXPECT_EQ(absent->method, "m");
  EXPECT_FALSE(absent->params.has_value());

  Result<JsonRpcRequest> present =
      parse_request(R"({"jsonrpc":"2.0","id":null,"method":"m","params":{"b":[1,"x"]}})");
  ASSERT_TRUE(present.ok());
  ASSERT_TRUE(present->id.has_value());
  EXPECT_TRUE(present->id->is_null());
  EXPECT_EQ(describe(present->params), R"({"b":[1,"x"]})");

  // The id keeps its JSON type: the string "7" is not turned into the number 7, so a response can
  // carry it back unchanged.
  Result<JsonRpcRequest> array_form = parse_request(R"(["2.0","7","m",null])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->id->as_string(), "7");
  ASSERT_TRUE(array_form->params.has_value());
  EXPECT_TRUE(array_form->params->is_null());
}

// Covers both sides of the nesting limit, then a member to which the limit does not apply.
TEST(JsonRpcParseTest, ValuesInsideTheRequestShareTheDepthLimit) {
  // The request is the first level, so a value in it may open 126 more.
  std::string ok = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(126, '[') +
                   std::string(126, ']') + "}";
  EXPECT_TRUE(parse_request(ok).ok());
  // The arrays are never closed, yet the error is about depth and not about the end of input, so
  // reading stops at the limit. The text before the brackets takes 39 columns; brackets 1 to 126
  // fill columns 40 to 165, and the 127th, at 166, is refused.
  std::string deep = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(100000, '[');
  Result<JsonRpcRequest> refused = parse_request(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded at line 1 column 166");
  // A member the request does not know is skipped whatever its depth.
  std::string skipped = R"({"jsonrpc":"2.0","method":"m","x":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}";
  // The brackets must balance here, because a skipped value is still checked for syntax.
  EXPECT_TRUE(parse_request(skipped).ok());
}

// Two orders meet in one line: the envelope follows the order of the struct's fields, while
// objects inside it are written with sorted keys. The alternative held by the outcome variant
// decides whether the third member is "result" or "error".
TEST(JsonRpcResponseTest, KeepsFieldOrderAndSortsEverythingElse) {
  struct Case {
    JsonRpcResponse response;
    std::string_view expected;
  };
  // The keys are given in reverse so that sorting shows in the output, and the string holds a
  // quote, a newline and a backslash, each of which must be escaped.
  json::Object result{{"zeta", json::Value(1)}, {"alpha", json::Value("a\"\n\\")}};
  const std::vector<Case> cases = {
      {{"2.0", json::Value(7), json::Value(result)},
       R"({"jsonrpc":"2.0","id":7,"result":{"alpha":"a\"\n\\","zeta":1}})"},
      {{"2.0", json::Value("x"), JsonRpcError{kMethodNotFound, "Method not found"}},
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"},
      {{"2.0", json::Value(), JsonRpcError{kInternalError, "Snippet 'é' not found"}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Snippet 'é' not found"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_compact(c.response), c.expected);
  }
}

// Unlike to_compact, this envelope puts "jsonrpc" last, since its keys go in byte order. The id is
// null because a line that failed to parse yields no request to take one from. The reader's text
// is carried over whole after the "Parse error: " prefix.
TEST(JsonRpcResponseTest, ParseErrorEnvelopeIsSortedWithNullId) {
  EXPECT_EQ(
      parse_error_text("expected value at line 1 column 1"),
      R"({"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      parse_error_text("duplicate field `id` at line 1 column 9"),
      R"({"error":{"code":-32700,"message":"Parse error: duplicate field `id` at line 1 column 9"},"id":null,"jsonrpc":"2.0"})");
}

// A request in array form with more elements than fields is refused with
// "trailing characters" at the first surplus element, although the text is JSON.
TEST(JsonRpcParseTest, SurplusArrayElementsAreTrailingCharacters) {
  // The four fields and the comma after them end at column 22, so the first surplus element, the
  // 1, stands at 23. Too few elements give an "invalid length" error instead.
  auto request = parse_request(R"(["2.0",null,"ping",{},1,2])");
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().message, "trailing characters at line 1 column 23");

  // Exactly four elements are accepted, and the blank after the closing bracket does not count as
  // trailing characters.
  auto exact = parse_request(R"(["2.0",null,"ping",{}] )");
  EXPECT_TRUE(exact.ok());
}

}  // namespace
}  // namespace tarnwick::mcp
