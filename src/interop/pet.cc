// pet's snippet file: TOML, read with toml++.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "interop/import.h"

#include <toml++/toml.h>

namespace tarnwick::interop {

namespace {

// The language of a pet snippet: pet keeps shell commands.
constexpr std::string_view kPetLanguage = "bash";

// A blank right after `<` leaves the name empty, which keeps `sort < in.txt > out.txt` a
// redirection; `=` ends the name where a default begins.
bool is_name_char(char c) {
  return c != '<' && c != '>' && c != '=' && c != ' ' && c != '\t' && c != '\n' && c != '\r';
}

std::string position(const toml::source_position& at) {
  return "line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// A choice default, "|_a_||_b_|", offers its first value.
std::string first_choice(std::string_view value) {
  if (!value.starts_with("|_") || !value.ends_with("_|")) return std::string(value);
  // `|_status_||_log_|` loses its ends to become `status_||_log`, then is cut at the first
  // separator: `status`. A single choice has no separator and is kept whole.
  value = value.substr(2, value.size() - 4);
  return std::string(value.substr(0, value.find("_||_")));
}

// How deep a pet file may nest: the parts of its keys (a.b.c is three) and its arrays and
// inline tables, counted together. pet's own files need three; the TOML library recurses
// once a level, so a file of thousands would exhaust the stack.
constexpr int kMaxTomlDepth = 16;

// Finds the first place where `text` nests deeper than kMaxTomlDepth, reading only as much
// of TOML as that needs: strings and comments (whose dots and brackets count for nothing),
// table headers, keys and the brackets of values. The rest is the library's to judge.
class TomlDepthCheck {
 public:
  explicit TomlDepthCheck(std::string_view text) : text_(text) {}

  // Strings, comments and headers are consumed whole; the rest goes through step(). advance()
  // comes after the check, so an error names the very character that went too deep.
  Result<void> run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') advance();
        continue;
      }
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      // Only a line feed outside brackets starts a new key; an array that spans lines goes on
      // counting. base_ stays, since the last header still holds.
      if (c == '\n' && open_.empty()) {
        in_key_ = true;
        key_parts_ = 1;
        line_start_ = true;
        advance();
        continue;
      }
      // At a line's start `[` opens a header, elsewhere an array. Blanks leave line_start_ set, so
      // an indented header counts.
      if (line_start_ && open_.empty() && c == '[') {
        if (Result<void> header = read_header(); !header.ok()) return header;
        continue;
      }
      if (c != ' ' && c != '\t' && c != '\r') line_start_ = false;
      if (Result<void> stepped = step(c); !stepped.ok()) return stepped;
      advance();
    }
    return {};
  }

 private:
  // What close() puts back when a bracket ends. The bracket kind tells a comma between keys from
  // one between array items.
  struct Open {
    char bracket;
    int base;
    int key_parts;
  };

  // Handles one character outside strings, comments and headers. Dots count only while a key is
  // read, so the one in `f = 1.5` adds nothing.
  Result<void> step(char c) {
    if (in_key_) {
      if (c == '.') {
        ++key_parts_;
        return check(base_ + key_parts_);
      }
      if (c == '=') in_key_ = false;
      // An empty inline table, `{}`, closes while a key is still awaited.
      if (c == '}') close();
      return {};
    }
    if (c == '[' || c == '{') {
      // For `v = {a = 1}` the brace makes base_ 0 + 1 + 1 = 2, and the key inside brings the depth
      // to 3. Array items have no key, so the brackets of `v = [[` give 2 and then 3.
      open_.push_back(Open{c, base_, key_parts_});
      base_ += key_parts_ + 1;
      key_parts_ = c == '{' ? 1 : 0;
      in_key_ = c == '{';
      return check(base_ + key_parts_);
    }
    if (c == ']' || c == '}') {
      close();
    } else if (c == ',' && !open_.empty() && open_.back().bracket == '{') {
      in_key_ = true;
      key_parts_ = 1;
    }
    return {};
  }

  // Brackets open only in a value, so closing one lands back in that value. A stray one is left
  // for the library to judge.
  void close() {
    if (open_.empty()) return;
    base_ = open_.back().base;
    key_parts_ = open_.back().key_parts;
    open_.pop_back();
    in_key_ = false;
  }

  // A table header, [a.b] or [[a.b]]: its parts set the depth of the keys under it.
  Result<void> read_header() {
    // pos_ is on the first `[`. The second one of `[[a.b]]` counts as a level, so the parts come
    // to 3 and a plain key under it to 4.
    advance();
    int parts = 1;
    if (pos_ < text_.size() && text_[pos_] == '[') {
      ++parts;
      advance();
    }
    while (pos_ < text_.size() && text_[pos_] != ']' && text_[pos_] != '\n') {
      if (text_[pos_] == '"' || text_[pos_] == '\'') {
        skip_string();
        continue;
      }
      if (text_[pos_] == '.') {
        ++parts;
        if (Result<void> checked = check(parts); !checked.ok()) return checked;
      }
      advance();
    }
    while (pos_ < text_.size() && text_[pos_] == ']') advance();
    // Replaces the old depth instead of adding to it: a TOML header names its full path from the
    // root.
    base_ = parts;
    line_start_ = false;
    return {};
  }

  // pos_ must be on the opening quote; it decides both the kind of string and what closes it.
  void skip_string() {
    const char quote = text_[pos_];
    const bool basic = quote == '"';
    const std::string triple(3, quote);
    const bool multi_line = text_.substr(pos_, 3) == triple;
    for (int i = 0; i < (multi_line ? 3 : 1); ++i) advance();
    while (pos_ < text_.size()) {
      // Only double-quoted strings have escapes; skipping the pair keeps `\"` from ending the
      // string.
      if (basic && text_[pos_] == '\\') {
        advance();
        if (pos_ < text_.size()) advance();
        continue;
      }
      if (multi_line ? text_.substr(pos_, 3) == triple : text_[pos_] == quote) {
        for (int i = 0; i < (multi_line ? 3 : 1); ++i) advance();
        return;
      }
      // An unclosed one-line string ends at the line feed, so the lines after it are still
      // checked.
      if (!multi_line && text_[pos_] == '\n') return;
      advance();
    }
  }

  Result<void> check(int depth) const {
    if (depth <= kMaxTomlDepth) return {};
    return Error{"the file nests deeper than " + std::to_string(kMaxTomlDepth) +
                 " levels (parts of a dotted key, arrays and inline tables) at line " +
                 std::to_string(line_) + " column " + std::to_string(column_)};
  }

  // The one way pos_ moves, so that line_ and column_ keep pace. UTF-8 continuation bytes add no
  // column: `é.` is three bytes but two columns. Callers make sure that pos_ is inside the text.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) {
      ++column_;
    }
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  bool line_start_ = true;
  bool in_key_ = true;
  int base_ = 0;       // The depth of the table that the current key is in.
  int key_parts_ = 1;  // The parts of the current key so far.
  std::vector<Open> open_;
};

}  // namespace

// Each `<` is tried as a parameter in turn: `ping -c <count=3> <host>` gives `ping -c {{count}}
// {{host}}`, with count=3 in `defaults`. The placeholder carries the name alone.
PetCommand convert_pet_command(std::string_view command) {
  PetCommand converted;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const std::size_t open = command.find('<', pos);
    if (open == std::string_view::npos) break;
    converted.code.append(command.substr(pos, open - pos));
    std::size_t end = open + 1;
    while (end < command.size() && is_name_char(command[end])) ++end;
    const std::string_view name = command.substr(open + 1, end - open - 1);
    std::optional<std::string_view> fallback;
    if (!name.empty() && end < command.size() && command[end] == '=') {
      const std::size_t value_start = end + 1;
      // A default may hold spaces, but no angle bracket or line feed. `<a=>` has an empty default,
      // which still counts as one.
      end = command.find_first_of("<>\n", value_start);
      if (end == std::string_view::npos) end = command.size();
      fallback = command.substr(value_start, end - value_start);
    }
    if (name.empty() || end >= command.size() || command[end] != '>') {
      // No parameter: the `<` is text (a redirection, a here-document).
      converted.code += '<';
      // Goes on just after this `<`, so the next one in `<<EOF` gets its own try.
      pos = open + 1;
      continue;
    }
    converted.code += "{{" + std::string(name) + "}}";
    if (fallback) {
      // The first default given to a name wins: `<a=1> <a=2>` records only a=1.
      const bool known = std::any_of(converted.defaults.begin(), converted.defaults.end(),
                                     [&](const auto& named) { return named.first == name; });
      if (!known) converted.defaults.emplace_back(std::string(name), first_choice(*fallback));
    }
    pos = end + 1;
  }
  if (pos < command.size()) converted.code.append(command.substr(pos));
  return converted;
}

Result<std::vector<engine::Snippet>> read_pet_snippets(std::string_view text) {
  // Must come before the parse: the library recurses on nesting, and a stack overflow cannot be
  // caught as a parse_error can.
  if (Result<void> depth = TomlDepthCheck(text).run(); !depth.ok()) return depth.error();
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    return Error{std::string(failure.description()) + " at " + position(failure.source().begin)};
  }
  std::vector<engine::Snippet> snippets;
  const toml::node_view<toml::node> listed = document["snippets"];
  if (!listed) return snippets;
  const toml::array* entries = listed.as_array();
  if (entries == nullptr) {
    return Error{"`snippets` is not an array of tables at " +
                 position(listed.node()->source().begin)};
  }
  // One bad entry fails the whole file: the snippets read before it are dropped.
  for (const toml::node& node : *entries) {
    const toml::table* entry = node.as_table();
    const std::string at = position(node.source().begin);
    if (entry == nullptr) return Error{"a snippet is not a table at " + at};
    // A missing key gives an empty optional, so each caller decides whether that matters; a value
    // of another type is an error at the value's own place.
    auto text_field = [&](std::string_view key) -> Result<std::optional<std::string>> {
      const toml::node* field = entry->get(key);
      if (field == nullptr) return std::optional<std::string>();
      if (const auto* value = field->as_string()) return std::optional<std::string>(value->get());
      return Error{"`" + std::string(key) + "` is not a string at " +
                   position(field->source().begin)};
    };
    Result<std::optional<std::string>> command = text_field("command");
    if (!command.ok()) return command.error();
    if (!*command) return Error{"a snippet has no `command` at " + at};
    Result<std::optional<std::string>> description = text_field("description");
    if (!description.ok()) return description.error();
    Result<std::optional<std::string>> output = text_field("output");
    if (!output.ok()) return output.error();

    engine::Snippet snippet;
    if (const toml::node* tags = entry->get("tag")) {
      if (const auto* one = tags->as_string()) {
        snippet.tags.push_back(one->get());
      } else if (const toml::array* many = tags->as_array()) {
        for (const toml::node& tag : *many) {
          const auto* value = tag.as_string();
          if (value == nullptr) {
            return Error{"a `tag` is not a string at " + position(tag.source().begin)};
          }
          snippet.tags.push_back(value->get());
        }
      } else {
        return Error{"`tag` is not a list of strings at " + position(tags->source().begin)};
      }
    }
    PetCommand converted = convert_pet_command(**command);
    snippet.code = std::move(converted.code);
    const std::string described(unicode::trim(description->value_or("")));
    // pet's description becomes the title, which leaves the snippet's description free for the
    // notes below.
    snippet.title = described;
    if (snippet.title.empty()) snippet.title = snippet.code.substr(0, snippet.code.find('\n'));
    std::vector<std::string> notes;
    if (!converted.defaults.empty()) {
      std::string defaults = "Defaults: ";
      for (std::size_t i = 0; i < converted.defaults.size(); ++i) {
        if (i > 0) defaults += ", ";
        defaults += converted.defaults[i].first + "=" + converted.defaults[i].second;
      }
      notes.push_back(std::move(defaults));
    }
    if (output->has_value() && !unicode::trim(**output).empty()) {
      notes.push_back("Output: " + **output);
    }
    for (const std::string& note : notes) {
      if (!snippet.description.empty()) snippet.description += '\n';
      snippet.description += note;
    }
    snippet.language = std::string(kPetLanguage);
    // Reads the placeholders that convert_pet_command wrote, so the code must be set first.
    snippet.variables = engine::extract_variables(snippet.code);
    snippet.is_template = !snippet.variables.empty();
    snippets.push_back(std::move(snippet));
  }
  return snippets;
}

}  // namespace tarnwick::interop
