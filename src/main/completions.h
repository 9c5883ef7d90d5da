// Shell completion scripts and the `pick` key bindings for bash, zsh and fish, generated
// from the command table: subcommands, their options and the values each argument takes
// (a listed choice, a file, or a snippet id asked of the program at completion time with
// its hidden `__complete-ids` subcommand). Pure functions of the table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main/arg_parser.h"

namespace tarnwick::main {

/// The completion script of `shell` ("bash", "zsh" or "fish") for the program named
/// `program.name` with the subcommands `commands` (hidden ones are left out); absent for
/// another shell.
std::optional<std::string> completion_script(std::string_view shell, const ProgramInfo& program,
                                             std::span<const CommandSyntax* const> commands);

/// The key binding of `shell` (Ctrl-X Ctrl-P) that runs `<program> pick` and inserts what
/// it prints at the cursor of the command line being typed; absent for another shell.
std::optional<std::string> pick_widget(std::string_view shell, std::string_view program);

}  // namespace tarnwick::main
