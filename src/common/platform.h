// The small interface to the operating system: environment, terminals, files with durable
// replacement, inter-process locks, the random source and the clock. Everything that
// differs between POSIX and Windows lives behind these declarations; this build carries the
// POSIX implementation. Safe from any thread unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tarnwick::platform {

/// The variable's value when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env(const char* name);

/// The system's directory for temporary files.
std::filesystem::path temp_directory();

/// True when standard output is a terminal.
bool stdout_is_terminal();

/// Creates `dir` and any missing parents.
Result<void> create_directories(const std::filesystem::path& dir);

/// Whether anything (file, directory, dangling link) exists at `path`.
bool exists(const std::filesystem::path& path);

/// The whole contents of a file.
Result<std::string> read_file(const std::filesystem::path& path);

/// Identity of one version of a file: a change by anyone changes at least one field.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path`, or nothing when there is none.
std::optional<FileStamp> stamp(const std::filesystem::path& path);

/// A file opened for reading, with the stamp it had when opened. While the object lives the
/// file's device and inode cannot be given to another file, so a holder comparing stamps is
/// never fooled by a reused inode; and contents read from it always belong to that stamp.
class OpenFile {
 public:
  static Result<OpenFile> open(const std::filesystem::path& path);
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  const FileStamp& stamp() const { return stamp_; }
  /// The whole contents, read from the start.
  Result<std::string> read_all() const;

 private:
  OpenFile(int fd, FileStamp stamp, std::string path)
      : fd_(fd), stamp_(stamp), path_(std::move(path)) {}
  int fd_ = -1;
  FileStamp stamp_;
  std::string path_;
};

/// Replaces the file at `target` with `contents` so that a crash at any moment leaves
/// either the old or the new file: a temporary file in the same directory, written in full,
/// fsynced, renamed over `target`, then the directory fsynced. On failure the temporary file
/// is removed and `target` is untouched. Returns the new file's stamp.
Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::string_view contents);

/// Removes temporary files that an interrupted replace_file_durably left beside `target`.
void remove_stale_temporaries(const std::filesystem::path& target);

/// Renames `from` to `to`.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

/// An exclusive inter-process lock on a lock file (created when missing); released when the
/// object is destroyed. Also excludes other threads of this process that lock the same path.
class FileLock {
 public:
  static Result<FileLock> acquire(const std::filesystem::path& lock_path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// Fills `out` from the operating system's random source. The error text is the system's.
Result<void> random_bytes(std::span<std::byte> out);

/// The current UTC time as RFC 3339 with "+00:00": no fraction when the sub-second part is
/// zero, else 3, 6 or 9 fraction digits (milliseconds, microseconds, nanoseconds).
std::string utc_now_rfc3339();

/// Formats a time given as nanoseconds since the Unix epoch the same way.
std::string format_rfc3339(std::int64_t unix_nanoseconds);

/// The current UTC time in a form fit for a file name: "20261220T052612.123456789Z".
std::string utc_now_for_file_name();

}  // namespace tarnwick::platform
