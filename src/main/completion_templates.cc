/*
 * Expands placeholders in one left-to-right pass; inserted text is not scanned again, so a part
 * may itself hold an `@`.
 */
#include "main/completion_templates.h"

#include <algorithm>

namespace tarnwick::main {

std::string fill_template(std::string_view text, std::span<const TemplatePart> parts) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find('@', i);
    if (at == std::string_view::npos) break;
    out.append(text, i, at - i);
    i = at;
    const std::size_t end = text.find('@', at + 1);
    const auto part = end == std::string_view::npos
                          ? parts.end()
                          : std::find_if(parts.begin(), parts.end(), [&](const TemplatePart& p) {
                              return p.name == text.substr(at + 1, end - at - 1);
                            });
    // Passes over only the opening `@`, since the next one may open a real placeholder: in `"$@"
    // @fn@` the second `@` does.
    if (part == parts.end()) {
      out += '@';
      ++i;
      continue;
    }
    out += part->text;
    i = end + 1;
    // Looks at the template, not at `out`.
    const bool line_start = at == 0 || text[at - 1] == '\n';
    if (line_start && i < text.size() && text[i] == '\n') ++i;
  }
  out.append(text, std::min(i, text.size()));
  return out;
}

}  // namespace tarnwick::main
