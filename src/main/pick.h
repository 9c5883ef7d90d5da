// `pick`: choose a snippet with fzf when it is installed (its preview shows the code), else
// from a numbered list on the terminal; ask for each of its variables on the terminal; print
// the rendered code on standard output, which a shell key binding inserts into the line
// being typed. Counts a use. Called on the main thread.
#pragma once

#include "engine/snippet_engine.h"
#include "main/cli.h"
#include "main/console.h"

namespace tarnwick::main {

/// Returns 0 after printing the code, 1 when nothing was picked or it failed (reported on
/// standard error).
int run_pick(const engine::EngineHandle& engine, const Console& console, const Pick& pick);

}  // namespace tarnwick::main
