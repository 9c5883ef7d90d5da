// The MCP server over stdio: one JSON-RPC request per line on standard input, one compact
// response line on standard output, nothing on standard error. Runs on the calling thread.
#pragma once

#include "engine/snippet_engine.h"

namespace tarnwick::mcp {

struct McpServer {
  engine::EngineHandle engine;
};

/// Serves requests until standard input ends, fails, or holds a line that is not UTF-8.
void run_stdio(McpServer& server);

}  // namespace tarnwick::mcp
