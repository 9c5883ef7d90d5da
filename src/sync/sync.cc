#include "sync/sync.h"

#include <system_error>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "engine/seed.h"
#include "engine/vault_file.h"
#include "sync/git.h"

namespace tarnwick::sync {

using engine::Snippet;

namespace {

constexpr std::string_view kUnchanged = "\nThe local vault is unchanged.";

Error unchanged(std::string message, ErrorKind kind = ErrorKind::kInvalid) {
  message += kUnchanged;
  return Error{std::move(message), kind};
}

Error not_set_up() {
  return Error{"sync is not set up; run: tarnwick-snippet sync init <REMOTE>"};
}

Result<platform::FileLock> lock_sync(const SyncPaths& paths) {
  Result<platform::FileLock> lock = platform::FileLock::acquire(paths.lock);
  if (lock.ok()) return lock;
  if (lock.error().kind == ErrorKind::kExhausted) {
    return Error{"another sync of this vault is running", ErrorKind::kExhausted};
  }
  return Error{"could not lock the sync: " + lock.error().message, lock.error().kind};
}

Result<std::vector<Snippet>> read_base(const SyncPaths& paths) {
  if (!platform::exists(paths.base)) return not_set_up();
  Result<std::string> text = platform::read_file(paths.base);
  if (!text.ok()) return Error{"could not read the synced vault: " + text.error().message};
  Result<std::vector<Snippet>> base = engine::decode_vault(*text);
  if (!base.ok()) {
    return Error{"the synced vault " + paths.base.string() +
                 " cannot be read: " + base.error().message};
  }
  return base;
}

Result<void> write_base(const SyncPaths& paths, const std::vector<Snippet>& base) {
  Result<platform::FileStamp> written =
      platform::replace_file_durably(paths.base, engine::encode_vault(base));
  if (!written.ok()) return written.error();
  return {};
}

std::string commit_message(const VaultChanges& outgoing) {
  return "Sync: " + std::to_string(outgoing.added.size()) + " added, " +
         std::to_string(outgoing.updated.size()) + " updated, " +
         std::to_string(outgoing.deleted.size()) + " deleted, " + std::to_string(outgoing.used) +
         " used";
}

// Whether `local` is the seed set as installed while the vault as last synced is something
// else: what a vault that was missing, empty or unreadable at load became.
bool reseeded(const std::vector<Snippet>& base, const std::vector<Snippet>& local) {
  return !base.empty() && local != base && local == engine::seed_snippets();
}

// The loop of one sync. `pushed_any` is set once the remote holds something of this
// machine's, so that a failed first sync knows whether it may be undone.
Result<SyncReport> synchronize(engine::SnippetEngine& engine, const SyncPaths& paths,
                               const GitClone& clone, const std::string& branch,
                               const std::string& shown, bool& pushed_any) {
  Result<std::vector<Snippet>> base = read_base(paths);
  if (!base.ok()) return unchanged(base.error().message);
  SyncReport report;
  report.remote = shown;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    report.attempts = attempt;
    Result<std::optional<std::string>> tip = clone.fetch(branch);
    if (!tip.ok()) return unchanged("could not fetch from " + shown + ": " + tip.error().message);
    std::optional<std::string> remote_text;
    if (*tip) {
      Result<std::optional<std::string>> text = clone.vault_at(**tip);
      if (!text.ok()) return unchanged(text.error().message);
      remote_text = std::move(text.value());
    }
    // A remote without the vault has not changed it: what this machine holds goes out.
    std::vector<Snippet> theirs = *base;
    if (remote_text) {
      Result<std::vector<Snippet>> decoded = engine::decode_vault(*remote_text);
      if (!decoded.ok()) {
        return unchanged("the remote's " + std::string(kVaultFileName) +
                         " is not a vault: " + decoded.error().message);
      }
      theirs = std::move(decoded.value());
    }
    const std::vector<Snippet> snapshot = engine.snippets_in_vault_order();
    // The seed set as installed is what a vault that was missing, empty or unreadable at
    // load became: after a first sync, merged as it is, it would read as the deletion of
    // every snippet on every machine. It stands for no change since the last sync.
    report.reseeded = reseeded(*base, snapshot);
    const std::vector<Snippet>& local = report.reseeded ? *base : snapshot;
    MergeResult merge = merge_vaults(*base, local, theirs);
    const std::string text = engine::encode_vault(merge.merged);

    std::string commit;
    bool pushed = false;
    if (*tip && remote_text == text) {
      commit = **tip;
    } else {
      Result<std::string> made = clone.commit_vault(text, *tip, commit_message(merge.outgoing));
      if (!made.ok()) return unchanged(made.error().message);
      Result<PushOutcome> outcome = clone.push(*made, branch);
      if (!outcome.ok()) {
        // A push can also lose the race on the remote's side, where the reason is "failed
        // to update ref": when the remote has moved on since the fetch, that is what
        // happened, and the merge is made again.
        Result<std::optional<std::string>> now = clone.fetch(branch);
        if (now.ok() && *now != *tip) continue;
        return unchanged("could not push to " + shown + ": " + outcome.error().message);
      }
      if (*outcome == PushOutcome::kBehind) continue;
      commit = std::move(made.value());
      pushed = true;
      pushed_any = true;
    }

    // The remote holds the merge; now the local vault takes it, together with whatever
    // changed here meanwhile (merged with the snapshot as their common version).
    bool changed_meanwhile = false;
    Result<bool> saved = engine.replace_all([&](const std::vector<Snippet>& current) {
      if (current == snapshot) return merge.merged;
      changed_meanwhile = true;
      return merge_vaults(snapshot, current, merge.merged).merged;
    });
    if (!saved.ok()) {
      // The local vault is still the snapshot, and the remote holds its merge with the
      // remote's changes: the snapshot is the base of the next sync.
      (void)write_base(paths, local);
      return Error{
          "the remote holds the merged vault, but the local vault could not be "
          "saved: " +
              saved.error().message + "; run sync again",
          saved.error().kind};
    }
    if (Result<void> recorded = write_base(paths, merge.merged); !recorded.ok()) {
      return Error{
          "synced, but the synced vault could not be recorded: " + recorded.error().message,
          recorded.error().kind};
    }
    // The clone's branch follows the remote, for the user to look at; nothing reads it.
    (void)clone.record_synced(commit, branch);
    (void)platform::replace_file_durably(paths.last_sync, platform::utc_now_rfc3339() + "\n");
    report.merge = std::move(merge);
    report.pushed = pushed;
    report.changed_meanwhile = changed_meanwhile;
    return report;
  }
  return unchanged("the remote " + shown + " changed again during each of " +
                   std::to_string(kMaxAttempts) + " attempts to push");
}

}  // namespace

SyncPaths sync_paths(const std::filesystem::path& data_directory) {
  SyncPaths paths;
  paths.directory = data_directory / "sync";
  paths.clone = paths.directory / "clone";
  paths.base = paths.directory / "synced-vault.json";
  paths.last_sync = paths.directory / "last-sync";
  paths.lock = paths.directory / "sync.lock";
  return paths;
}

Result<SyncReport> init_sync(engine::SnippetEngine& engine,
                             const std::filesystem::path& data_directory, std::string_view remote) {
  const SyncPaths paths = sync_paths(data_directory);
  if (Result<void> git = GitClone::check_installed(); !git.ok()) {
    return unchanged(git.error().message);
  }
  // A folder on this machine: named by its absolute path, since the clone runs git in a
  // directory of its own; an empty one becomes a bare repository.
  std::string address(remote);
  bool new_folder = false;
  std::error_code error;
  if (address.find("://") == std::string::npos && !address.starts_with('-') &&
      std::filesystem::is_directory(address, error)) {
    address = std::filesystem::absolute(address).lexically_normal().string();
    if (address.size() > 1 && address.back() == '/') address.pop_back();
    new_folder = std::filesystem::is_empty(address, error) && !error;
  }
  const std::string shown = shown_remote(address);
  if (Result<void> made = platform::ensure_private_directory(paths.directory); !made.ok()) {
    return unchanged("could not prepare " + paths.directory.string() + ": " + made.error().message);
  }
  Result<platform::FileLock> lock = lock_sync(paths);
  if (!lock.ok()) return lock.error();
  GitClone clone(paths.clone);
  if (platform::exists(paths.clone)) {
    Result<std::string> url = clone.remote_url();
    return Error{"sync is already set up" +
                 (url.ok() ? " with " + shown_remote(*url) : std::string()) +
                 "; run: tarnwick-snippet sync"};
  }
  // Whatever this first sync leaves behind when it fails before the remote got anything
  // is removed, so that init can be run again.
  bool pushed_any = false;
  auto fail = [&](Error error) -> Result<SyncReport> {
    if (!pushed_any) {
      std::error_code ignored;
      std::filesystem::remove_all(paths.clone, ignored);
      platform::remove_file(paths.base);
    }
    return error;
  };
  if (new_folder) {
    if (Result<void> made = GitClone::create_bare(address); !made.ok()) {
      return fail(unchanged(made.error().message));
    }
  }
  if (Result<void> created = clone.create(address); !created.ok()) {
    return fail(unchanged(created.error().message));
  }
  Result<std::string> branch = clone.remote_default_branch();
  if (!branch.ok()) {
    return fail(unchanged("could not reach " + shown + ": " + branch.error().message));
  }
  if (Result<void> set = clone.set_branch(*branch); !set.ok()) {
    return fail(unchanged(set.error().message));
  }
  // Never synced: every snippet on either side is new to the other.
  if (Result<void> recorded = write_base(paths, {}); !recorded.ok()) {
    return fail(
        unchanged("could not write " + paths.base.string() + ": " + recorded.error().message));
  }
  Result<SyncReport> report = synchronize(engine, paths, clone, *branch, shown, pushed_any);
  if (!report.ok()) return fail(report.error());
  return report;
}

Result<SyncReport> run_sync(engine::SnippetEngine& engine,
                            const std::filesystem::path& data_directory) {
  const SyncPaths paths = sync_paths(data_directory);
  if (!platform::exists(paths.clone) || !platform::exists(paths.base)) return not_set_up();
  if (Result<void> git = GitClone::check_installed(); !git.ok()) {
    return unchanged(git.error().message);
  }
  Result<platform::FileLock> lock = lock_sync(paths);
  if (!lock.ok()) return unchanged(lock.error().message, lock.error().kind);
  GitClone clone(paths.clone);
  Result<std::string> url = clone.remote_url();
  if (!url.ok()) return unchanged(url.error().message);
  Result<std::string> branch = clone.branch();
  if (!branch.ok()) return unchanged(branch.error().message);
  bool pushed_any = false;
  return synchronize(engine, paths, clone, *branch, shown_remote(*url), pushed_any);
}

Result<SyncStatus> sync_status(engine::SnippetEngine& engine,
                               const std::filesystem::path& data_directory) {
  const SyncPaths paths = sync_paths(data_directory);
  SyncStatus status;
  if (!platform::exists(paths.clone) || !platform::exists(paths.base)) return status;
  if (Result<void> git = GitClone::check_installed(); !git.ok()) return git.error();
  status.set_up = true;
  GitClone clone(paths.clone);
  Result<std::string> url = clone.remote_url();
  if (!url.ok()) return url.error();
  status.remote = shown_remote(*url);
  Result<std::string> branch = clone.branch();
  if (!branch.ok()) return branch.error();
  status.branch = std::move(branch.value());
  if (platform::exists(paths.last_sync)) {
    Result<std::string> when = platform::read_file(paths.last_sync);
    if (when.ok()) {
      std::string text = std::move(when.value());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      status.last_sync = std::move(text);
    }
  }
  Result<std::vector<Snippet>> base = read_base(paths);
  if (!base.ok()) return base.error();
  const std::vector<Snippet> local = engine.snippets_in_vault_order();
  status.reseeded = reseeded(*base, local);
  if (!status.reseeded) status.unpushed = compare_vaults(*base, local);
  return status;
}

}  // namespace tarnwick::sync
