#include "mcp/tools.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/unicode.h"
#include "common/utf8.h"
#include "engine/snippet.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::mcp {

namespace {

using engine::SnippetEngine;
using json::Array;
using json::Object;
using json::Value;

// search_snippets lists at most this many entries unless asked for another limit; its header
// counts all.
constexpr std::size_t kListedResults = 5;

// A page of list_snippets (and of the list methods) holds this many entries unless the
// client asks for another limit.
constexpr std::size_t kPageSize = 50;

// The newest version first: a client that asks for none of these gets the newest.
constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", kLegacyVersion};

constexpr std::string_view kInstructions =
    "This server holds a private, on-device vault of code snippets: shell commands, queries, "
    "functions and prompt templates. Use search_snippets to find snippets by keyword "
    "(optionally by language or tag) and get_snippet to read one in full; list_snippets pages "
    "through the whole vault without counting uses. A template holds {{name}} placeholders: "
    "fill them with render_template. save_snippet stores a new snippet, update_snippet "
    "changes one, delete_snippet removes one. vault_status reports the vault's size and "
    "languages. Every template is also a prompt, its placeholders the prompt's arguments, and "
    "every snippet a resource at snippet:///<id>.";

struct Argument {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

Value input_schema(std::span<const Argument> arguments,
                   std::span<const std::string_view> required) {
  Object properties;
  for (const Argument& argument : arguments) {
    Object property{{"description", Value(argument.description)}, {"type", Value(argument.type)}};
    if (argument.type == "array") property.emplace("items", Object{{"type", Value("string")}});
    properties.emplace(std::string(argument.name), std::move(property));
  }
  Object schema{{"properties", std::move(properties)}, {"type", Value("object")}};
  if (!required.empty()) {
    Array names;
    for (std::string_view name_of_required : required) names.emplace_back(name_of_required);
    schema.emplace("required", std::move(names));
  }
  return schema;
}

Value string_list_schema() {
  return Object{{"items", Object{{"type", Value("string")}}}, {"type", Value("array")}};
}

Value type_schema(std::string_view type) {
  return Object{{"type", Value(type)}};
}

// The snippet as every structured answer carries it: the fields of the vault record.
Value snippet_schema() {
  Object properties{
      {"code", type_schema("string")},         {"created_at", type_schema("string")},
      {"description", type_schema("string")},  {"id", type_schema("string")},
      {"is_template", type_schema("boolean")}, {"language", type_schema("string")},
      {"tags", string_list_schema()},          {"title", type_schema("string")},
      {"updated_at", type_schema("string")},   {"usage_count", type_schema("integer")},
      {"variables", string_list_schema()},
  };
  Array required;
  for (const auto& field : engine::kSnippetFields) required.emplace_back(field.name);
  return Object{{"properties", std::move(properties)},
                {"required", std::move(required)},
                {"type", Value("object")}};
}

Value snippet_list_schema(bool paged) {
  Object properties{
      {"snippets", Object{{"items", snippet_schema()}, {"type", Value("array")}}},
      {"total", type_schema("integer")},
  };
  if (paged) properties.emplace("nextCursor", type_schema("string"));
  return Object{{"properties", std::move(properties)},
                {"required", Array{Value("snippets"), Value("total")}},
                {"type", Value("object")}};
}

Value status_schema() {
  Object properties{
      {"cloud_egress", type_schema("string")},
      {"languages",
       Object{{"additionalProperties", type_schema("integer")}, {"type", Value("object")}}},
      {"latency", type_schema("string")},
      {"total_snippets", type_schema("integer")},
  };
  Array required;
  for (const auto& [name, schema] : properties) required.emplace_back(name);
  return Object{{"properties", std::move(properties)},
                {"required", std::move(required)},
                {"type", Value("object")}};
}

Value render_schema() {
  return Object{
      {"properties", Object{{"text", type_schema("string")}, {"unfilled", string_list_schema()}}},
      {"required", Array{Value("text"), Value("unfilled")}},
      {"type", Value("object")}};
}

Value snippet_value(const engine::Snippet& snippet) {
  Result<Value> value = json::parse(engine::to_compact_json(snippet));
  return value.ok() ? std::move(value.value()) : Value();
}

Value snippet_values(std::span<const engine::Snippet> snippets) {
  Array values;
  for (const engine::Snippet& snippet : snippets) values.push_back(snippet_value(snippet));
  return values;
}

// What a tool answers: its text, and for the tools whose answer is data the same data as a
// JSON value (sent as structured content in the newer versions).
struct ToolOutput {
  std::string text;
  std::optional<Value> structured;
};

ToolOutput text_only(std::string text) {
  return ToolOutput{std::move(text), std::nullopt};
}

const std::string* string_argument(const Value& arguments, std::string_view name) {
  return arguments.find_string(name);
}

std::optional<std::string_view> optional_string(const Value& arguments, std::string_view name) {
  if (const std::string* text = string_argument(arguments, name)) return *text;
  return std::nullopt;
}

// The tags of an array argument: its string elements in order, other elements skipped.
std::optional<std::vector<std::string>> tags_argument(const Value& arguments) {
  const Value* tag_values = arguments.find("tags");
  if (!tag_values || !tag_values->is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const Value& tag : tag_values->as_array()) {
    if (tag.is_string()) tags.push_back(tag.as_string());
  }
  return tags;
}

// The argument `limit`: a positive integer, or `fallback` when absent.
Result<std::size_t> limit_argument(const Value& arguments, std::size_t fallback) {
  const Value* limit = arguments.find("limit");
  if (!limit) return fallback;
  if (limit->kind() != Value::Kind::kUnsigned || limit->as_unsigned() == 0) {
    return Error{"Invalid 'limit': " + json::to_compact(*limit) + " is not a positive integer"};
  }
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(limit->as_unsigned(), std::numeric_limits<std::size_t>::max()));
}

// One page of a list of `total` entries: [start, end), and the cursor of the next page while
// more remain. A cursor is "o" and the offset of its page's first entry; clients treat it as
// opaque.
struct Page {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::string> next_cursor;
};

Result<Page> page_of(std::size_t total, const std::string* cursor, std::size_t limit) {
  Page page;
  if (cursor) {
    std::string_view digits(*cursor);
    bool valid = digits.size() > 1 && digits.size() <= 20 && digits.front() == 'o';
    digits.remove_prefix(valid ? 1 : 0);
    std::uint64_t offset = 0;
    for (char digit : digits) {
      if (!valid || digit < '0' || digit > '9') {
        valid = false;
        break;
      }
      offset = offset * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (!valid || offset > total) return Error{"Invalid cursor: '" + *cursor + "'"};
    page.start = static_cast<std::size_t>(offset);
  }
  page.end = page.start + std::min(limit, total - page.start);
  if (page.end < total) page.next_cursor = "o" + std::to_string(page.end);
  return page;
}

void append_heading(std::string& out, std::size_t position, const engine::Snippet& snippet) {
  out += std::to_string(position);
  out += ". [";
  out += unicode::to_upper(snippet.language);
  out += "] ";
  out += snippet.title;
  out += " (ID: ";
  out += snippet.id;
  out += ")";
}

void append_entry(std::string& out, std::size_t position, const engine::Snippet& snippet) {
  append_heading(out, position, snippet);
  out += "\n```";
  out += snippet.language;
  out += '\n';
  out += snippet.code;
  out += "\n```\n";
  out += snippet.description;
  out += "\n\n";
}

// The tools get whether the session is at a newer version: only then do they read the
// arguments the newer tool list declares.
using ToolFunction = Result<ToolOutput> (*)(SnippetEngine&, const Value&, bool);

Result<ToolOutput> search_snippets(SnippetEngine& engine, const Value& arguments, bool current) {
  std::size_t listed = kListedResults;
  bool fuzzy = false;
  if (current) {
    Result<std::size_t> limit = limit_argument(arguments, kListedResults);
    if (!limit.ok()) return limit.error();
    listed = *limit;
    if (const Value* fuzzy_value = arguments.find("fuzzy")) {
      if (!fuzzy_value->is_bool()) {
        return Error{"Invalid 'fuzzy': " + json::to_compact(*fuzzy_value) + " is not a boolean"};
      }
      fuzzy = fuzzy_value->as_bool();
    }
  }
  const std::string* query_argument = string_argument(arguments, "query");
  // The newer tool list marks the query required; the old one lists everything without it.
  if (current && !query_argument) return Error{"Missing 'query'"};
  std::string_view query = query_argument ? std::string_view(*query_argument) : "";
  const std::optional<std::string_view> language = optional_string(arguments, "language");
  const std::optional<std::string_view> tag = optional_string(arguments, "tag");
  engine::SearchPage page = fuzzy ? engine.search_fuzzy(query, listed, language, tag)
                                  : engine.search_first(query, listed, language, tag);
  std::vector<engine::Snippet>& results = page.snippets;
  const std::size_t total = page.total;
  Value structured = Object{{"snippets", snippet_values(results)}, {"total", Value(total)}};
  if (results.empty()) {
    return ToolOutput{"No snippets found matching query '" + std::string(query) + "'",
                      std::move(structured)};
  }
  std::string text = "Found " + std::to_string(total) + " matching snippets:\n\n";
  std::vector<std::string> listed_ids;
  for (std::size_t i = 0; i < results.size(); ++i) {
    append_entry(text, i + 1, results[i]);
    listed_ids.push_back(results[i].id);
  }
  // All listed uses go to the vault as one change with one save.
  Result<void> recorded = engine.record_uses(listed_ids);
  if (!recorded.ok()) return recorded.error();
  return ToolOutput{std::move(text), std::move(structured)};
}

std::string saved_text(std::string_view opening, const engine::Snippet& snippet) {
  return std::string(opening) + snippet.id + ", Title: '" + snippet.title +
         "', Language: " + snippet.language +
         ", IsTemplate: " + (snippet.is_template ? "true" : "false");
}

Result<ToolOutput> save_snippet(SnippetEngine& engine, const Value& arguments, bool /*current*/) {
  const std::string* title = string_argument(arguments, "title");
  if (!title) return Error{"Missing 'title'"};
  const std::string* code = string_argument(arguments, "code");
  if (!code) return Error{"Missing 'code'"};
  const std::string* language = string_argument(arguments, "language");
  const std::string* description = string_argument(arguments, "description");
  Result<engine::Snippet> saved =
      engine.add(*title, *code, language ? *language : "text",
                 tags_argument(arguments).value_or(std::vector<std::string>{}),
                 description ? *description : "");
  if (!saved.ok()) return saved.error();
  return ToolOutput{saved_text("Snippet saved successfully! ID: ", *saved), snippet_value(*saved)};
}

Result<ToolOutput> get_snippet(SnippetEngine& engine, const Value& arguments, bool /*current*/) {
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
  if (!found) return Error{"Snippet '" + *id_or_title + "' not found", ErrorKind::kNotFound};
  Result<void> recorded = engine.record_use(found->id);
  if (!recorded.ok()) return recorded.error();
  // The text shows the snippet as it was before this use was counted.
  return ToolOutput{engine::to_pretty_json(*found), snippet_value(*found)};
}

Result<ToolOutput> render_template(SnippetEngine& engine, const Value& arguments, bool current) {
  const std::string* id = string_argument(arguments, "id");
  if (!id) return Error{"Missing 'id'"};
  const Value* variables = arguments.find("variables");
  if (!variables || !variables->is_object()) return Error{"Missing 'variables'"};
  engine::TemplateValues values;
  for (const auto& [name, value] : variables->as_object()) {
    values.emplace(name, value.is_string() ? value.as_string() : json::to_compact(value));
  }
  std::optional<engine::Snippet> snippet = engine.get(*id);
  Result<std::string> rendered = engine.render(*id, values);
  if (!rendered.ok()) return rendered.error();
  if (!current || !snippet) return text_only(std::move(rendered.value()));
  // The newer sessions are told what was left: the text alone does not show a placeholder
  // from a value that merely looks like one.
  const std::vector<std::string> unfilled = engine::unfilled_variables(snippet->code, values);
  Array names;
  std::string text = rendered.value();
  if (!unfilled.empty()) {
    text += "\n\nUnfilled placeholders (no value and no default): ";
    for (std::size_t i = 0; i < unfilled.size(); ++i) {
      text += (i ? ", " : "") + unfilled[i];
      names.emplace_back(unfilled[i]);
    }
  }
  return ToolOutput{std::move(text), Value(Object{{"text", Value(std::move(rendered.value()))},
                                                  {"unfilled", std::move(names)}})};
}

Result<ToolOutput> delete_snippet(SnippetEngine& engine, const Value& arguments, bool /*current*/) {
  const std::string* id = string_argument(arguments, "id");
  if (!id) return Error{"Missing 'id'"};
  Result<bool> removed = engine.remove(*id);
  if (!removed.ok()) return removed.error();
  if (!removed.value()) return Error{"Snippet '" + *id + "' not found.", ErrorKind::kNotFound};
  return text_only("Snippet '" + *id + "' deleted successfully.");
}

Result<ToolOutput> vault_status(SnippetEngine& engine, const Value& /*arguments*/,
                                bool /*current*/) {
  std::vector<engine::Snippet> snippets = engine.search("");
  Object languages;
  for (const engine::Snippet& snippet : snippets) {
    auto [entry, inserted] = languages.try_emplace(snippet.language, std::uint64_t{0});
    entry->second = Value(entry->second.as_unsigned() + 1);
  }
  Value report = Object{
      {"cloud_egress", Value("0.00 Bytes (100% On-Device Private)")},
      {"languages", std::move(languages)},
      {"latency", Value("< 0.4ms Sub-Millisecond Search")},
      {"total_snippets", Value(snippets.size())},
  };
  std::string text = json::to_pretty(report);
  return ToolOutput{std::move(text), std::move(report)};
}

Result<ToolOutput> list_snippets(SnippetEngine& engine, const Value& arguments, bool /*current*/) {
  Result<std::size_t> limit = limit_argument(arguments, kPageSize);
  if (!limit.ok()) return limit.error();
  // The empty search's order, newest use first; listing counts no use, so the order stays
  // put while a client pages through it. Only the page's snippets are copied.
  const std::optional<std::string_view> language = optional_string(arguments, "language");
  const std::optional<std::string_view> tag = optional_string(arguments, "tag");
  const std::string* cursor = string_argument(arguments, "cursor");
  Result<Page> asked = page_of(std::numeric_limits<std::size_t>::max(), cursor, *limit);
  if (!asked.ok()) return asked.error();
  engine::SearchPage found = engine.search_page("", asked->start, *limit, language, tag);
  const std::size_t total = found.total;
  Result<Page> page = page_of(total, cursor, *limit);
  if (!page.ok()) return page.error();
  std::span<const engine::Snippet> listed(found.snippets.data(), page->end - page->start);
  Object structured{{"snippets", snippet_values(listed)}, {"total", Value(total)}};
  std::string text;
  if (total == 0) {
    text = "No snippets found";
  } else if (listed.empty()) {
    text = "No more snippets: all " + std::to_string(total) + " were listed";
  } else {
    text = "Snippets " + std::to_string(page->start + 1) + " to " + std::to_string(page->end) +
           " of " + std::to_string(total) + ":\n";
    for (std::size_t i = 0; i < listed.size(); ++i) {
      append_heading(text, page->start + i + 1, listed[i]);
      text += '\n';
    }
  }
  if (page->next_cursor) {
    text += "\nMore remain: call list_snippets again with cursor '" + *page->next_cursor + "'.";
    structured.emplace("nextCursor", *page->next_cursor);
  }
  return ToolOutput{std::move(text), Value(std::move(structured))};
}

Result<ToolOutput> update_snippet(SnippetEngine& engine, const Value& arguments, bool /*current*/) {
  const std::string* id = string_argument(arguments, "id");
  if (!id) return Error{"Missing 'id'"};
  engine::SnippetChanges changes;
  auto take = [&arguments](std::string_view name, std::optional<std::string>& field) {
    if (const std::string* text = string_argument(arguments, name)) field = *text;
  };
  take("title", changes.title);
  take("code", changes.code);
  take("language", changes.language);
  take("description", changes.description);
  changes.tags = tags_argument(arguments);
  if (changes.empty()) {
    return Error{
        "Nothing to update: give any of 'title', 'code', 'language', 'tags', "
        "'description'"};
  }
  Result<engine::Snippet> updated = engine.update(*id, changes);
  if (!updated.ok()) return updated.error();
  return ToolOutput{saved_text("Snippet updated successfully! ID: ", *updated),
                    snippet_value(*updated)};
}

// The hints a client reads to tell tools that only look from tools that change the vault.
// Counting a use is bookkeeping, not a change of what a snippet holds, so the tools that only
// count uses (search, get, render) are read-only.
struct Hints {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
};

struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::span<const Argument> arguments;          // Those of kLegacyVersion.
  std::span<const Argument> current_arguments;  // Added in the newer versions.
  std::span<const std::string_view> required;
  Hints hints;
  Value (*output_schema)();  // Null for a tool whose answer is only text.
  ToolFunction run;
  bool legacy;  // Offered at kLegacyVersion.
};

constexpr Argument kSearchArguments[] = {
    {"query", "string", "Search keyword, function name, command, or topic"},
    {"language", "string",
     "Optional language filter (python, bash, sql, rust, typescript, regex, etc.)"},
    {"tag", "string", "Optional tag filter (docker, git, auth, network, etc.)"},
};
constexpr Argument kSearchLimit[] = {
    {"limit", "integer", "How many of the best results to list (default 5)"},
    {"fuzzy", "boolean",
     "Rank by a forgiving match of titles and tags instead: typos, missing letters, any word "
     "order"},
};
constexpr std::string_view kSearchRequired[] = {"query"};

constexpr Argument kSaveArguments[] = {
    {"title", "string", "Descriptive title of the snippet"},
    {"code", "string",
     "The exact source code or command (use {{var_name}} for dynamic template variables)"},
    {"language", "string", "Programming or format language (python, bash, sql, rust, ts, etc.)"},
    {"tags", "array", "Searchable tags"},
    {"description", "string", "Explanation and context of what this code does"},
};
constexpr std::string_view kSaveRequired[] = {"title", "code", "language"};

constexpr Argument kGetArguments[] = {{"id_or_title", "string", "Snippet UUID or exact title"}};
constexpr std::string_view kGetRequired[] = {"id_or_title"};

constexpr Argument kRenderArguments[] = {
    {"id", "string", "Snippet ID of the template"},
    {"variables", "object", "Key-value pairs to substitute into {{variables}}"},
};
constexpr std::string_view kRenderRequired[] = {"id", "variables"};

constexpr Argument kDeleteArguments[] = {{"id", "string", "Snippet UUID to remove"}};
constexpr std::string_view kIdRequired[] = {"id"};

constexpr Argument kListArguments[] = {
    {"language", "string", "Optional language filter (python, bash, sql, etc.)"},
    {"tag", "string", "Optional tag filter"},
    {"limit", "integer", "How many snippets one page holds (default 50)"},
    {"cursor", "string", "The nextCursor of the previous page, to list the next one"},
};

constexpr Argument kUpdateArguments[] = {
    {"id", "string", "Snippet ID to change"},
    {"title", "string", "New title"},
    {"code", "string", "New code (use {{var_name}} for dynamic template variables)"},
    {"language", "string", "New language"},
    {"tags", "array", "New tags, replacing the old ones"},
    {"description", "string", "New description"},
};

Value snippet_list_output() {
  return snippet_list_schema(false);
}
Value paged_list_output() {
  return snippet_list_schema(true);
}

// The order of tools/list.
const Tool kTools[] = {
    {"search_snippets", "Search snippets",
     "Performs sub-millisecond search across developer code snippets, shell scripts, queries, "
     "and prompt templates",
     kSearchArguments, kSearchLimit, kSearchRequired, Hints{.read_only = true}, snippet_list_output,
     search_snippets, true},
    {"save_snippet",
     "Save snippet",
     "Saves a high-value reusable code snippet, function, or template into the local tarnwick "
     "vault",
     kSaveArguments,
     {},
     kSaveRequired,
     Hints{},
     snippet_schema,
     save_snippet,
     true},
    {"get_snippet",
     "Get snippet",
     "Retrieves the full code and metadata of a snippet by its ID or exact title",
     kGetArguments,
     {},
     kGetRequired,
     Hints{.read_only = true},
     snippet_schema,
     get_snippet,
     true},
    {"render_template",
     "Render template",
     "Renders a parameterized snippet template by substituting {{variable}} placeholders with "
     "provided values",
     kRenderArguments,
     {},
     kRenderRequired,
     Hints{.read_only = true},
     render_schema,
     render_template,
     true},
    {"delete_snippet",
     "Delete snippet",
     "Deletes an obsolete snippet from the local vault by its ID",
     kDeleteArguments,
     {},
     kIdRequired,
     Hints{.destructive = true, .idempotent = true},
     nullptr,
     delete_snippet,
     true},
    {"vault_status",
     "Vault status",
     "Reports total snippets, language counts, storage health",
     {},
     {},
     {},
     Hints{.read_only = true},
     status_schema,
     vault_status,
     true},
    {"list_snippets",
     "List snippets",
     "Lists every snippet, most used first, a page at a time, optionally only those of one "
     "language or tag; counts no use",
     {},
     kListArguments,
     {},
     Hints{.read_only = true},
     paged_list_output,
     list_snippets,
     false},
    {"update_snippet",
     "Update snippet",
     "Changes the given fields of a snippet (title, code, language, tags, description); the "
     "others stay as they are",
     {},
     kUpdateArguments,
     kIdRequired,
     Hints{.destructive = true, .idempotent = true},
     snippet_schema,
     update_snippet,
     false},
};

const Tool* find_tool(std::string_view name, bool current) {
  for (const Tool& tool : kTools) {
    if (tool.name == name && (current || tool.legacy)) return &tool;
  }
  return nullptr;
}

Result<ToolOutput> run_tool(SnippetEngine& engine, std::string_view name, const Value& arguments,
                            bool current) {
  const Tool* tool = find_tool(name, current);
  if (!tool) return Error{"Unknown tool: " + std::string(name)};
  return tool->run(engine, arguments, current);
}

Value legacy_descriptor(const Tool& tool) {
  return Object{{"description", Value(tool.description)},
                {"inputSchema", input_schema(tool.arguments, tool.required)},
                {"name", Value(tool.name)}};
}

Value current_descriptor(const Tool& tool) {
  std::vector<Argument> arguments(tool.arguments.begin(), tool.arguments.end());
  arguments.insert(arguments.end(), tool.current_arguments.begin(), tool.current_arguments.end());
  // The title stands in the annotations too, where 2025-03-26 clients look for it.
  Object annotations{{"openWorldHint", Value(false)},
                     {"readOnlyHint", Value(tool.hints.read_only)},
                     {"title", Value(tool.title)}};
  // The other two hints mean something only for a tool that changes the vault.
  if (!tool.hints.read_only) {
    annotations.emplace("destructiveHint", Value(tool.hints.destructive));
    annotations.emplace("idempotentHint", Value(tool.hints.idempotent));
  }
  Object descriptor{{"annotations", std::move(annotations)},
                    {"description", Value(tool.description)},
                    {"inputSchema", input_schema(arguments, tool.required)},
                    {"name", Value(tool.name)},
                    {"title", Value(tool.title)}};
  if (tool.output_schema) descriptor.emplace("outputSchema", tool.output_schema());
  return descriptor;
}

Value text_content(std::string text) {
  return Array{Object{{"text", Value(std::move(text))}, {"type", Value("text")}}};
}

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
  const std::string* asked = params ? params->find_string("protocolVersion") : nullptr;
  for (std::string_view version : kVersions) {
    if (asked && *asked == version) return version;
  }
  return kVersions[0];
}

// The snippets in vault order, the order prompt names are made unique in; a repeated id
// stands for its first snippet only, as every lookup by id finds that one.
std::vector<engine::Snippet> vault_order(SnippetEngine& engine) {
  std::vector<engine::Snippet> snippets = engine.snippets_in_vault_order();
  std::set<std::string, std::less<>> ids;
  std::erase_if(snippets,
                [&ids](const engine::Snippet& snippet) { return !ids.insert(snippet.id).second; });
  return snippets;
}

struct Prompt {
  std::string name;
  engine::Snippet snippet;
};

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

// One prompt per template whose placeholders are all safe argument names, in vault order.
// A name is the title's slug and the id's first 8 bytes ("deploy-3f2a9c1b"), so that it
// belongs to its template alone: adding or deleting another template never renames it.
// Only a template whose title and id start another shares gets its whole id. Only the
// prompts from the `from`-th on, at most `count` of them, are copied out; `total` (when
// given) is set to how many there are.
std::vector<Prompt> prompts(SnippetEngine& engine, std::size_t from = 0,
                            std::size_t count = std::numeric_limits<std::size_t>::max(),
                            std::size_t* total = nullptr) {
  std::vector<Prompt> found;
  std::set<std::string, std::less<>> names;
  std::unordered_set<std::string_view> ids;
  std::size_t seen = 0;
  engine.visit_in_vault_order([&](const engine::Snippet& snippet) {
    // A repeated id stands for its first snippet only, as in vault_order().
    if (!ids.insert(snippet.id).second) return;
    if (!snippet.is_template ||
        !std::all_of(snippet.variables.begin(), snippet.variables.end(), is_safe_argument_name)) {
      return;
    }
    // A name depends on the names before it only: past the page, templates are counted.
    if (seen >= from && seen - from >= count) {
      ++seen;
      return;
    }
    const std::string base = prompt_slug(snippet.title);
    auto named = [&](std::size_t tag_size) {
      std::string name = base;
      const std::string tag = id_tag(snippet.id, tag_size);
      if (!tag.empty()) name.append("-").append(tag);
      return name;
    };
    std::string name = named(8);
    if (names.contains(name)) name = named(0);
    for (int suffix = 2; names.contains(name); ++suffix) {
      name = named(0) + "-" + std::to_string(suffix);
    }
    names.insert(name);
    if (seen >= from && seen - from < count) found.push_back(Prompt{std::move(name), snippet});
    ++seen;
  });
  if (total != nullptr) *total = seen;
  return found;
}

// The page of a list method's params ("cursor" when it is a string).
Result<Page> requested_page(std::size_t total, const std::optional<Value>& params) {
  const std::string* cursor = params ? params->find_string("cursor") : nullptr;
  return page_of(total, cursor, kPageSize);
}

Value paged(std::string_view member, Array entries, const Page& page) {
  Object result{{std::string(member), std::move(entries)}};
  if (page.next_cursor) result.emplace("nextCursor", *page.next_cursor);
  return result;
}

std::variant<Value, JsonRpcError> list_prompts(SnippetEngine& engine,
                                               const std::optional<Value>& params) {
  Result<Page> asked = requested_page(std::numeric_limits<std::size_t>::max(), params);
  if (!asked.ok()) return JsonRpcError{kInvalidParams, asked.error().message};
  std::size_t total = 0;
  std::vector<Prompt> all = prompts(engine, asked->start, kPageSize, &total);
  Result<Page> page = requested_page(total, params);
  if (!page.ok()) return JsonRpcError{kInvalidParams, page.error().message};
  Array entries;
  for (std::size_t i = 0; i < page->end - page->start; ++i) {
    const engine::Snippet& snippet = all[i].snippet;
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
    entries.push_back(Object{{"arguments", std::move(arguments)},
                             {"description", Value(snippet.description)},
                             {"name", Value(all[i].name)},
                             {"title", Value(snippet.title)}});
  }
  return paged("prompts", std::move(entries), *page);
}

std::variant<Value, JsonRpcError> get_prompt(SnippetEngine& engine,
                                             const std::optional<Value>& params) {
  const std::string* name = params ? params->find_string("name") : nullptr;
  if (!name) return JsonRpcError{kInvalidParams, "Missing 'name'"};
  std::vector<Prompt> all = prompts(engine);
  auto prompt = std::find_if(all.begin(), all.end(),
                             [name](const Prompt& candidate) { return candidate.name == *name; });
  if (prompt == all.end()) return JsonRpcError{kInvalidParams, "Unknown prompt: " + *name};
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
  Result<std::string> rendered = engine.render(prompt->snippet.id, values);
  if (!rendered.ok()) return JsonRpcError{kInternalError, rendered.error().message};
  Object message{
      {"content", Object{{"text", Value(std::move(rendered.value()))}, {"type", Value("text")}}},
      {"role", Value("user")}};
  return Value(Object{{"description", Value(prompt->snippet.description)},
                      {"messages", Array{std::move(message)}}});
}

constexpr std::string_view kResourceScheme = "snippet:///";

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
  for (const Mapping& mapping : kMappings) {
    if (mapping.language == language) return mapping.mime_type;
  }
  return "text/plain";
}

std::variant<Value, JsonRpcError> list_resources(SnippetEngine& engine,
                                                 const std::optional<Value>& params) {
  Result<Page> asked = requested_page(std::numeric_limits<std::size_t>::max(), params);
  if (!asked.ok()) return JsonRpcError{kInvalidParams, asked.error().message};
  // Vault order without repeated ids, as vault_order() gives it; only the page is made.
  Array entries;
  std::unordered_set<std::string_view> ids;
  std::size_t total = 0;
  engine.visit_in_vault_order([&](const engine::Snippet& snippet) {
    if (!ids.insert(snippet.id).second) return;
    if (total++ < asked->start || entries.size() >= kPageSize) return;
    entries.push_back(Object{{"mimeType", Value(mime_type(snippet.language))},
                             {"name", Value(snippet.title)},
                             {"uri", Value(std::string(kResourceScheme) + snippet.id)}});
  });
  Result<Page> page = requested_page(total, params);
  if (!page.ok()) return JsonRpcError{kInvalidParams, page.error().message};
  return paged("resources", std::move(entries), *page);
}

std::variant<Value, JsonRpcError> read_resource(SnippetEngine& engine,
                                                const std::optional<Value>& params) {
  const std::string* uri = params ? params->find_string("uri") : nullptr;
  if (!uri) return JsonRpcError{kInvalidParams, "Missing 'uri'"};
  std::optional<engine::Snippet> snippet;
  if (uri->starts_with(kResourceScheme)) snippet = engine.get(uri->substr(kResourceScheme.size()));
  if (!snippet) return JsonRpcError{kResourceNotFound, "Resource not found: " + *uri};
  return Value(Object{{"contents", Array{Object{{"mimeType", Value(mime_type(snippet->language))},
                                                {"text", Value(snippet->code)},
                                                {"uri", Value(*uri)}}}}});
}

Value resource_templates() {
  return Object{{"resourceTemplates",
                 Array{Object{{"description", Value("A snippet's code, by its id")},
                              {"name", Value("snippet")},
                              {"uriTemplate", Value(std::string(kResourceScheme) + "{id}")}}}}};
}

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

// completion/complete: for a prompt's argument, the values known for it: its default, if
// any, since the vault keeps no rendered values; for the resource template's {id}, the ids that
// start with what was typed.
std::variant<Value, JsonRpcError> complete(SnippetEngine& engine,
                                           const std::optional<Value>& params) {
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
    std::vector<Prompt> all = prompts(engine);
    auto prompt = std::find_if(all.begin(), all.end(),
                               [name](const Prompt& candidate) { return candidate.name == *name; });
    if (prompt == all.end()) return JsonRpcError{kInvalidParams, "Unknown prompt: " + *name};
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
    std::vector<std::string> ids;
    for (const engine::Snippet& snippet : vault_order(engine)) ids.push_back(snippet.id);
    return completion(ids, *typed);
  }
  return JsonRpcError{kInvalidParams, "Unknown reference type: " + *type};
}

JsonRpcResponse dispatch(SnippetEngine& engine, const Session& session, const Value& id,
                         std::string_view method, const std::optional<Value>& params) {
  JsonRpcResponse response;
  response.id = id;
  bool current = session.newer_than_legacy();
  if (method == "initialize") {
    response.outcome = server_description(session.protocol_version);
  } else if (method == "ping") {
    response.outcome = Value(Object{});
  } else if (method == "tools/list") {
    response.outcome = current ? current_tool_list() : tool_list();
  } else if (method == "tools/call") {
    std::string_view name;
    Value empty_arguments = Object{};
    const Value* arguments = &empty_arguments;
    if (params && params->is_object()) {
      if (const std::string* tool_name = params->find_string("name")) name = *tool_name;
      if (const Value* given = params->find("arguments")) arguments = given;
    }
    Result<ToolOutput> output = run_tool(engine, name, *arguments, current);
    if (!current) {
      if (output.ok()) {
        response.outcome = Value(Object{{"content", text_content(std::move(output->text))}});
      } else {
        response.outcome = JsonRpcError{kInternalError, output.error().message};
      }
    } else if (output.ok()) {
      Object result{{"content", text_content(std::move(output->text))}};
      if (output->structured) result.emplace("structuredContent", std::move(*output->structured));
      response.outcome = Value(std::move(result));
    } else {
      response.outcome = Value(
          Object{{"content", text_content(output.error().message)}, {"isError", Value(true)}});
    }
  } else if (current && method == "prompts/list") {
    response.outcome = list_prompts(engine, params);
  } else if (current && method == "prompts/get") {
    response.outcome = get_prompt(engine, params);
  } else if (current && method == "resources/list") {
    response.outcome = list_resources(engine, params);
  } else if (current && method == "resources/read") {
    response.outcome = read_resource(engine, params);
  } else if (current && method == "resources/templates/list") {
    response.outcome = resource_templates();
  } else if (current && method == "completion/complete") {
    response.outcome = complete(engine, params);
  } else {
    response.outcome = JsonRpcError{kMethodNotFound, "Method not found"};
  }
  return response;
}

}  // namespace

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

Value tool_list() {
  Array tools;
  for (const Tool& tool : kTools) {
    if (tool.legacy) tools.push_back(legacy_descriptor(tool));
  }
  return Object{{"tools", std::move(tools)}};
}

Value current_tool_list() {
  Array tools;
  for (const Tool& tool : kTools) tools.push_back(current_descriptor(tool));
  return Object{{"tools", std::move(tools)}};
}

Result<std::string> call_tool(SnippetEngine& engine, std::string_view name,
                              const Value& arguments) {
  Result<ToolOutput> output = run_tool(engine, name, arguments, false);
  if (!output.ok()) return output.error();
  return std::move(output->text);
}

bool speaks_version(std::string_view version) {
  return std::find(std::begin(kVersions), std::end(kVersions), version) != std::end(kVersions);
}

JsonRpcResponse handle_request(SnippetEngine& engine, Session& session, const Value& id,
                               std::string_view method, const std::optional<Value>& params) {
  if (method == "initialize") {
    if (!session.initialized) {
      session.protocol_version = std::string(negotiate(params));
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
  return dispatch(engine, Session{}, id, method, params);
}

}  // namespace tarnwick::mcp
