/*
 * Turns a snippet into editable text and parses that text back into fields. The writer puts four
 * named lines first, then a "---" line, then the code. The reader takes header lines off the front
 * of its view until it meets "---", and what is left of the view is the code. Errors come back as
 * values whose message starts with a line number counted from 1.
 */
#include "main/edit_form.h"

#include <array>
#include <utility>

#include "common/unicode.h"

namespace tarnwick::main {

namespace {

constexpr std::string_view kSeparator = "---";

Error at_line(std::size_t number, const std::string& why) {
  return Error{"line " + std::to_string(number) + ": " + why};
}

std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& tag : tags) {
    if (!out.empty()) out += ", ";
    out += tag;
  }
  return out;
}

// Tags as typed on the form: split at commas, each trimmed, empty ones dropped (a form
// that says "tags:" has none).
std::vector<std::string> split_form_tags(std::string_view text) {
  std::vector<std::string> tags;
  // With "a,, b" the passes see "a", "" and " b", which gives the tags a and b. When no comma is
  // left, substr takes the whole rest, so the break has to come before remove_prefix.
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view tag = unicode::trim(text.substr(0, comma));
    if (!tag.empty()) tags.emplace_back(tag);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tags;
}

}  // namespace

std::string write_edit_form(const engine::Snippet& snippet) {
  std::string form;
  form += "title: " + snippet.title + "\n";
  form += "language: " + snippet.language + "\n";
  form += "tags: " + join_tags(snippet.tags) + "\n";
  form += "description: " + snippet.description + "\n";
  form += std::string(kSeparator) + "\n";
  form += snippet.code + "\n";
  return form;
}

Result<EditedFields> read_edit_form(std::string_view text) {
  EditedFields fields;
  // The position of a name here is both its index into seen and the number the switch below tests,
  // so the array and the switch must change together.
  constexpr std::array<std::string_view, 4> kNames = {"title", "language", "tags", "description"};
  std::array<bool, kNames.size()> seen{};
  std::size_t number = 0;
  bool in_description = false;
  std::size_t title_line = 0;
  while (true) {
    ++number;
    const std::size_t lf = text.find('\n');
    // A header line counts once it ends in a line feed, so a final "---" without one is also
    // reported as missing.
    if (lf == std::string_view::npos) {
      return at_line(number, "the line \"---\" that starts the code is missing");
    }
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == kSeparator) break;
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    std::size_t field = kNames.size();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == unicode::trim(name)) field = i;
    }
    // After the description, a line such as "see: notes" has an unknown name before its colon and
    // is kept as text, while "tags: x" matches a field and ends the description.
    if (colon == std::string_view::npos || field == kNames.size()) {
      // The description is the last field: the lines after it, up to "---", are its own.
      if (in_description) {
        fields.description += "\n";
        fields.description += line;
        continue;
      }
      if (unicode::trim(line).empty()) continue;
      if (colon == std::string_view::npos) {
        return at_line(number,
                       "expected \"name: value\" or \"---\", found \"" + std::string(line) + "\"");
      }
      return at_line(number, "unknown field '" + std::string(unicode::trim(name)) +
                                 "' (the fields are title, language, tags, description)");
    }
    if (seen[field])
      return at_line(number, "the field '" + std::string(kNames[field]) + "' is given twice");
    seen[field] = true;
    std::string value(unicode::trim(line.substr(colon + 1)));
    in_description = false;
    switch (field) {
      case 0:
        fields.title = std::move(value);
        // Kept because an empty title is noticed after the loop, when number already stands at the
        // "---" line.
        title_line = number;
        break;
      case 1:
        fields.language = std::move(value);
        break;
      case 2:
        fields.tags = split_form_tags(value);
        break;
      default:
        fields.description = std::move(value);
        in_description = true;
        break;
    }
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!seen[i]) return at_line(number, "the field '" + std::string(kNames[i]) + "' is missing");
  }
  if (fields.title.empty()) return at_line(title_line, "the title is empty");
  // The code runs to the end; the one line feed the form adds after it is not part of it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  fields.code = std::string(text);
  return fields;
}

}  // namespace tarnwick::main
