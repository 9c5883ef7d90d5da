/*
 * Carries out the console's commands on stored snippets: each asks the engine, builds its whole
 * output as one string, and writes it once the engine has answered. Show, edit and delete first
 * turn the typed id into a full one with resolve_id; history, undo and restore leave ids to the
 * engine, since a deleted snippet is known only to the journal. An edit without field options goes
 * from the snippet to a form, through the editor, back into fields, and on to the engine as the
 * differences alone. The temporary file outlives that path until the change is stored, so that a
 * failure can still point to the typed text.
 */
#include "main/editing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/unicode.h"
#include "engine/journal.h"
#include "json/writer.h"
#include "main/edit_form.h"
#include "main/history_view.h"
#include "main/styled_text.h"
#include "main/template_values.h"

namespace tarnwick::main {

namespace {

// The lines `add` prints after its first: the id, and a template's variables.
std::string id_and_variables(const Console& console, const engine::Snippet& snippet) {
  std::string text = "ID: " + styled(console, snippet.id, Colour::kYellow) + "\n";
  if (snippet.is_template)
    text += "Template Variables Detected: " + debug_list(snippet.variables) + "\n";
  return text;
}

// Takes the snippet as the engine returned it from the update, not the one fetched before, so the
// title, language and variables shown are the stored ones.
std::string updated_report(const Console& console, const engine::Snippet& snippet) {
  return styled(console,
                "SUCCESS: Updated snippet '" + snippet.title + "' [" + snippet.language + "]",
                Colour::kGreen, true) +
         "\n" + id_and_variables(console, snippet);
}

// The title a journal entry is known by: the snippet's after the change, else before it.
std::string entry_title(const engine::JournalEntry& entry) {
  // An update that renamed 'One' to 'Edited' is therefore called 'Edited'; a deletion, which
  // leaves nothing after it, falls back to the title it had.
  if (entry.after) return entry.after->title;
  if (entry.before) return entry.before->title;
  return "";
}

// Compares twice: first the raw text with the form, then field by field, because an editor may
// alter bytes without altering any value. Every exit after the editor succeeded either removes the
// file or names it in the error.
int edit_in_editor(const engine::EngineHandle& engine, const Console& console,
                   const engine::Snippet& snippet) {
  const std::string form = write_edit_form(snippet);
  Result<EditedForm> edited = edit_form_in_editor("tarnwick-edit", form, "changed");
  if (!edited.ok()) return report_error(console, edited.error().message);
  const std::filesystem::path& file = edited->file;
  const std::string& text = edited->text;
  // The form as written: nothing changed, whatever it holds.
  if (text == form) {
    platform::remove_file(file);
    write_out(console, "No changes.\n");
    return 0;
  }
  Result<EditedFields> fields = read_edit_form(text, &snippet);
  if (!fields.ok()) {
    // Whatever was typed stays in the file for another try.
    return report_error(console, "could not read the edit form: " + fields.error().message +
                                     "; your text is kept in " + file.string());
  }
  engine::SnippetChanges changes;
  // Only fields that differ are set, so changing one line of the form leaves the other fields out
  // of the update.
  if (fields->title != snippet.title) changes.title = fields->title;
  if (fields->code != snippet.code) changes.code = fields->code;
  // The typed language is lowered for the comparison only: "SQL" against a stored "sql" is no
  // change, while a real change is passed on as typed.
  if (unicode::to_lower(fields->language) != snippet.language) changes.language = fields->language;
  if (fields->tags != snippet.tags) changes.tags = fields->tags;
  if (fields->description != snippet.description) changes.description = fields->description;
  // Reached when the text differs but the values do not, as when the editor wrote CR LF line ends
  // or the user added blanks around a name. Returning here keeps such an edit out of the vault and
  // the journal.
  if (changes.empty()) {
    platform::remove_file(file);
    write_out(console, "No changes.\n");
    return 0;
  }
  Result<engine::Snippet> updated = engine->update(snippet.id, changes);
  if (!updated.ok()) {
    return report_error(console,
                        updated.error().message + "; your text is kept in " + file.string());
  }
  // Removed only after the update succeeded; any earlier and a refused update would lose what was
  // typed.
  platform::remove_file(file);
  write_out(console, updated_report(console, *updated));
  return 0;
}

}  // namespace

std::string editor_command() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    std::optional<std::string> value = platform::env(name);
    // A variable that is set but blank counts as unset: VISUAL=" " with EDITOR=nano gives nano.
    if (value && !unicode::trim(*value).empty()) return *value;
  }
#ifdef _WIN32
  return "notepad";  // The editor every Windows has.
#else
  return "vi";
#endif
}

Result<std::string> resolve_id(engine::SnippetEngine& engine, std::string_view typed) {
  Result<std::string> id = engine::resolve_id_prefix(typed, engine.ids_with_prefix(typed));
  if (!id.ok()) return id;
  // The lookup confirms that a snippet has the resolved id now. Callers that fetch it again still
  // handle its absence.
  if (!engine.get(*id)) return engine::snippet_not_found(typed);
  return id;
}

int run_show(const engine::EngineHandle& engine, const Console& console, const Show& show) {
  Result<std::string> id = resolve_id(*engine, show.id);
  if (!id.ok()) return report_error(console, id.error().message);
  std::optional<engine::Snippet> snippet = engine->get(*id);
  if (!snippet) return report_error(console, engine::snippet_not_found(*id).message);
  std::string text;
  // JSON shows the stored snippet as it is: -v values are not read, and unfilled placeholders are
  // no error.
  if (show.json) {
    text = engine::to_pretty_json(*snippet) + "\n";
  } else {
    Result<engine::TemplateValues> values = read_template_values(show.vars, engine->env());
    if (!values.ok()) return report_error(console, values.error().message);
    const std::vector<std::string> unfilled = engine::unfilled_variables(snippet->code, *values);
    if (!unfilled.empty() && !show.allow_unfilled) {
      // What is printed may be run (show ID | sh): a half-filled command is not printed.
      std::string names;
      for (const std::string& name : unfilled) names += (names.empty() ? "" : ", ") + name;
      return report_error(console, "unfilled placeholders without a default: " + names +
                                       "; give each with -v NAME=VALUE, or print the template "
                                       "as it is with --allow-unfilled");
    }
    text = engine::fill_placeholders(snippet->code, *values);
    // Ends the output with exactly the line feed it lacks: "echo one" gains one, "echo two\n"
    // stays as it is, and empty code prints a blank line.
    if (text.empty() || text.back() != '\n') text += '\n';
    // With --allow-unfilled alone the template was asked for as it is, so nothing is said; the
    // warning is for a user who gave some values but not all.
    if (!show.vars.empty() && !unfilled.empty()) {
      std::string warning = "warning: unfilled placeholders: ";
      for (std::size_t i = 0; i < unfilled.size(); ++i)
        warning += (i ? ", {{" : "{{") + unfilled[i] + "}}";
      // Placeholder names are vault text too; standard error may be a terminal when
      // standard output is a pipe.
      if (console.err_terminal) warning = visible_controls(warning);
      *console.err << styled(console, warning, Colour::kYellow) << "\n";
      console.err->flush();
    }
  }
  // A fetch counts as a use; the text shown is the one fetched.
  Result<void> used = engine->record_use(*id);
  // The text is printed even when the use could not be recorded; that failure then still sets the
  // exit status. With --json the count is the one before this use: a stored 3 prints as 3, and the
  // next show prints 4.
  write_out(console, text);
  if (!used.ok()) return report_error(console, used.error().message);
  return 0;
}

int run_edit(const engine::EngineHandle& engine, const Console& console, const Edit& edit) {
  Result<std::string> id = resolve_id(*engine, edit.id);
  if (!id.ok()) return report_error(console, id.error().message);
  if (!edit.any_field()) {
    std::optional<engine::Snippet> snippet = engine->get(*id);
    if (!snippet) return report_error(console, engine::snippet_not_found(*id).message);
    return edit_in_editor(engine, console, *snippet);
  }
  engine::SnippetChanges changes;
  changes.title = edit.title;
  changes.code = edit.code;
  changes.language = edit.language;
  // Tags arrive as one string and are split only when given, so leaving the option out keeps the
  // present tags.
  if (edit.tags) changes.tags = split_tags(*edit.tags);
  changes.description = edit.description;
  Result<engine::Snippet> updated = engine->update(*id, changes);
  if (!updated.ok()) return report_error(console, updated.error().message);
  write_out(console, updated_report(console, *updated));
  return 0;
}

int run_delete(const engine::EngineHandle& engine, const Console& console, std::string_view typed) {
  Result<std::string> id = resolve_id(*engine, typed);
  if (!id.ok()) return report_error(console, id.error().message);
  // Fetched before the removal, since the title in the report cannot be looked up afterwards.
  std::optional<engine::Snippet> snippet = engine->get(*id);
  Result<bool> removed = engine->remove(*id);
  if (!removed.ok()) return report_error(console, removed.error().message);
  if (!*removed || !snippet) {
    return report_error(console, engine::snippet_not_found(*id).message);
  }
  write_out(console, "Deleted snippet '" + snippet->title + "' (ID: " + *id +
                         "). Undo with: tarnwick-snippet undo\n");
  return 0;
}

int run_history(const engine::EngineHandle& engine, const Console& console,
                const History& history) {
  // The engine resolves a prefix among the ids of the journal, where a snippet that is
  // gone is still known.
  std::optional<std::string_view> id;
  if (history.id) id = *history.id;
  Result<std::vector<engine::JournalEntry>> entries = engine->history(id, history.limit);
  if (!entries.ok()) return report_error(console, entries.error().message);
  std::string text;
  if (history.json) {
    // Joins the journal's own line encoding into one array; no entries give "[]", not the sentence
    // used for plain output.
    text = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (i > 0) text += ',';
      std::string line = engine::encode_journal_line((*entries)[i]);
      line.pop_back();  // Its line feed.
      text += line;
    }
    text += "]\n";
  } else {
    text = history_lines(*entries, console, history.diff);
    if (entries->empty()) text = "No changes recorded.\n";
  }
  write_out(console, text);
  return 0;
}

int run_undo(const engine::EngineHandle& engine, const Console& console) {
  Result<std::vector<engine::JournalEntry>> undone = engine->undo();
  if (!undone.ok()) return report_error(console, undone.error().message);
  auto described = [](const engine::JournalEntry& entry) {
    return entry.op + " of '" + entry_title(entry) + "' (ID: " + entry.id + ")";
  };
  // One entry gets a single line, such as "Undid delete of 'Two' (ID: abcd5678-two)"; several get
  // a heading, with the source taken from the first, and an indented line each.
  if (undone->size() == 1) {
    write_out(console,
              styled(console, "Undid " + described(undone->front()), Colour::kGreen, true) + "\n");
    return 0;
  }
  // An import or a sync is taken back whole; each of its changes is named.
  std::string text = styled(console,
                            "Undid " + std::to_string(undone->size()) + " changes made together (" +
                                undone->front().source + ")",
                            Colour::kGreen, true) +
                     "\n";
  for (const engine::JournalEntry& entry : *undone) text += "  " + described(entry) + "\n";
  write_out(console, text);
  return 0;
}

int run_restore(const engine::EngineHandle& engine, const Console& console, std::string_view id) {
  // The id skips resolve_id, which accepts only ids of snippets still in the vault and so would
  // refuse a deleted one.
  Result<engine::Snippet> restored = engine->restore(id);
  if (!restored.ok()) return report_error(console, restored.error().message);
  write_out(
      console,
      styled(console, "Restored snippet '" + restored->title + "' [" + restored->language + "]",
             Colour::kGreen, true) +
          "\n" + id_and_variables(console, *restored));
  return 0;
}

Result<EditedForm> edit_form_in_editor(std::string_view stem, const std::string& form,
                                       std::string_view nothing_done) {
  Result<std::filesystem::path> file = platform::write_private_temporary(stem, ".txt", form);
  if (!file.ok()) return Error{"could not write the edit form: " + file.error().message};
  Result<int> status = platform::run_editor(editor_command(), *file);
  if (!status.ok()) {
    platform::remove_file(*file);
    return Error{status.error().message};
  }
  // The editor ran but reported failure, so its text is dropped unread, even if the file was
  // changed.
  if (*status != 0) {
    platform::remove_file(*file);
    return Error{"the editor exited with status " + std::to_string(*status) + "; nothing was " +
                 std::string(nothing_done)};
  }
  Result<std::string> text = platform::read_file(*file);
  if (!text.ok()) return Error{"could not read the edit form: " + text.error().message};
  return EditedForm{.file = std::move(file.value()), .text = std::move(text.value())};
}

}  // namespace tarnwick::main
