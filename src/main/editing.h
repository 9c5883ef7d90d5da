// The console's editing subcommands: show, edit, delete, history, undo and restore, and the
// id prefixes every console command that takes an id accepts. Each prints its result on
// standard output, reports its failure with "ERROR: ..." on standard error, and returns the
// exit status: 0, or 1 after a failure. Called on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/snippet_engine.h"
#include "main/cli.h"
#include "main/console.h"

namespace tarnwick::main {

/// The id that `typed` names: the id itself when a snippet has it, else the one id that
/// starts with it (at least engine::kMinIdPrefix bytes). An unknown id fails with "Snippet <id> not
/// found", an ambiguous prefix with the matching ids.
Result<std::string> resolve_id(engine::SnippetEngine& engine, std::string_view typed);

/// The editor the user chose, as version-control tools look for it: $VISUAL, else $EDITOR,
/// else the system's plain editor.
std::string editor_command();

int run_show(const engine::EngineHandle& engine, const Console& console, const Show& show);

/// With field options, changes those fields; without, opens $VISUAL, else $EDITOR, else
/// vi, on the snippet's edit form (see edit_form.h).
int run_edit(const engine::EngineHandle& engine, const Console& console, const Edit& edit);

int run_delete(const engine::EngineHandle& engine, const Console& console, std::string_view id);

int run_history(const engine::EngineHandle& engine, const Console& console, const History& history);

int run_undo(const engine::EngineHandle& engine, const Console& console);

int run_restore(const engine::EngineHandle& engine, const Console& console, std::string_view id);

/// A form the user's editor went over: the file it is in (still there, for the caller to
/// remove or to name) and its text.
struct EditedForm {
  std::filesystem::path file;
  std::string text;
};

/// Writes `form` to a private temporary file ("<stem>-….txt"), runs editor_command() on it
/// and reads it back. Fails with the text to report when the file cannot be written or read,
/// the editor cannot run, or it exits with a status other than 0 ("…; nothing was
/// <nothing_done>"); the file is removed then, unless it could not be read.
Result<EditedForm> edit_form_in_editor(std::string_view stem, const std::string& form,
                                       std::string_view nothing_done);

}  // namespace tarnwick::main
