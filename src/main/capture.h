// Capturing a snippet without typing its code on the command line: `add --title` without
// `--code` takes the code from standard input when that is not a terminal (a pipe, a
// file), and otherwise opens the edit form in the user's editor with the fields given
// filled in. Called on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/snippet_engine.h"
#include "main/cli.h"
#include "main/console.h"

namespace tarnwick::main {

/// `add` without `--code`. Prints what run_add prints; nothing is added when the code is
/// empty, the editor fails or its form cannot be read (the text typed is then kept in the
/// form's file, which the error names).
int run_add_captured(const engine::EngineHandle& engine, const Console& console, const Add& add);

/// The code read from a pipe: the text without the one line feed (or CR LF) that ends it.
std::string code_from_input(std::string text);

}  // namespace tarnwick::main
