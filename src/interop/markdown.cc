#include "interop/markdown.h"

#include <algorithm>
#include <cctype>

namespace tarnwick::interop {

namespace {

constexpr std::size_t kShortestFence = 3;

// One line of text: a heading or a list item ends at its line feed.
std::string one_line(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return line;
}

// A fence's info string names the language; one that would break the fence line (a
// backtick, white space) is left out.
std::string info_string(std::string_view language) {
  if (language.find_first_of("` \t\r\n") != std::string_view::npos) return "";
  return std::string(language);
}

// Splits at every line ending CommonMark knows: "\r\n", "\r" and "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

std::string escape_inline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool leading = true;
  for (char c : text) {
    if (leading && (c == ' ' || c == '\t')) {
      // Indentation would make a code block: written as references, it is only spaces.
      out += c == ' ' ? "&#32;" : "&#9;";
      continue;
    }
    leading = false;
    const auto byte = static_cast<unsigned char>(c);
    // Every ASCII punctuation character may be escaped, and escaped none starts a block,
    // emphasis, a link, raw HTML or an entity.
    if (byte < 0x80 && std::ispunct(byte) != 0) out += '\\';
    out += c;
  }
  return out;
}

std::string markdown_paragraphs(std::string_view text) {
  std::string out;
  bool open = false;     // Inside a paragraph.
  bool pending = false;  // Empty lines since the last line of text.
  for (std::string_view line : lines_of(text)) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      pending = open;
      continue;
    }
    if (open) out += pending ? "\n\n" : "\\\n";  // a new paragraph, or a hard line break
    out += escape_inline(line);
    open = true;
    pending = false;
  }
  return out;
}

std::string code_fence(std::string_view code) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : code) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max(kShortestFence, longest + 1), '`');
}

std::string markdown_document(const std::vector<engine::Snippet>& snippets) {
  std::string out = "# Snippets\n";
  for (const engine::Snippet& snippet : snippets) {
    out += "\n## " + escape_inline(one_line(snippet.title)) + "\n\n";
    if (std::string described = markdown_paragraphs(snippet.description); !described.empty())
      out += described + "\n\n";
    if (!snippet.tags.empty()) {
      out += "Tags: ";
      for (std::size_t i = 0; i < snippet.tags.size(); ++i) {
        if (i > 0) out += ", ";
        out += escape_inline(one_line(snippet.tags[i]));
      }
      out += "\n\n";
    }
    const std::string fence = code_fence(snippet.code);
    out += fence + info_string(snippet.language) + "\n" + snippet.code;
    if (!snippet.code.empty() && snippet.code.back() != '\n') out += '\n';
    out += fence + "\n";
  }
  return out;
}

}  // namespace tarnwick::interop
