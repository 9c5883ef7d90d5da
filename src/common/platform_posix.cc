// The POSIX implementation of the platform interface.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/platform.h"
#include "common/platform_internal.h"
#include "common/utf8.h"

extern char** environ;

namespace tarnwick::platform {

namespace internal {

std::string system_text(int error_number) {
  return std::system_category().message(error_number);
}

ErrorKind kind_of(int error_number) {
  return is_exhaustion(error_number) ? ErrorKind::kExhausted : ErrorKind::kSystem;
}

}  // namespace internal

namespace {

using internal::kind_of;
using internal::system_text;

Error path_error(const std::filesystem::path& path, int error_number) {
  return Error{path.string() + ": " + system_text(error_number), kind_of(error_number)};
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

int close_retrying(int fd) {
  return close(fd);
}  // Linux closes the fd even on EINTR.

constexpr std::string_view kTemporaryInfix = ".tmp-";

std::string temporary_suffix() {
  unsigned char raw[8];
  std::string hex;
  if (random_bytes(std::as_writable_bytes(std::span(raw))).ok()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char b : raw) {
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 0xF]);
    }
    return hex;
  }
  // Without a random source a process-unique name still works thanks to O_EXCL.
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::to_string(getpid()) + "-" + std::to_string(now.tv_nsec) + "-" +
         std::to_string(counter.fetch_add(1));
}

// Reads a whole file from offset 0 (pread leaves the descriptor's position
// alone).
// Asks for large pages under a large buffer: a whole vault read page by page on
// first touch costs more in page faults than the copy itself. Only a hint;
// where the system declines it, the pages fault in as usual.
void prefer_large_pages(char* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  if (size < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t first = (begin + page - 1) / page * page;
  std::uintptr_t last = (begin + size) / page * page;
  if (last > first) {
    (void)madvise(data + (first - begin), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

Result<std::string> read_from_start(int fd, const std::string& path) {
  struct stat st {};
  std::string contents;
  std::size_t capacity = 65536;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the size, so that the final zero-length read needs no
    // regrowth.
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  contents.reserve(capacity);
  prefer_large_pages(contents.data(), contents.capacity());
  contents.resize(capacity);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) contents.resize(contents.size() * 2);
    ssize_t n =
        pread(fd, contents.data() + filled, contents.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{path + ": " + system_text(errno), kind_of(errno)};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  contents.resize(filled);
  return contents;
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_standard_streams() {}

std::filesystem::path temp_directory() {
  std::optional<std::string> dir = env("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool stdin_is_terminal() {
  return isatty(STDIN_FILENO) == 1;
}

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

Result<void> create_directories(const std::filesystem::path& dir) {
  // Parent first, each made 0700 when missing: the modes of existing
  // directories are the user's business.
  std::filesystem::path made;
  for (const std::filesystem::path& part : dir) {
    made /= part;
    if (mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int saved = errno;
    struct stat st {};
    if (stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return path_error(made, saved);
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return path_error(dir, errno);
  if (!S_ISDIR(st.st_mode)) return path_error(dir, ENOTDIR);
  return {};
}

Result<void> ensure_private_directory(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return path_error(dir, errno);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return path_error(dir, errno);
  auto refuse = [&](const std::string& why) {
    return Error{dir.string() + ": " + why +
                     "; refusing to keep the vault in a shared directory that others can "
                     "change (set HOME to keep it in your own)",
                 ErrorKind::kSystem};
  };
  if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("is not a directory");
  if (st.st_uid != geteuid()) {
    return refuse("is owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 022) != 0) return refuse("is writable by group or others");
  return {};
}

Result<void> check_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Error{std::strerror(errno), ErrorKind::kSystem};
  if (!S_ISDIR(st.st_mode)) return Error{"is not a directory"};
  if (st.st_uid != geteuid()) {
    return Error{"is owned by another user (uid " + std::to_string(st.st_uid) + ")"};
  }
  if ((st.st_mode & 022) != 0) return Error{"is writable by group or others"};
  return {};
}

Result<std::filesystem::path> resolve_link(const std::filesystem::path& path) {
  // A link's target reads "dir/../other/vault.json"; once a link was followed,
  // its directory is named as the system resolves it, for the messages that
  // show it.
  auto resolved = [](const std::filesystem::path& target) {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::canonical(target.parent_path(), error);
    return error ? target : dir / target.filename();
  };
  std::filesystem::path current = path;
  // As many links as the system itself follows before it gives up with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return path_error(current, errno);
      return hops == 0 ? current : resolved(current);
    }
    if (!S_ISLNK(st.st_mode)) return hops == 0 ? current : resolved(current);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return path_error(current, errno);
    target.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return path_error(path, ELOOP);
}

bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path_error(path, errno);
  Result<std::string> contents = read_from_start(fd, path.string());
  close_retrying(fd);
  return contents;
}

std::string too_large_text(std::uint64_t max_bytes) {
  return "the file is larger than the limit of " + std::to_string(max_bytes >> 20) + " MiB";
}

Result<std::string> read_file_within(const std::filesystem::path& path, std::uint64_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path_error(path, errno);
  auto refuse = [&](const std::string& why) -> Result<std::string> {
    close_retrying(fd);
    return Error{path.string() + ": " + why};
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close_retrying(fd);
    return path_error(path, saved);
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return refuse("is a device, not a file");
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return refuse(too_large_text(max_bytes));
  }
  // A pipe says nothing of its length, and a file may grow while it is read: never more than
  // one byte past the limit is taken in.
  std::string contents;
  contents.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {
      if (filled > max_bytes) return refuse(too_large_text(max_bytes));
      contents.resize(std::min<std::size_t>(contents.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd, contents.data() + filled, contents.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      close_retrying(fd);
      return path_error(path, saved);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  close_retrying(fd);
  if (filled > max_bytes) return Error{path.string() + ": " + too_large_text(max_bytes)};
  contents.resize(filled);
  return contents;
}

Result<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path_error(path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close_retrying(fd);
    return path_error(path, saved);
  }
  return OpenFile(fd, stamp_of(st), path.string());
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stamp_(other.stamp_), path_(std::move(other.path_)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_retrying(fd_);
    fd_ = std::exchange(other.fd_, -1);
    stamp_ = other.stamp_;
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) close_retrying(fd_);
}

Result<std::string> OpenFile::read_all() const {
  return read_from_start(fd_, path_);
}

Result<FileBytes> OpenFile::read_bytes() const {
  struct stat st {};
  std::size_t capacity = 65536;
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  // new char[] leaves the bytes as they are: the read fills them, and a large
  // buffer's fresh pages are never touched twice.
  FileBytes bytes{std::unique_ptr<char[]>(new char[capacity]), 0};
  prefer_large_pages(bytes.data.get(), capacity);
  for (;;) {
    if (bytes.size == capacity) {
      // The file grew while it was read.
      auto larger = std::unique_ptr<char[]>(new char[capacity * 2]);
      std::memcpy(larger.get(), bytes.data.get(), bytes.size);
      bytes.data = std::move(larger);
      capacity *= 2;
    }
    ssize_t n = pread(fd_, bytes.data.get() + bytes.size, capacity - bytes.size,
                      static_cast<off_t>(bytes.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{path_ + ": " + system_text(errno), kind_of(errno)};
    }
    if (n == 0) break;
    bytes.size += static_cast<std::size_t>(n);
  }
  return bytes;
}

Result<std::string> OpenFile::read_range(std::uint64_t offset, std::size_t length) const {
  std::string contents(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t n =
        pread(fd_, contents.data() + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{path_ + ": " + system_text(errno), kind_of(errno)};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  contents.resize(filled);
  return contents;
}

Result<std::size_t> OpenFile::read_at(std::uint64_t offset, char* into, std::size_t length) const {
  for (;;) {
    ssize_t n = pread(fd_, into, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error{path_ + ": " + system_text(errno), kind_of(errno)};
  }
}

Result<bool> OpenFile::unchanged() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return Error{path_ + ": " + system_text(errno), kind_of(errno)};
  return stamp_of(st) == stamp_;
}

Result<std::uint64_t> OpenFile::size() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return Error{path_ + ": " + system_text(errno), kind_of(errno)};
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::optional<FileStamp>> stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileStamp>();
    return path_error(path, errno);
  }
  return std::optional<FileStamp>(stamp_of(st));
}

Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::string_view contents) {
  return replace_file_durably(target, std::span<const std::string_view>(&contents, 1));
}

namespace {

Error changed_while_copied(const OpenFile& file) {
  return Error{file.path() + ": written over by another process while being copied",
               ErrorKind::kConflict};
}

}  // namespace

Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::span<const std::string_view> pieces) {
  std::vector<FilePiece> file_pieces;
  file_pieces.reserve(pieces.size());
  for (std::string_view piece : pieces) file_pieces.push_back({.bytes = piece});
  return replace_file_durably(target, file_pieces);
}

Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                       std::span<const FilePiece> pieces) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary =
        dir / (target.filename().string() + std::string(kTemporaryInfix) + temporary_suffix());
    fd = open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return path_error(temporary, errno);
  }
  if (fd < 0) return path_error(temporary, EEXIST);

  auto fail_with = [&](Error error) -> Result<FileStamp> {
    if (fd >= 0) close_retrying(fd);
    unlink(temporary.c_str());
    return error;
  };
  auto fail = [&](int error_number) { return fail_with(path_error(temporary, error_number)); };

  // The new file keeps the permissions of the one it replaces; a first one is
  // private, whatever the umask.
  struct stat old {};
  mode_t mode = stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0600;
  if (fchmod(fd, mode) != 0) return fail(errno);

  // The pieces go through a buffer of 1 MiB (a larger piece goes as it is), so that many
  // small pieces cost few writes; a short write goes on where it stopped.
  auto write_all = [&](const char* data, std::size_t left) -> int {
    while (left > 0) {
      ssize_t n = write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    return 0;
  };
  constexpr std::size_t kBuffer = 1 << 20;
  const std::unique_ptr<char[]> buffer(new char[kBuffer]);
  std::size_t filled = 0;
  auto flush = [&] {
    const int error = write_all(buffer.get(), filled);
    filled = 0;
    return error;
  };
  for (const FilePiece& piece : pieces) {
    if (piece.from == nullptr) {
      if (filled + piece.bytes.size() > kBuffer && filled > 0) {
        if (int error = flush(); error != 0) return fail(error);
      }
      if (piece.bytes.size() >= kBuffer) {
        if (int error = write_all(piece.bytes.data(), piece.bytes.size()); error != 0) {
          return fail(error);
        }
      } else {
        std::memcpy(buffer.get() + filled, piece.bytes.data(), piece.bytes.size());
        filled += piece.bytes.size();
      }
      continue;
    }
    // A range of another file is read into the buffer as far as it goes.
    for (std::uint64_t at = piece.offset, left = piece.size; left > 0;) {
      if (filled == kBuffer) {
        if (int error = flush(); error != 0) return fail(error);
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBuffer - filled));
      Result<std::size_t> read = piece.from->read_at(at, buffer.get() + filled, want);
      if (!read.ok()) return fail_with(read.error());
      if (*read == 0) return fail_with(changed_while_copied(*piece.from));
      filled += *read;
      at += *read;
      left -= *read;
    }
  }
  if (int error = flush(); error != 0) return fail(error);
  const OpenFile* checked = nullptr;
  for (const FilePiece& piece : pieces) {
    if (piece.from == nullptr || piece.from == checked) continue;
    checked = piece.from;
    Result<bool> unchanged = piece.from->unchanged();
    if (!unchanged.ok()) return fail_with(unchanged.error());
    if (!*unchanged) return fail_with(changed_while_copied(*piece.from));
  }
  if (fsync(fd) != 0) return fail(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(errno);
  int closing = close_retrying(fd);
  fd = -1;
  if (closing != 0 && errno != EINTR) return fail(errno);
  if (rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable. Some file systems refuse fsync on a
  // directory; the replacement has happened by now, so that is not reported as
  // a failure.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close_retrying(dir_fd);
  }
  return stamp_of(st);
}

Result<void> append_durably(const std::filesystem::path& path, std::string_view bytes) {
  struct stat before {};
  const bool existed = lstat(path.c_str(), &before) == 0;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return path_error(path, errno);
  auto fail = [&](int error_number) -> Result<void> {
    close_retrying(fd);
    return path_error(path, error_number);
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(errno);
  // Find the end of the last whole line: what follows it is a torn append.
  off_t keep = st.st_size;
  char chunk[4096];
  while (keep > 0) {
    off_t from =
        keep >= static_cast<off_t>(sizeof(chunk)) ? keep - static_cast<off_t>(sizeof(chunk)) : 0;
    ssize_t n = pread(fd, chunk, static_cast<std::size_t>(keep - from), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n != keep - from) return fail(EIO);
    const char* lf = static_cast<const char*>(memrchr(chunk, '\n', static_cast<std::size_t>(n)));
    if (lf != nullptr) {
      keep = from + (lf - chunk) + 1;
      break;
    }
    keep = from;
    if (keep == 0) break;
  }
  if (keep != st.st_size && ftruncate(fd, keep) != 0) return fail(errno);
  // Bytes of a failed append are cut off again, so that no reader takes them
  // for an append that was reported.
  auto fail_appending = [&](int error_number) -> Result<void> {
    (void)ftruncate(fd, keep);
    return fail(error_number);
  };
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_appending(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data and the size that finds it; the file's times may lag.
  if (fdatasync(fd) != 0) return fail_appending(errno);
  if (close_retrying(fd) != 0 && errno != EINTR) return path_error(path, errno);
  if (!existed) {
    // A new file's name must survive a crash too.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      fsync(dir_fd);
      close_retrying(dir_fd);
    }
  }
  return {};
}

Result<std::filesystem::path> write_private_temporary(std::string_view stem,
                                                      std::string_view extension,
                                                      std::string_view contents) {
  const std::filesystem::path dir = temp_directory();
  std::filesystem::path path;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    path = dir / (std::string(stem) + "-" + temporary_suffix() + std::string(extension));
    fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return path_error(path, errno);
  }
  if (fd < 0) return path_error(path, EEXIST);
  while (!contents.empty()) {
    ssize_t written = write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      close_retrying(fd);
      unlink(path.c_str());
      return path_error(path, saved);
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  if (close_retrying(fd) != 0 && errno != EINTR) return path_error(path, errno);
  return path;
}

Result<int> run_editor(std::string_view editor_command, const std::filesystem::path& file) {
  // As version-control tools run an editor: `sh -c '<command> "$@"' <command> <file>`.
  std::string script = std::string(editor_command) + " \"$@\"";
  std::string name(editor_command);
  std::string file_text = file.string();
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             script.data(),           name.data(),
                             file_text.data(),        nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ);
  if (spawned != 0)
    return Error{"could not run the editor: " + system_text(spawned), kind_of(spawned)};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{"could not wait for the editor: " + system_text(errno)};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

Result<bool> set_system_clipboard(std::string_view /*text*/) {
  return false;
}

void remove_file(const std::filesystem::path& path) {
  unlink(path.c_str());
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix = target.filename().string() + std::string(kTemporaryInfix);
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return;
  while (dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
      unlink((dir / std::string(name)).c_str());
    }
  }
  closedir(stream);
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return path_error(from, errno);
  return {};
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path,
                                   std::chrono::milliseconds timeout) {
  // Never through a link: a planted link would make this process create or
  // lock a file of someone else's choosing.
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // An existing lock file in a directory we may not write to still locks.
    int refused = errno;
    fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Without one, the reason is that it could not be made.
    if (fd < 0 && errno == ENOENT) errno = refused;
  }
  if (fd < 0) return path_error(lock_path, errno);
  // A lock file that others may open could be locked by them forever; one of
  // ours left open by an earlier version is closed to them.
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
    (void)fchmod(fd, st.st_mode & 0700);
  }
  // flock locks belong to the open file description, so this separately opened
  // descriptor also excludes other threads of this process. The wait polls, with
  // pauses growing to 20 ms, so that a holder that never lets go is a failure
  // with a text instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  long pause_us = 200;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    if (saved == EINTR) continue;
    if (saved != EWOULDBLOCK) {
      close_retrying(fd);
      return path_error(lock_path, saved);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close_retrying(fd);
      return Error{lock_path.string() + ": " + std::string(kLockedByAnother),
                   ErrorKind::kExhausted};
    }
    timespec nap{0, pause_us * 1000};
    nanosleep(&nap, nullptr);
    pause_us = std::min(pause_us * 2, 20'000L);
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_retrying(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close_retrying(fd_);  // Closing the descriptor releases the lock.
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool is_exhaustion(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

namespace {

// One netlink socket per thread for the socket-diagnostics lookups: a lookup is answered
// inside the send, so the socket never holds more than the one reply being read.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::uint32_t next_sequence() { return ++sequence_; }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
};

Error peer_error(std::string_view why) {
  return Error{"the owner of the connection cannot be established: " + std::string(why)};
}

}  // namespace

Result<bool> peer_is_current_user(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return peer_error(system_text(errno));
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return peer_error("not an IPv4 connection");
  }
  thread_local DiagSocket diag;
  if (diag.fd() < 0) return peer_error(system_text(errno));

  // The peer's socket, named from its own side: its address and port are the source.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = diag.next_sequence();
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(diag.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) >= 0) {
      break;
    }
    if (errno != EINTR) return peer_error(system_text(errno));
  }
  // Read only as far as recv filled it: no need to clear it first.
  alignas(nlmsghdr) std::array<char, 8192> reply;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (;;) {
    // The kernel answered before sendto returned; nothing to wait for.
    ssize_t size = ::recv(diag.fd(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EINTR) continue;
      return peer_error(system_text(errno));
    }
    auto left = static_cast<std::size_t>(size);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      // A reply to an earlier lookup that gave up before reading it.
      if (header->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return peer_error(failure->error == -ENOENT ? "its socket is gone"
                                                    : system_text(-failure->error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The same four numbers, or it is not the peer.
      if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != local.sin_port ||
          found->id.idiag_src[0] != peer.sin_addr.s_addr ||
          found->id.idiag_dst[0] != local.sin_addr.s_addr) {
        return peer_error("the kernel named another socket");
      }
      // A socket past its close (TIME_WAIT) has no owner left to report.
      if (found->idiag_state == TCP_TIME_WAIT) return peer_error("its socket is closed");
      return found->idiag_uid == ::geteuid();
    }
  }
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return Error{system_text(errno), kind_of(errno)};
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error{system_text(errno), kind_of(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<FileWatch> FileWatch::watch(const std::filesystem::path& dir, std::string name) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error{system_text(errno), kind_of(errno)};
  if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0) {
    int error_number = errno;
    ::close(fd);
    return Error{dir.string() + ": " + system_text(error_number), kind_of(error_number)};
  }
  return FileWatch(fd, std::move(name));
}

// Only the Windows watch has a read in flight.
struct FileWatch::Pending {};

FileWatch::FileWatch(int fd, std::string name, std::unique_ptr<Pending> pending)
    : fd_(fd), name_(std::move(name)), pending_(std::move(pending)) {}

FileWatch::FileWatch(FileWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::drain() {
  bool changed = false;
  // Room for many events at once, aligned as the kernel writes them.
  alignas(inotify_event) std::array<char, 16 * 1024> buffer{};
  for (;;) {
    ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return changed;
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(count)) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + offset, sizeof event);
      // The name is padded with NULs up to `len`.
      std::string_view event_name(buffer.data() + offset + sizeof event, event.len);
      event_name = event_name.substr(0, event_name.find('\0'));
      // An overflowed queue lost events, which may have been about the file.
      if (event_name == name_ || (event.mask & IN_Q_OVERFLOW) != 0) changed = true;
      offset += sizeof event + event.len;
    }
  }
}

Result<void> wait_ready(std::span<Waited> waited,
                        std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> fds;
  fds.reserve(waited.size());
  for (Waited& entry : waited) {
    entry.ready = false;
    auto events = static_cast<short>(entry.for_write ? POLLOUT : POLLIN);
    fds.push_back(pollfd{.fd = entry.fd, .events = events, .revents = 0});
  }
  int wait_ms = -1;
  if (timeout) {
    wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        timeout->count(), 0, std::numeric_limits<int>::max()));
  }
  for (;;) {
    int count = ::poll(fds.data(), fds.size(), wait_ms);
    if (count >= 0) break;
    if (errno != EINTR) return Error{system_text(errno), kind_of(errno)};
  }
  for (std::size_t i = 0; i < waited.size(); ++i) waited[i].ready = fds[i].revents != 0;
  return {};
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

Result<void> random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{system_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::int64_t now_unix_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace tarnwick::platform
