/*
 * Forwards the virtual operations of Env to the platform functions and to the static and member
 * functions of OpenFile and FileLock, passing arguments and results through unchanged. Callers
 * reach this implementation through the Env reference that real_env() returns. The non-virtual
 * helpers of Env are built on its virtual operations, so they follow whichever Env they are called
 * on. Nothing here keeps state between calls.
 */
#include "common/env.h"

namespace tarnwick::platform {

namespace {

// The functions of platform.h, one for one.
class RealEnv final : public Env {
 public:
  Result<std::optional<FileStamp>> stamp(const std::filesystem::path& path) override {
    // The platform:: qualifier matters here and in the other forwards of the same name:
    // unqualified, the name would find this member first and the call would recurse.
    return platform::stamp(path);
  }
  Result<std::filesystem::path> resolve_link(const std::filesystem::path& path) override {
    return platform::resolve_link(path);
  }
  Result<OpenFile> open(const std::filesystem::path& path) override { return OpenFile::open(path); }
  // Reads of an open file also pass through the Env, so another implementation can step in after a
  // successful open.
  Result<std::string> read_all(const OpenFile& file) override { return file.read_all(); }
  Result<FileBytes> read_bytes(const OpenFile& file) override { return file.read_bytes(); }
  Result<std::string> read_range(const OpenFile& file, std::uint64_t offset,
                                 std::size_t length) override {
    return file.read_range(offset, length);
  }
  Result<std::uint64_t> size(const OpenFile& file) override { return file.size(); }
  Result<std::size_t> read_at(const OpenFile& file, std::uint64_t offset, char* into,
                              std::size_t length) override {
    return file.read_at(offset, into, length);
  }
  Result<std::string> read_file(const std::filesystem::path& path) override {
    return platform::read_file(path);
  }
  Result<std::string> read_file_within(const std::filesystem::path& path,
                                       std::uint64_t max_bytes) override {
    return platform::read_file_within(path, max_bytes);
  }
  // These two overrides hide the string_view overload of the base class for calls made on a
  // RealEnv; it stays visible through Env&.
  Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                         std::span<const std::string_view> pieces) override {
    return platform::replace_file_durably(target, pieces);
  }
  Result<FileStamp> replace_file_durably(const std::filesystem::path& target,
                                         std::span<const FilePiece> pieces) override {
    return platform::replace_file_durably(target, pieces);
  }
  Result<void> append_durably(const std::filesystem::path& path, std::string_view bytes) override {
    return platform::append_durably(path, bytes);
  }
  Result<void> rename_file(const std::filesystem::path& from,
                           const std::filesystem::path& to) override {
    return platform::rename_file(from, to);
  }
  void remove_file(const std::filesystem::path& path) override { platform::remove_file(path); }
  void remove_stale_temporaries(const std::filesystem::path& target) override {
    platform::remove_stale_temporaries(target);
  }
  // The default timeout is declared on Env alone. Default arguments come from the static type, so
  // a call through Env& may leave it out.
  Result<FileLock> lock(const std::filesystem::path& lock_path,
                        std::chrono::milliseconds timeout) override {
    return FileLock::acquire(lock_path, timeout);
  }
  Result<void> random_bytes(std::span<std::byte> out) override {
    return platform::random_bytes(out);
  }
  std::int64_t now_unix_nanoseconds() override { return platform::now_unix_nanoseconds(); }
};

}  // namespace

Result<FileStamp> Env::replace_file_durably(const std::filesystem::path& target,
                                            std::string_view contents) {
  // An array of views converts to the span of string_view, which selects the virtual overload
  // instead of this one again. Only a view is stored, so `contents` must stay alive until the call
  // returns.
  const std::string_view pieces[] = {contents};
  return replace_file_durably(target, pieces);
}

std::string Env::utc_now_rfc3339() {
  // The time comes from the virtual clock, so an Env with its own clock also decides this text.
  // Each call reads the clock anew.
  return format_rfc3339(now_unix_nanoseconds());
}

std::string Env::utc_now_for_file_name() {
  return format_for_file_name(now_unix_nanoseconds());
}

// The first call constructs the object, which C++ makes safe when threads race to it; later calls
// return the same one.
Env& real_env() {
  // Holds nothing: its end at exit leaves nothing for a late caller to miss.
  static RealEnv env;
  return env;
}

}  // namespace tarnwick::platform
