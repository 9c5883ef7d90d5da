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
// A value that would not come back from such a line as it is (a line break or CR in it, a
// control character, white space at an end, an empty tag or one with a comma, a leading
// '"' or '[') is written as a JSON string ("caf\u00e9 \"x\"\n"), tags as a JSON array of
// strings; both are read back exactly. Pure functions.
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

/// Reads a form back. The error names the line at fault: "line 2: unknown field 'titel'",
/// "line 1: the title is not valid UTF-8 (byte 5)". When the editor wrote CR LF line ends
/// (the first line ends so), the line end after the code is taken off as CR LF, and CR LF in
/// the code becomes LF unless the code of `original` (the snippet the form was written for)
/// held CR of its own. An empty title is refused unless `original` had one.
Result<EditedFields> read_edit_form(std::string_view text,
                                    const engine::Snippet* original = nullptr);

}  // namespace tarnwick::main
