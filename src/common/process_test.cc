/*
 * Runs real child processes through run_process and checks their exit codes, captured streams and
 * error texts. Most tests build a `sh -c` script with one helper, then set the input, environment,
 * directory or discarding they are about. The scripts rely on sh and on tools such as cat and tr
 * being found in PATH.
 */
#include "common/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

// The last "sh" becomes $0 of the script, so arguments a test appends start at $1 and all show up
// in "$@".
ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.argv = {"sh", "-c", std::move(script), "sh"};
  return options;
}

TEST(ProcessTest, RunsAndCaptures) {
  struct Row {
    const char* script;
    std::optional<std::string> input;
    int exit_code;
    std::string output;
    std::string errors;
  };
  // No input and empty input differ: the `cat` row passes an empty string, so cat meets end of
  // file at once instead of reading the test's own stdin.
  const Row rows[] = {
      {"printf 'out'; printf 'err' >&2", std::nullopt, 0, "out", "err"},
      {"exit 3", std::nullopt, 3, "", ""},
      {"kill -TERM $$", std::nullopt, 128 + 15, "", ""},
      {"tr a-z A-Z", std::string("piped\nin"), 0, "PIPED\nIN", ""},
      {"cat; echo end", std::string(), 0, "end\n", ""},
  };
  for (const Row& row : rows) {
    ProcessOptions options = shell(row.script);
    options.input = row.input;
    Result<ProcessResult> ran = run_process(options);
    ASSERT_TRUE(ran.ok()) << row.script << ": " << ran.error().message;
    EXPECT_EQ(ran->exit_code, row.exit_code) << row.script;
    EXPECT_EQ(ran->output, row.output) << row.script;
    EXPECT_EQ(ran->errors, row.errors) << row.script;
  }
}

TEST(ProcessTest, ArgumentsEnvironmentAndDirectoryAreTakenAsGiven) {
  tarnwick::testing::TempDir dir;
  // printf repeats its format for each argument, so every value ends in '|'. `pwd -P` prints the
  // path with symbolic links resolved.
  ProcessOptions options = shell("printf '%s|' \"$@\" \"$TARNWICK_PROBE\" \"$(pwd -P)\"");
  // Each of these would change if a shell parsed it again: split at the space, run as a command,
  // or stripped of its quotes.
  options.argv.insert(options.argv.end(), {"a b", "$(id)", "'q'"});
  options.environment = {{"TARNWICK_PROBE", "x;y"}};
  options.working_directory = dir.path();
  Result<ProcessResult> ran = run_process(options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->output, "a b|$(id)|'q'|x;y|" + dir.path().string() + "|");
}

// Both pipes full at once must not deadlock: the input is written while output is read.
TEST(ProcessTest, LargeInputAndOutputTogether) {
  // 4 MiB is far more than a pipe holds by default. If all input were written first, cat would
  // block on its full stdout and stop reading.
  std::string big(4 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 61) big[i] = '\n';
  ProcessOptions options = shell("cat; cat >&2 </dev/null");
  options.input = big;
  Result<ProcessResult> ran = run_process(options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->output, big);
}

// A child that stops reading its input early ends normally, and so do we.
TEST(ProcessTest, ChildThatIgnoresItsInput) {
  ProcessOptions options = shell("exec 0<&-; echo done");
  // 8 MiB cannot fit in the pipe, so writing is still under way when the child closes its stdin,
  // and the EPIPE path is taken.
  options.input = std::string(8 << 20, 'y');
  Result<ProcessResult> ran = run_process(options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->output, "done\n");
  EXPECT_EQ(ran->exit_code, 0);
}

// A program that leaves a process running with its outputs open is not waited for.
TEST(ProcessTest, DiscardedOutputsAreNotWaitedFor) {
  // The background sleep keeps the script's stdout and stderr for 30 seconds. Were they captured,
  // end of file would come only when it ends.
  ProcessOptions options = shell("echo seen; echo seen >&2; sleep 30 &");
  options.discard_output = true;
  Result<ProcessResult> ran = run_process(options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->output, "");
  EXPECT_EQ(ran->errors, "");
}

TEST(ProcessTest, MissingProgram) {
  ProcessOptions options;
  options.argv = {"tarnwick-no-such-program"};
  Result<ProcessResult> ran = run_process(options);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message, "tarnwick-no-such-program: command not found");
  EXPECT_FALSE(find_program("tarnwick-no-such-program"));
  EXPECT_TRUE(find_program("sh"));
  // An empty argv is refused before any lookup.
  EXPECT_FALSE(run_process(ProcessOptions{}).ok());
}

}  // namespace
}  // namespace tarnwick::platform
