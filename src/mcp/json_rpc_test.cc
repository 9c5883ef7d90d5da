#include "mcp/json_rpc.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace tarnwick::mcp {
namespace {

std::string describe(const std::optional<json::Value>& value) {
  return value ? json::to_compact(*value) : "(absent)";
}

// Both request forms; absent members stay apart from members that hold null.
TEST(JsonRpcParseTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view line;
    std::string_view method;
    std::string_view id;
    std::string_view params;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "ping", "1", "(absent)"},
      {R"({"method":"tools/list","jsonrpc":"1.0","params":null})", "tools/list",
       "(absent)", "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":[1,{"b":2,"a":1}],"x":{"y":[]}})",
       "m", "null", R"([1,{"a":1,"b":2}])"},
      {R"({"jsonrpc":"","id":"x","method":""})", "", R"("x")", "(absent)"},
      {R"(["2.0",0,"initialize",{}])", "initialize", "0", "{}"},
      {R"(["2.0",null,"m",null])", "m", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    Result<JsonRpcRequest> request = parse_request(c.line);
    ASSERT_TRUE(request.ok()) << request.error().message;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(describe(request->id), c.id);
    EXPECT_EQ(describe(request->params), c.params);
  }
}

TEST(JsonRpcParseTest, ReportsTheReadersText) {
  Result<JsonRpcRequest> request = parse_request(R"({"jsonrpc":"2.0"})");
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().message,
            "missing field `method` at line 1 column 17");
}

TEST(JsonRpcResponseTest, KeepsFieldOrderAndSortsEverythingElse) {
  struct Case {
    JsonRpcResponse response;
    std::string_view expected;
  };
  json::Object result{{"zeta", json::Value(1)},
                      {"alpha", json::Value("a\"\n\\")}};
  const std::vector<Case> cases = {
      {{"2.0", json::Value(7), json::Value(result)},
       R"({"jsonrpc":"2.0","id":7,"result":{"alpha":"a\"\n\\","zeta":1}})"},
      {{"2.0", json::Value("x"),
        JsonRpcError{kMethodNotFound, "Method not found"}},
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"},
      {{"2.0", json::Value(),
        JsonRpcError{kInternalError, "Snippet 'é' not found"}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Snippet 'é' not found"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_compact(c.response), c.expected);
  }
}

TEST(JsonRpcResponseTest, ParseErrorEnvelopeIsSortedWithNullId) {
  EXPECT_EQ(
      parse_error_text("expected value at line 1 column 1"),
      R"({"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      parse_error_text("duplicate field `id` at line 1 column 9"),
      R"({"error":{"code":-32700,"message":"Parse error: duplicate field `id` at line 1 column 9"},"id":null,"jsonrpc":"2.0"})");
}

// A record in array form with more elements than fields is refused with the
// reference's "trailing characters" at the first surplus element, although the
// text is JSON.
TEST(JsonRpcParseTest, SurplusArrayElementsAreTrailingCharacters) {
  auto request = parse_request(R"(["2.0",null,"ping",{},1,2])");
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().message, "trailing characters at line 1 column 23");

  auto exact = parse_request(R"(["2.0",null,"ping",{}] )");
  EXPECT_TRUE(exact.ok());
}

}  // namespace
}  // namespace tarnwick::mcp
