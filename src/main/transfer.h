// The console's transfer subcommands: import (a vault file, pet's TOML, a VS Code snippet
// file), export (the vault form or Markdown), and the id list the completion scripts ask
// for. Each prints its result, reports its failure with "ERROR: ..." on standard error, and
// returns the exit status: 0, or 1 after a failure. Called on the main thread.
#pragma once

#include <string_view>

#include "engine/snippet_engine.h"
#include "main/cli.h"
#include "main/console.h"

namespace tarnwick::main {

/// Reads the whole file, then adds what it holds as one change: nothing is added when the
/// file cannot be read, and each snippet added is one journal entry (source `import`).
int run_import(const engine::EngineHandle& engine, const Console& console, const Import& import);

/// Writes the vault to standard output, or replaces the file durably; a symbolic link at
/// the file's place is refused rather than written through.
int run_export(const engine::EngineHandle& engine, const Console& console, const Export& exported);

/// The ids that start with `prefix`, one a line; ids a shell could not take as one word
/// (white space, control characters) are left out.
int run_complete_ids(const engine::EngineHandle& engine, const Console& console,
                     std::string_view prefix);

}  // namespace tarnwick::main
