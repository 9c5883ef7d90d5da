// The first steps of every read of the vault, shared by the engine's load and the console's
// quick look (vault_summary.h): the errors they fail with, the vault lock, and the uses
// pending beside a version of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "common/env.h"
#include "common/platform.h"
#include "common/result.h"
#include "engine/uses_file.h"

namespace tarnwick::engine {

inline constexpr std::string_view kCouldNotRead = "could not read the vault";
inline constexpr std::string_view kCouldNotLock = "could not lock the vault";

/// The error of a step that failed, with what was being done: "could not read the vault:
/// <file>: <system text>".
Error failure(std::string_view doing, const Error& cause);

/// The vault lock beside `vault`: its path with ".lock" appended.
std::filesystem::path lock_path_for(const std::filesystem::path& vault);

/// The vault at `vault_path` locked, through `env`: where its bytes are (the final target when the
/// path is a symbolic link, so that a linked vault stays linked), the lock held, and the
/// temporaries that an interrupted save left beside it removed (only under the lock: another
/// process may be writing its own). Fails with "could not read the vault: ..." or "could not lock
/// the vault: ...".
struct LockedVault {
  std::filesystem::path file_path;
  platform::FileLock lock;
};
Result<LockedVault> lock_vault(platform::Env& env, const std::filesystem::path& vault_path);

/// The uses file as read for one version of the vault file, and the stamp it was read at.
struct UsesRead {
  PendingUses uses;
  platform::FileStamp stamp;
};

/// Reads the uses file at `uses_path` for the vault version `version`, from byte `from` on
/// (decode_uses): nothing when there is none; the system's error when it cannot be read.
Result<std::optional<UsesRead>> read_uses(platform::Env& env,
                                          const std::filesystem::path& uses_path,
                                          const platform::FileStamp& version, std::size_t from);

/// Counts one use into `count`, which at its maximum stays there rather than wrapping to
/// zero; whether it rose.
inline bool count_one_use(std::uint64_t& count) {
  if (count == std::numeric_limits<std::uint64_t>::max()) return false;
  ++count;
  return true;
}

}  // namespace tarnwick::engine
