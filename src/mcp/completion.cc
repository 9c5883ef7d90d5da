// completion/complete: the values a client may offer for a prompt's argument or a resource's id.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mcp/methods.h"

namespace tarnwick::mcp {

namespace {

using json::Array;
using json::Object;
using json::Value;

// A completion answer holds at most this many values; "total" and "hasMore" tell the rest.
constexpr std::size_t kCompletionValues = 100;

Value completion(const std::vector<std::string>& candidates, std::string_view typed) {
  Array values;
  std::size_t total = 0;
  for (const std::string& candidate : candidates) {
    if (!candidate.starts_with(typed)) continue;
    ++total;
    if (values.size() < kCompletionValues) values.emplace_back(candidate);
  }
  return Object{{"completion", Object{{"hasMore", Value(total > values.size())},
                                      {"total", Value(total)},
                                      {"values", std::move(values)}}}};
}

}  // namespace

// For a prompt's argument, the values known for it: its default, if any, since the vault keeps
// no rendered values; for the resource template's {id}, the ids that start with what was typed.
MethodOutcome complete(const MethodCall& call) {
  const std::optional<Value>& params = call.params;
  const Value* ref = params ? params->find("ref") : nullptr;
  const std::string* type = ref ? ref->find_string("type") : nullptr;
  const Value* argument = params ? params->find("argument") : nullptr;
  const std::string* argument_name = argument ? argument->find_string("name") : nullptr;
  const std::string* typed = argument ? argument->find_string("value") : nullptr;
  if (!type) return JsonRpcError{kInvalidParams, "Missing 'ref'"};
  if (!argument_name || !typed) return JsonRpcError{kInvalidParams, "Missing 'argument'"};
  if (*type == "ref/prompt") {
    const std::string* name = ref->find_string("name");
    if (!name) return JsonRpcError{kInvalidParams, "Missing 'ref.name'"};
    std::optional<Prompt> prompt = find_prompt(call, *name);
    if (!prompt) return JsonRpcError{kInvalidParams, "Unknown prompt: " + *name};
    if (std::find(prompt->snippet.variables.begin(), prompt->snippet.variables.end(),
                  *argument_name) == prompt->snippet.variables.end()) {
      return JsonRpcError{kInvalidParams,
                          "Unknown argument '" + *argument_name + "' of prompt " + *name};
    }
    // The one value known for an argument is the default its template gives it.
    std::vector<std::string> known;
    for (engine::TemplateVariable& variable : engine::template_variables(prompt->snippet.code)) {
      if (variable.name == *argument_name && variable.default_value)
        known.push_back(std::move(*variable.default_value));
    }
    return completion(known, *typed);
  }
  if (*type == "ref/resource") {
    const std::string* uri = ref->find_string("uri");
    if (!uri || *uri != std::string(kResourceScheme) + "{id}" || *argument_name != "id") {
      return JsonRpcError{kInvalidParams, "Unknown resource template: " + (uri ? *uri : "")};
    }
    // Vault order without repeated ids, as every lookup by id finds the first snippet.
    std::vector<std::string> ids;
    std::unordered_set<std::string_view> seen;
    call.engine.visit_in_vault_order([&](const engine::Snippet& snippet) {
      if (seen.insert(snippet.id).second && snippet.id.starts_with(*typed))
        ids.push_back(snippet.id);
    });
    return completion(ids, *typed);
  }
  return JsonRpcError{kInvalidParams, "Unknown reference type: " + *type};
}

}  // namespace tarnwick::mcp
