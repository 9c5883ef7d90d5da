/*
 * Runs a program to completion as a child process and wraps that for the tested binary. The core
 * opens three pipes, spawns the child on them, then feeds input and drains both outputs from one
 * poll loop until the outputs close or the deadline passes, and finally reaps the child. The other
 * functions build on it: a home directory becomes an environment, the arguments get the binary's
 * path in front, and the result comes back through the same loop.
 */
#include "support/process.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::testing {

namespace {

// Builds the null-terminated pointer array that posix_spawn expects. The pointers borrow from the
// given strings, which must stay alive and unchanged while the array is in use.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  // A child that exits before reading its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; with its own copy of the input's
  // write end, the child would never see end of file. The dup2 copies on 0, 1 and 2 stay open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<char*> argv = c_strings(options.argv);
  std::vector<char*> envp = c_strings(options.env);
  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, options.argv.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, or its reads would never reach end of file and the loop
  // would run to the deadline.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns its error number; no child exists here, so only the parent's ends remain
  // to be closed.
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed for " + options.argv.at(0));
  }

  ProcessResult result;
  std::size_t written = 0;
  int stdin_fd = in_pipe[1];
  // A blocking write of large input could stall here while the child itself waits for its full
  // output pipe to be drained.
  fcntl(stdin_fd, F_SETFL, O_NONBLOCK);
  if (options.stdin_data.empty()) {
    close(stdin_fd);
    stdin_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  // The loop ends when both outputs are closed, not when the child exits; unsent input alone does
  // not keep it going.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (stdin_fd >= 0) fds[count++] = {stdin_fd, POLLOUT, 0};
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so 0.4 ms left already counts as expired.
    if (remaining.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int ready = poll(fds, count, static_cast<int>(remaining.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < count; ++i) {
      // A hang-up is reported even though only POLLIN was asked for, so the read below still runs
      // and finds the end of file.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdin_fd) {
        ssize_t n = write(stdin_fd, options.stdin_data.data() + written,
                          options.stdin_data.size() - written);
        // A write may be partial: if 65536 of 100000 bytes are taken, the next one starts at
        // offset 65536 with 34464 left.
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == options.stdin_data.size()) {
          close(stdin_fd);
          stdin_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else {
        // Setting the descriptor to -1 leaves it out of the next poll and out of the final
        // cleanup.
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // Descriptors are still open here after a timeout, or when the child closed its outputs before
  // taking all its input.
  for (int fd : {stdin_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  // A timeout is reported as SIGKILL even if the child managed to exit by itself just before the
  // kill.
  if (killed) result.signal = SIGKILL;
  return result;
}

std::filesystem::path binary_path() {
  return TARNWICK_BINARY;
}

std::vector<std::string> base_env(const std::filesystem::path& home) {
  const char* path = getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + home.string(),
          "NO_COLOR=1"};
}

// Takes the arguments by value so the program path can go in front: {"list"} becomes {binary path,
// "list"}. The input is empty and the default timeout applies.
ProcessResult run_binary_in(const std::filesystem::path& home, std::vector<std::string> args) {
  ProcessOptions options;
  args.insert(args.begin(), binary_path().string());
  options.argv = std::move(args);
  options.env = base_env(home);
  return run_process(options);
}

std::filesystem::path vault_in(const std::filesystem::path& home) {
  return home / ".tarnwick_snippet_studio" / "vault.json";
}

}  // namespace tarnwick::testing
