// The resources: every snippet's code at snippet:///<id>.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "mcp/methods.h"

namespace tarnwick::mcp {

namespace {

using json::Array;
using json::Object;
using json::Value;

// The media type of a snippet's code where its language has a common one.
std::string_view mime_type(std::string_view language) {
  struct Mapping {
    std::string_view language;
    std::string_view mime_type;
  };
  static constexpr Mapping kMappings[] = {
      {"bash", "application/x-sh"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"javascript", "text/javascript"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"markdown", "text/markdown"},
      {"md", "text/markdown"},
      {"py", "text/x-python"},
      {"python", "text/x-python"},
      {"sh", "application/x-sh"},
      {"shell", "application/x-sh"},
      {"sql", "application/sql"},
      {"xml", "application/xml"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"zsh", "application/x-sh"},
  };
  // The match is exact and case-sensitive: "bash" gives application/x-sh, while "Bash" or an empty
  // language falls through to text/plain.
  for (const Mapping& mapping : kMappings) {
    if (mapping.language == language) return mapping.mime_type;
  }
  return "text/plain";
}

}  // namespace

// Reads the cursor twice: once for its form before taking a lock, then against the real total,
// which is known only once the index has been read. Entries are built inside the callback, while
// the engine's list is held still.
MethodOutcome list_resources(const MethodCall& call) {
  const std::optional<Value>& params = call.params;
  // With the largest possible total no well-formed offset is out of range yet, so only a malformed
  // cursor fails here.
  Result<Page> asked = requested_page(std::numeric_limits<std::size_t>::max(), params);
  if (!asked.ok()) return JsonRpcError{kInvalidParams, asked.error().message};
  // Vault order without repeated ids (each id's first snippet, as every lookup by id finds
  // it), indexed once for as long as the vault stays the same; only the page is made.
  Array entries;
  std::size_t total = 0;
  VaultIndexes& index = vault_indexes();
  // Taken before the engine's shared lock, in the same order as read_prompts; reversing it in one
  // place could deadlock the two.
  MutexLock lock(index.mu);
  call.engine.read_in_vault_order(
      [&](std::span<const engine::Snippet> snippets, std::uint64_t generation) {
        // The index holds positions, which mean something only in the list of their own
        // generation. Ids a, b, a, c give places 0, 1, 3. The set's views point into the snippets,
        // so it must not outlive this callback.
        if (index.resources_generation != generation) {
          index.resources.clear();
          std::unordered_set<std::string_view> ids;
          ids.reserve(snippets.size());
          index.resources.reserve(snippets.size());
          for (std::size_t place = 0; place < snippets.size(); ++place) {
            if (ids.insert(snippets[place].id).second) index.resources.push_back(place);
          }
          index.resources_generation = generation;
        }
        total = index.resources.size();
        const std::size_t end = std::min(total, asked->start + kPageSize);
        // Starting at the smaller of the two keeps the loop empty when the cursor lies past a list
        // that has since shrunk; the check after the read then answers with the error.
        for (std::size_t i = std::min(asked->start, end); i < end; ++i) {
          const engine::Snippet& snippet = snippets[index.resources[i]];
          entries.push_back(Object{{"mimeType", Value(mime_type(snippet.language))},
                                   {"name", Value(snippet.title)},
                                   {"uri", Value(std::string(kResourceScheme) + snippet.id)}});
        }
      });
  // Makes the next cursor from the total just read. If the callback never ran, total is still 0:
  // the first page is an empty list and a later cursor is invalid.
  Result<Page> page = requested_page(total, params);
  if (!page.ok()) return JsonRpcError{kInvalidParams, page.error().message};
  return paged("resources", std::move(entries), *page);
}

// Looks the snippet up directly in the engine, without the index, and echoes the URI as the client
// sent it.
MethodOutcome read_resource(const MethodCall& call) {
  const std::optional<Value>& params = call.params;
  const std::string* uri = params ? params->find_string("uri") : nullptr;
  if (!uri) return JsonRpcError{kInvalidParams, "Missing 'uri'"};
  std::optional<engine::Snippet> snippet;
  if (uri->starts_with(kResourceScheme))
    snippet = call.engine.get(uri->substr(kResourceScheme.size()));
  if (!snippet) return JsonRpcError{kResourceNotFound, "Resource not found: " + *uri};
  return Value(Object{{"contents", Array{Object{{"mimeType", Value(mime_type(snippet->language))},
                                                {"text", Value(snippet->code)},
                                                {"uri", Value(*uri)}}}}});
}

// The answer is fixed, so params, and any cursor in them, are ignored and no "nextCursor" is
// given.
MethodOutcome list_resource_templates(const MethodCall& /*call*/) {
  return Value(
      Object{{"resourceTemplates",
              Array{Object{{"description", Value("A snippet's code, by its id")},
                           {"name", Value("snippet")},
                           {"uriTemplate", Value(std::string(kResourceScheme) + "{id}")}}}}});
}

}  // namespace tarnwick::mcp
