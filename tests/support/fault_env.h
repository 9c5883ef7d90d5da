// An Env that fails chosen calls, for tests of what the program does when the system fails
// it: the Nth call of an operation on a file of a given name, or every one, fails with a
// chosen fault, worded as the system words it. Every other call goes to the Env it wraps
// (the real one by default). Faults are the same on every platform. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/thread_annotations.h"

namespace tarnwick::testing {

/// The operations of an Env that a rule can fail.
enum class EnvOp {
  kStamp,
  kResolveLink,
  kOpen,
  kRead,  // read_all, read_bytes, read_range, size, read_at, read_file, read_file_within.
  kReplace,
  kAppend,
  kRename,
  kLock,
  kRandom,
};

/// A failure of the system.
enum class Fault {
  kTooManyFiles,          // EMFILE.
  kTooManyFilesInSystem,  // ENFILE.
  kOutOfMemory,           // ENOMEM.
  kNoSpace,               // ENOSPC.
  kIo,                    // EIO.
  kDenied,                // EACCES.
  kCrossDevice,           // EXDEV: a rename that cannot be done.
  kNoLocks,               // ENOLCK.
  // A write that stopped part of the way, the next one failing with ENOSPC. A replacement
  // leaves what a failed one leaves (the target as it was, no temporary file); an append
  // leaves the first half of its bytes in the file, as a crash in the middle would.
  kShortWrite,
  kLockTimeout,  // The lock stayed taken by another process for the whole time-out.
};

/// The text the system gives for `fault` ("No space left on device").
std::string_view fault_text(Fault fault);

struct FaultRule {
  EnvOp op = EnvOp::kReplace;
  /// The file name (the last part of the path) a call must be about; empty: any.
  std::string file;
  /// Which of the matching calls fails, counted from 1; 0: every one.
  std::size_t nth = 1;
  Fault fault = Fault::kIo;
};

class FaultEnv final : public platform::Env {
 public:
  explicit FaultEnv(platform::Env& base = platform::real_env()) : base_(base) {}

  /// Adds a rule; the first rule that fails a call wins.
  void fail(FaultRule rule) EXCLUDES(mu_);
  /// Drops every rule: the calls that follow succeed as the wrapped Env's do.
  void heal() EXCLUDES(mu_);
  /// How many calls the rules failed so far.
  std::size_t injected() const EXCLUDES(mu_);
  /// How many calls of `op` were made (on files of the name `file`, when given).
  std::size_t calls(EnvOp op, std::string_view file = {}) const EXCLUDES(mu_);

  Result<std::optional<platform::FileStamp>> stamp(const std::filesystem::path& path) override;
  Result<std::filesystem::path> resolve_link(const std::filesystem::path& path) override;
  Result<platform::OpenFile> open(const std::filesystem::path& path) override;
  Result<std::string> read_all(const platform::OpenFile& file) override;
  Result<platform::FileBytes> read_bytes(const platform::OpenFile& file) override;
  Result<std::string> read_range(const platform::OpenFile& file, std::uint64_t offset,
                                 std::size_t length) override;
  Result<std::uint64_t> size(const platform::OpenFile& file) override;
  Result<std::size_t> read_at(const platform::OpenFile& file, std::uint64_t offset, char* into,
                              std::size_t length) override;
  Result<std::string> read_file(const std::filesystem::path& path) override;
  Result<std::string> read_file_within(const std::filesystem::path& path,
                                       std::uint64_t max_bytes) override;
  Result<platform::FileStamp> replace_file_durably(
      const std::filesystem::path& target, std::span<const std::string_view> pieces) override;
  Result<platform::FileStamp> replace_file_durably(
      const std::filesystem::path& target, std::span<const platform::FilePiece> pieces) override;
  using Env::replace_file_durably;
  Result<void> append_durably(const std::filesystem::path& path, std::string_view bytes) override;
  Result<void> rename_file(const std::filesystem::path& from,
                           const std::filesystem::path& to) override;
  void remove_file(const std::filesystem::path& path) override;
  void remove_stale_temporaries(const std::filesystem::path& target) override;
  Result<platform::FileLock> lock(const std::filesystem::path& lock_path,
                                  std::chrono::milliseconds timeout) override;
  Result<void> random_bytes(std::span<std::byte> out) override;
  std::int64_t now_unix_nanoseconds() override;

 private:
  struct Armed {
    FaultRule rule;
    std::size_t seen = 0;
  };
  struct Call {
    EnvOp op;
    std::string file;
  };

  /// Records the call and returns the fault that fails it, if one does.
  std::optional<Fault> check(EnvOp op, const std::filesystem::path& path) EXCLUDES(mu_);
  /// The name of the temporary file a failed replacement of `target` reports.
  std::filesystem::path temporary_of(const std::filesystem::path& target) EXCLUDES(mu_);

  platform::Env& base_;
  mutable Mutex mu_;
  std::vector<Armed> rules_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::size_t injected_ GUARDED_BY(mu_) = 0;
  std::size_t temporaries_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnwick::testing
