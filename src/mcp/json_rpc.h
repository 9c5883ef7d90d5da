// The JSON-RPC 2.0 records of the MCP server: one request read from a line, one
// response written as a line, and the parse-error envelope for a line that is
// not a request. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "json/record.h"
#include "json/value.h"

namespace tarnwick::mcp {

/// One incoming request. `id` and `params` are absent when the line has no such
/// member; a request without `id` is a notification and gets no response line.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<json::Value> id;
  std::string method;
  std::optional<json::Value> params;
};

/// The request's fields, in the order of the array form; this one table drives parse_request.
inline constexpr json::FieldType<JsonRpcRequest> kRequestFields[] = {
    {"jsonrpc", &JsonRpcRequest::jsonrpc},
    {"id", &JsonRpcRequest::id},
    {"method", &JsonRpcRequest::method},
    {"params", &JsonRpcRequest::params},
};

/// The request record, read from an object or from the array of its four fields.
inline constexpr json::RecordType<JsonRpcRequest> kRequestRecord{"JsonRpcRequest", kRequestFields,
                                                                 true};

/// The error object of a response: "code", then "message".
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
};

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kResourceNotFound = -32002;

/// One outgoing response: exactly one of a result and an error.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  json::Value id;
  std::variant<json::Value, JsonRpcError> outcome;
};

/// Reads one request from a trimmed line, as an object or as the four-element
/// array [jsonrpc, id, method, params]. The error is the reader's text with its
/// position ("missing field `method` at line 1 column 2").
/// REQUIRES: `text` is valid UTF-8.
Result<JsonRpcRequest> parse_request(std::string_view text);

/// The compact text of a response, members in field order: jsonrpc, id, result
/// or error.
std::string to_compact(const JsonRpcResponse& response);

/// The compact parse-error envelope for a reader's error text:
/// {"error":…,"id":null, "jsonrpc":"2.0"}, members in byte order.
std::string parse_error_text(std::string_view reader_error);

}  // namespace tarnwick::mcp
