// run_process on Windows: the command line quoted so that the child reads back exactly the
// arguments given, the pipes, the exit status, the environment and what is not run. The
// child that echoes its arguments is this test program itself: GoogleTest prints the filter
// it was given. Built into the Windows unit tests only.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "common/process.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

std::string this_program() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length)).string();
}

// Guards the quoting rules: spaces, quotes, backslashes before a quote and at the end, and
// shell characters that mean nothing without a shell. (This child reads its arguments in
// the ANSI code page; UTF-8 arguments are checked by the console suite under Wine.)
TEST(ProcessWindowsTest, ArgumentsArriveAsGiven) {
  const std::string rows[] = {
      "plain",
      "two words",
      "say \"hi\"",
      "C:\\dir with space\\",
      "back\\\\slashes\\\" and quote",
      "%PATH% & echo injected | more ^ <x>",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    ProcessOptions options;
    options.argv = {this_program(), "--gtest_filter=" + row};
    Result<ProcessResult> ran = run_process(options);
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    // The child writes in text mode: its lines end in CR LF.
    EXPECT_NE(ran->output.find("Note: Google Test filter = " + row + "\r\n"), std::string::npos)
        << ran->output;
  }
}

TEST(ProcessWindowsTest, PipesStatusEnvironmentAndDirectory) {
  tarnwick::testing::TempDir dir;
  ProcessOptions options;
  options.argv = {"cmd.exe", "/d", "/c", "echo %TARNWICK_PROBE%& cd& echo err 1>&2& exit 3"};
  options.environment = {{"TARNWICK_PROBE", "x;y"}};
  options.working_directory = dir.path();
  Result<ProcessResult> ran = run_process(options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->output, "x;y\r\n" + dir.path().string() + "\r\n");
  EXPECT_EQ(ran->errors, "err \r\n");
}

// A program that may leave a process of its own behind writes to the null device.
TEST(ProcessWindowsTest, DiscardedOutput) {
  ProcessOptions options;
  options.argv = {"cmd.exe", "/d", "/c", "echo out& echo err 1>&2"};
  options.discard_output = true;
  Result<ProcessResult> ran = run_process(options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->output, "");
  EXPECT_EQ(ran->errors, "");
}

// A big input read while the output comes back: neither pipe may stop the other. The child
// is this program's own MCP server, which answers each ping as it reads it.
TEST(ProcessWindowsTest, LargeInputAndOutputTogether) {
  tarnwick::testing::TempDir dir;
  std::string pings;
  std::string pongs;
  for (int id = 0; id < 3000; ++id) {  // Both well past a pipe's 64 KiB.
    pings += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}\n";
    pongs += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{}}\n";
  }
  ProcessOptions options;
  options.argv = {
      (std::filesystem::path(this_program()).parent_path() / "tarnwick-snippet.exe").string(),
      "mcp"};
  options.environment = {{"LOCALAPPDATA", dir.path().string()}};
  options.input = pings;
  Result<ProcessResult> ran = run_process(options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->errors;
  EXPECT_EQ(ran->output, pongs);
}

TEST(ProcessWindowsTest, MissingAndScriptProgramsAreNotRun) {
  tarnwick::testing::TempDir dir;
  tarnwick::testing::write_file(dir / "tool.cmd", "@echo ran\r\n");
  for (const std::string& name :
       {std::string("tarnwick-no-such-program"), (dir / "tool.cmd").string()}) {
    SCOPED_TRACE(name);
    ProcessOptions options;
    options.argv = {name};
    Result<ProcessResult> ran = run_process(options);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().message, name + ": command not found");
    EXPECT_FALSE(find_program(name));
  }
  EXPECT_TRUE(find_program("cmd"));
  EXPECT_FALSE(run_process(ProcessOptions{}).ok());
}

}  // namespace
}  // namespace tarnwick::platform
