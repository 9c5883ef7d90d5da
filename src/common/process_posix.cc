// The POSIX implementation of common/process.h: posix_spawn, with pipes served by poll.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform.h"
#include "common/platform_internal.h"
#include "common/process.h"

// Declared outside the namespace so that it names the C library's variable. Inside, it would be a
// different symbol that nothing defines.
extern char** environ;

namespace tarnwick::platform {

namespace {

using internal::kind_of;
using internal::system_text;

// The error number is a parameter because posix_spawn returns its code instead of setting errno;
// the other callers pass errno.
Error start_error(const std::string& program, int error_number) {
  return Error{"could not run " + program + ": " + system_text(error_number),
               kind_of(error_number)};
}

// The regular-file check matters because a directory usually has its execute bit set and would
// pass access. stat follows symbolic links, so a link to a program counts.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Both ends close on exec; the child's ends are put in place by dup2, which clears the flag.
class Pipe {
 public:
  // A pipe that was never opened holds -1 at both ends. run_process reads that as "not in use",
  // and closing it does nothing.
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  // The flag keeps the child from inheriting our ends. If it held the write end of its own stdin,
  // it would never see end of file there.
  bool open() { return pipe2(fds_, O_CLOEXEC) == 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }

 private:
  // Resetting to -1 makes a second close harmless. Otherwise it could close an unrelated file that
  // has since been given the same number.
  void close_end(int which) {
    if (fds_[which] >= 0) ::close(fds_[which]);
    fds_[which] = -1;
  }
  int fds_[2] = {-1, -1};
};

// Owns the list of steps the child performs, in the order they were added, before the program
// starts. The destructor frees it on the early returns of run_process too.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// The parent's environment with `overrides` set.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    // An entry without '=' gives npos, so the whole text is taken as its name.
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // Names must match in full and in case: an override of PATH drops "PATH=/bin" but keeps
    // "PATHS=1".
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) {
    std::string entry = key;
    entry += '=';
    entry += value;
    result.push_back(std::move(entry));
  }
  return result;
}

// Writing to a child that stopped reading must fail with EPIPE, not end this process:
// SIGPIPE is held back in this thread while the pipes are served, and one that a write
// raised is taken before it is let through again.
class HeldBrokenPipe {
 public:
  HeldBrokenPipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  HeldBrokenPipe(const HeldBrokenPipe&) = delete;
  HeldBrokenPipe& operator=(const HeldBrokenPipe&) = delete;
  ~HeldBrokenPipe() {
    // The pending signal must be taken before the mask is restored, or it would be delivered then
    // and by default end the process. The zero timeout keeps this from waiting when none is
    // pending.
    if (raised_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec no_wait{};
      sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    // Restores the saved mask rather than unblocking SIGPIPE, so a caller that already had it
    // blocked keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void note_raised() { raised_ = true; }

 private:
  sigset_t previous_{};
  bool raised_ = false;
};

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  std::string search = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = search;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH element means the current directory: "/bin:" is tried as "/bin", then as ".".
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<ProcessResult> run_process(const ProcessOptions& options) {
  if (options.argv.empty()) return Error{"no program to run"};
  const std::string& program = options.argv.front();
  std::optional<std::filesystem::path> path = find_program(program);
  if (!path) return Error{program + ": command not found"};

  Pipe input, output, errors;
  const bool capture_output = options.capture_output && !options.discard_output;
  const bool capture_errors = options.capture_errors && !options.discard_output;
  if ((options.input && !input.open()) || (capture_output && !output.open()) ||
      (capture_errors && !errors.open())) {
    return start_error(program, errno);
  }
  SpawnActions actions;
  if (options.input) posix_spawn_file_actions_adddup2(actions.get(), input.read_end(), 0);
  if (capture_output) posix_spawn_file_actions_adddup2(actions.get(), output.write_end(), 1);
  if (capture_errors) posix_spawn_file_actions_adddup2(actions.get(), errors.write_end(), 2);
  if (options.discard_output) {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory->c_str());
  }

  std::vector<std::string> argv_text(options.argv.begin(), options.argv.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(options.environment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, path->c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (spawned != 0) return start_error(program, spawned);
  input.close_read();
  output.close_write();
  errors.close_write();
  // Our ends never block: a write that would wait lets the outputs be read meanwhile.
  for (int fd : {input.write_end(), output.read_end(), errors.read_end()}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#ifdef F_SETPIPE_SZ
  // Megabytes go through the input and the output (a vault to git and back): a wider pipe
  // lets each side move a block in one call instead of waking the other every 64 KiB. A
  // pipe that stays narrow (a lower system limit) only costs more calls.
  constexpr int kWidePipe = 1 << 20;
  std::size_t input_size = options.input ? options.input->size() : 0;
  for (std::string_view piece : options.input_after) input_size += piece.size();
  if (options.input && input_size > kWidePipe / 4) {
    (void)fcntl(input.write_end(), F_SETPIPE_SZ, kWidePipe);
  }
  if (output.read_end() >= 0) (void)fcntl(output.read_end(), F_SETPIPE_SZ, kWidePipe);
#endif

  ProcessResult result;
  if (capture_output) result.output.reserve(options.expected_output);
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  // The next piece of input_after to write once `pending` is written.
  std::size_t next_piece = 0;
  auto next_pending = [&] {
    while (pending.empty() && options.input && next_piece < options.input_after.size()) {
      pending = options.input_after[next_piece++];
    }
  };
  next_pending();
  if (options.input && pending.empty()) input.close_write();
  int failure = 0;
  {
    HeldBrokenPipe held;
    // Each read takes what the pipe holds, up to a block (left unfilled until read into).
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kBlock);
    while (input.write_end() >= 0 || output.read_end() >= 0 || errors.read_end() >= 0) {
      pollfd polled[3];
      nfds_t count = 0;
      if (input.write_end() >= 0) polled[count++] = {input.write_end(), POLLOUT, 0};
      if (output.read_end() >= 0) polled[count++] = {output.read_end(), POLLIN, 0};
      if (errors.read_end() >= 0) polled[count++] = {errors.read_end(), POLLIN, 0};
      if (poll(polled, count, -1) < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (polled[i].revents == 0) continue;
        int fd = polled[i].fd;
        if (fd == input.write_end()) {
          ssize_t written = ::write(fd, pending.data(), pending.size());
          if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (written < 0) {
            // The child closed its stdin early: what it did not read is not ours to keep.
            if (errno == EPIPE) held.note_raised();
            input.close_write();
            continue;
          }
          pending.remove_prefix(static_cast<std::size_t>(written));
          next_pending();
          if (pending.empty()) input.close_write();
          continue;
        }
        ssize_t got = ::read(fd, buffer.get(), kBlock);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        bool is_output = fd == output.read_end();
        if (got <= 0) {
          if (got < 0) failure = errno;
          is_output ? output.close_read() : errors.close_read();
          continue;
        }
        (is_output ? result.output : result.errors)
            .append(buffer.get(), static_cast<std::size_t>(got));
      }
      if (failure != 0) break;
    }
  }
  input.close_write();
  output.close_read();
  errors.close_read();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return start_error(program, errno);
  }
  if (failure != 0) return start_error(program, failure);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  } else {
    result.exit_code = 1;
  }
  return result;
}

}  // namespace tarnwick::platform
