// Running another program with a fixed argument list: no shell, so nothing in an argument
// can change what runs. Used for the user's own tools (git, fzf, clipboard programs).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tarnwick::platform {

struct ProcessOptions {
  /// The program and its arguments. argv[0] is looked up in PATH when it has no '/'.
  std::vector<std::string> argv;
  /// Variables set (or replaced) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  /// Written to the child's stdin, which is then closed; without it the child shares ours.
  std::optional<std::string> input;
  /// Written after `input`, when there is one, in order: large texts that need not be
  /// copied into it. They have to outlive the run.
  std::vector<std::string_view> input_after;
  /// How many bytes the output is expected to hold, when known: room for them is made once.
  std::size_t expected_output = 0;
  /// stdout into ProcessResult::output; otherwise the child writes to ours.
  bool capture_output = true;
  /// stderr into ProcessResult::errors; otherwise the child writes to ours.
  bool capture_errors = true;
  /// stdout and stderr both to the null device, whatever the two above say: for a program
  /// that may leave a process of its own running with them open (a clipboard keeper).
  bool discard_output = false;
};

struct ProcessResult {
  /// The exit status, or 128 + the signal number when a signal ended the child.
  int exit_code = 0;
  std::string output;
  std::string errors;
};

/// Runs the program and waits for it to end. Fails with "<argv[0]>: command not found" when
/// the program is not found, and with the system's text when it cannot be started or its
/// pipes fail. A program that runs and exits non-zero is a success with that exit_code.
Result<ProcessResult> run_process(const ProcessOptions& options);

/// Where `name` is found in PATH (or `name` itself when it holds a '/' and is executable).
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace tarnwick::platform
