// The prompts: one per template whose placeholders a client may show, named after its title.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "common/utf8.h"
#include "json/writer.h"
#include "mcp/methods.h"

namespace tarnwick::mcp {

namespace {

using engine::SnippetEngine;
using json::Array;
using json::Object;
using json::Value;

// The most bytes of a prompt argument's name.
constexpr std::size_t kMaxArgumentName = 64;

// Whether a client may be given `variable` as an argument name: ASCII letters, digits, "_"
// and "-", at most kMaxArgumentName of them. A template with another placeholder is no
// prompt: a client would show its name or put it in a form.
bool is_safe_argument_name(std::string_view variable) {
  if (variable.empty() || variable.size() > kMaxArgumentName) return false;
  return std::all_of(variable.begin(), variable.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The first `bytes` of `id` (0: all of it), as a slug keeps them: "seed-docker-kill" gives
// "seed-doc", as search shows the id.
std::string id_tag(std::string_view id, std::size_t bytes) {
  std::string tag;
  bool gap = false;
  for (char c : bytes == 0 ? id : utf8::cut(id, bytes)) {
    const bool upper = c >= 'A' && c <= 'Z';
    if (!upper && (c < 'a' || c > 'z') && (c < '0' || c > '9')) {
      gap = true;
      continue;
    }
    if (gap && !tag.empty()) tag += '-';
    gap = false;
    tag += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return tag;
}

// One prompt per template whose placeholders are all safe argument names, in vault order;
// none is named yet (name_prompts).
void index_prompts(std::span<const engine::Snippet> snippets, VaultIndexes& index) {
  index.prompts.clear();
  index.prompt_by_name.clear();
  index.prompts_named = 0;
  std::unordered_set<std::string_view> ids;
  ids.reserve(snippets.size());
  for (std::size_t place = 0; place < snippets.size(); ++place) {
    const engine::Snippet& snippet = snippets[place];
    // A repeated id stands for its first snippet only, as every lookup by id finds that one.
    if (!ids.insert(snippet.id).second) continue;
    if (snippet.is_template &&
        std::all_of(snippet.variables.begin(), snippet.variables.end(), is_safe_argument_name)) {
      index.prompts.push_back(PromptPlace{place, nullptr});
    }
  }
}

// Names the first `count` prompts of the index. A name is the title's slug and the id's
// first 8 bytes ("deploy-3f2a9c1b"), so that it belongs to its template alone: adding or
// deleting another template never renames it. Only a template whose title and id start
// another shares gets its whole id. A name depends on the names before it only, so a page
// needs the names up to its end, and a lookup by name all of them.
void name_prompts(std::span<const engine::Snippet> snippets, VaultIndexes& index,
                  std::size_t count) {
  for (; index.prompts_named < std::min(count, index.prompts.size()); ++index.prompts_named) {
    PromptPlace& prompt = index.prompts[index.prompts_named];
    const engine::Snippet& snippet = snippets[prompt.place];
    const std::string base = prompt_slug(snippet.title);
    auto named = [&](std::size_t tag_size) {
      std::string name = base;
      const std::string tag = id_tag(snippet.id, tag_size);
      if (!tag.empty()) name.append("-").append(tag);
      return name;
    };
    std::string name = named(8);
    if (index.prompt_by_name.contains(name)) name = named(0);
    for (int suffix = 2; index.prompt_by_name.contains(name); ++suffix) {
      name = named(0) + "-" + std::to_string(suffix);
    }
    auto [entry, inserted] = index.prompt_by_name.emplace(std::move(name), index.prompts_named);
    prompt.name = &entry->first;
  }
}

// Calls `read` with the list and the prompt index made for it, its first `named` prompts
// named, under the index's lock and the engine's shared lock (not at all when the engine is
// damaged).
template <typename Read>
void read_prompts(const MethodCall& call, std::size_t named, Read&& read) {
  VaultIndexes& index = vault_indexes();
  MutexLock lock(index.mu);
  call.engine.read_in_vault_order(
      [&](std::span<const engine::Snippet> snippets, std::uint64_t generation) {
        if (index.prompts_generation != generation) {
          index_prompts(snippets, index);
          index.prompts_generation = generation;
        }
        name_prompts(snippets, index, named);
        read(snippets, index);
      });
}

Value prompt_entry(const engine::Snippet& snippet, const std::string& name) {
  Array arguments;
  for (const engine::TemplateVariable& variable : engine::template_variables(snippet.code)) {
    if (!variable.default_value) {
      arguments.push_back(Object{{"name", Value(variable.name)}, {"required", Value(true)}});
      continue;
    }
    arguments.push_back(Object{{"description", Value("Default: " + *variable.default_value)},
                               {"name", Value(variable.name)},
                               {"required", Value(false)}});
  }
  return Object{{"arguments", std::move(arguments)},
                {"description", Value(snippet.description)},
                {"name", Value(name)},
                {"title", Value(snippet.title)}};
}

}  // namespace

MethodOutcome list_prompts(const MethodCall& call) {
  const std::optional<Value>& params = call.params;
  Result<Page> asked = requested_page(std::numeric_limits<std::size_t>::max(), params);
  if (!asked.ok()) return JsonRpcError{kInvalidParams, asked.error().message};
  std::size_t total = 0;
  Array entries;
  const std::size_t end_asked =
      asked->start + std::min(kPageSize, std::numeric_limits<std::size_t>::max() - asked->start);
  read_prompts(call, end_asked,
               [&](std::span<const engine::Snippet> snippets, const VaultIndexes& index) {
                 total = index.prompts.size();
                 const std::size_t end = std::min(total, end_asked);
                 for (std::size_t i = std::min(asked->start, end); i < end; ++i) {
                   const PromptPlace& prompt = index.prompts[i];
                   entries.push_back(prompt_entry(snippets[prompt.place], *prompt.name));
                 }
               });
  Result<Page> page = requested_page(total, params);
  if (!page.ok()) return JsonRpcError{kInvalidParams, page.error().message};
  return paged("prompts", std::move(entries), *page);
}

std::optional<Prompt> find_prompt(const MethodCall& call, std::string_view name) {
  std::optional<Prompt> found;
  read_prompts(call, std::numeric_limits<std::size_t>::max(),
               [&](std::span<const engine::Snippet> snippets, const VaultIndexes& index) {
                 auto entry = index.prompt_by_name.find(name);
                 if (entry == index.prompt_by_name.end()) return;
                 found = Prompt{entry->first, snippets[index.prompts[entry->second].place]};
               });
  return found;
}

MethodOutcome get_prompt(const MethodCall& call) {
  const std::optional<Value>& params = call.params;
  const std::string* name = params ? params->find_string("name") : nullptr;
  if (!name) return JsonRpcError{kInvalidParams, "Missing 'name'"};
  std::optional<Prompt> prompt = find_prompt(call, *name);
  if (!prompt) return JsonRpcError{kInvalidParams, "Unknown prompt: " + *name};
  const Value* given = params->find("arguments");
  engine::TemplateValues values;
  if (given && given->is_object()) {
    for (const auto& [variable, value] : given->as_object()) {
      values.emplace(variable, value.is_string() ? value.as_string() : json::to_compact(value));
    }
  }
  std::vector<std::string> missing;
  for (const engine::TemplateVariable& variable :
       engine::template_variables(prompt->snippet.code)) {
    if (!variable.default_value && !values.contains(variable.name))
      missing.push_back("'" + variable.name + "'");
  }
  if (missing.size() == 1) {
    return JsonRpcError{kInvalidParams, "Missing argument " + missing.front()};
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    return JsonRpcError{kInvalidParams, "Missing arguments " + names};
  }
  Result<std::string> rendered = call.engine.render(prompt->snippet.id, values);
  if (!rendered.ok()) return JsonRpcError{kInternalError, rendered.error().message};
  Object message{
      {"content", Object{{"text", Value(std::move(rendered.value()))}, {"type", Value("text")}}},
      {"role", Value("user")}};
  return Value(Object{{"description", Value(prompt->snippet.description)},
                      {"messages", Array{std::move(message)}}});
}

std::string prompt_slug(std::string_view title) {
  std::string slug;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < title.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::next(title, pos);
    if (!unicode::is_word_character(c)) {
      gap = true;
      continue;
    }
    const std::string lowered = unicode::to_lower(title.substr(start, pos - start));
    if (slug.size() + lowered.size() + (gap && !slug.empty() ? 1 : 0) > kMaxPromptSlug) break;
    if (gap && !slug.empty()) slug += '-';
    gap = false;
    slug += lowered;
  }
  return slug.empty() ? "template" : slug;
}

}  // namespace tarnwick::mcp
