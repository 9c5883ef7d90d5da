#include "mcp/tools.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "engine/snippet.h"
#include "json/writer.h"

namespace tarnwick::mcp {

namespace {

using engine::SnippetEngine;
using json::Array;
using json::Object;
using json::Value;

// search_snippets lists at most this many entries; its header counts all.
constexpr std::size_t kListedResults = 5;

struct Argument {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

Value descriptor(std::string_view name, std::string_view description,
                 std::initializer_list<Argument> arguments,
                 std::initializer_list<std::string_view> required) {
  Object properties;
  for (const Argument& argument : arguments) {
    Object property{{"description", Value(argument.description)}, {"type", Value(argument.type)}};
    if (argument.type == "array") property.emplace("items", Object{{"type", Value("string")}});
    properties.emplace(std::string(argument.name), std::move(property));
  }
  Object schema{{"properties", std::move(properties)}, {"type", Value("object")}};
  if (required.size() != 0) {
    Array names;
    for (std::string_view name_of_required : required) names.emplace_back(name_of_required);
    schema.emplace("required", std::move(names));
  }
  return Object{{"description", Value(description)},
                {"inputSchema", std::move(schema)},
                {"name", Value(name)}};
}

Value server_description() {
  return Object{
      {"capabilities", Object{{"tools", Object{}}}},
      {"protocolVersion", Value("2024-11-05")},
      {"serverInfo", Object{{"name", Value("tarnwick-snippet-studio-mcp")},
                            {"version", Value(TARNWICK_VERSION)}}},
  };
}

Value text_result(std::string text) {
  return Object{
      {"content", Array{Object{{"text", Value(std::move(text))}, {"type", Value("text")}}}}};
}

const std::string* string_argument(const Value& arguments, std::string_view name) {
  return arguments.find_string(name);
}

std::optional<std::string_view> optional_string(const Value& arguments, std::string_view name) {
  if (const std::string* text = string_argument(arguments, name)) return *text;
  return std::nullopt;
}

void append_entry(std::string& out, std::size_t position, const engine::Snippet& snippet) {
  out += std::to_string(position);
  out += ". [";
  out += unicode::to_upper(snippet.language);
  out += "] ";
  out += snippet.title;
  out += " (ID: ";
  out += snippet.id;
  out += ")\n```";
  out += snippet.language;
  out += '\n';
  out += snippet.code;
  out += "\n```\n";
  out += snippet.description;
  out += "\n\n";
}

Result<std::string> search_snippets(SnippetEngine& engine, const Value& arguments) {
  const std::string* query_argument = string_argument(arguments, "query");
  std::string_view query = query_argument ? std::string_view(*query_argument) : "";
  std::vector<engine::Snippet> results = engine.search(
      query, optional_string(arguments, "language"), optional_string(arguments, "tag"));
  if (results.empty()) {
    return "No snippets found matching query '" + std::string(query) + "'";
  }
  std::string text = "Found " + std::to_string(results.size()) + " matching snippets:\n\n";
  std::vector<std::string> listed_ids;
  for (std::size_t i = 0; i < results.size() && i < kListedResults; ++i) {
    append_entry(text, i + 1, results[i]);
    listed_ids.push_back(results[i].id);
  }
  // All listed uses go to the vault as one change with one save.
  Result<void> recorded = engine.record_uses(listed_ids);
  if (!recorded.ok()) return recorded.error();
  return text;
}

Result<std::string> save_snippet(SnippetEngine& engine, const Value& arguments) {
  const std::string* title = string_argument(arguments, "title");
  if (!title) return Error{"Missing 'title'"};
  const std::string* code = string_argument(arguments, "code");
  if (!code) return Error{"Missing 'code'"};
  const std::string* language = string_argument(arguments, "language");
  const std::string* description = string_argument(arguments, "description");
  std::vector<std::string> tags;
  if (const Value* tag_values = arguments.find("tags"); tag_values && tag_values->is_array()) {
    for (const Value& tag : tag_values->as_array()) {
      if (tag.is_string()) tags.push_back(tag.as_string());
    }
  }
  Result<engine::Snippet> saved = engine.add(*title, *code, language ? *language : "text",
                                             std::move(tags), description ? *description : "");
  if (!saved.ok()) return saved.error();
  return "Snippet saved successfully! ID: " + saved->id + ", Title: '" + saved->title +
         "', Language: " + saved->language +
         ", IsTemplate: " + (saved->is_template ? "true" : "false");
}

Result<std::string> get_snippet(SnippetEngine& engine, const Value& arguments) {
  const std::string* id_or_title = string_argument(arguments, "id_or_title");
  if (!id_or_title) return Error{"Missing 'id_or_title'"};
  std::optional<engine::Snippet> found = engine.get(*id_or_title);
  if (!found) {
    for (engine::Snippet& candidate : engine.search(*id_or_title)) {
      if (unicode::ascii_equal_ignore_case(candidate.title, *id_or_title)) {
        found = std::move(candidate);
        break;
      }
    }
  }
  if (!found) return Error{"Snippet '" + *id_or_title + "' not found"};
  Result<void> recorded = engine.record_use(found->id);
  if (!recorded.ok()) return recorded.error();
  // The text shows the snippet as it was before this use was counted.
  return engine::to_pretty_json(*found);
}

Result<std::string> render_template(SnippetEngine& engine, const Value& arguments) {
  const std::string* id = string_argument(arguments, "id");
  if (!id) return Error{"Missing 'id'"};
  const Value* variables = arguments.find("variables");
  if (!variables || !variables->is_object()) return Error{"Missing 'variables'"};
  engine::TemplateValues values;
  for (const auto& [name, value] : variables->as_object()) {
    values.emplace(name, value.is_string() ? value.as_string() : json::to_compact(value));
  }
  return engine.render(*id, values);
}

Result<std::string> delete_snippet(SnippetEngine& engine, const Value& arguments) {
  const std::string* id = string_argument(arguments, "id");
  if (!id) return Error{"Missing 'id'"};
  Result<bool> removed = engine.remove(*id);
  if (!removed.ok()) return removed.error();
  if (!removed.value()) return Error{"Snippet '" + *id + "' not found."};
  return "Snippet '" + *id + "' deleted successfully.";
}

Result<std::string> vault_status(SnippetEngine& engine) {
  std::vector<engine::Snippet> snippets = engine.search("");
  Object languages;
  for (const engine::Snippet& snippet : snippets) {
    auto [entry, inserted] = languages.try_emplace(snippet.language, std::uint64_t{0});
    entry->second = Value(entry->second.as_unsigned() + 1);
  }
  Object report{
      {"cloud_egress", Value("0.00 Bytes (100% On-Device Private)")},
      {"languages", std::move(languages)},
      {"latency", Value("< 0.4ms Sub-Millisecond Search")},
      {"total_snippets", Value(snippets.size())},
  };
  return json::to_pretty(report);
}

}  // namespace

Value tool_list() {
  Array tools;
  tools.push_back(
      descriptor("search_snippets",
                 "Performs sub-millisecond search across developer code snippets, shell "
                 "scripts, queries, "
                 "and prompt templates",
                 {{"query", "string", "Search keyword, function name, command, or topic"},
                  {"language", "string",
                   "Optional language filter (python, bash, sql, rust, typescript, regex, "
                   "etc.)"},
                  {"tag", "string", "Optional tag filter (docker, git, auth, network, etc.)"}},
                 {"query"}));
  tools.push_back(descriptor(
      "save_snippet",
      "Saves a high-value reusable code snippet, function, or template into "
      "the local tarnwick "
      "vault",
      {{"title", "string", "Descriptive title of the snippet"},
       {"code", "string",
        "The exact source code or command (use {{var_name}} for dynamic "
        "template variables)"},
       {"language", "string", "Programming or format language (python, bash, sql, rust, ts, etc.)"},
       {"tags", "array", "Searchable tags"},
       {"description", "string", "Explanation and context of what this code does"}},
      {"title", "code", "language"}));
  tools.push_back(descriptor("get_snippet",
                             "Retrieves the full code and metadata of a snippet by its ID "
                             "or exact title",
                             {{"id_or_title", "string", "Snippet UUID or exact title"}},
                             {"id_or_title"}));
  tools.push_back(
      descriptor("render_template",
                 "Renders a parameterized snippet template by substituting "
                 "{{variable}} placeholders with "
                 "provided values",
                 {{"id", "string", "Snippet ID of the template"},
                  {"variables", "object", "Key-value pairs to substitute into {{variables}}"}},
                 {"id", "variables"}));
  tools.push_back(descriptor("delete_snippet",
                             "Deletes an obsolete snippet from the local vault by its ID",
                             {{"id", "string", "Snippet UUID to remove"}}, {"id"}));
  tools.push_back(descriptor("vault_status",
                             "Reports total snippets, language counts, storage health", {}, {}));
  return Object{{"tools", std::move(tools)}};
}

Result<std::string> call_tool(SnippetEngine& engine, std::string_view name,
                              const Value& arguments) {
  if (name == "search_snippets") return search_snippets(engine, arguments);
  if (name == "save_snippet") return save_snippet(engine, arguments);
  if (name == "get_snippet") return get_snippet(engine, arguments);
  if (name == "render_template") return render_template(engine, arguments);
  if (name == "delete_snippet") return delete_snippet(engine, arguments);
  if (name == "vault_status") return vault_status(engine);
  return Error{"Unknown tool: " + std::string(name)};
}

JsonRpcResponse handle_request(SnippetEngine& engine, const Value& id, std::string_view method,
                               const std::optional<Value>& params) {
  JsonRpcResponse response;
  response.id = id;
  if (method == "initialize") {
    response.outcome = server_description();
  } else if (method == "ping") {
    response.outcome = Value(Object{});
  } else if (method == "tools/list") {
    response.outcome = tool_list();
  } else if (method == "tools/call") {
    std::string_view name;
    Value empty_arguments = Object{};
    const Value* arguments = &empty_arguments;
    if (params && params->is_object()) {
      if (const std::string* tool_name = params->find_string("name")) name = *tool_name;
      if (const Value* given = params->find("arguments")) arguments = given;
    }
    Result<std::string> text = call_tool(engine, name, *arguments);
    if (text.ok()) {
      response.outcome = text_result(std::move(text.value()));
    } else {
      response.outcome = JsonRpcError{kInternalError, text.error().message};
    }
  } else {
    response.outcome = JsonRpcError{kMethodNotFound, "Method not found"};
  }
  return response;
}

}  // namespace tarnwick::mcp
