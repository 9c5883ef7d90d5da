// The vault tools: each runs on the engine alone, so it is tested without pipes. The
// session and the method entry that calls them are in mcp/session.h.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/snippet_engine.h"
#include "json/value.h"

namespace tarnwick::mcp {

/// Runs one of the six tools of kLegacyVersion, `name`, with `arguments` (any JSON value):
/// its text, or its failure text.
Result<std::string> call_tool(engine::SnippetEngine& engine, std::string_view name,
                              const json::Value& arguments);

/// The `tools/list` result of kLegacyVersion: {"tools":[…six descriptors…]}.
json::Value tool_list();

/// The `tools/list` result of the newer versions: every tool with its title, annotations and,
/// where its answer is data, its output schema.
json::Value newer_tool_list();

}  // namespace tarnwick::mcp
