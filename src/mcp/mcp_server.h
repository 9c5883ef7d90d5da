// The MCP server over stdio: one JSON-RPC request per line on standard input,
// one compact response line on standard output, nothing on standard error. Runs
// on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/snippet_engine.h"
#include "mcp/tools.h"

namespace tarnwick::mcp {

struct McpServer {
  engine::EngineHandle engine;
};

/// Serves requests until standard input ends, fails, or holds a line that is
/// not UTF-8.
void run_stdio(McpServer& server);

/// The serve loop on two file descriptors: reads lines from `in_fd` until it
/// ends, fails or holds a line that is not UTF-8, and writes each response line
/// to `out_fd`. A failed write is ignored. Handles one request completely
/// before reading on. The input is one session: its `initialize` sets the
/// version the rest of it is answered in. A session at a newer version than
/// kLegacyVersion also gets notifications/prompts/list_changed and
/// notifications/resources/list_changed when the vault file changes, by this
/// process or another: one pair per burst of changes, written only when
/// `out_fd` can take it at once, so a client that reads none never blocks the
/// loop.
void serve(McpServer& server, int in_fd, int out_fd);

/// The response line (compact JSON and one LF) for one input line without its
/// LF, or nothing for a blank line or a notification. REQUIRES: `line` is valid
/// UTF-8.
std::optional<std::string> answer_line(engine::SnippetEngine& engine, Session& session,
                                       std::string_view line);

/// answer_line in a session that stays at kLegacyVersion whatever `initialize` asks.
std::optional<std::string> answer_line(engine::SnippetEngine& engine, std::string_view line);

}  // namespace tarnwick::mcp
