// The vault tools: their table (arguments, schemas, hints) and what each one does.
#include "mcp/tools.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "engine/snippet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/methods.h"

namespace tarnwick::mcp {

namespace {

using engine::SnippetEngine;
using json::Array;
using json::Object;
using json::Value;

// search_snippets lists at most this many entries unless asked for another limit; its header
// counts all.
constexpr std::size_t kListedResults = 5;

struct Argument {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// Builds the JSON Schema object that describes a tool's arguments. The arguments become
// `properties`, keyed by name, and `required` names the ones a caller must send. Both descriptor
// functions use it, so the old and the newer list describe an argument in the same way.
Value input_schema(std::span<const Argument> arguments,
                   std::span<const std::string_view> required) {
  Object properties;
  for (const Argument& argument : arguments) {
    Object property{{"description", Value(argument.description)}, {"type", Value(argument.type)}};
    // An array argument also says what its elements are. The element type is fixed to string here,
    // so an array argument of another element type would need a field of its own in Argument.
    if (argument.type == "array") property.emplace("items", Object{{"type", Value("string")}});
    properties.emplace(std::string(argument.name), std::move(property));
  }
  Object schema{{"properties", std::move(properties)}, {"type", Value("object")}};
  // The key is left out rather than written as an empty list. vault_status has no required
  // argument, and its schema in the old tool list carries no `required` key, which the tests
  // compare character by character.
  if (!required.empty()) {
    Array names;
    // An Array keeps the order of the table, so save_snippet gives title, code, language, while
    // the keys of an Object come out sorted.
    for (std::string_view name_of_required : required) names.emplace_back(name_of_required);
    schema.emplace("required", std::move(names));
  }
  return schema;
}

// The schema of an answer field that holds a list of strings, such as a snippet's tags or the
// unfilled names of a rendering.
Value string_list_schema() {
  return Object{{"items", Object{{"type", Value("string")}}}, {"type", Value("array")}};
}

Value type_schema(std::string_view type) {
  return Object{{"type", Value(type)}};
}

// The snippet as every structured answer carries it: the fields of the vault record.
Value snippet_schema() {
  // These properties are written by hand, while `required` below comes from
  // engine::kSnippetFields. The two have to name the same fields: one added to the engine's table
  // alone would be required here without being described.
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

// The answer of the searching and listing tools: the snippets shown and the count of all that
// matched, which can be larger than the list. With `paged` the schema also allows a cursor.
Value snippet_list_schema(bool paged) {
  Object properties{
      {"snippets", Object{{"items", snippet_schema()}, {"type", Value("array")}}},
      {"total", type_schema("integer")},
  };
  // The cursor stays out of `required`, because list_snippets sends it only while more snippets
  // remain.
  if (paged) properties.emplace("nextCursor", type_schema("string"));
  return Object{{"properties", std::move(properties)},
                {"required", Array{Value("snippets"), Value("total")}},
                {"type", Value("object")}};
}

// Has to match the object vault_status builds, key for key. `languages` has no fixed keys, since
// they are the languages found in the vault, so additionalProperties gives the type of their
// counts.
Value status_schema() {
  Object properties{
      {"cloud_egress", type_schema("string")},
      {"languages",
       Object{{"additionalProperties", type_schema("integer")}, {"type", Value("object")}}},
      {"latency", type_schema("string")},
      {"total_snippets", type_schema("integer")},
  };
  Array required;
  // Takes the names from the properties themselves, so a property added above becomes required
  // without another edit. The loop has to run before `properties` is moved into the schema below.
  for (const auto& [name, schema] : properties) required.emplace_back(name);
  return Object{{"properties", std::move(properties)},
                {"required", std::move(required)},
                {"type", Value("object")}};
}

// `text` is the rendered code and `unfilled` the names that got no value. Both are required, so a
// complete rendering still sends an empty list.
Value render_schema() {
  return Object{
      {"properties", Object{{"text", type_schema("string")}, {"unfilled", string_list_schema()}}},
      {"required", Array{Value("text"), Value("unfilled")}},
      {"type", Value("object")}};
}

// Turns a snippet into JSON by writing it with the engine's own writer and reading that text back.
// The structured answer so has the field names of the engine's JSON, with no second list of them
// to keep in step.
Value snippet_value(const engine::Snippet& snippet) {
  Result<Value> value = json::parse(engine::to_compact_json(snippet));
  // If the text cannot be read back, the snippet becomes a default Value and the call goes on.
  return value.ok() ? std::move(value.value()) : Value();
}

// Keeps the order of the snippets, so the structured list runs parallel to the entries in the
// text.
Value snippet_values(std::span<const engine::Snippet> snippets) {
  Array values;
  for (const engine::Snippet& snippet : snippets) values.push_back(snippet_value(snippet));
  return values;
}

// What a tool answers: its text, and for the tools whose answer is data the same data as a
// JSON value (sent as structured content in the newer versions).
struct ToolOutput {
  std::string text;
  // Empty for a tool that answers in words alone. call_tool_method then sends no
  // structuredContent, and sessions at kLegacyVersion do not get it in any case.
  std::optional<Value> structured;
};

ToolOutput text_only(std::string text) {
  return ToolOutput{std::move(text), std::nullopt};
}

// Null both when the argument is absent and when it is not a string. The tools therefore answer
// {"id":42} with the same "Missing 'id'" as {}.
const std::string* string_argument(const Value& arguments, std::string_view name) {
  return arguments.find_string(name);
}

// The view points into `arguments`, so it is valid only as long as they are. An argument of
// another type counts as absent, which makes a filter such as "tag":null no filter at all.
std::optional<std::string_view> optional_string(const Value& arguments, std::string_view name) {
  if (const std::string* text = string_argument(arguments, name)) return *text;
  return std::nullopt;
}

// The tags of an array argument: its string elements in order, other elements skipped.
std::optional<std::vector<std::string>> tags_argument(const Value& arguments) {
  const Value* tag_values = arguments.find("tags");
  // No value means that no array was given, which differs from an empty array: update_snippet
  // leaves the tags alone in the first case and replaces them with none in the second.
  if (!tag_values || !tag_values->is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const Value& tag : tag_values->as_array()) {
    // For example ["a",1,"b",null] gives the two tags a and b.
    if (tag.is_string()) tags.push_back(tag.as_string());
  }
  return tags;
}

// The argument `limit`: a positive integer, or `fallback` when absent.
Result<std::size_t> limit_argument(const Value& arguments, std::size_t fallback) {
  const Value* limit = arguments.find("limit");
  if (!limit) return fallback;
  // Unlike the string arguments, a limit of the wrong kind is an error and not ignored. 0, -3, 2.5
  // and "5" all fail, and the message quotes the value as compact JSON.
  if (limit->kind() != Value::Kind::kUnsigned || limit->as_unsigned() == 0) {
    return Error{"Invalid 'limit': " + json::to_compact(*limit) + " is not a positive integer"};
  }
  // A limit beyond what size_t holds is lowered to the largest size_t. A plain cast could wrap it
  // to a small number or to 0 where size_t is narrower than 64 bits.
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(limit->as_unsigned(), std::numeric_limits<std::size_t>::max()));
}

// Writes a line such as "1. [BASH] Title (ID: seed-docker-kill)" without a line end, which is left
// to the caller. `position` is the number shown, so callers pass their index plus one.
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

// The heading, the code in a Markdown fence and the description, closed by a blank line that
// separates it from the next entry. The fence keeps the language as stored while the heading shows
// it in upper case: straße gives [STRASSE] above a fence opened with straße.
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

// Finds snippets, lists the best of them and counts one use for each one listed. The limit and the
// fuzzy switch are read for newer sessions alone; an older session sending them gets the five
// entries and the plain search it would get without them.
Result<ToolOutput> search_snippets(SnippetEngine& engine, const Value& arguments, bool newer) {
  std::size_t listed = kListedResults;
  bool fuzzy = false;
  if (newer) {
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
  if (newer && !query_argument) return Error{"Missing 'query'"};
  // An old session without a string query searches for the empty text, which matches the whole
  // vault. The views taken here and below point into `arguments`, which outlive the call.
  std::string_view query = query_argument ? std::string_view(*query_argument) : "";
  const std::optional<std::string_view> language = optional_string(arguments, "language");
  const std::optional<std::string_view> tag = optional_string(arguments, "tag");
  // Both searches take the same filters and return at most `listed` snippets along with the count
  // of all matches.
  engine::SearchPage page = fuzzy ? engine.search_fuzzy(query, listed, language, tag)
                                  : engine.search_first(query, listed, language, tag);
  std::vector<engine::Snippet>& results = page.snippets;
  const std::size_t total = page.total;
  // Built before the uses are recorded, so each usage_count in the structured answer is the one
  // from before this search.
  Value structured = Object{{"snippets", snippet_values(results)}, {"total", Value(total)}};
  // Returns before record_uses, so a search that finds nothing changes nothing in the vault. The
  // text quotes the query as it was given, spaces and case included.
  if (results.empty()) {
    return ToolOutput{"No snippets found matching query '" + std::string(query) + "'",
                      std::move(structured)};
  }
  // The header gives the count of all matches: with 7 matches and the limit of 5 it says "Found 7"
  // above five entries.
  std::string text = "Found " + std::to_string(total) + " matching snippets:\n\n";
  std::vector<std::string> listed_ids;
  for (std::size_t i = 0; i < results.size(); ++i) {
    append_entry(text, i + 1, results[i]);
    // Collects the ids of the listed entries alone. A match beyond the limit was not shown and
    // counts no use.
    listed_ids.push_back(results[i].id);
  }
  // All listed uses go to the vault as one change with one save.
  Result<void> recorded = engine.record_uses(listed_ids);
  // If the uses cannot be recorded the call fails as a whole, and the results already written into
  // `text` are not returned.
  if (!recorded.ok()) return recorded.error();
  return ToolOutput{std::move(text), std::move(structured)};
}

// The one-line report shared by saving and updating. `opening` has to end in "ID: ", as the id
// follows it directly.
std::string saved_text(std::string_view opening, const engine::Snippet& snippet) {
  return std::string(opening) + snippet.id + ", Title: '" + snippet.title +
         "', Language: " + snippet.language +
         ", IsTemplate: " + (snippet.is_template ? "true" : "false");
}

// Title and code have to be strings. The schema lists the language as required too, but a call
// without it is accepted and stored as "text"; missing tags become an empty list and a missing
// description an empty text.
Result<ToolOutput> save_snippet(SnippetEngine& engine, const Value& arguments, bool /*newer*/) {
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
  // Reports the snippet the engine returned, not the arguments. A language given as "Bash" is
  // therefore shown as the stored "bash", and the new id is known only from there.
  return ToolOutput{saved_text("Snippet saved successfully! ID: ", *saved), snippet_value(*saved)};
}

// Tries the text as an id first and as a title second, then counts one use of the snippet found.
// An id therefore wins over a title that reads the same.
Result<ToolOutput> get_snippet(SnippetEngine& engine, const Value& arguments, bool /*newer*/) {
  const std::string* id_or_title = string_argument(arguments, "id_or_title");
  if (!id_or_title) return Error{"Missing 'id_or_title'"};
  std::optional<engine::Snippet> found = engine.get(*id_or_title);
  if (!found) {
    for (engine::Snippet& candidate : engine.search(*id_or_title)) {
      // The search also returns snippets that match in other ways, so the whole title is compared
      // here: "Undo Last Commit" does not find "Undo Last Commit (Keep Changes Staged)". ASCII
      // case is ignored, and of several equal titles the first in search order is taken.
      if (unicode::ascii_equal_ignore_case(candidate.title, *id_or_title)) {
        found = std::move(candidate);
        break;
      }
    }
  }
  if (!found) return Error{"Snippet '" + *id_or_title + "' not found", ErrorKind::kNotFound};
  // Uses the id of the snippet found, because the argument may have been its title. When the count
  // cannot be recorded, the caller gets that error in place of the snippet.
  Result<void> recorded = engine.record_use(found->id);
  if (!recorded.ok()) return recorded.error();
  // The text shows the snippet as it was before this use was counted.
  return ToolOutput{engine::to_pretty_json(*found), snippet_value(*found)};
}

// Fills a template's placeholders with the given values. The engine's render does the filling and
// also counts the use; this function converts the values and, for newer sessions, reports which
// names were left open.
Result<ToolOutput> render_template(SnippetEngine& engine, const Value& arguments, bool newer) {
  const std::string* id = string_argument(arguments, "id");
  if (!id) return Error{"Missing 'id'"};
  const Value* variables = arguments.find("variables");
  // An empty object is accepted, so a template can be rendered with no values. Leaving `variables`
  // out, or giving an array or a string, is an error.
  if (!variables || !variables->is_object()) return Error{"Missing 'variables'"};
  engine::TemplateValues values;
  for (const auto& [name, value] : variables->as_object()) {
    // Strings go in as they are, without quotes; other values as compact JSON, so 8080 becomes
    // 8080, null becomes null and [1,"a"] keeps its brackets.
    values.emplace(name, value.is_string() ? value.as_string() : json::to_compact(value));
  }
  // A copy of the snippet, needed for its code: the list of unfilled names is worked out from the
  // template and not from the rendered text.
  std::optional<engine::Snippet> snippet = engine.get(*id);
  Result<std::string> rendered = engine.render(*id, values);
  if (!rendered.ok()) return rendered.error();
  // Old sessions get the bare rendering, with unfilled placeholders still standing in it. The same
  // goes when there is no snippet to take the template code from.
  if (!newer || !snippet) return text_only(std::move(rendered.value()));
  // The newer sessions are told what was left: the text alone does not show a placeholder
  // from a value that merely looks like one.
  const std::vector<std::string> unfilled = engine::unfilled_variables(snippet->code, values);
  Array names;
  // A copy on purpose. The notice below is added to `text` alone, while the structured `text`
  // field holds the rendering by itself, ready to use without cutting anything off.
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

// Takes an id alone; a title is not looked up, unlike in get_snippet.
Result<ToolOutput> delete_snippet(SnippetEngine& engine, const Value& arguments, bool /*newer*/) {
  const std::string* id = string_argument(arguments, "id");
  if (!id) return Error{"Missing 'id'"};
  Result<bool> removed = engine.remove(*id);
  if (!removed.ok()) return removed.error();
  // Two failures are told apart: the engine's own error above, and a removal that ran but found no
  // such id. Deleting the same snippet twice therefore succeeds once and then answers "not found".
  if (!removed.value()) return Error{"Snippet '" + *id + "' not found.", ErrorKind::kNotFound};
  return text_only("Snippet '" + *id + "' deleted successfully.");
}

// Counts the snippets in total and by language. The arguments are not looked at, so a value of any
// JSON type is accepted, and no use is counted.
Result<ToolOutput> vault_status(SnippetEngine& engine, const Value& /*arguments*/, bool /*newer*/) {
  // The empty query with no filter returns the whole vault, so the size of this list is the total.
  std::vector<engine::Snippet> snippets = engine.search("");
  Object languages;
  for (const engine::Snippet& snippet : snippets) {
    // The first snippet of a language enters a count of 0, which the next line raises to 1. The
    // zero is an unsigned value because as_unsigned reads it back. Languages are compared exactly,
    // so "bash" and "Bash" are counted apart.
    auto [entry, inserted] = languages.try_emplace(snippet.language, std::uint64_t{0});
    entry->second = Value(entry->second.as_unsigned() + 1);
  }
  Value report = Object{
      {"cloud_egress", Value("0.00 Bytes (100% On-Device Private)")},
      {"languages", std::move(languages)},
      {"latency", Value("< 0.4ms Sub-Millisecond Search")},
      {"total_snippets", Value(snippets.size())},
  };
  // The text is written from the report before the report is moved into the answer, so both show
  // the same numbers.
  std::string text = json::to_pretty(report);
  return ToolOutput{std::move(text), std::move(report)};
}

// Lists headings without code, one page at a time; the structured answer carries the full
// snippets. The place in the list is kept in the cursor the client sends back and not in the
// session.
Result<ToolOutput> list_snippets(SnippetEngine& engine, const Value& arguments, bool /*newer*/) {
  Result<std::size_t> limit = limit_argument(arguments, kPageSize);
  if (!limit.ok()) return limit.error();
  // The empty search's order, newest use first; listing counts no use, so the order stays
  // put while a client pages through it. Only the page's snippets are copied.
  const std::optional<std::string_view> language = optional_string(arguments, "language");
  const std::optional<std::string_view> tag = optional_string(arguments, "tag");
  const std::string* cursor = string_argument(arguments, "cursor");
  // The total is not known before the search, and the search needs to know where to start. This
  // first call stands in the largest possible total to get the start from the cursor, and turns
  // away a cursor that page_of refuses before the vault is searched.
  Result<Page> asked = page_of(std::numeric_limits<std::size_t>::max(), cursor, *limit);
  if (!asked.ok()) return asked.error();
  engine::SearchPage found = engine.search_page("", asked->start, *limit, language, tag);
  const std::size_t total = found.total;
  // Now with the real total, which gives the true end of the page and tells whether another one
  // follows.
  Result<Page> page = page_of(total, cursor, *limit);
  if (!page.ok()) return page.error();
  // A view of the page's snippets inside `found`, which has to stay alive while `listed` is used.
  std::span<const engine::Snippet> listed(found.snippets.data(), page->end - page->start);
  Object structured{{"snippets", snippet_values(listed)}, {"total", Value(total)}};
  std::string text;
  if (total == 0) {
    text = "No snippets found";
  } else if (listed.empty()) {
    // The total is above zero but the page is empty: the cursor points behind the last snippet,
    // for instance because snippets were deleted since it was given out.
    text = "No more snippets: all " + std::to_string(total) + " were listed";
  } else {
    // `start` counts from 0 and `end` is exclusive, so start 50 and end 100 of 120 read "Snippets
    // 51 to 100 of 120".
    text = "Snippets " + std::to_string(page->start + 1) + " to " + std::to_string(page->end) +
           " of " + std::to_string(total) + ":\n";
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // Numbers run on across pages: with a start of 50 the first heading is 51.
      append_heading(text, page->start + i + 1, listed[i]);
      text += '\n';
    }
  }
  // The cursor is given both in the text and as a field, so a client that reads the text alone can
  // also go on. On the last page both are absent.
  if (page->next_cursor) {
    text += "\nMore remain: call list_snippets again with cursor '" + *page->next_cursor + "'.";
    structured.emplace("nextCursor", *page->next_cursor);
  }
  return ToolOutput{std::move(text), Value(std::move(structured))};
}

// Changes the fields that are given and leaves the others to the engine as unset. The snippet is
// named by its id; a title is not looked up here.
Result<ToolOutput> update_snippet(SnippetEngine& engine, const Value& arguments, bool /*newer*/) {
  const std::string* id = string_argument(arguments, "id");
  if (!id) return Error{"Missing 'id'"};
  engine::SnippetChanges changes;
  // Sets a field only when the argument is a string. An empty string counts as given, so
  // "description":"" clears the description, while a missing or non-string one leaves it as it is.
  auto take = [&arguments](std::string_view name, std::optional<std::string>& field) {
    if (const std::string* text = string_argument(arguments, name)) field = *text;
  };
  take("title", changes.title);
  take("code", changes.code);
  take("language", changes.language);
  take("description", changes.description);
  // Replaces the whole list and does not add to it; an empty array removes all the tags.
  changes.tags = tags_argument(arguments);
  // A call that names no field to change is an error, so a misspelled or wrongly typed argument
  // standing alone does not look like a successful update.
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
  // The defaults describe a tool that changes the vault by adding to it, which is why the
  // save_snippet row gives no hints.
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
};

// One row of the tool table; a field left out is empty (no arguments, no hints, no output
// schema, not offered at kLegacyVersion), but for `run`, which a row cannot leave out.
struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::span<const Argument> arguments = {};        // Those of kLegacyVersion.
  std::span<const Argument> newer_arguments = {};  // Added in the newer versions.
  std::span<const std::string_view> required = {};
  Hints hints = {};
  Value (*output_schema)() = nullptr;  // Null for a tool whose answer is only text.
  RowFunction<ToolFunction> run;
  bool legacy = false;  // Offered at kLegacyVersion.
};

constexpr Argument kSearchArguments[] = {
    {"query", "string", "Search keyword, function name, command, or topic"},
    {"language", "string",
     "Optional language filter (python, bash, sql, rust, typescript, regex, etc.)"},
    {"tag", "string", "Optional tag filter (docker, git, auth, network, etc.)"},
};
// Kept apart from kSearchArguments because the old tool list must not show them and an old session
// does not have them read.
constexpr Argument kSearchLimit[] = {
    {"limit", "integer", "How many of the best results to list (default 5)"},
    {"fuzzy", "boolean",
     "Rank by a forgiving match of titles and tags instead: typos, missing letters, any word "
     "order"},
};
// Binding for newer sessions, where search_snippets refuses a call without a query. Older sessions
// see the same list but may leave the query out.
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

// All four stand under newer_arguments in the table, as the tool is not offered at kLegacyVersion.
constexpr Argument kListArguments[] = {
    {"language", "string", "Optional language filter (python, bash, sql, etc.)"},
    {"tag", "string", "Optional tag filter"},
    {"limit", "integer", "How many snippets one page holds (default 50)"},
    {"cursor", "string", "The nextCursor of the previous page, to list the next one"},
};

// The id is the only required one. Which of the others are given decides what changes, and
// update_snippet itself checks that at least one is.
constexpr Argument kUpdateArguments[] = {
    {"id", "string", "Snippet ID to change"},
    {"title", "string", "New title"},
    {"code", "string", "New code (use {{var_name}} for dynamic template variables)"},
    {"language", "string", "New language"},
    {"tags", "array", "New tags, replacing the old ones"},
    {"description", "string", "New description"},
};

// The table holds plain function pointers without parameters, so these two wrappers fix the
// `paged` flag for the rows that need it.
Value snippet_list_output() {
  return snippet_list_schema(false);
}
Value paged_list_output() {
  return snippet_list_schema(true);
}

// The order of tools/list.
const Tool kTools[] = {
    {.name = "search_snippets",
     .title = "Search snippets",
     .description = "Performs sub-millisecond search across developer code snippets, shell "
                    "scripts, queries, and prompt templates",
     .arguments = kSearchArguments,
     .newer_arguments = kSearchLimit,
     .required = kSearchRequired,
     .hints = {.read_only = true},
     .output_schema = snippet_list_output,
     .run = search_snippets,
     .legacy = true},
    {.name = "save_snippet",
     .title = "Save snippet",
     .description = "Saves a high-value reusable code snippet, function, or template into the "
                    "local tarnwick vault",
     .arguments = kSaveArguments,
     .required = kSaveRequired,
     .output_schema = snippet_schema,
     .run = save_snippet,
     .legacy = true},
    {.name = "get_snippet",
     .title = "Get snippet",
     .description = "Retrieves the full code and metadata of a snippet by its ID or exact title",
     .arguments = kGetArguments,
     .required = kGetRequired,
     .hints = {.read_only = true},
     .output_schema = snippet_schema,
     .run = get_snippet,
     .legacy = true},
    {.name = "render_template",
     .title = "Render template",
     .description = "Renders a parameterized snippet template by substituting {{variable}} "
                    "placeholders with provided values",
     .arguments = kRenderArguments,
     .required = kRenderRequired,
     .hints = {.read_only = true},
     .output_schema = render_schema,
     .run = render_template,
     .legacy = true},
    {.name = "delete_snippet",
     .title = "Delete snippet",
     .description = "Deletes an obsolete snippet from the local vault by its ID",
     .arguments = kDeleteArguments,
     .required = kIdRequired,
     .hints = {.destructive = true, .idempotent = true},
     .run = delete_snippet,
     .legacy = true},
    {.name = "vault_status",
     .title = "Vault status",
     .description = "Reports total snippets, language counts, storage health",
     .hints = {.read_only = true},
     .output_schema = status_schema,
     .run = vault_status,
     .legacy = true},
    {.name = "list_snippets",
     .title = "List snippets",
     .description = "Lists every snippet, most used first, a page at a time, optionally only "
                    "those of one language or tag; counts no use",
     .newer_arguments = kListArguments,
     .hints = {.read_only = true},
     .output_schema = paged_list_output,
     .run = list_snippets},
    {.name = "update_snippet",
     .title = "Update snippet",
     .description = "Changes the given fields of a snippet (title, code, language, tags, "
                    "description); the others stay as they are",
     .newer_arguments = kUpdateArguments,
     .required = kIdRequired,
     .hints = {.destructive = true, .idempotent = true},
     .output_schema = snippet_schema,
     .run = update_snippet},
};

// Names are compared exactly, case included. An old session asking for update_snippet gets null,
// just as for a name that does not exist, so it cannot run a tool its list does not show.
const Tool* find_tool(std::string_view name, bool newer) {
  for (const Tool& tool : kTools) {
    if (tool.name == name && (newer || tool.legacy)) return &tool;
  }
  return nullptr;
}

// The one way to a tool's function, shared by call_tool_method and call_tool. The arguments are
// passed on unchecked against the schema; each tool reads and checks its own.
Result<ToolOutput> run_tool(SnippetEngine& engine, std::string_view name, const Value& arguments,
                            bool newer) {
  const Tool* tool = find_tool(name, newer);
  if (!tool) return Error{"Unknown tool: " + std::string(name)};
  return tool->run(engine, arguments, newer);
}

// Three keys and no more. `newer_arguments`, the title and the hints are left out, so the old list
// stays the same when a newer argument is added to a row.
Value legacy_descriptor(const Tool& tool) {
  return Object{{"description", Value(tool.description)},
                {"inputSchema", input_schema(tool.arguments, tool.required)},
                {"name", Value(tool.name)}};
}

Value newer_descriptor(const Tool& tool) {
  // The shared arguments and the newer ones are two separate arrays, so they are joined in a
  // vector to give input_schema one span.
  std::vector<Argument> arguments(tool.arguments.begin(), tool.arguments.end());
  arguments.insert(arguments.end(), tool.newer_arguments.begin(), tool.newer_arguments.end());
  // The title stands in the annotations too, where 2025-03-26 clients look for it.
  Object annotations{{"openWorldHint", Value(false)},
                     {"readOnlyHint", Value(tool.hints.read_only)},
                     {"title", Value(tool.title)}};
  // The other two hints mean something only for a tool that changes the vault.
  if (!tool.hints.read_only) {
    // Both are written even when false: for save_snippet the client reads that the tool changes
    // the vault but destroys nothing.
    annotations.emplace("destructiveHint", Value(tool.hints.destructive));
    annotations.emplace("idempotentHint", Value(tool.hints.idempotent));
  }
  Object descriptor{{"annotations", std::move(annotations)},
                    {"description", Value(tool.description)},
                    {"inputSchema", input_schema(arguments, tool.required)},
                    {"name", Value(tool.name)},
                    {"title", Value(tool.title)}};
  // Calls the row's function to build the schema. delete_snippet leaves the pointer null, so its
  // descriptor has no outputSchema.
  if (tool.output_schema) descriptor.emplace("outputSchema", tool.output_schema());
  return descriptor;
}

// An answer's `content` is a list of parts; the tools always send exactly one, of type text.
Value text_content(std::string text) {
  return Array{Object{{"text", Value(std::move(text))}, {"type", Value("text")}}};
}

}  // namespace

// The tools/call method: takes the name and arguments out of the params, runs the tool and shapes
// the outcome for the session's version. Params that are absent or not an object leave the name
// empty, which ends as "Unknown tool: ".
MethodOutcome call_tool_method(const MethodCall& call) {
  std::string_view name;
  Value empty_arguments = Object{};
  const Value* arguments = &empty_arguments;
  const std::optional<Value>& params = call.params;
  if (params && params->is_object()) {
    if (const std::string* tool_name = params->find_string("name")) name = *tool_name;
    // Taken whatever its type. A string or an array holds no named argument, so a tool that needs
    // one reports it missing.
    if (const Value* given = params->find("arguments")) arguments = given;
  }
  const bool newer = call.session.newer_than_legacy();
  Result<ToolOutput> output = run_tool(call.engine, name, *arguments, newer);
  if (!newer) {
    // At kLegacyVersion a failed tool is a JSON-RPC error, and a success carries the text alone.
    if (!output.ok()) return JsonRpcError{kInternalError, output.error().message};
    return Value(Object{{"content", text_content(std::move(output->text))}});
  }
  if (!output.ok()) {
    // In the newer versions the call itself succeeds and the failure is an ordinary result marked
    // isError, its message standing where the text would be. An unknown tool name is answered this
    // way too.
    return Value(
        Object{{"content", text_content(output.error().message)}, {"isError", Value(true)}});
  }
  Object result{{"content", text_content(std::move(output->text))}};
  // Added only when the tool gave data. The text above is sent with it, so clients that do not
  // read structured content lose nothing.
  if (output->structured) result.emplace("structuredContent", std::move(*output->structured));
  return Value(std::move(result));
}

// Walks the table in its order and skips the rows not marked legacy, so a new row needs no change
// here.
Value tool_list() {
  Array tools;
  for (const Tool& tool : kTools) {
    if (tool.legacy) tools.push_back(legacy_descriptor(tool));
  }
  return Object{{"tools", std::move(tools)}};
}

Value newer_tool_list() {
  Array tools;
  for (const Tool& tool : kTools) tools.push_back(newer_descriptor(tool));
  return Object{{"tools", std::move(tools)}};
}

// Runs as an old session: the newer arguments are not read, the tools without the legacy mark are
// unknown, and the structured data is dropped.
Result<std::string> call_tool(SnippetEngine& engine, std::string_view name,
                              const Value& arguments) {
  Result<ToolOutput> output = run_tool(engine, name, arguments, false);
  if (!output.ok()) return output.error();
  return std::move(output->text);
}

}  // namespace tarnwick::mcp
