/*
 * Reads requests through the shared field table and writes responses by appending to one string,
 * where the order of the appends is the order of the members.
 */
#include "mcp/json_rpc.h"

#include "json/record.h"
#include "json/writer.h"

namespace tarnwick::mcp {

Result<JsonRpcRequest> parse_request(std::string_view text) {
  return json::decode_record(text, kRequestRecord);
}

std::string to_compact(const JsonRpcResponse& response) {
  std::string out = "{\"jsonrpc\":";
  json::append_string(out, response.jsonrpc);
  out += ",\"id\":";
  json::append_compact(out, response.id);
  // The variant has two alternatives, so when this one is absent std::get for the error cannot
  // fail.
  if (const auto* result = std::get_if<json::Value>(&response.outcome)) {
    out += ",\"result\":";
    json::append_compact(out, *result);
  } else {
    const JsonRpcError& error = std::get<JsonRpcError>(response.outcome);
    out += ",\"error\":{\"code\":";
    out += std::to_string(error.code);
    out += ",\"message\":";
    json::append_string(out, error.message);
    out += '}';
  }
  out += '}';
  return out;
}

std::string parse_error_text(std::string_view reader_error) {
  std::string out = "{\"error\":{\"code\":";
  out += std::to_string(kParseError);
  out += ",\"message\":";
  json::append_string(out, std::string("Parse error: ").append(reader_error));
  // The id is null because an unreadable line yields none to repeat.
  out += "},\"id\":null,\"jsonrpc\":\"2.0\"}";
  return out;
}

}  // namespace tarnwick::mcp
