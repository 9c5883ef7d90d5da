// The uses file: "vault.json.uses" beside the vault, the uses counted since the vault file
// was last written. Its first line names the version of the vault file it applies to (the
// file's stamp); each later line is one operation's ids as a compact JSON array. Appended
// under the vault lock; a full save folds the uses into the vault and removes the file, so
// a file that names another version was already folded and counts nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "common/result.h"

namespace tarnwick::engine {

/// The uses file beside `vault`: its path with ".uses" appended.
std::filesystem::path uses_path_for(const std::filesystem::path& vault);

/// The first line of a uses file for the vault version `vault`, with its line feed.
std::string encode_uses_header(const platform::FileStamp& vault);

/// The line of one operation's ids, with its line feed.
std::string encode_uses_line(std::span<const std::string> ids);

/// What a uses text holds for one version of the vault.
struct PendingUses {
  enum State {
    kNone,     // No uses: empty, only a torn first line, or made for another version.
    kPending,  // Uses of this version.
    kRefused,  // Whole lines that cannot be read.
  } state = kNone;
  bool other_version = false;    // kNone because the header names another version.
  std::vector<std::string> ids;  // kPending: the ids of the lines from `from` on, in order.
  std::size_t end = 0;           // kPending: the bytes of whole lines.
  std::string error;             // kRefused: why.
};

/// Reads a uses text for the vault version `vault`, taking the ids of the lines that start
/// at or after byte `from` (0, or an `end` an earlier read gave). What follows the last line
/// feed is an append that a crash cut short, and is left out.
PendingUses decode_uses(std::string_view text, const platform::FileStamp& vault, std::size_t from);

}  // namespace tarnwick::engine
