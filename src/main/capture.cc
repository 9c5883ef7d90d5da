/*
 * Adds a snippet whose code was not given as an argument, by one of two routes chosen by whether
 * standard input is a terminal. The piped route reads the whole input, drops one line ending and
 * passes the rest to run_add with the other fields as given. The editor route writes a form, reads
 * it back and passes on whatever the form then holds. Both reject blank code before run_add is
 * called.
 */
#include "main/capture.h"

#include <iostream>
#include <iterator>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "main/edit_form.h"
#include "main/editing.h"

namespace tarnwick::main {

namespace {

// The tags of the form as the raw list run_add splits: absent when there are none.
std::optional<std::string> raw_tags(const std::vector<std::string>& tags) {
  if (tags.empty()) return std::nullopt;
  std::string raw;
  // run_add takes the tags as one string, so the list read from the form is joined again: {"git",
  // "ci"} becomes "git,ci".
  for (const std::string& tag : tags) raw += (raw.empty() ? "" : ",") + tag;
  return raw;
}

int add_from_input(const engine::EngineHandle& engine, const Console& console, const Add& add) {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return report_error(console, "could not read the code from standard input");
  std::string code = code_from_input(std::move(text));
  if (!utf8::is_valid(code)) {
    return report_error(console, "the code on standard input is not UTF-8; nothing was added");
  }
  if (unicode::trim(code).empty()) {
    return report_error(console, "no code on standard input; nothing was added");
  }
  return run_add(engine, console, add.title, std::move(code), add.language, add.tags,
                 add.description);
}

int add_in_editor(const engine::EngineHandle& engine, const Console& console, const Add& add) {
  engine::Snippet blank;
  blank.title = add.title;
  blank.language = add.language;
  if (add.tags) {
    for (std::string& tag : split_tags(*add.tags)) {
      if (!tag.empty()) blank.tags.push_back(std::move(tag));
    }
  }
  blank.description = add.description;
  Result<EditedForm> edited = edit_form_in_editor("tarnwick-add", write_edit_form(blank), "added");
  if (!edited.ok()) return report_error(console, edited.error().message);
  // Both names refer into edited, which therefore has to outlive every use of them below.
  const std::filesystem::path& file = edited->file;
  const std::string& text = edited->text;
  Result<EditedFields> fields = read_edit_form(text);
  if (!fields.ok()) {
    return report_error(console, "could not read the edit form: " + fields.error().message +
                                     "; your text is kept in " + file.string());
  }
  if (unicode::trim(fields->code).empty()) {
    platform::remove_file(file);
    return report_error(console, "the code is empty; nothing was added");
  }
  const int added = run_add(engine, console, fields->title, fields->code, fields->language,
                            raw_tags(fields->tags), fields->description);
  // The file goes only after run_add has returned 0; on any other result it is the user's
  // remaining copy of the text, so its path is printed.
  if (added == 0) {
    platform::remove_file(file);
  } else {
    report_error(console, "your text is kept in " + file.string());
  }
  return added;
}

}  // namespace

std::string code_from_input(std::string text) {
  // One line ending goes, not all of them: "ls\r\n" becomes "ls", while "ls\n\n" keeps its first
  // line feed.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

int run_add_captured(const engine::EngineHandle& engine, const Console& console, const Add& add) {
  if (!platform::stdin_is_terminal()) return add_from_input(engine, console, add);
  return add_in_editor(engine, console, add);
}

}  // namespace tarnwick::main
