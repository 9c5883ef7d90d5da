// SnippetEngine::render: exact "{{name}}" substitution, then one recorded use.
#include <string>

#include "engine/snippet_engine.h"

namespace tarnwick::engine {

namespace {

// Replaces every occurrence of `placeholder`, left to right without overlap;
// inserted values are not scanned again.
std::string replace_all(const std::string& text, std::string_view placeholder,
                        std::string_view value) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t found = text.find(placeholder, pos);
    if (found == std::string::npos) break;
    out.append(text, pos, found - pos);
    out.append(value);
    pos = found + placeholder.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string fill_placeholders(std::string code, const TemplateValues& values) {
  // The map's order applies the values: each step works on the text the
  // previous one left.
  std::string placeholder;
  for (const auto& [name, value] : values) {
    placeholder.assign("{{").append(name).append("}}");
    code = replace_all(code, placeholder, value);
  }
  return code;
}

Result<std::string> SnippetEngine::render(std::string_view id, const TemplateValues& values) {
  std::optional<Snippet> snippet = get(id);
  if (!snippet) return snippet_not_found(id);
  std::string text = fill_placeholders(std::move(snippet->code), values);
  Result<void> recorded = record_use(id);
  if (!recorded.ok()) return recorded.error();
  return text;
}

}  // namespace tarnwick::engine
