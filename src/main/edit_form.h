// The plain text form in which `edit` hands a snippet to the user's editor, and the rules
// that read it back:
//
//   title: <title>
//   language: <language>
//   tags: <tag>, <tag>
//   description: <description, which may go on over several lines>
//   ---
//   <the code, verbatim, to the end of the file>
//
// Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/snippet.h"

namespace tarnwick::main {

/// What the form says of each editable field.
struct EditedFields {
  std::string title;
  std::string language;
  std::vector<std::string> tags;
  std::string description;
  std::string code;
  bool operator==(const EditedFields&) const = default;
};

/// The form of `snippet`. The code is followed by one line feed, which reading takes off
/// again, so that an editor that ends every file with one changes nothing.
std::string write_edit_form(const engine::Snippet& snippet);

/// Reads a form back. The error names the line at fault: "line 2: unknown field 'titel'".
Result<EditedFields> read_edit_form(std::string_view text);

}  // namespace tarnwick::main
