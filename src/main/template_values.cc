/*
 * Turns typed NAME=VALUE arguments into template values, replacing a value that starts with @ by
 * the text of the file it names.
 */
#include "main/template_values.h"

#include <utility>

#include "common/platform.h"
#include "main/console.h"

namespace tarnwick::main {

std::string without_final_line_break(std::string text) {
  // Removes one break at most: "a\r\n" gives "a", "a\n\n" gives "a\n", and a lone final "\r"
  // stays.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

Result<std::string> read_value(std::string_view typed, platform::Env& env) {
  if (!typed.starts_with('@')) return std::string(typed);
  // Must come before the file case, or "@@x" would be read as a file named "@x".
  if (typed.starts_with("@@")) return std::string(typed.substr(1));
  const std::string path(typed.substr(1));
  if (path.empty()) return Error{"'@' names no file (write @@ for a value that starts with @)"};
  Result<std::string> text = env.read_file(path);
  if (!text.ok()) return Error{"could not read " + text.error().message};
  return without_final_line_break(std::move(text.value()));
}

Result<engine::TemplateValues> read_template_values(const std::vector<std::string>& vars,
                                                    platform::Env& env) {
  engine::TemplateValues values = parse_vars(vars);
  // Values are replaced in place; the first failure returns without the rest.
  for (auto& [name, value] : values) {
    Result<std::string> read = read_value(value, env);
    if (!read.ok()) return Error{"the value of " + name + ": " + read.error().message};
    value = std::move(read.value());
  }
  return values;
}

}  // namespace tarnwick::main
