// VS Code's snippet files: JSON with comments and trailing commas, each snippet's body in
// the editor's own placeholder syntax.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "common/utf8.h"
#include "interop/import.h"
#include "json/reader.h"

namespace tarnwick::interop {

namespace {

// Nested placeholders deeper than this are taken as text: a hostile file cannot make the
// conversion recurse without end.
constexpr int kMaxNesting = 32;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// `text` with its comments and trailing commas blanked out by spaces (line feeds kept), so
// that the strict reader accepts it and its positions stay those of the file.
Result<std::string> blank_comments_and_trailing_commas(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t pos = 0; pos < out.size(); ++pos) {
    const char c = out[pos];
    if (in_string) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/' && pos + 1 < out.size() && out[pos + 1] == '/') {
      for (; pos < out.size() && out[pos] != '\n'; ++pos) out[pos] = ' ';
    } else if (c == '/' && pos + 1 < out.size() && out[pos + 1] == '*') {
      const std::size_t end = out.find("*/", pos + 2);
      if (end == std::string::npos) {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < pos; ++i) {
          if (out[i] == '\n') {
            ++line;
            line_start = i + 1;
          }
        }
        return Error{"unterminated comment at line " + std::to_string(line) + " column " +
                     std::to_string(pos - line_start + 1)};
      }
      for (; pos < end + 2; ++pos) {
        if (out[pos] != '\n') out[pos] = ' ';
      }
      --pos;
    }
  }
  // Comments are blank now, so a comma is trailing when only white space separates it from
  // the end of its array or object.
  in_string = false;
  for (std::size_t pos = 0; pos < out.size(); ++pos) {
    const char c = out[pos];
    if (in_string) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t next = pos + 1;
      while (next < out.size() && is_space(out[next])) ++next;
      if (next < out.size() && (out[next] == '}' || out[next] == ']')) out[pos] = ' ';
    }
  }
  return out;
}

bool is_name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a body in the editor's snippet syntax. Each placeholder becomes {{name}} in the
// code, and its label alone in the plain text that a label nested in another one gives.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body), closes_(body.size(), false) {
    // Which `${` have a `}` to close them: one that has none is text, known before any
    // parsing, so that a body of many unclosed openings is not read again for each.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\') {
        ++i;
      } else if (body[i] == '$' && i + 1 < body.size() && body[i + 1] == '{') {
        open.push_back(i);
        ++i;
      } else if (body[i] == '}' && !open.empty()) {
        closes_[open.back()] = true;
        open.pop_back();
      }
    }
  }

  // Everything up to the end, or up to the `}` that closes the placeholder being read
  // (`nested`), which is left unread.
  std::string sequence(bool nested, bool plain, int depth) {
    std::string out;
    while (pos_ < body_.size()) {
      const char c = body_[pos_];
      if (c == '\\' && pos_ + 1 < body_.size() &&
          (body_[pos_ + 1] == '$' || body_[pos_ + 1] == '}' || body_[pos_ + 1] == '\\')) {
        out += body_[pos_ + 1];
        pos_ += 2;
      } else if (c == '}' && nested) {
        return out;
      } else if (c == '$') {
        const std::size_t start = pos_;
        std::optional<std::string> converted = dollar(plain, depth);
        if (converted) {
          out += *converted;
        } else {
          // Not a placeholder after all: the dollar is text.
          pos_ = start + 1;
          out += '$';
        }
      } else {
        out += c;
        ++pos_;
      }
    }
    return out;
  }

 private:
  static std::string placeholder(std::string_view name) { return "{{" + std::string(name) + "}}"; }

  // A tab stop: dropped when it is the final one, else {{n}} (nothing in plain text).
  static std::string stop(std::string_view number, bool plain) {
    if (plain || number == "0") return "";
    return placeholder(number);
  }

  std::string_view take_while(bool (*wanted)(char)) {
    const std::size_t start = pos_;
    while (pos_ < body_.size() && wanted(body_[pos_])) ++pos_;
    return body_.substr(start, pos_ - start);
  }

  bool take(char c) {
    if (pos_ < body_.size() && body_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // At a `$`: the converted placeholder, or nothing when the text there is no placeholder.
  std::optional<std::string> dollar(bool plain, int depth) {
    const bool closed = closes_[pos_];
    ++pos_;
    if (pos_ < body_.size() && is_digit(body_[pos_])) return stop(take_while(is_digit), plain);
    if (pos_ < body_.size() && is_name_start(body_[pos_])) {
      std::string_view name = take_while(is_name_char);
      return plain ? std::string(name) : placeholder(name);
    }
    if (!closed || depth >= kMaxNesting || !take('{')) return std::nullopt;
    if (pos_ < body_.size() && is_digit(body_[pos_])) {
      const std::string_view number = take_while(is_digit);
      if (take('}')) return stop(number, plain);
      if (take(':')) {
        const std::string inner = sequence(true, true, depth + 1);
        std::string label(unicode::trim(inner));
        if (!take('}')) return std::nullopt;
        if (plain || number == "0") return label;
        return placeholder(label.empty() ? std::string(number) : label);
      }
      if (take('|')) {
        const std::size_t end = body_.find("|}", pos_);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view choices = body_.substr(pos_, end - pos_);
        pos_ = end + 2;
        if (plain) return std::string(choices.substr(0, choices.find(',')));
        return stop(number, false);
      }
      return std::nullopt;
    }
    if (pos_ < body_.size() && is_name_start(body_[pos_])) {
      const std::string_view name = take_while(is_name_char);
      if (take(':')) {
        std::string fallback = sequence(true, true, depth + 1);
        if (!take('}')) return std::nullopt;
        if (plain) return fallback;
      } else if (take('/')) {
        // A transform: regex/format/options}. Its parts are the editor's business.
        for (int slashes = 1; slashes < 3; ++slashes) {
          while (pos_ < body_.size() && body_[pos_] != '/') pos_ += body_[pos_] == '\\' ? 2 : 1;
          if (!take('/')) return std::nullopt;
        }
        while (pos_ < body_.size() && body_[pos_] != '}') ++pos_;
        if (!take('}')) return std::nullopt;
      } else if (!take('}')) {
        return std::nullopt;
      }
      return plain ? std::string(name) : placeholder(name);
    }
    return std::nullopt;
  }

  std::string_view body_;
  std::vector<bool> closes_;  // At the `$` of each `${` that a `}` closes.
  std::size_t pos_ = 0;
};

// A text, or a list of texts joined by line feeds; absent for anything else.
std::optional<std::string> text_or_lines(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (!value.is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const json::Value& line : value.as_array()) {
    if (!line.is_string()) return std::nullopt;
    if (!first) joined += '\n';
    joined += line.as_string();
    first = false;
  }
  return joined;
}

}  // namespace

std::string convert_vscode_body(std::string_view body) {
  BodyReader reader(body);
  return reader.sequence(false, false, 0);
}

Result<std::vector<engine::Snippet>> read_vscode_snippets(std::string_view text,
                                                          std::string_view language) {
  if (!utf8::is_valid(text)) return Error{"the file is not valid UTF-8"};
  std::string bytes(text);
  // A byte-order mark counts as three columns of the first line, as an editor shows it.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.replace(0, 3, "   ");
  Result<std::string> blanked = blank_comments_and_trailing_commas(bytes);
  if (!blanked.ok()) return blanked.error();
  Result<json::Value> parsed = json::parse(*blanked);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error{"a VS Code snippet file holds one object of snippets"};
  std::vector<engine::Snippet> snippets;
  for (const auto& [key, entry] : parsed->as_object()) {
    const std::string& name = key;
    auto fault = [&](std::string_view what) {
      return Error{"snippet '" + name + "': " + std::string(what)};
    };
    if (!entry.is_object()) return fault("not an object");
    const json::Value* body = entry.find("body");
    if (body == nullptr) return fault("no body");
    std::optional<std::string> body_text = text_or_lines(*body);
    if (!body_text) return fault("the body is neither a text nor a list of texts");
    engine::Snippet snippet;
    snippet.title = name;
    snippet.code = convert_vscode_body(*body_text);
    if (const json::Value* prefix = entry.find("prefix")) {
      if (prefix->is_string()) {
        snippet.tags.push_back(prefix->as_string());
      } else if (prefix->is_array()) {
        for (const json::Value& one : prefix->as_array()) {
          if (!one.is_string()) return fault("a prefix is not a text");
          snippet.tags.push_back(one.as_string());
        }
      } else {
        return fault("the prefix is neither a text nor a list of texts");
      }
    }
    if (const json::Value* description = entry.find("description")) {
      std::optional<std::string> described = text_or_lines(*description);
      if (!described) return fault("the description is neither a text nor a list of texts");
      snippet.description = std::move(*described);
    }
    std::string scope_language(language);
    if (const json::Value* scope = entry.find("scope")) {
      if (!scope->is_string()) return fault("the scope is not a text");
      // "javascript,typescript": the first language named.
      const std::string& scopes = scope->as_string();
      std::string first(unicode::trim(std::string_view(scopes).substr(0, scopes.find(','))));
      if (!first.empty()) scope_language = std::move(first);
    }
    snippet.language = unicode::to_lower(scope_language);
    snippet.variables = engine::extract_variables(snippet.code);
    snippet.is_template = !snippet.variables.empty();
    snippets.push_back(std::move(snippet));
  }
  return snippets;
}

}  // namespace tarnwick::interop
