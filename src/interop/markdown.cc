#include "interop/markdown.h"

#include <algorithm>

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

}  // namespace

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
    out += "\n## " + one_line(snippet.title) + "\n\n";
    if (!snippet.description.empty()) out += snippet.description + "\n\n";
    if (!snippet.tags.empty()) {
      out += "Tags: ";
      for (std::size_t i = 0; i < snippet.tags.size(); ++i) {
        if (i > 0) out += ", ";
        out += one_line(snippet.tags[i]);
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
