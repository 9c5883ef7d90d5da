// An engine over a scratch vault that holds the seed set at the start of every
// input, so that what one input adds or deletes cannot change what the next one
// sees. One engine serves the whole run (making one costs more than most
// inputs): when an input changed the vault, the seed file is put back and the
// engine reloads it, as it does whenever another process replaces the file. The
// scratch directory lives in /dev/shm where there is one (cheap fsync), else in
// the temporary directory; it is removed when the process ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/snippet_engine.h"

namespace tarnwick::fuzz {

class VaultFixture {
 public:
  VaultFixture();
  ~VaultFixture();
  VaultFixture(const VaultFixture&) = delete;
  VaultFixture& operator=(const VaultFixture&) = delete;

  /// The engine, with its vault file holding exactly the seed set and no journal.
  engine::EngineHandle seeded_engine();

  /// The vault text of the seed set, as the engine first wrote it.
  const std::string& seed_text() const { return seed_text_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path vault_path_;
  std::string seed_text_;
  engine::EngineHandle engine_;
};

/// The process's one fixture, made on first use.
VaultFixture& vault_fixture();

/// Aborts unless the vault file decodes to the snippets the engine holds (in
/// any order): whatever an input did, the file keeps up with the list. `input`
/// is shown on failure.
void check_vault_matches(engine::SnippetEngine& engine, std::string_view input);

}  // namespace tarnwick::fuzz
