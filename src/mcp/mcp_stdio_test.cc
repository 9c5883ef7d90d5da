// The `mcp` subcommand of the real binary through pipes: what reaches standard
// output for a given input, the exit status and the silence on standard error.
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/expected_texts.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::mcp {
namespace {

using testing::kInitializeResult;
using testing::ProcessResult;
using testing::TempDir;

// Starts a new process per call, with an environment built from the path of `home`, so tests that
// must not see each other's vault pass a TempDir of their own. The input goes in byte for byte: a
// missing LF at its end stays missing, which EndOfInputEndsTheProcess relies on.
ProcessResult run_mcp(const TempDir& home, const std::string& input) {
  testing::ProcessOptions options;
  options.argv = {testing::binary_path().string(), "mcp"};
  options.env = testing::base_env(home.path());
  options.stdin_data = input;
  return testing::run_process(options);
}

// Drops each LF and keeps blank lines as empty strings, so a stray blank line in the output
// changes the count. "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a"; empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    // An unterminated rest counts as a line; start then becomes size + 1, which ends the loop.
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// The parse-error line for a message without control characters.
std::string parse_error_line(std::string_view message) {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // The comparison is on bytes, so key order matters: error lines from the reader begin with
  // "error", while the answers in the other tests begin with "jsonrpc". The id is null on every
  // such line, even where the bad input held one.
  return R"({"error":{"code":-32700,"message":")" + escaped + R"("},"id":null,"jsonrpc":"2.0"})";
}

// The enclosing object is a level too. Depth 126 makes 127 open containers and is answered; depth
// 127 makes 128 and is refused. The text before the first bracket is 54 characters, so the 127th
// bracket stands at column 54 + 127 = 181, where the error points.
std::string nested_params(int depth) {
  return R"({"jsonrpc":"2.0","id":"deep","method":"ping","params":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

// Every fault the request reader can report, with its exact text and position
// (the texts clients see in "Parse error: ..."); all rows go through one server
// process, one line each.
TEST(McpStdioTest, ParseErrorsCarryTheReadersText) {
  // `line` is sent without its LF, which is added when the input is joined; `message` includes the
  // "Parse error: " prefix.
  struct Case {
    std::string line;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"[\"2.0\",1", "Parse error: EOF while parsing a list at line 1 column 8"},
      {"{\"jsonrpc\":\"2.0\"", "Parse error: EOF while parsing an object at line 1 column 16"},
      {"{\"jsonrpc\":\"2.0", "Parse error: EOF while parsing a string at line 1 column 15"},
      {"{\"jsonrpc\":", "Parse error: EOF while parsing a value at line 1 column 11"},
      {"{\"jsonrpc\" \"2.0\"}", "Parse error: expected `:` at line 1 column 12"},
      {"[\"2.0\" 1]", "Parse error: expected `,` or `]` at line 1 column 8"},
      {"{\"jsonrpc\":\"2.0\" \"method\":\"x\"}",
       "Parse error: expected `,` or `}` at line 1 column 18"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":nul}",
       "Parse error: expected ident at line 1 column 39"},
      {"hello", "Parse error: expected value at line 1 column 1"},
      {"{\"jsonrpc\":\"\\q\"}", "Parse error: invalid escape at line 1 column 14"},
      {"{\"jsonrpc\":\"2.0\",\"id\":-}", "Parse error: invalid number at line 1 column 24"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1e400,\"method\":\"x\"}",
       "Parse error: number out of range at line 1 column 27"},
      {"{\"jsonrpc\":\"a\tb\",\"method\":\"x\"}",
       "Parse error: control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 "
       "column 14"},
      {"{1:2}", "Parse error: key must be a string at line 1 column 2"},
      {"{\"jsonrpc\":\"\\uD800\\u0041\"}",
       "Parse error: lone leading surrogate in hex escape at line 1 column 24"},
      {"{\"jsonrpc\":\"2.0\",}", "Parse error: trailing comma at line 1 column 18"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"x\"} x",
       "Parse error: trailing characters at line 1 column 32"},
      {"{\"jsonrpc\":\"\\uD800x\"}",
       "Parse error: unexpected end of hex escape at line 1 column 19"},
      {nested_params(127), "Parse error: recursion limit exceeded at line 1 column 181"},
      {"{}", "Parse error: missing field `jsonrpc` at line 1 column 2"},
      {"{\"jsonrpc\":\"2.0\"}", "Parse error: missing field `method` at line 1 column 17"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":1,\"id\":2}",
       "Parse error: duplicate field `id` at line 1 column 41"},
      {"{\"jsonrpc\":5,\"method\":\"x\"}",
       "Parse error: invalid type: integer `5`, expected a string at line 1 "
       "column 12"},
      {"{\"jsonrpc\":\"2.0\",\"method\":true}",
       "Parse error: invalid type: boolean `true`, expected a string at line 1 "
       "column 30"},
      {"5",
       "Parse error: invalid type: integer `5`, expected struct JsonRpcRequest "
       "at line 1 column 1"},
      {"true",
       "Parse error: invalid type: boolean `true`, expected struct "
       "JsonRpcRequest at line 1 "
       "column 4"},
      {"null",
       "Parse error: invalid type: null, expected struct JsonRpcRequest at "
       "line 1 column 4"},
      {"\"x\"",
       "Parse error: invalid type: string \"x\", expected struct "
       "JsonRpcRequest at line 1 column "
       "3"},
      {"-1.5",
       "Parse error: invalid type: floating point `-1.5`, expected struct "
       "JsonRpcRequest at line "
       "1 column 4"},
      {"[\"2.0\",1,\"m\"]",
       "Parse error: invalid length 3, expected struct JsonRpcRequest with 4 "
       "elements at line 1 "
       "column 13"},
      {"[]",
       "Parse error: invalid length 0, expected struct JsonRpcRequest with 4 "
       "elements at line 1 "
       "column 2"},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]",
       "Parse error: invalid type: map, expected a string at line 1 column 1"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}{\"jsonrpc\":\"2.0\","
       "\"id\":2,"
       "\"method\":\"ping\"}",
       "Parse error: trailing characters at line 1 column 41"},
  };
  // A row must not contain an LF, as it would be read as two messages and shift every later answer
  // against its case.
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  TempDir home;
  ProcessResult result = run_mcp(home, input);
  // Bad messages do not affect the exit status: the server answers each one and goes on to the
  // next.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = split_lines(result.out);
  // Fatal on purpose, since the loop below indexes `lines` by the case number. The last row holds
  // two complete requests on one line and still accounts for a single error line.
  ASSERT_EQ(lines.size(), cases.size()) << result.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The nested row is over 300 characters long, so the trace shows just its start.
    SCOPED_TRACE(cases[i].line.substr(0, 60));
    EXPECT_EQ(lines[i], parse_error_line(cases[i].message));
  }
}

// One session: blank lines and CR LF are read like plain lines, ids come back
// as they were sent, notifications get no line, and the loop ends quietly at
// the first line that is not UTF-8 although valid requests follow it.
TEST(McpStdioTest, AnswersRequestsInOrderUntilABadLine) {
  // The notification that deletes seed-sql-upsert gets no line but does run, which the next
  // request proves: the same delete, sent as an array of version, id, method and params, finds
  // nothing. An explicit null id, in contrast, makes a request that is answered. The line with the
  // byte \xff is an ordinary literal because a raw one would send the backslash and letters
  // instead.
  std::string input =
      "\n   \r\n"
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\r\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"x","method":"ping"})"
      "\n\t\n"
      R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"delete_snippet","arguments":{"id":"seed-git-undo"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"delete_snippet","arguments":{"id":"seed-sql-upsert"}}})"
      "\n"
      R"(["2.0",1e2,"tools/call",{"name":"delete_snippet","arguments":{"id":"seed-sql-upsert"}}])"
      "\n"
      R"({"jsonrpc":"2.0","id":-0,"method":"nope"})"
      "\n"
      R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"\u00e9\ud83d\ude00","method":"ping"})"
      "\n" +
      nested_params(126) +
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}\n"
      R"({"jsonrpc":"2.0","id":99,"method":"ping"})"
      "\n";
  TempDir home;
  ProcessResult result = run_mcp(home, input);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.err, "");
  // One comparison of the whole output pins the order and the absence of extra lines. Number ids
  // are written back as parsed: 1e2 as 100.0, -0 as -0.0, and 2^64, one above the largest unsigned
  // 64-bit integer, as 1.8446744073709552e19. The escaped string id returns as UTF-8 bytes.
  // Request 99 gets nothing, as it follows the bad line.
  EXPECT_EQ(
      result.out,
      R"({"jsonrpc":"2.0","id":0,"result":)" + kInitializeResult +
          "}"
          "\n"
          R"({"jsonrpc":"2.0","id":"x","result":{}})"
          "\n"
          R"({"jsonrpc":"2.0","id":null,"result":{"content":[{"text":"Snippet 'seed-git-undo' deleted successfully.","type":"text"}]}})"
          "\n"
          R"({"jsonrpc":"2.0","id":100.0,"error":{"code":-32603,"message":"Snippet 'seed-sql-upsert' not found."}})"
          "\n"
          R"({"jsonrpc":"2.0","id":-0.0,"error":{"code":-32601,"message":"Method not found"}})"
          "\n"
          R"({"jsonrpc":"2.0","id":1.8446744073709552e19,"result":{}})"
          "\n"
          "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"result\":{}}"
          "\n"
          R"({"jsonrpc":"2.0","id":"deep","result":{}})"
          "\n");
}

// Three ways to reach the end: no bytes, blank lines alone, and a request whose line is cut off by
// the end of input. The last is still answered, with an LF the input did not have.
TEST(McpStdioTest, EndOfInputEndsTheProcess) {
  for (std::string input : {std::string(""), std::string("\n\n \n"),
                            std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")}) {
    SCOPED_TRACE(input);
    TempDir home;
    ProcessResult result = run_mcp(home, input);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, input.empty() || input[0] == '\n'
                              ? ""
                              : "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  }
}

// A client that stops reading must not kill the server: with standard output a
// pipe whose reader is gone, every request still runs and the process ends
// normally at end of input.
TEST(McpStdioTest, SurvivesAClosedOutput) {
  TempDir home;
  // The ping comes first so that its answer already meets the broken pipe. The save after it
  // leaves a trace on disk, which shows that requests are still carried out once writing has
  // failed.
  testing::write_file(
      home / "input",
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n" +
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"save_snippet","arguments":{"title":"after the pipe broke","code":"c"}}})" +
          "\n");
  int out_pipe[2];
  // Close-on-exec keeps the original descriptors out of the child, which gets just the copies that
  // dup2 puts at 0, 1 and 2.
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  // Has to happen before the spawn: with no read end open anywhere, the child's first write to
  // standard output already fails.
  close(out_pipe[0]);
  int in_fd = open((home / "input").c_str(), O_RDONLY | O_CLOEXEC);
  int err_fd = open((home / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(err_fd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The child starts with SIGPIPE at its default action, as under a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec, so a test runner that ignores SIGPIPE would hide
  // the very case under test. The set takes effect only together with the POSIX_SPAWN_SETSIGDEF
  // flag below.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::string binary = testing::binary_path().string();
  std::vector<std::string> env = testing::base_env(home.path());
  // These pointers lead into the strings of `env`, which must stay alive and unchanged until
  // posix_spawn returns. The closing null pointer marks the end of the array.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char mcp[] = "mcp";
  char* argv[] = {binary.data(), mcp, nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. It is kept and asserted after
  // the cleanup, so the descriptors are closed on failure as well.
  int spawned = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out_pipe[1]);
  close(in_fd);
  close(err_fd);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Death by SIGPIPE would show up here as a signal number instead of an exit.
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // WEXITSTATUS means something only after a normal exit; -1 stands in otherwise and cannot equal
  // 0.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(testing::read_file(home / "err"), "");
  // The title of the second request in the vault file proves that the save ran and reached the
  // disk.
  EXPECT_NE(testing::read_file(home / ".tarnwick_snippet_studio" / "vault.json")
                .find("after the pipe broke"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::mcp
