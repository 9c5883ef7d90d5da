#include "main/edit_form.h"

#include <array>
#include <utility>

#include "common/unicode.h"
#include "engine/vault_file.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarnwick::main {

namespace {

constexpr std::string_view kSeparator = "---";
constexpr std::array<std::string_view, 4> kNames = {"title", "language", "tags", "description"};

Error at_line(std::size_t number, const std::string& why) {
  return Error{"line " + std::to_string(number) + ": " + why};
}

// Whether `text` reads back from a line of the form as it stands: no control character
// (line breaks and CR included), no white space at either end (reading trims it), and no
// opening that reading takes for a quoted value.
bool is_plain(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  if (unicode::trim(text) != text) return false;
  return !text.starts_with('"') && !text.starts_with('[');
}

// A value as the form writes it: plain when it can be, else as a quoted JSON string.
std::string form_value(std::string_view text) {
  if (is_plain(text)) return std::string(text);
  std::string quoted;
  json::append_string(quoted, text);
  return quoted;
}

// Tags as "a, b" when each is plain, not empty and holds no comma; else a JSON array.
std::string form_tags(const std::vector<std::string>& tags) {
  bool plain = true;
  for (const std::string& tag : tags) {
    if (tag.empty() || tag.find(',') != std::string::npos || !is_plain(tag)) plain = false;
  }
  std::string out;
  if (plain) {
    for (const std::string& tag : tags) {
      if (!out.empty()) out += ", ";
      out += tag;
    }
    return out;
  }
  out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    json::append_string(out, tags[i]);
  }
  return out + "]";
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

// A value given in quotes: one JSON string and nothing after it.
Result<std::string> quoted_text(std::string_view value) {
  Result<json::Value> parsed = json::parse(value);
  if (!parsed.ok()) return Error{"the quoted value cannot be read: " + parsed.error().message};
  if (!parsed->is_string()) return Error{"the quoted value is not one quoted text"};
  return parsed->as_string();
}

// Tags given as a JSON array of strings.
Result<std::vector<std::string>> quoted_tags(std::string_view value) {
  Result<json::Value> parsed = json::parse(value);
  if (!parsed.ok()) return Error{"the tag list cannot be read: " + parsed.error().message};
  std::vector<std::string> tags;
  if (parsed->is_array()) {
    for (const json::Value& tag : parsed->as_array()) {
      if (!tag.is_string()) return Error{"the tag list holds something other than texts"};
      tags.push_back(tag.as_string());
    }
    return tags;
  }
  return Error{"the tag list is not a list of quoted texts"};
}

// The vault's rule for text, applied line by line so that the error names the line: each
// line is checked as the field it belongs to.
Result<void> check_lines(std::string_view text) {
  std::size_t number = 0;
  std::string_view field = "text";
  bool in_code = false;
  while (!text.empty()) {
    ++number;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!in_code) {
      std::string_view bare = line;
      if (bare.ends_with('\r')) bare.remove_suffix(1);
      if (bare == kSeparator) {
        in_code = true;
        field = "code";
      } else {
        const std::string_view name = unicode::trim(bare.substr(0, bare.find(':')));
        for (std::string_view known : kNames) {
          if (known == name) field = known == "tags" ? "tag list" : known;
        }
      }
    }
    Result<void> checked = engine::check_field(field, line);
    if (!checked.ok()) return at_line(number, checked.error().message);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return {};
}

}  // namespace

std::string write_edit_form(const engine::Snippet& snippet) {
  std::string form;
  form += "title: " + form_value(snippet.title) + "\n";
  form += "language: " + form_value(snippet.language) + "\n";
  form += "tags: " + form_tags(snippet.tags) + "\n";
  form += "description: " + form_value(snippet.description) + "\n";
  form += std::string(kSeparator) + "\n";
  form += snippet.code + "\n";
  return form;
}

Result<EditedFields> read_edit_form(std::string_view text, const engine::Snippet* original) {
  const bool code_holds_cr = original != nullptr && original->code.find('\r') != std::string::npos;
  std::size_t title_line = 0;
  if (Result<void> checked = check_lines(text); !checked.ok()) return checked.error();
  EditedFields fields;
  std::array<bool, kNames.size()> seen{};
  std::size_t number = 0;
  bool in_description = false;
  // A raw CR ends a line of the header only when the editor wrote CR LF line ends: the
  // form quotes every value that holds one.
  bool editor_crlf = false;
  while (true) {
    ++number;
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      return at_line(number, "the line \"---\" that starts the code is missing");
    }
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      if (number == 1) editor_crlf = true;
    }
    if (line == kSeparator) break;
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    std::size_t field = kNames.size();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == unicode::trim(name)) field = i;
    }
    if (colon == std::string_view::npos || field == kNames.size()) {
      // A plain description is the last field: the lines after it, up to "---", are its own.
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
    const std::string_view value = unicode::trim(line.substr(colon + 1));
    const bool quoted = value.starts_with('"');
    in_description = false;
    if (field == 2) {
      if (value.starts_with('[')) {
        Result<std::vector<std::string>> tags = quoted_tags(value);
        if (!tags.ok()) return at_line(number, tags.error().message);
        fields.tags = std::move(tags.value());
      } else {
        fields.tags = split_form_tags(value);
      }
      continue;
    }
    std::string text_value(value);
    if (quoted) {
      Result<std::string> unquoted = quoted_text(value);
      if (!unquoted.ok()) return at_line(number, unquoted.error().message);
      text_value = std::move(unquoted.value());
    }
    switch (field) {
      case 0:
        fields.title = std::move(text_value);
        title_line = number;
        break;
      case 1:
        fields.language = std::move(text_value);
        break;
      default:
        fields.description = std::move(text_value);
        in_description = !quoted;
        break;
    }
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!seen[i]) return at_line(number, "the field '" + std::string(kNames[i]) + "' is missing");
  }
  if (fields.title.empty() && (original == nullptr || !original->title.empty()))
    return at_line(title_line, "the title is empty");
  // The code runs to the end; the one line end the form adds after it is not part of it.
  std::string code(text);
  if (editor_crlf && code.ends_with("\r\n")) {
    code.resize(code.size() - 2);
  } else if (code.ends_with('\n')) {
    code.pop_back();
  }
  if (editor_crlf && !code_holds_cr) {
    // The editor's line ends, in a code that had none of its own.
    std::string lf_only;
    lf_only.reserve(code.size());
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '\r' && i + 1 < code.size() && code[i + 1] == '\n') continue;
      lf_only += code[i];
    }
    code = std::move(lf_only);
  }
  fields.code = std::move(code);
  return fields;
}

}  // namespace tarnwick::main
