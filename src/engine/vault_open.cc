/*
 * Locking stops at the first step that fails and touches leftover files only once the lock is
 * held, while reading pending uses treats an absent file as an empty result, not an error.
 */
#include "engine/vault_open.h"

#include <string>
#include <utility>

namespace tarnwick::engine {

Error failure(std::string_view doing, const Error& cause) {
  // The cause's kind passes through unchanged; only the message gains the prefix.
  return Error{std::string(doing) + ": " + cause.message, cause.kind};
}

std::filesystem::path lock_path_for(const std::filesystem::path& vault) {
  std::filesystem::path lock = vault;
  // Appending with += adds no separator and keeps the extension, so vault.json gives
  // vault.json.lock.
  lock += ".lock";
  return lock;
}

Result<LockedVault> lock_vault(platform::Env& env, const std::filesystem::path& vault_path) {
  Result<std::filesystem::path> file_path = env.resolve_link(vault_path);
  if (!file_path.ok()) return failure(kCouldNotRead, file_path.error());
  Result<platform::FileLock> lock = env.lock(lock_path_for(vault_path));
  if (!lock.ok()) return failure(kCouldNotLock, lock.error());
  env.remove_stale_temporaries(*file_path);
  return LockedVault{std::move(file_path.value()), std::move(lock.value())};
}

Result<std::optional<UsesRead>> read_uses(platform::Env& env,
                                          const std::filesystem::path& uses_path,
                                          const platform::FileStamp& version, std::size_t from) {
  Result<platform::OpenFile> opened = env.open(uses_path);
  if (!opened.ok()) {
    // A failed open alone does not prove absence: only a stamp that succeeds and is empty does.
    // Otherwise the open's error is returned, even when the stamp failed too.
    Result<std::optional<platform::FileStamp>> there = env.stamp(uses_path);
    if (there.ok() && !there->has_value()) return std::optional<UsesRead>();
    return opened.error();
  }
  Result<platform::FileBytes> bytes = env.read_bytes(*opened);
  if (!bytes.ok()) return bytes.error();
  return std::optional<UsesRead>(
      UsesRead{decode_uses(bytes->view(), version, from), opened->stamp()});
}

}  // namespace tarnwick::engine
