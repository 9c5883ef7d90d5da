/*
 * Finds the placeholders in a snippet's code and renders snippets as JSON. Both variable functions
 * rest on one scan, so their names and order agree. The JSON writers append to the caller's string
 * through kSnippetRecord, and the forms returning a string wrap them.
 */
#include "engine/snippet.h"

#include <algorithm>

#include "common/unicode.h"

namespace tarnwick::engine {

std::vector<TemplateVariable> template_variables(std::string_view code) {
  std::vector<TemplateVariable> variables;
  std::size_t scan = 0;
  for (;;) {
    std::size_t open = code.find("{{", scan);
    if (open == std::string_view::npos) break;
    // The closing "}}" may start on the second opening brace's neighbour:
    // "{{}}" is empty, and in "{{{x}}}" the name is "{x".
    std::size_t close = code.find("}}", open + 2);
    // No later placeholder can be complete either, since the search for "}}" ran to the end of the
    // code.
    if (close == std::string_view::npos) break;
    std::string_view inner = code.substr(open + 2, close - open - 2);
    // Must advance before the empty-name check below, or "{{}}" would be found again forever.
    scan = close + 2;
    const std::size_t equals = inner.find('=');
    std::string_view name = unicode::trim(inner.substr(0, equals));
    if (name.empty()) continue;
    std::optional<std::string> default_value;
    // Only the name is trimmed: "{{ n = 5 }}" gives "n" with default " 5 ". "{{n=}}" gives an
    // empty default, which still counts as one and keeps a later "{{n=d}}" from replacing it.
    if (equals != std::string_view::npos) default_value = std::string(inner.substr(equals + 1));
    auto known = std::find_if(variables.begin(), variables.end(),
                              [name](const TemplateVariable& v) { return v.name == name; });
    if (known == variables.end()) {
      variables.push_back({std::string(name), std::move(default_value)});
    } else if (!known->default_value) {
      // A mirror written first, {{n}} ... {{n=d}}, still takes the default.
      known->default_value = std::move(default_value);
    }
  }
  return variables;
}

std::vector<std::string> extract_variables(std::string_view code) {
  std::vector<std::string> names;
  // The loop keeps the returned vector alive, so its names can be moved out.
  for (TemplateVariable& variable : template_variables(code))
    names.push_back(std::move(variable.name));
  return names;
}

void append_pretty_json(std::string& out, const Snippet& snippet, int indent) {
  json::append_pretty_record<kSnippetRecord>(out, snippet, indent);
}

std::string to_pretty_json(const Snippet& snippet) {
  std::string out;
  append_pretty_json(out, snippet);
  return out;
}

void append_compact_json(std::string& out, const Snippet& snippet) {
  json::append_compact_record<kSnippetRecord>(out, snippet);
}

std::string to_compact_json(const Snippet& snippet) {
  std::string out;
  append_compact_json(out, snippet);
  return out;
}

std::string to_compact_json(const std::vector<Snippet>& snippets) {
  std::string out = "[";
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    if (i > 0) out += ',';
    append_compact_json(out, snippets[i]);
  }
  out += ']';
  return out;
}

}  // namespace tarnwick::engine
