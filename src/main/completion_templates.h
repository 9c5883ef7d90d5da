// The shell scripts of `completions`, as templates embedded at build time from
// src/main/completions/*.in. A template's `@name@` stands for a part that the program fills
// in from its command table (fill_template); every other byte is the script's own.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarnwick::main {

namespace templates {

extern const std::string_view kBashCompletion;
extern const std::string_view kZshCompletion;
extern const std::string_view kFishCompletion;
extern const std::string_view kBashPick;
extern const std::string_view kZshPick;
extern const std::string_view kFishPick;

}  // namespace templates

/// One part of a template: `@name@` is replaced by `text`.
struct TemplatePart {
  std::string_view name;
  std::string_view text;
};

/// `text` with each `@name@` of `parts` replaced. A placeholder alone on its line stands for
/// whole lines: its line end goes with it, and `text` brings its own (an empty block leaves
/// no line). An `@` that starts no known placeholder stays as it is.
std::string fill_template(std::string_view text, std::span<const TemplatePart> parts);

}  // namespace tarnwick::main
