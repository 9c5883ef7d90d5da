// One vault on every machine: sync through any git remote, merging by snippet. The remote
// holds one file, vault.json, in the vault's own pretty form; this machine keeps a private
// clone and the vault as it last synced it (the base of the next merge) in "sync/" in the
// data directory. A sync fetches, merges (base, local, remote), pushes the merge and only
// then saves it locally through the engine, so a sync that fails on the way leaves the
// local vault exactly as it was; a sync stopped after its push (a crash) is finished by the
// next one, so that every change counts once. Called from the console, one sync at a time
// per data directory (a lock file sees to it).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/snippet_engine.h"
#include "sync/merge.h"
#include "sync/secret_look.h"

namespace tarnwick::sync {

/// Where sync keeps its state inside the data directory.
struct SyncPaths {
  std::filesystem::path directory;  // "sync", private to the user.
  std::filesystem::path clone;      // The private clone of the remote.
  std::filesystem::path base;       // The vault as this machine last synced it.
  std::filesystem::path last_sync;  // The time of the last sync, RFC 3339.
  std::filesystem::path lock;       // Held by the sync that runs.
  /// A sync that pushed, or is about to, and has not yet finished here; empty when none.
  std::filesystem::path pending;
  /// The key of an encrypted remote (0600); absent when the remote is clear.
  std::filesystem::path key;
};

SyncPaths sync_paths(const std::filesystem::path& data_directory);

/// How often a sync fetches, merges and pushes again when another machine pushed first.
inline constexpr int kMaxAttempts = 5;

/// What a sync did.
struct SyncReport {
  std::string remote;  // As shown: shown_remote().
  /// The merge that was pushed: incoming is what came into the local vault, outgoing what
  /// went out to the remote, conflicts every snippet both sides changed differently. Its
  /// merged list is not kept here: the local vault holds it.
  MergeResult merge;
  bool pushed = false;  // False when the remote already held the merged vault.
  int attempts = 0;
  /// The local vault changed while the sync ran; those changes are kept, and the next
  /// sync pushes them.
  bool changed_meanwhile = false;
  /// The local vault held only the seed set as installed (it was missing, empty or could
  /// not be read at load) after an earlier sync: it was taken for the vault as last synced,
  /// and rebuilt from that and the remote.
  bool reseeded = false;
  /// An earlier sync stopped (a crash) after its push and before it finished here; this
  /// sync finished it first.
  bool finished_interrupted = false;
  /// The remote holds the vault sealed (see sealed.h).
  bool encrypted = false;
  /// init made the key, which is in SyncPaths::key.
  bool made_key = false;
};

/// What a sync may do beyond the plain steps.
struct SyncOptions {
  /// init: the remote holds the vault sealed with a key made here (see sync/sealed.h).
  bool encrypt = false;
  /// init: the key of a remote that another machine encrypted, as `sync key export` wrote
  /// it (implies encrypt).
  std::optional<std::string> key_text;
  /// init with encrypt: a remote that holds a clear vault takes the sealed one in its
  /// place (its history keeps the clear one).
  bool convert = false;
  /// Before a push to a clear remote, with the snippets going out that look like they hold
  /// credentials (and have not been reviewed): true lets them go. Without it they do not.
  std::function<bool(const std::vector<SecretFinding>&)> approve_secrets;
  /// run_sync: waits until the engine's vault is loaded (its load runs on another thread
  /// while git starts and fetches), and says whether it was. Without it the vault is
  /// loaded already.
  std::function<Result<void>()> vault_ready;
};

/// Sets up sync with `remote` (any URL or path git accepts; a directory on this machine by
/// its absolute path, made a bare repository when it is empty) and runs the first sync: a
/// remote that holds a vault merges with the local one, an empty remote gets the local
/// vault. Fails when sync is already set up; a first sync that fails leaves nothing set up.
Result<SyncReport> init_sync(engine::SnippetEngine& engine,
                             const std::filesystem::path& data_directory, std::string_view remote,
                             const SyncOptions& options = {});

/// Fetches, merges, pushes (never with force; when another machine pushed first, again, at
/// most kMaxAttempts times) and saves the merge as one change journaled as coming from
/// sync. Every failure says why, and says when the local vault is unchanged.
Result<SyncReport> run_sync(engine::SnippetEngine& engine,
                            const std::filesystem::path& data_directory,
                            const SyncOptions& options = {});

/// The key file's text of an encrypted sync, for another machine; fails when sync is not
/// set up or its remote is clear.
Result<std::string> export_key(const std::filesystem::path& data_directory);

struct SyncStatus {
  bool set_up = false;
  std::string remote;  // As shown.
  std::string branch;
  /// The id of the key an encrypted remote is sealed with (see sealed.h); empty when clear.
  std::string key_id;
  std::optional<std::string> last_sync;
  VaultChanges unpushed;  // From the vault as last synced to the local vault.
  /// The local vault is the seed set again (see SyncReport::reseeded): the next sync
  /// rebuilds it, and nothing is waiting to go out.
  bool reseeded = false;
  /// An interrupted sync could not be finished now (the remote could not be reached, or a
  /// sync runs): the next sync finishes it before anything else.
  bool interrupted = false;
};

/// What `sync status` shows. Asks nothing of the remote, unless an earlier sync was
/// interrupted: then it finds out whether that sync's push arrived, and finishes it here.
Result<SyncStatus> sync_status(engine::SnippetEngine& engine,
                               const std::filesystem::path& data_directory);

}  // namespace tarnwick::sync
