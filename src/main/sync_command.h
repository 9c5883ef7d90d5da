// The console's `sync` subcommand: `sync` (fetch, merge, push, then save), `sync init
// <REMOTE>` and `sync status`. Prints what came in, what went out and every conflict on
// standard output, reports a failure with "ERROR: ..." on standard error, and returns the
// exit status: 0, or 1 after a failure. Called on the main thread.
#pragma once

#include <functional>

#include "common/result.h"
#include "engine/snippet_engine.h"
#include "main/cli.h"
#include "main/console.h"

namespace tarnwick::main {

int run_sync_command(const engine::EngineHandle& engine, const Console& console, const Sync& sync,
                     const std::function<Result<void>()>& vault_ready);

}  // namespace tarnwick::main
