/*
 * Finds placeholder names in snippet code and renders snippets as JSON. Both JSON forms take their
 * keys and order from `kSnippetRecord`, so a new field goes into its table, not here. The append
 * functions add to the caller's string; the `to_` forms start a fresh one.
 */
#include "engine/snippet.h"

#include <algorithm>

#include "common/unicode.h"

namespace tarnwick::engine {

std::vector<std::string> extract_variables(std::string_view code) {
  std::vector<std::string> names;
  std::size_t scan = 0;
  for (;;) {
    std::size_t open = code.find("{{", scan);
    if (open == std::string_view::npos) break;
    // The closing "}}" may start on the second opening brace's neighbour:
    // "{{}}" is empty, and in "{{{x}}}" the name is "{x".
    std::size_t close = code.find("}}", open + 2);
    // No closing pair after this opening one means none after a later one either, so the scan can
    // stop.
    if (close == std::string_view::npos) break;
    std::string_view name = unicode::trim(code.substr(open + 2, close - open - 2));
    scan = close + 2;
    // A repeated name keeps its first place: `{{a}} {{ b }} {{a}}` gives a, b.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
    }
  }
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
