// Placeholder until the server lands.
#include "mcp/mcp_server.h"

namespace tarnwick::mcp {

void run_stdio(McpServer&) {}

}  // namespace tarnwick::mcp
