// The snippet record, its placeholder names and its JSON object form. A Snippet is a plain
// value; the engine owns the list and hands out copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace tarnwick::engine {

struct Snippet {
  std::string id;
  std::string title;
  std::string code;
  std::string language;
  std::vector<std::string> tags;
  std::string description;
  bool is_template = false;
  std::vector<std::string> variables;
  std::uint64_t usage_count = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Snippet&) const = default;
};

/// The snippet's fields in the order the vault file and every rendering list them. This one
/// table drives the vault decoder and both JSON forms.
inline constexpr json::FieldType<Snippet> kSnippetFields[] = {
    {"id", &Snippet::id},
    {"title", &Snippet::title},
    {"code", &Snippet::code},
    {"language", &Snippet::language},
    {"tags", &Snippet::tags},
    {"description", &Snippet::description},
    {"is_template", &Snippet::is_template},
    {"variables", &Snippet::variables},
    {"usage_count", &Snippet::usage_count},
    {"created_at", &Snippet::created_at},
    {"updated_at", &Snippet::updated_at},
};

/// The snippet record: always an object, as the vault holds it; the array form is refused.
inline constexpr json::RecordType<Snippet> kSnippetRecord{"Snippet", kSnippetFields, false};

/// The names of the {{name}} placeholders of `code`, stripped of White_Space, in order of
/// first appearance, without duplicates or empty names. A placeholder {{name=default}} names
/// the text before its first "=".
std::vector<std::string> extract_variables(std::string_view code);

/// One variable of a template and the default its code gives it: the text after the "=" of
/// its first placeholder written {{name=default}}, verbatim.
struct TemplateVariable {
  std::string name;
  std::optional<std::string> default_value;
  bool operator==(const TemplateVariable&) const = default;
};

/// The variables of `code` in the order of extract_variables, each with its default.
std::vector<TemplateVariable> template_variables(std::string_view code);

/// The JSON object form with the keys of kSnippetFields in order. Pretty: `indent` is the depth
/// of the line the object starts on (members are one level deeper).
void append_pretty_json(std::string& out, const Snippet& snippet, int indent = 0);
std::string to_pretty_json(const Snippet& snippet);
void append_compact_json(std::string& out, const Snippet& snippet);
std::string to_compact_json(const Snippet& snippet);

/// A compact JSON array of snippets ("[]" when empty).
std::string to_compact_json(const std::vector<Snippet>& snippets);

}  // namespace tarnwick::engine
