// The small interface to the operating system: environment, terminals, files with durable
// replacement, inter-process locks, the random source and the clock. Everything that
// differs between POSIX and Windows lives behind these declarations, implemented in
// platform_posix.cc and platform_windows.cc (which talks UTF-16 to the system and UTF-8 to
// the rest of the program). Safe from any thread unless a function says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tarnwick::platform {

/// The variable's value when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env(const char* name);

/// The path named by UTF-8 text (std::filesystem reads a narrow string in the system's code
/// page on Windows).
std::filesystem::path path_from_utf8(std::string_view text);

/// The program's arguments in UTF-8, argv[0] first: `argv` as given on POSIX; on Windows the
/// UTF-16 command line, split as the C runtime splits it.
std::vector<std::string> command_line(int argc, char** argv);

/// Makes the standard streams carry the program's bytes as they are: on Windows binary
/// (no CR LF translation) and UTF-8 on the console. Call once, first thing in main.
void prepare_standard_streams();

/// The system's directory for temporary files.
std::filesystem::path temp_directory();

/// True when standard output is a terminal that shows ANSI colours (on Windows a console,
/// with virtual terminal processing turned on here).
bool stdout_is_terminal();

/// True when standard input is a terminal (a console on Windows): someone may be asked.
bool stdin_is_terminal();

/// True when standard error is a terminal (on Windows a console).
bool stderr_is_terminal();

/// Creates `dir` and any missing parents; the directories it creates are private to the
/// user (0700). An existing directory is left as it is.
Result<void> create_directories(const std::filesystem::path& dir);

/// Makes sure `dir` is a directory that only the current user can change, for a data
/// directory inside a shared one (the temporary directory): created 0700 when absent;
/// refused when it is a symbolic link, not a directory, owned by someone else, or writable
/// by group or others. The error says which and why.
Result<void> ensure_private_directory(const std::filesystem::path& dir);

/// Whether the existing directory `dir` is one that only the current user can change: the
/// user's own, and (on POSIX) not writable by group or others. Fails with the reason alone
/// ("is writable by group or others"), for the caller to name the directory's role.
Result<void> check_private_folder(const std::filesystem::path& dir);

/// Where a write to `path` must go so that a symbolic link at `path` keeps pointing at the
/// written file: the link's final target (relative links read from the link's directory),
/// or `path` itself when it is no link. A dangling link names the file it would create.
Result<std::filesystem::path> resolve_link(const std::filesystem::path& path);

/// Whether anything (file, directory, dangling link) exists at `path`.
bool exists(const std::filesystem::path& path);

/// The whole contents of a file.
Result<std::string> read_file(const std::filesystem::path& path);

/// The largest file that import reads, and the largest vault that sync takes from a remote:
/// far above any vault kept by hand (100,000 snippets take some 150 MB).
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{256} << 20;

/// The whole contents of a file of at most `max_bytes`. A larger file is refused before any of
/// it is read ("<path>: the file is larger than the limit of 256 MiB"); a pipe or FIFO is read
/// up to the limit and refused past it; a device (a terminal, /dev/zero) is refused ("<path>:
/// is a device, not a file").
Result<std::string> read_file_within(const std::filesystem::path& path, std::uint64_t max_bytes);

/// The text of the refusal of a file larger than `max_bytes`, after its path.
std::string too_large_text(std::uint64_t max_bytes);

/// Identity of one version of a file: a change by anyone changes at least one field.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path` (links followed), nothing when there is none, or the
/// system's error when it cannot be looked at (a directory on the way not readable, say).
Result<std::optional<FileStamp>> stamp(const std::filesystem::path& path);

/// The bytes of a file, in a buffer that held nothing before they were read into it.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;

  std::string_view view() const { return {data.get(), size}; }
};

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
  /// The path it was opened by, as errors name it.
  const std::string& path() const { return path_; }
  /// The whole contents, read from the start.
  Result<std::string> read_all() const;
  /// The same, without first clearing the memory they are read into.
  Result<FileBytes> read_bytes() const;
  /// Up to `length` bytes from byte `offset` on (fewer at the end of the file), for a
  /// reader that needs only a part: the end of a log, say.
  Result<std::string> read_range(std::uint64_t offset, std::size_t length) const;
  /// The size of the file now.
  Result<std::uint64_t> size() const;
  /// Up to `length` bytes from byte `offset` on into `into`, as one read: fewer at the end
  /// of the file, and possibly fewer before it; the number read. (On Windows, where each
  /// read opens the path again, a file no longer at it fails with kind kConflict.)
  Result<std::size_t> read_at(std::uint64_t offset, char* into, std::size_t length) const;
  /// Whether the file still has the stamp it had when opened: a file replaced by a rename
  /// keeps it, one written over in place does not.
  Result<bool> unchanged() const;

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
/// is removed and `target` is untouched. The new file keeps the old one's permissions, or is
/// private to the user (0600) when there was none. `target` is replaced as it is: a caller
/// that wants a link kept resolves it first (resolve_link). Returns the new file's stamp.
Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::string_view contents);

/// replace_file_durably() of the pieces written one after another, without joining them in
/// memory first.
Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::span<const std::string_view> pieces);

/// One piece of a file being written: `bytes`, or when `from` is set, the `size` bytes of that
/// file from byte `offset` on.
struct FilePiece {
  std::string_view bytes = {};
  const OpenFile* from = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

/// replace_file_durably() of the pieces, the ranges of other files copied through a buffer
/// rather than held in memory. A file a piece comes from must not change while it is copied:
/// when one was written over in place meanwhile, nothing is replaced and the error is of kind
/// kConflict.
Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::span<const FilePiece> pieces);

/// Appends `bytes` to the file at `path` (created 0600 when missing, never through a link)
/// and syncs its data, so that the bytes are on disk when this returns. A last line that an
/// interrupted append left without its line feed is cut off first, so the new bytes never
/// continue a torn line.
Result<void> append_durably(const std::filesystem::path& path, std::string_view bytes);

/// Writes `contents` to a new file of the user's alone (0600) in the temporary directory,
/// named "<stem>-<random><extension>", and returns its path.
Result<std::filesystem::path> write_private_temporary(std::string_view stem,
                                                      std::string_view extension,
                                                      std::string_view contents);

/// Runs the user's editor command on `file` and waits for it: the command is read by the
/// shell as the user wrote it (so "code --wait" works), and the file is handed over as an
/// argument, never as text of the command. Returns the editor's exit status (128 + the
/// signal's number when a signal ended it).
Result<int> run_editor(std::string_view editor_command, const std::filesystem::path& file);

/// Puts `text` on the system's own clipboard, with the system's line breaks, and returns
/// true; returns false where the clipboard is kept by programs of the desktop instead
/// (X11, Wayland), for the caller to run one.
Result<bool> set_system_clipboard(std::string_view text);

/// Removes the file at `path`, if there is one.
void remove_file(const std::filesystem::path& path);

/// Removes temporary files that an interrupted replace_file_durably left beside `target`.
void remove_stale_temporaries(const std::filesystem::path& target);

/// Renames `from` to `to`.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

/// How long FileLock::acquire waits for another holder by default: a save takes
/// milliseconds, so a lock held this long is held by a process that is stuck or hostile.
inline constexpr std::chrono::milliseconds kLockTimeout{10'000};

/// The text of a lock that stayed taken for the whole time-out.
inline constexpr std::string_view kLockedByAnother = "vault is locked by another process";

/// An exclusive inter-process lock on a lock file (created 0600 when missing, never through
/// a symbolic link); released when the object is destroyed. Also excludes other threads of
/// this process that lock the same path. Waits at most `timeout`; then fails with
/// "<lock path>: vault is locked by another process" (ErrorKind::kExhausted).
class FileLock {
 public:
  static Result<FileLock> acquire(const std::filesystem::path& lock_path,
                                  std::chrono::milliseconds timeout = kLockTimeout);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// Raises the soft limit on open descriptors to the hard limit, where it is lower, and
/// returns the soft limit now in force (0 when the system does not say).
std::uint64_t raise_open_file_limit();

/// True for a system error number that reports a resource that may come back (EMFILE,
/// ENFILE, ENOMEM, EAGAIN, ENOBUFS).
bool is_exhaustion(int error_number);

/// Whether the other end of the accepted TCP connection `socket` (IPv4 loopback) belongs to
/// the user this process runs as. Linux: the owner uid of the peer's socket, from one exact
/// lookup in the kernel's socket diagnostics (sock_diag, inet_diag). Windows: the user of the
/// process that owns the connection's other end (GetExtendedTcpTable, then its token). An
/// error when the owner cannot be established: the lookup failed, the peer's socket is gone.
Result<bool> peer_is_current_user(std::uintptr_t socket);

/// Gives memory that the allocator holds free back to the system (glibc keeps what freed
/// connections used for later, and a flood would stay in the process's size). No-op where the
/// allocator returns memory by itself.
void release_free_memory();

/// Reads what is available from descriptor `fd` into `buffer` (at least one byte, or none at
/// the end): the count, 0 at the end, or the system's error. Retries an interrupted read.
Result<std::size_t> read_some(int fd, std::span<char> buffer);

/// Writes all of `bytes` to descriptor `fd`, retrying interrupted and short writes.
Result<void> write_all(int fd, std::string_view bytes);

/// Makes a write to a pipe whose reader has gone fail with an error instead of ending the
/// process with a signal.
void ignore_broken_pipe();

/// Watches one directory for changes to the file of one name in it: written and closed,
/// renamed into place (as replace_file_durably does), or removed. Changes to other names
/// are read and ignored. inotify on Linux; ReadDirectoryChangesW on Windows, where the
/// descriptor is the handle of an event that wait_ready waits on.
class FileWatch {
 public:
  static Result<FileWatch> watch(const std::filesystem::path& dir, std::string name);
  FileWatch(FileWatch&& other) noexcept;
  FileWatch& operator=(FileWatch&& other) noexcept;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  /// Readable (for poll) while events are waiting.
  int descriptor() const { return fd_; }
  /// Reads every waiting event without blocking: true when one of them was about the file.
  bool drain();

 private:
  struct Pending;  // Windows: the directory's handle and the read in flight.
  FileWatch(int fd, std::string name, std::unique_ptr<Pending> pending = nullptr);
  int fd_ = -1;
  std::string name_;
  std::unique_ptr<Pending> pending_;
};

/// One descriptor for wait_ready: what to wait for, and what was found.
struct Waited {
  int fd = -1;
  bool for_write = false;  // Wait until writable instead of readable.
  bool ready = false;      // Set by wait_ready: readable/writable, at its end, or failed.
};

/// Waits until at least one of `waited` is ready or `timeout` passes (none: no limit), and
/// marks the ready ones. Retries an interrupted wait. A descriptor below 0 is skipped. On
/// Windows the standard input is read by a thread of its own, so it is "readable" when that
/// thread holds bytes (read_some takes them), and standard output always counts as writable.
Result<void> wait_ready(std::span<Waited> waited, std::optional<std::chrono::milliseconds> timeout);

/// The descriptors of the standard streams.
inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;

/// Fills `out` from the operating system's random source. The error text is the system's.
Result<void> random_bytes(std::span<std::byte> out);

/// The current UTC time as nanoseconds since the Unix epoch.
std::int64_t now_unix_nanoseconds();

/// The current UTC time as RFC 3339 with "+00:00": no fraction when the sub-second part is
/// zero, else 3, 6 or 9 fraction digits (milliseconds, microseconds, nanoseconds).
std::string utc_now_rfc3339();

/// Formats a time given as nanoseconds since the Unix epoch the same way.
std::string format_rfc3339(std::int64_t unix_nanoseconds);

/// The current UTC time in a form fit for a file name: "20261220T052612.123456789Z".
std::string utc_now_for_file_name();

/// Formats a time given as nanoseconds since the Unix epoch the same way.
std::string format_for_file_name(std::int64_t unix_nanoseconds);

}  // namespace tarnwick::platform
