// The console's transfer subcommands: import (a vault file, pet's TOML, a VS Code snippet
// file) and export (the vault form or Markdown). Each prints its result, reports its failure with
// "ERROR: ..." on standard error, and returns the exit status: 0, or 1 after a failure. Called on
// the main thread.
#pragma once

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

}  // namespace tarnwick::main
