// VS Code's snippet files: JSON with comments and trailing commas, each snippet's body in
// the editor's own placeholder syntax.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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

// One piece of a body in the editor's syntax.
struct Node {
  enum class Kind { kText, kTabStop, kVariable };
  Kind kind = Kind::kText;
  std::string text;  // kText: the text; kTabStop: the number; kVariable: the name.
  bool labelled = false;
  std::vector<Node> label;  // A tab stop's label, or a variable's default.
  std::vector<std::string> choices;
  std::string transform;  // "/regex/format/options" when the stop or variable has one.
};

bool is_plain(const std::vector<Node>& nodes) {
  for (const Node& node : nodes) {
    if (node.kind != Node::Kind::kText) return false;
  }
  return true;
}

std::string plain_text(const std::vector<Node>& nodes) {
  std::string text;
  for (const Node& node : nodes) text += node.text;
  return text;
}

// Reads a body in the editor's snippet syntax into nodes.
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
  std::vector<Node> sequence(bool nested, int depth) {
    std::vector<Node> nodes;
    auto text = [&nodes](std::string_view piece) {
      if (nodes.empty() || nodes.back().kind != Node::Kind::kText) nodes.push_back(Node{});
      nodes.back().text += piece;
    };
    while (pos_ < body_.size()) {
      const char c = body_[pos_];
      if (c == '\\' && pos_ + 1 < body_.size() &&
          (body_[pos_ + 1] == '$' || body_[pos_ + 1] == '}' || body_[pos_ + 1] == '\\')) {
        text(body_.substr(pos_ + 1, 1));
        pos_ += 2;
      } else if (c == '}' && nested) {
        return nodes;
      } else if (c == '$') {
        const std::size_t start = pos_;
        std::optional<Node> converted = dollar(depth);
        if (converted) {
          nodes.push_back(std::move(*converted));
        } else {
          // Not a placeholder after all: the dollar is text.
          pos_ = start + 1;
          text("$");
        }
      } else {
        text(body_.substr(pos_, 1));
        ++pos_;
      }
    }
    return nodes;
  }

 private:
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

  // After the `/` of a transform: regex/format/options}, kept as written. The format may
  // hold `${1:/upcase}` and the like, slashes and braces included.
  std::optional<std::string> transform() {
    const std::size_t start = pos_ - 1;
    for (int part = 0; part < 2; ++part) {
      int depth = 0;
      while (pos_ < body_.size() && (body_[pos_] != '/' || depth > 0)) {
        if (body_[pos_] == '\\') {
          pos_ += 2;
          continue;
        }
        if (part == 1 && body_[pos_] == '$' && pos_ + 1 < body_.size() && body_[pos_ + 1] == '{') {
          ++depth;
          ++pos_;
        } else if (part == 1 && body_[pos_] == '}' && depth > 0) {
          --depth;
        }
        ++pos_;
      }
      if (!take('/')) return std::nullopt;
    }
    while (pos_ < body_.size() && body_[pos_] != '}') ++pos_;
    if (pos_ >= body_.size()) return std::nullopt;
    std::string written(body_.substr(start, pos_ - start));
    ++pos_;
    return written;
  }

  // After the `|` of a choice: the choices up to `|}`, with \, \| and \\ unescaped.
  std::optional<std::vector<std::string>> choices() {
    std::vector<std::string> found(1);
    while (pos_ < body_.size()) {
      const char c = body_[pos_];
      if (c == '\\' && pos_ + 1 < body_.size()) {
        found.back() += body_[pos_ + 1];
        pos_ += 2;
      } else if (c == '|' && pos_ + 1 < body_.size() && body_[pos_ + 1] == '}') {
        pos_ += 2;
        return found;
      } else if (c == ',') {
        found.emplace_back();
        ++pos_;
      } else {
        found.back() += c;
        ++pos_;
      }
    }
    return std::nullopt;
  }

  // At a `$`: the placeholder there, or nothing when the text there is no placeholder.
  std::optional<Node> dollar(int depth) {
    const bool closed = closes_[pos_];
    ++pos_;
    Node node;
    if (pos_ < body_.size() && is_digit(body_[pos_])) {
      node.kind = Node::Kind::kTabStop;
      node.text = take_while(is_digit);
      return node;
    }
    if (pos_ < body_.size() && is_name_start(body_[pos_])) {
      node.kind = Node::Kind::kVariable;
      node.text = take_while(is_name_char);
      return node;
    }
    if (!closed || depth >= kMaxNesting || !take('{')) return std::nullopt;
    if (pos_ < body_.size() && is_digit(body_[pos_])) {
      node.kind = Node::Kind::kTabStop;
    } else if (pos_ < body_.size() && is_name_start(body_[pos_])) {
      node.kind = Node::Kind::kVariable;
    } else {
      return std::nullopt;
    }
    node.text = take_while(node.kind == Node::Kind::kTabStop ? is_digit : is_name_char);
    if (take('}')) return node;
    if (take(':')) {
      node.labelled = true;
      node.label = sequence(true, depth + 1);
      if (!take('}')) return std::nullopt;
      return node;
    }
    if (node.kind == Node::Kind::kTabStop && take('|')) {
      std::optional<std::vector<std::string>> listed = choices();
      if (!listed) return std::nullopt;
      node.choices = std::move(*listed);
      return node;
    }
    if (take('/')) {
      std::optional<std::string> written = transform();
      if (!written) return std::nullopt;
      node.transform = std::move(*written);
      return node;
    }
    return std::nullopt;
  }

  std::string_view body_;
  std::vector<bool> closes_;  // At the `$` of each `${` that a `}` closes.
  std::size_t pos_ = 0;
};

// A label that can stand as a variable's name: one line, no "=" (it would start a default)
// and no braces (they would end the placeholder).
bool usable_as_name(std::string_view label) {
  if (label.empty() || label.size() > 60) return false;
  return label.find_first_of("={}\r\n") == std::string_view::npos;
}

// Writes the nodes in our placeholders. Every tab stop is one variable wherever it occurs:
// named by its label, its label the default; a tab stop whose label holds other
// placeholders is written as that label wherever it occurs.
class BodyWriter {
 public:
  explicit BodyWriter(const std::vector<Node>& nodes) { learn(nodes); }

  std::string write(const std::vector<Node>& nodes) {
    std::string out;
    for (const Node& node : nodes) out += write(node);
    return out;
  }

  std::vector<std::string> take_notes() { return std::move(notes_); }

 private:
  struct Stop {
    const Node* first_label = nullptr;
    const Node* first_choices = nullptr;
    std::string name;
    std::optional<std::string> default_value;
    bool written = false;  // Its default is given once, where it first occurs.
    bool expanding = false;
  };

  void learn(const std::vector<Node>& nodes) {
    collect(nodes);
    std::set<std::string> taken;
    for (const std::string& number : order_) {
      Stop& stop = stops_[number];
      stop.name = number;
      if (stop.first_label && is_plain(stop.first_label->label)) {
        const std::string label = plain_text(stop.first_label->label);
        std::string name(unicode::trim(label));
        if (usable_as_name(name)) {
          if (taken.contains(name)) name.append("_").append(number);
          stop.name = std::move(name);
        }
        if (label.find("}}") == std::string::npos && !label.empty()) stop.default_value = label;
      } else if (stop.first_choices) {
        const std::string& first = stop.first_choices->choices.front();
        if (first.find("}}") == std::string::npos) stop.default_value = first;
      }
      taken.insert(stop.name);
    }
  }

  void collect(const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
      if (node.kind == Node::Kind::kText) continue;
      if (node.kind == Node::Kind::kTabStop) {
        Stop& stop = stops_[node.text];
        if (node.labelled && !stop.first_label) stop.first_label = &node;
        if (!node.choices.empty() && !stop.first_choices) stop.first_choices = &node;
        if (std::find(order_.begin(), order_.end(), node.text) == order_.end())
          order_.push_back(node.text);
      }
      collect(node.label);
    }
  }

  std::string placeholder(const std::string& name, const std::optional<std::string>& fallback) {
    if (!fallback) return "{{" + name + "}}";
    return "{{" + name + "=" + *fallback + "}}";
  }

  std::string write(const Node& node) {
    switch (node.kind) {
      case Node::Kind::kText:
        return node.text;
      case Node::Kind::kVariable: {
        if (!node.transform.empty()) {
          note("In VS Code {{" + node.text + "}} is transformed by " + node.transform + ".");
        }
        std::optional<std::string> fallback;
        if (node.labelled && is_plain(node.label)) {
          fallback = plain_text(node.label);
          if (fallback->find("}}") != std::string::npos) fallback.reset();
        } else if (node.labelled) {
          note("In VS Code {{" + node.text + "}} defaults to " + write(node.label) + ".");
        }
        return placeholder(node.text, fallback);
      }
      case Node::Kind::kTabStop:
        break;
    }
    Stop& stop = stops_[node.text];
    const bool nested_label = stop.first_label && !is_plain(stop.first_label->label);
    if (node.text == "0" || nested_label) {
      // The final stop is where the cursor ends: its label is text, and without one it is
      // nothing. A label that holds placeholders is kept with them.
      if (!stop.first_label || stop.expanding) return "";
      stop.expanding = true;
      std::string text = write(stop.first_label->label);
      stop.expanding = false;
      return text;
    }
    if (!node.transform.empty()) {
      note("In VS Code {{" + stop.name + "}} is transformed by " + node.transform +
           " where it is repeated.");
    }
    if (stop.first_choices && &node == stop.first_choices) {
      std::string listed;
      for (const std::string& choice : node.choices)
        listed += (listed.empty() ? "" : ", ") + choice;
      note("Choices for {{" + stop.name + "}}: " + listed + ".");
    }
    if (stop.written) return placeholder(stop.name, std::nullopt);
    stop.written = true;
    return placeholder(stop.name, stop.default_value);
  }

  void note(std::string text) {
    if (std::find(notes_.begin(), notes_.end(), text) == notes_.end())
      notes_.push_back(std::move(text));
  }

  std::map<std::string, Stop> stops_;
  std::vector<std::string> order_;
  std::vector<std::string> notes_;
};

// The editor's language ids and the other names its files, folders and TextMate scopes
// give them, each with the language a snippet gets. Shell scripts are "bash", as the vault
// names them.
struct LanguageName {
  std::string_view name;
  std::string_view language;
};
constexpr LanguageName kLanguageNames[] = {
    {"bash", "bash"},
    {"bat", "bat"},
    {"batchfile", "bat"},
    {"c", "c"},
    {"c++", "cpp"},
    {"clojure", "clojure"},
    {"coffee", "coffeescript"},
    {"coffeescript", "coffeescript"},
    {"cpp", "cpp"},
    {"cs", "csharp"},
    {"csharp", "csharp"},
    {"css", "css"},
    {"cuda-cpp", "cuda-cpp"},
    {"dart", "dart"},
    {"diff", "diff"},
    {"docker", "dockerfile"},
    {"dockerfile", "dockerfile"},
    {"elixir", "elixir"},
    {"elm", "elm"},
    {"erb", "erb"},
    {"erlang", "erlang"},
    {"fish", "fish"},
    {"fsharp", "fsharp"},
    {"go", "go"},
    {"golang", "go"},
    {"graphql", "graphql"},
    {"groovy", "groovy"},
    {"haml", "haml"},
    {"handlebars", "handlebars"},
    {"haskell", "haskell"},
    {"hcl", "terraform"},
    {"hs", "haskell"},
    {"html", "html"},
    {"ini", "ini"},
    {"java", "java"},
    {"javascript", "javascript"},
    {"javascriptreact", "javascriptreact"},
    {"jinja", "jinja"},
    {"js", "javascript"},
    {"json", "json"},
    {"jsonc", "jsonc"},
    {"jsx", "javascriptreact"},
    {"julia", "julia"},
    {"kotlin", "kotlin"},
    {"kt", "kotlin"},
    {"latex", "latex"},
    {"less", "less"},
    {"lua", "lua"},
    {"makefile", "makefile"},
    {"markdown", "markdown"},
    {"md", "markdown"},
    {"nim", "nim"},
    {"nix", "nix"},
    {"objc", "objective-c"},
    {"objective-c", "objective-c"},
    {"objective-cpp", "objective-cpp"},
    {"ocaml", "ocaml"},
    {"perl", "perl"},
    {"php", "php"},
    {"powershell", "powershell"},
    {"ps1", "powershell"},
    {"pug", "pug"},
    {"py", "python"},
    {"python", "python"},
    {"r", "r"},
    {"razor", "razor"},
    {"rb", "ruby"},
    {"ruby", "ruby"},
    {"rs", "rust"},
    {"rust", "rust"},
    {"sass", "sass"},
    {"scala", "scala"},
    {"scss", "scss"},
    {"sh", "bash"},
    {"shell", "bash"},
    {"shellscript", "bash"},
    {"solidity", "solidity"},
    {"sql", "sql"},
    {"svelte", "svelte"},
    {"swift", "swift"},
    {"terraform", "terraform"},
    {"tex", "tex"},
    {"toml", "toml"},
    {"ts", "typescript"},
    {"tsx", "typescriptreact"},
    {"typescript", "typescript"},
    {"typescriptreact", "typescriptreact"},
    {"vb", "vb"},
    {"vue", "vue"},
    {"xml", "xml"},
    {"xsl", "xsl"},
    {"yaml", "yaml"},
    {"yml", "yaml"},
    {"zig", "zig"},
    {"zsh", "zsh"},
};

std::string_view known_language(std::string_view name) {
  const std::string lower = unicode::to_lower(name);
  for (const LanguageName& entry : kLanguageNames) {
    if (entry.name == lower) return entry.language;
  }
  return {};
}

// The language of a scope as a snippet file gives it: a language id ("python"), or a
// TextMate scope ("source.python", "text.html.markdown", "source.js.jsx"), read from its
// most specific part back; a scope of no known language keeps its name.
std::string scope_language(std::string_view scope) {
  std::string_view rest = scope;
  for (std::string_view root : {"source.", "text."}) {
    if (rest.starts_with(root)) {
      rest.remove_prefix(root.size());
      break;
    }
  }
  if (rest.size() == scope.size()) {
    const std::string_view known = known_language(scope);
    return known.empty() ? unicode::to_lower(scope) : std::string(known);
  }
  for (std::string_view part = rest;;) {
    const std::size_t dot = part.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? part : part.substr(dot + 1);
    if (std::string_view known = known_language(last); !known.empty()) return std::string(known);
    if (dot == std::string_view::npos) break;
    part = part.substr(0, dot);
  }
  return unicode::to_lower(rest.substr(0, rest.find('.')));
}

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

std::string vscode_file_language(const std::filesystem::path& file) {
  if (file.extension() != ".json") return "text";
  if (std::string_view known = known_language(file.stem().string()); !known.empty()) {
    return std::string(known);
  }
  // python/debug.json: the folder names the language the file does not.
  if (std::string_view known = known_language(file.parent_path().filename().string());
      !known.empty()) {
    return std::string(known);
  }
  return "text";
}

VscodeBody convert_vscode_body(std::string_view body) {
  BodyReader reader(body);
  const std::vector<Node> nodes = reader.sequence(false, 0);
  BodyWriter writer(nodes);
  VscodeBody converted;
  converted.code = writer.write(nodes);
  converted.notes = writer.take_notes();
  return converted;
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
    VscodeBody converted = convert_vscode_body(*body_text);
    snippet.code = std::move(converted.code);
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
    // What the editor does that a template does not, told where a reader looks.
    for (const std::string& note : converted.notes) {
      if (!snippet.description.empty())
        snippet.description += snippet.description.ends_with('.') ? " " : ". ";
      snippet.description += note;
    }
    std::string language_here(language);
    if (const json::Value* scope = entry.find("scope")) {
      if (!scope->is_string()) return fault("the scope is not a text");
      // "javascript,typescript": the first language named.
      const std::string& scopes = scope->as_string();
      std::string first(unicode::trim(std::string_view(scopes).substr(0, scopes.find(','))));
      if (!first.empty()) language_here = scope_language(first);
    }
    snippet.language = unicode::to_lower(language_here);
    snippet.variables = engine::extract_variables(snippet.code);
    snippet.is_template = !snippet.variables.empty();
    snippets.push_back(std::move(snippet));
  }
  return snippets;
}

}  // namespace tarnwick::interop
