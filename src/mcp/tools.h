// The MCP methods and the six vault tools. handle_request answers one request
// from its method, params and id; it touches nothing but the engine, so it is
// tested without pipes. Called from the serve loop, one request at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/snippet_engine.h"
#include "json/value.h"
#include "mcp/json_rpc.h"

namespace tarnwick::mcp {

/// Answers `initialize`, `ping`, `tools/list` and `tools/call`; any other
/// method is -32601 "Method not found", a failed tool -32603 with its failure
/// text. The response carries `id`. `params` is empty when the request had no
/// such member.
JsonRpcResponse handle_request(engine::SnippetEngine& engine, const json::Value& id,
                               std::string_view method, const std::optional<json::Value>& params);

/// Runs the tool `name` with `arguments` (any JSON value): its text, or its
/// failure text.
Result<std::string> call_tool(engine::SnippetEngine& engine, std::string_view name,
                              const json::Value& arguments);

/// The `tools/list` result: {"tools":[…six descriptors…]}.
json::Value tool_list();

}  // namespace tarnwick::mcp
