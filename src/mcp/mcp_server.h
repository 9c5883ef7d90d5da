// The MCP server over stdio: one JSON-RPC request per line on standard input,
// one compact response line on standard output, nothing on standard error. Runs
// on the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "common/result.h"
#include "engine/snippet_engine.h"
#include "mcp/session.h"

namespace tarnwick::mcp {

struct McpServer {
  engine::EngineHandle engine;
};

/// How long after the first change of a burst the list-changed notifications go out; the
/// changes until then are part of the same burst.
inline constexpr std::chrono::milliseconds kChangeCoalesce{100};

/// Watches the directory of the vault file (its link resolved) for the file being replaced
/// or removed, by this process or any other. Fails when the directory cannot be watched
/// (not there yet, say).
Result<platform::FileWatch> watch_vault(const std::filesystem::path& vault_path);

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

/// The answer (compact JSON, no LF) to one message text, a line or an HTTP body, or nothing
/// for a blank text, a notification or a response. In a session that checks its messages
/// the text is held to JSON-RPC 2.0: an id that is neither a string nor an integer, a
/// "jsonrpc" other than "2.0" or a missing method is -32600, and a batch is answered element
/// by element at kBatchVersion and refused (-32600) at the others. REQUIRES: `text` is
/// valid UTF-8.
std::optional<std::string> answer_message(engine::SnippetEngine& engine, Session& session,
                                          std::string_view text);

/// answer_line in a session that stays at kLegacyVersion whatever `initialize` asks.
std::optional<std::string> answer_line(engine::SnippetEngine& engine, std::string_view line);

}  // namespace tarnwick::mcp
