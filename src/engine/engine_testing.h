// Failures injected into the engine's own code paths, for the tests of the
// engine and of its front ends. The program never calls these.
#pragma once

#include <functional>

#include "common/result.h"
#include "engine/snippet_engine.h"

namespace tarnwick::engine {

struct SnippetList;

/// Damages `engine` as any failure inside its exclusive lock does: runs a
/// mutation whose change throws std::bad_alloc, as an allocation failing there
/// would, and catches the exception. Afterwards every mutation fails with
/// kPoisonedLock and every read answers nothing; the vault file is left as it
/// was. REQUIRES: the engine is loaded and can lock its vault.
void damage_for_testing(SnippetEngine& engine);

class EngineTesting {
 public:
  using Rollback = std::function<void(SnippetList&)>;
  using Change = std::function<bool(SnippetList&, Rollback&)>;

  /// Runs `change` as one of the engine's mutations (see
  /// SnippetEngine::Impl::mutate).
  static Result<bool> mutate(SnippetEngine& engine, const Change& change);
};

}  // namespace tarnwick::engine
