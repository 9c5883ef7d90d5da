// Runs the real binary (or any program) as a child process for end-to-end tests: argument
// list, exact environment, standard input, and the captured exit status and output streams.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the child was killed by a signal.
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program path.
  std::vector<std::string> env;   // "NAME=value" entries: the whole environment.
  std::string stdin_data;         // Written to the child's standard input, then closed.
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{20000};  // The child is killed after this.
};

ProcessResult run_process(const ProcessOptions& options);

/// The path of the built tarnwick-snippet binary.
std::filesystem::path binary_path();

/// A minimal environment for the binary: PATH, HOME=`home`, NO_COLOR=1, nothing else.
std::vector<std::string> base_env(const std::filesystem::path& home);

/// The binary run with `args` in base_env(`home`).
ProcessResult run_binary_in(const std::filesystem::path& home, std::vector<std::string> args);

/// Where the binary keeps its vault in the home `home`.
std::filesystem::path vault_in(const std::filesystem::path& home);

}  // namespace tarnwick::testing
