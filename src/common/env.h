// The seam between the program and the system it runs on: what the engine and the front ends
// do to files, the vault lock, the clock and the random source, as virtual operations. The
// program is handed an Env (real_env() unless a test gives another), so that a test can put
// one in its place that fails a chosen call in process, on every platform. Every operation
// is safe from any thread; an Env outlives everything that was handed it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "common/result.h"

namespace tarnwick::platform {

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // Looking at files and reading them (platform.h says what each does).
  virtual Result<std::optional<FileStamp>> stamp(const std::filesystem::path& path) = 0;
  virtual Result<std::filesystem::path> resolve_link(const std::filesystem::path& path) = 0;
  virtual Result<OpenFile> open(const std::filesystem::path& path) = 0;
  virtual Result<std::string> read_all(const OpenFile& file) = 0;
  virtual Result<FileBytes> read_bytes(const OpenFile& file) = 0;
  virtual Result<std::string> read_range(const OpenFile& file, std::uint64_t offset,
                                         std::size_t length) = 0;
  virtual Result<std::uint64_t> size(const OpenFile& file) = 0;
  virtual Result<std::size_t> read_at(const OpenFile& file, std::uint64_t offset, char* into,
                                      std::size_t length) = 0;
  virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;
  virtual Result<std::string> read_file_within(const std::filesystem::path& path,
                                               std::uint64_t max_bytes) = 0;

  // Writing them.
  virtual Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                                 std::span<const std::string_view> pieces) = 0;
  virtual Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                                 std::span<const FilePiece> pieces) = 0;
  virtual Result<void> append_durably(const std::filesystem::path& path,
                                      std::string_view bytes) = 0;
  virtual Result<void> rename_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) = 0;
  virtual void remove_file(const std::filesystem::path& path) = 0;
  virtual void remove_stale_temporaries(const std::filesystem::path& target) = 0;

  /// The vault lock (FileLock::acquire).
  virtual Result<FileLock> lock(const std::filesystem::path& lock_path,
                                std::chrono::milliseconds timeout = kLockTimeout) = 0;

  // The random source and the clock.
  virtual Result<void> random_bytes(std::span<std::byte> out) = 0;
  virtual std::int64_t now_unix_nanoseconds() = 0;

  /// replace_file_durably() of one piece.
  Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                         std::string_view contents);
  /// now_unix_nanoseconds() as RFC 3339 (format_rfc3339).
  std::string utc_now_rfc3339();
  /// now_unix_nanoseconds() in the form for file names (format_for_file_name).
  std::string utc_now_for_file_name();
};

/// The Env of the system this program runs on: the functions of platform.h. Lives as long as
/// the process.
Env& real_env();

}  // namespace tarnwick::platform
