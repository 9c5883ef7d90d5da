#include "mcp/json_rpc.h"

#include <array>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::mcp {

namespace {

constexpr std::array<json::FieldSpec, 4> kRequestFields = {{
    {"jsonrpc", json::FieldKind::kString},
    {"id", json::FieldKind::kOptionalValue},
    {"method", json::FieldKind::kString},
    {"params", json::FieldKind::kOptionalValue},
}};

constexpr json::RecordSpec kRequestRecord = {"JsonRpcRequest", kRequestFields,
                                           true};

std::optional<json::Value> optional_value(json::FieldValue& field) {
  if (auto* value = std::get_if<json::Value>(&field)) return std::move(*value);
  return std::nullopt;
}

}  // namespace

Result<JsonRpcRequest> parse_request(std::string_view text) {
  Result<std::vector<json::FieldValue>> fields =
      json::decode_record(text, kRequestRecord);
  if (!fields.ok()) return fields.error();
  std::vector<json::FieldValue>& values = fields.value();
  JsonRpcRequest request;
  request.jsonrpc = std::move(std::get<std::string>(values[0]));
  request.id = optional_value(values[1]);
  request.method = std::move(std::get<std::string>(values[2]));
  request.params = optional_value(values[3]);
  return request;
}

std::string to_compact(const JsonRpcResponse& response) {
  std::string out = "{\"jsonrpc\":";
  json::append_string(out, response.jsonrpc);
  out += ",\"id\":";
  json::append_compact(out, response.id);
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
  out += "},\"id\":null,\"jsonrpc\":\"2.0\"}";
  return out;
}

}  // namespace tarnwick::mcp
