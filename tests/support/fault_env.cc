/*
 * Puts a check in front of the wrapped Env: a faultable operation is logged, tested against the
 * armed rules, and then either answered with an Error or forwarded. An injected fault returns
 * without reaching the wrapped Env, except for a short append, which writes half first. One mutex
 * guards the rules, log and counters, and is released before any forwarded call. Removing files
 * and reading the clock pass straight through, unlogged.
 */
#include "support/fault_env.h"

#include <cstdio>
#include <utility>

namespace tarnwick::testing {

namespace {

// A fault not listed here, such as kNoSpace, is reported as kSystem, so a new fault that means
// exhaustion has to be added.
bool is_exhaustion(Fault fault) {
  return fault == Fault::kTooManyFiles || fault == Fault::kTooManyFilesInSystem ||
         fault == Fault::kOutOfMemory || fault == Fault::kLockTimeout;
}

// For the path a/b.json and kNoSpace the message is "a/b.json: No space left on device".
Error error_of(const std::filesystem::path& path, Fault fault) {
  return Error{.message = path.string() + ": " + std::string(fault_text(fault)),
               .kind = is_exhaustion(fault) ? ErrorKind::kExhausted : ErrorKind::kSystem};
}

}  // namespace

std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::kTooManyFiles:
      return "Too many open files";
    case Fault::kTooManyFilesInSystem:
      return "Too many open files in system";
    case Fault::kOutOfMemory:
      return "Cannot allocate memory";
    case Fault::kNoSpace:
    // A short write reads the same as a full disk; append_durably is where the two differ.
    case Fault::kShortWrite:
      return "No space left on device";
    case Fault::kIo:
      return "Input/output error";
    case Fault::kDenied:
      return "Permission denied";
    case Fault::kCrossDevice:
      return "Invalid cross-device link";
    case Fault::kNoLocks:
      return "No locks available";
    case Fault::kLockTimeout:
      return platform::kLockedByAnother;
  }
  // Reached just for a value outside the enumerators. With no default case above, compilers can
  // warn when a new fault lacks a text.
  return "Unknown error";
}

// A rule starts with nothing seen, so its nth counts from the moment it is armed; earlier calls do
// not count.
void FaultEnv::fail(FaultRule rule) {
  MutexLock lock(mu_);
  rules_.push_back(Armed{.rule = std::move(rule)});
}

// The call log and the injected count survive, so a test can still read them afterwards.
void FaultEnv::heal() {
  MutexLock lock(mu_);
  rules_.clear();
}

std::size_t FaultEnv::injected() const {
  MutexLock lock(mu_);
  return injected_;
}

// Failed calls count too. Files are told apart by name alone, so equal names in different
// directories are counted together.
std::size_t FaultEnv::calls(EnvOp op, std::string_view file) const {
  MutexLock lock(mu_);
  std::size_t count = 0;
  for (const Call& call : calls_) {
    if (call.op == op && (file.empty() || call.file == file)) ++count;
  }
  return count;
}

// The first rule that fires ends the loop, so later rules do not see that call. With two rules on
// the same operation, nth 1 then nth 2, call 1 fails by the first, call 2 passes and call 3 fails
// by the second.
std::optional<Fault> FaultEnv::check(EnvOp op, const std::filesystem::path& path) {
  MutexLock lock(mu_);
  const std::string file = path.filename().string();
  calls_.push_back(Call{.op = op, .file = file});
  for (Armed& armed : rules_) {
    if (armed.rule.op != op || (!armed.rule.file.empty() && armed.rule.file != file)) continue;
    ++armed.seen;
    // Equality makes a numbered rule fire once; it stays in the list but later calls pass it.
    if (armed.rule.nth == 0 || armed.seen == armed.rule.nth) {
      ++injected_;
      return armed.rule.fault;
    }
  }
  return std::nullopt;
}

// Only builds a name and creates no file. The first call for vault.json gives
// vault.json.tmp-0000000000000001; += appends to the file name where /= would start a new path
// component.
std::filesystem::path FaultEnv::temporary_of(const std::filesystem::path& target) {
  std::size_t number = 0;
  {
    MutexLock lock(mu_);
    number = ++temporaries_;
  }
  char suffix[32];
  std::snprintf(suffix, sizeof(suffix), ".tmp-%016zx", number);
  std::filesystem::path temporary = target;
  temporary += suffix;
  return temporary;
}

Result<std::optional<platform::FileStamp>> FaultEnv::stamp(const std::filesystem::path& path) {
  if (std::optional<Fault> fault = check(EnvOp::kStamp, path)) return error_of(path, *fault);
  return base_.stamp(path);
}

Result<std::filesystem::path> FaultEnv::resolve_link(const std::filesystem::path& path) {
  if (std::optional<Fault> fault = check(EnvOp::kResolveLink, path)) return error_of(path, *fault);
  return base_.resolve_link(path);
}

Result<platform::OpenFile> FaultEnv::open(const std::filesystem::path& path) {
  if (std::optional<Fault> fault = check(EnvOp::kOpen, path)) return error_of(path, *fault);
  return base_.open(path);
}

Result<std::string> FaultEnv::read_all(const platform::OpenFile& file) {
  if (std::optional<Fault> fault = check(EnvOp::kRead, file.path())) {
    return error_of(file.path(), *fault);
  }
  return base_.read_all(file);
}

Result<platform::FileBytes> FaultEnv::read_bytes(const platform::OpenFile& file) {
  if (std::optional<Fault> fault = check(EnvOp::kRead, file.path())) {
    return error_of(file.path(), *fault);
  }
  return base_.read_bytes(file);
}

Result<std::string> FaultEnv::read_range(const platform::OpenFile& file, std::uint64_t offset,
                                         std::size_t length) {
  if (std::optional<Fault> fault = check(EnvOp::kRead, file.path())) {
    return error_of(file.path(), *fault);
  }
  return base_.read_range(file, offset, length);
}

Result<std::size_t> FaultEnv::read_at(const platform::OpenFile& file, std::uint64_t offset,
                                      char* into, std::size_t length) {
  if (std::optional<Fault> fault = check(EnvOp::kRead, file.path())) {
    return error_of(file.path(), *fault);
  }
  return base_.read_at(file, offset, into, length);
}

// Shares kRead's count with the real reads: under a rule with nth 2, size followed by read_all on
// one file fails the read_all.
Result<std::uint64_t> FaultEnv::size(const platform::OpenFile& file) {
  if (std::optional<Fault> fault = check(EnvOp::kRead, file.path())) {
    return error_of(file.path(), *fault);
  }
  return base_.size(file);
}

Result<std::string> FaultEnv::read_file(const std::filesystem::path& path) {
  if (std::optional<Fault> fault = check(EnvOp::kRead, path)) return error_of(path, *fault);
  return base_.read_file(path);
}

Result<std::string> FaultEnv::read_file_within(const std::filesystem::path& path,
                                               std::uint64_t max_bytes) {
  if (std::optional<Fault> fault = check(EnvOp::kRead, path)) return error_of(path, *fault);
  return base_.read_file_within(path, max_bytes);
}

Result<platform::FileStamp> FaultEnv::replace_file_durably(
    const std::filesystem::path& target, std::span<const std::string_view> pieces) {
  // The real replacement names its temporary file in every failure.
  if (std::optional<Fault> fault = check(EnvOp::kReplace, target)) {
    return error_of(temporary_of(target), *fault);
  }
  return base_.replace_file_durably(target, pieces);
}

// Both overloads count towards the same kReplace rules, which match the target's name and not the
// temporary one in the message.
Result<platform::FileStamp> FaultEnv::replace_file_durably(
    const std::filesystem::path& target, std::span<const platform::FilePiece> pieces) {
  if (std::optional<Fault> fault = check(EnvOp::kReplace, target)) {
    return error_of(temporary_of(target), *fault);
  }
  return base_.replace_file_durably(target, pieces);
}

Result<void> FaultEnv::append_durably(const std::filesystem::path& path, std::string_view bytes) {
  if (std::optional<Fault> fault = check(EnvOp::kAppend, path)) {
    if (*fault == Fault::kShortWrite) {
      // The half rounds down: 7 bytes leave 3 in the file, and 1 byte leaves none.
      Result<void> part = base_.append_durably(path, bytes.substr(0, bytes.size() / 2));
      // A real failure of the partial append is returned in place of the injected one, though the
      // fault was already counted.
      if (!part.ok()) return part;
    }
    return error_of(path, *fault);
  }
  return base_.append_durably(path, bytes);
}

// Rules match the name of the source; one that names the destination does not fire.
Result<void> FaultEnv::rename_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (std::optional<Fault> fault = check(EnvOp::kRename, from)) return error_of(from, *fault);
  return base_.rename_file(from, to);
}

void FaultEnv::remove_file(const std::filesystem::path& path) {
  base_.remove_file(path);
}

void FaultEnv::remove_stale_temporaries(const std::filesystem::path& target) {
  base_.remove_stale_temporaries(target);
}

// An injected kLockTimeout returns at once, without waiting out the timeout.
Result<platform::FileLock> FaultEnv::lock(const std::filesystem::path& lock_path,
                                          std::chrono::milliseconds timeout) {
  if (std::optional<Fault> fault = check(EnvOp::kLock, lock_path)) {
    return error_of(lock_path, *fault);
  }
  return base_.lock(lock_path, timeout);
}

Result<void> FaultEnv::random_bytes(std::span<std::byte> out) {
  // There is no path, so the call is logged under an empty name and a rule that names a file
  // cannot match it.
  if (std::optional<Fault> fault = check(EnvOp::kRandom, {})) {
    return Error{.message = std::string(fault_text(*fault)), .kind = ErrorKind::kSystem};
  }
  return base_.random_bytes(out);
}

std::int64_t FaultEnv::now_unix_nanoseconds() {
  return base_.now_unix_nanoseconds();
}

}  // namespace tarnwick::testing
