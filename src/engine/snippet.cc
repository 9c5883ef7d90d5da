#include "engine/snippet.h"

#include <algorithm>

#include "common/unicode.h"
#include "json/writer.h"

namespace tarnwick::engine {

namespace {

void append_indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void append_pretty_list(std::string& out, const std::vector<std::string>& items,
                        int depth) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",\n";
    append_indent(out, depth + 1);
    json::append_string(out, items[i]);
  }
  out += '\n';
  append_indent(out, depth);
  out += ']';
}

void append_compact_list(std::string& out,
                         const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, items[i]);
  }
  out += ']';
}

}  // namespace

std::vector<std::string> extract_variables(std::string_view code) {
  std::vector<std::string> names;
  std::size_t scan = 0;
  for (;;) {
    std::size_t open = code.find("{{", scan);
    if (open == std::string_view::npos) break;
    // The closing "}}" may start on the second opening brace's neighbour:
    // "{{}}" is empty, and in "{{{x}}}" the name is "{x".
    std::size_t close = code.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view name =
        unicode::trim(code.substr(open + 2, close - open - 2));
    scan = close + 2;
    if (!name.empty() &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
    }
  }
  return names;
}

void append_pretty_json(std::string& out, const Snippet& snippet, int indent) {
  const int member = indent + 1;
  auto key = [&](std::string_view name) {
    append_indent(out, member);
    out += '"';
    out += name;
    out += "\": ";
  };
  out += "{\n";
  key("id");
  json::append_string(out, snippet.id);
  out += ",\n";
  key("title");
  json::append_string(out, snippet.title);
  out += ",\n";
  key("code");
  json::append_string(out, snippet.code);
  out += ",\n";
  key("language");
  json::append_string(out, snippet.language);
  out += ",\n";
  key("tags");
  append_pretty_list(out, snippet.tags, member);
  out += ",\n";
  key("description");
  json::append_string(out, snippet.description);
  out += ",\n";
  key("is_template");
  out += snippet.is_template ? "true" : "false";
  out += ",\n";
  key("variables");
  append_pretty_list(out, snippet.variables, member);
  out += ",\n";
  key("usage_count");
  out += std::to_string(snippet.usage_count);
  out += ",\n";
  key("created_at");
  json::append_string(out, snippet.created_at);
  out += ",\n";
  key("updated_at");
  json::append_string(out, snippet.updated_at);
  out += '\n';
  append_indent(out, indent);
  out += '}';
}

std::string to_pretty_json(const Snippet& snippet) {
  std::string out;
  append_pretty_json(out, snippet);
  return out;
}

void append_compact_json(std::string& out, const Snippet& snippet) {
  out += "{\"id\":";
  json::append_string(out, snippet.id);
  out += ",\"title\":";
  json::append_string(out, snippet.title);
  out += ",\"code\":";
  json::append_string(out, snippet.code);
  out += ",\"language\":";
  json::append_string(out, snippet.language);
  out += ",\"tags\":";
  append_compact_list(out, snippet.tags);
  out += ",\"description\":";
  json::append_string(out, snippet.description);
  out += ",\"is_template\":";
  out += snippet.is_template ? "true" : "false";
  out += ",\"variables\":";
  append_compact_list(out, snippet.variables);
  out += ",\"usage_count\":";
  out += std::to_string(snippet.usage_count);
  out += ",\"created_at\":";
  json::append_string(out, snippet.created_at);
  out += ",\"updated_at\":";
  json::append_string(out, snippet.updated_at);
  out += '}';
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
