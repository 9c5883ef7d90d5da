// An MCP session and the method entry. handle_request answers one request from its method,
// params and id; it touches nothing but the engine and the session, so it is tested without
// pipes. Called from the serve loops (stdio and HTTP), one request at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/snippet_engine.h"
#include "json/value.h"
#include "mcp/json_rpc.h"

namespace tarnwick::mcp {

/// The protocol version of a session that never sent `initialize`, or that asked for it: the
/// server then answers exactly as it always has.
inline constexpr std::string_view kLegacyVersion = "2024-11-05";

/// The one version whose sessions may send several messages at once, as a JSON array.
inline constexpr std::string_view kBatchVersion = "2025-03-26";

/// What `initialize` has agreed with the client: one per stdio process, one per HTTP session.
struct Session {
  std::string protocol_version = std::string(kLegacyVersion);
  /// Set by the first `initialize`; a later one changes nothing.
  bool initialized = false;
  /// Whether every message is held to JSON-RPC 2.0 whatever the version: set by a transport
  /// that has no older clients whose bytes must stay as they were (HTTP).
  bool strict = false;

  /// True when the session speaks a version newer than kLegacyVersion.
  bool newer_than_legacy() const { return protocol_version != kLegacyVersion; }
  /// True when messages are checked as JSON-RPC 2.0 asks (ids, "jsonrpc", batches).
  bool checks_messages() const { return strict || newer_than_legacy(); }
};

/// True for a protocol version `initialize` may agree on.
bool speaks_version(std::string_view version);

/// Answers `initialize`, `ping`, `tools/list` and `tools/call`, and, in a session at a newer
/// version, `prompts/list`, `prompts/get`, `resources/list`, `resources/read`,
/// `resources/templates/list` and `completion/complete`; any other method is -32601 "Method not
/// found". The first `initialize` sets the session's version; a later one is -32600 in a session
/// that checks its messages, and answered at the version agreed in one that does not. In a session
/// at kLegacyVersion a failed tool is -32603 with its failure text; in a newer one it is a result
/// with "isError". The response carries `id`. `params` is empty when the request had no such
/// member.
JsonRpcResponse handle_request(engine::SnippetEngine& engine, Session& session,
                               const json::Value& id, std::string_view method,
                               const std::optional<json::Value>& params);

/// handle_request in a session that stays at kLegacyVersion whatever `initialize` asks.
JsonRpcResponse handle_request(engine::SnippetEngine& engine, const json::Value& id,
                               std::string_view method, const std::optional<json::Value>& params);

}  // namespace tarnwick::mcp
