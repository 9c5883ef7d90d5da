// SnippetEngine::render: exact "{{name}}" substitution, then one recorded use.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode.h"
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

// One pass over a code that gives defaults: each placeholder takes its value, else its
// variable's default. A placeholder with "=" is found by its trimmed name, one without by its
// exact text, as the sequential form finds it. What is left is named in `unfilled` (when
// given), in order, once each.
std::string fill_in_one_pass(std::string_view code, const TemplateValues& values,
                             std::vector<std::string>* unfilled) {
  std::map<std::string, std::string, std::less<>> defaults;
  for (TemplateVariable& variable : template_variables(code)) {
    if (variable.default_value) defaults.emplace(variable.name, std::move(*variable.default_value));
  }
  std::string out;
  out.reserve(code.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = code.find("{{", pos);
    const std::size_t close = open == std::string_view::npos ? open : code.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view inner = code.substr(open + 2, close - open - 2);
    const std::size_t equals = inner.find('=');
    const std::string_view name =
        equals == std::string_view::npos ? inner : unicode::trim(inner.substr(0, equals));
    const std::string_view fallback =
        equals == std::string_view::npos ? std::string_view() : inner.substr(equals + 1);
    std::optional<std::string_view> filled;
    if (!name.empty()) {
      if (auto value = values.find(std::string(name)); value != values.end()) {
        filled = value->second;
      } else if (equals != std::string_view::npos) {
        filled = fallback;
      } else if (auto known = defaults.find(name); known != defaults.end()) {
        filled = known->second;
      }
    }
    if (filled) {
      out.append(code.substr(pos, open - pos));
      out.append(*filled);
      pos = close + 2;
      continue;
    }
    // Not filled here; in "{{{x}}}" the placeholder starts at the next brace.
    if (unfilled && inner.substr(0, 1) != "{") {
      std::string left(unicode::trim(name));
      if (!left.empty() && std::find(unfilled->begin(), unfilled->end(), left) == unfilled->end())
        unfilled->push_back(std::move(left));
    }
    out.append(code.substr(pos, open + 1 - pos));
    pos = open + 1;
  }
  out.append(code.substr(pos));
  return out;
}

bool gives_defaults(std::string_view code) {
  for (const TemplateVariable& variable : template_variables(code)) {
    if (variable.default_value) return true;
  }
  return false;
}

}  // namespace

std::string fill_placeholders(std::string code, const TemplateValues& values) {
  if (gives_defaults(code)) return fill_in_one_pass(code, values, nullptr);
  // The map's order applies the values: each step works on the text the
  // previous one left.
  std::string placeholder;
  for (const auto& [name, value] : values) {
    placeholder.assign("{{").append(name).append("}}");
    code = replace_all(code, placeholder, value);
  }
  return code;
}

std::vector<std::string> unfilled_variables(std::string_view code, const TemplateValues& values) {
  std::vector<std::string> unfilled;
  fill_in_one_pass(code, values, &unfilled);
  return unfilled;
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
