// The snippet record, its placeholder names and its JSON object form. A Snippet is a plain
// value; the engine owns the list and hands out copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

/// The names of the {{name}} placeholders of `code`, stripped of White_Space, in order of
/// first appearance, without duplicates or empty names.
std::vector<std::string> extract_variables(std::string_view code);

/// The JSON object form with the eleven keys in field order. Pretty: `indent` is the depth
/// of the line the object starts on (members are one level deeper).
void append_pretty_json(std::string& out, const Snippet& snippet, int indent = 0);
std::string to_pretty_json(const Snippet& snippet);
void append_compact_json(std::string& out, const Snippet& snippet);
std::string to_compact_json(const Snippet& snippet);

/// A compact JSON array of snippets ("[]" when empty).
std::string to_compact_json(const std::vector<Snippet>& snippets);

}  // namespace tarnwick::engine
