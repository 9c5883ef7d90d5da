// handle_request (declared in tools.h): the version a session agrees on, and the one table
// of methods that finds a request's handler.
#include "mcp/methods.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace tarnwick::mcp {

namespace {

using engine::SnippetEngine;
using json::Object;
using json::Value;

// The newest version first: a client that asks for none of these gets the newest.
constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", kLegacyVersion};

// Reaches the client only in the `initialize` result of a session newer than kLegacyVersion. The
// text repeats tool names and the snippet URI form, so renaming one of those means editing it here
// too.
constexpr std::string_view kInstructions =
    "This server holds a private, on-device vault of code snippets: shell commands, queries, "
    "functions and prompt templates. Use search_snippets to find snippets by keyword "
    "(optionally by language or tag) and get_snippet to read one in full; list_snippets pages "
    "through the whole vault without counting uses. A template holds {{name}} placeholders: "
    "fill them with render_template. save_snippet stores a new snippet, update_snippet "
    "changes one, delete_snippet removes one. vault_status reports the vault's size and "
    "languages. Every template is also a prompt, its placeholders the prompt's arguments, and "
    "every snippet a resource at snippet:///<id>.";

// The result of `initialize`. What it advertises has to agree with kMethods: the legacy version
// lists tools alone because the prompt, resource and completion rows are closed to it.
Value server_description(std::string_view version) {
  Object capabilities{{"tools", Object{}}};
  if (version != kLegacyVersion) {
    // The serve loop tells the client when the vault changes, by anyone.
    capabilities.emplace("completions", Object{});
    capabilities.emplace("prompts", Object{{"listChanged", Value(true)}});
    capabilities.emplace("resources", Object{{"listChanged", Value(true)}});
  }
  Object description{
      {"capabilities", std::move(capabilities)},
      {"protocolVersion", Value(version)},
      {"serverInfo", Object{{"name", Value("tarnwick-snippet-studio-mcp")},
                            {"version", Value(TARNWICK_VERSION)}}},
  };
  if (version != kLegacyVersion) description.emplace("instructions", Value(kInstructions));
  return description;
}

// The version a session speaks after `initialize` with these params.
std::string_view negotiate(const std::optional<Value>& params) {
  // Stays null when the request has no params; the loop then matches nothing and the newest
  // version is chosen.
  const std::string* asked = params ? params->find_string("protocolVersion") : nullptr;
  for (std::string_view version : kVersions) {
    // Returns the table's own entry, not the client's string, so the view stays valid after the
    // request is gone. Asking for "2025-06-18" gives just that; asking for "2030-01-01" falls
    // through to "2025-11-25".
    if (asked && *asked == version) return version;
  }
  return kVersions[0];
}

// Relies on handle_request having stored the agreed version in the session before dispatch runs.
MethodOutcome describe_server(const MethodCall& call) {
  return server_description(call.session.protocol_version);
}

MethodOutcome answer_ping(const MethodCall& /*call*/) {
  return Value(Object{});
}

MethodOutcome list_tools(const MethodCall& call) {
  return call.session.newer_than_legacy() ? newer_tool_list() : tool_list();
}

// A method and its handler; a session at kLegacyVersion is answered only the legacy ones.
struct Method {
  std::string_view name;
  RowFunction<MethodHandler> answer;
  // False by default, so a new row stays hidden from legacy sessions unless it is marked.
  bool legacy = false;
};

// `initialize` has a row like the others: handle_request settles the version, and the row then
// builds the answer.
constexpr Method kMethods[] = {
    {.name = "initialize", .answer = describe_server, .legacy = true},
    {.name = "ping", .answer = answer_ping, .legacy = true},
    {.name = "tools/list", .answer = list_tools, .legacy = true},
    {.name = "tools/call", .answer = call_tool_method, .legacy = true},
    {.name = "prompts/list", .answer = list_prompts},
    {.name = "prompts/get", .answer = get_prompt},
    {.name = "resources/list", .answer = list_resources},
    {.name = "resources/read", .answer = read_resource},
    {.name = "resources/templates/list", .answer = list_resource_templates},
    {.name = "completion/complete", .answer = complete},
};

JsonRpcResponse dispatch(SnippetEngine& engine, Session& session, const Value& id,
                         std::string_view method, const std::optional<Value>& params) {
  JsonRpcResponse response;
  response.id = id;
  const bool newer = session.newer_than_legacy();
  // A method that exists but is closed to a legacy session counts as not found, so `prompts/list`
  // there gets the same error as an unknown name.
  auto found = std::find_if(std::begin(kMethods), std::end(kMethods), [&](const Method& entry) {
    return entry.name == method && (newer || entry.legacy);
  });
  if (found == std::end(kMethods)) {
    response.outcome = JsonRpcError{kMethodNotFound, "Method not found"};
  } else {
    response.outcome = found->answer(MethodCall{engine, session, params});
  }
  return response;
}

}  // namespace

// Exact match against the table, the legacy version included; unlike negotiate, it has no
// fallback.
bool speaks_version(std::string_view version) {
  return std::find(std::begin(kVersions), std::end(kVersions), version) != std::end(kVersions);
}

JsonRpcResponse handle_request(SnippetEngine& engine, Session& session, const Value& id,
                               std::string_view method, const std::optional<Value>& params) {
  if (method == "initialize") {
    // The first `initialize` fixes the version for the rest of the session, and does so before
    // dispatch, which picks the visible rows by it. One sent as a notification fixes it too, since
    // the callers drop only the answer.
    if (!session.initialized) {
      session.protocol_version = std::string(negotiate(params));
      // A repeated `initialize` never negotiates again. A session that checks its messages refuses
      // it; another falls through and is described at the version it already holds, whatever the
      // new params ask.
      session.initialized = true;
    } else if (session.checks_messages()) {
      return JsonRpcResponse{.id = id,
                             .outcome = JsonRpcError{kInvalidRequest,
                                                     "Invalid Request: the session is already "
                                                     "initialized at " +
                                                         session.protocol_version}};
    }
  }
  return dispatch(engine, session, id, method, params);
}

JsonRpcResponse handle_request(SnippetEngine& engine, const Value& id, std::string_view method,
                               const std::optional<Value>& params) {
  // A fresh session for each call, with negotiation skipped: `initialize` is answered at the
  // default version and nothing carries over to the next request.
  Session legacy;
  return dispatch(engine, legacy, id, method, params);
}

}  // namespace tarnwick::mcp
