// The methods behind handle_request, one file per job: the tools with their schemas
// (tools.cc), the prompts (prompts.cc), the resources (resources.cc) and completion
// (completion.cc), each a MethodHandler; methods.cc finds a request's handler in one table.
// The pages of the list methods and of list_snippets are cut here too (paging.cc). Not for
// use outside the mcp module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "engine/snippet.h"
#include "engine/snippet_engine.h"
#include "json/value.h"
#include "mcp/json_rpc.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace tarnwick::mcp {

/// What a method answers: its result, or the JSON-RPC error.
using MethodOutcome = std::variant<json::Value, JsonRpcError>;

/// One request as a method sees it.
struct MethodCall {
  engine::SnippetEngine& engine;
  Session& session;
  /// Empty when the request had no such member.
  const std::optional<json::Value>& params;
};

using MethodHandler = MethodOutcome (*)(const MethodCall& call);

/// The function a row of a table (the methods, the tools) runs: a function pointer with no
/// empty state, so that a row that leaves its function out does not compile.
template <typename Function>
class RowFunction {
 public:
  constexpr RowFunction(Function function)  // NOLINT: implicit by design, a row names the function.
      : function_(function) {}

  template <typename... Args>
  auto operator()(Args&&... args) const {
    return function_(std::forward<Args>(args)...);
  }

 private:
  Function function_;
};

// ---- Pages (paging.cc) ----

/// A page of list_snippets (and of the list methods) holds this many entries unless the
/// client asks for another limit.
inline constexpr std::size_t kPageSize = 50;

/// One page of a list of `total` entries: [start, end), and the cursor of the next page while
/// more remain. A cursor is "o" and the offset of its page's first entry; clients treat it as
/// opaque.
struct Page {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::string> next_cursor;
};

/// The page of `limit` entries that `cursor` names (the first when null); fails with
/// "Invalid cursor: '<cursor>'" for a cursor that is no offset up to `total`.
Result<Page> page_of(std::size_t total, const std::string* cursor, std::size_t limit);

/// The page of a list method's params ("cursor" when it is a string), kPageSize entries.
Result<Page> requested_page(std::size_t total, const std::optional<json::Value>& params);

/// A list method's result: {member: entries}, and "nextCursor" while more remain.
json::Value paged(std::string_view member, json::Array entries, const Page& page);

// ---- Indexes over the vault (prompts.cc, resources.cc) ----

/// A prompt as the index holds it: its snippet's place in the list and its name.
struct PromptPlace {
  std::size_t place;
  const std::string* name;  // A key of VaultIndexes::prompt_by_name; null until named.
};

/// What the server keeps of the vault between the pages of its lists: indexes over the list
/// as engine::SnippetEngine::read_in_vault_order gives it, each made at one generation of
/// the list and made again when the generation differs (0: never made). A later page is
/// then cut from the index, costing the page alone. Since a generation names one list of one
/// engine, the process keeps one for every session (vault_indexes()).
struct VaultIndexes {
  /// Held by every use of the members below (with the engine's shared lock inside it).
  Mutex mu;
  /// The resources: the place of each id's first snippet, in vault order.
  std::uint64_t resources_generation = 0;
  std::vector<std::size_t> resources;
  /// The prompts in vault order, the first prompts_named of them named, and each name's
  /// position among them.
  std::uint64_t prompts_generation = 0;
  std::vector<PromptPlace> prompts;
  std::size_t prompts_named = 0;
  std::map<std::string, std::size_t, std::less<>> prompt_by_name;
};

/// The indexes of this process, shared by its sessions.
VaultIndexes& vault_indexes();

// ---- Tools (tools.cc) ----

/// tools/call: runs the tool its params name, answered as the session's version asks.
MethodOutcome call_tool_method(const MethodCall& call);

// ---- Prompts (prompts.cc) ----

/// The most bytes of a prompt_slug().
inline constexpr std::size_t kMaxPromptSlug = 48;

/// The name of a prompt for a snippet title: its word characters in any script
/// (unicode::is_word_character), lower-cased, every other run of characters one hyphen, none
/// at either end, whole characters up to kMaxPromptSlug bytes ("template" when nothing
/// remains).
std::string prompt_slug(std::string_view title);

/// A template offered as a prompt, and the name it is offered under.
struct Prompt {
  std::string name;
  engine::Snippet snippet;
};

/// The prompt named `name`, if there is one.
std::optional<Prompt> find_prompt(const MethodCall& call, std::string_view name);

MethodOutcome list_prompts(const MethodCall& call);
MethodOutcome get_prompt(const MethodCall& call);

// ---- Resources (resources.cc) ----

/// Every snippet is the resource kResourceScheme + its id.
inline constexpr std::string_view kResourceScheme = "snippet:///";

MethodOutcome list_resources(const MethodCall& call);
MethodOutcome read_resource(const MethodCall& call);
MethodOutcome list_resource_templates(const MethodCall& call);

// ---- Completion (completion.cc) ----

/// completion/complete, for a prompt's argument and the resource template's {id}.
MethodOutcome complete(const MethodCall& call);

}  // namespace tarnwick::mcp
