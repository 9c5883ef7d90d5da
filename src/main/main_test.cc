// The real binary's start-up: command lines to exit status and output streams,
// where the vault lives for each environment, and the failure statuses.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/expected_texts.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

using testing::kMore;

std::string path_env() {
  // getenv gives null for an unset name, and building a std::string from null is undefined, so a
  // common default path stands in.
  const char* path = getenv("PATH");
  return std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
}

// `args` holds only what follows the program name; the binary's path goes in front as argv[0]. A
// test that needs another argv[0] fills ProcessOptions itself.
ProcessResult run(std::vector<std::string> args, std::vector<std::string> env,
                  std::optional<fs::path> cwd = std::nullopt) {
  ProcessOptions options;
  args.insert(args.begin(), testing::binary_path().string());
  options.argv = std::move(args);
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  return testing::run_process(options);
}

// Hidden entries such as the data directory count as content. A missing directory makes
// fs::is_empty throw, which fails the test rather than passing for empty.
bool is_empty_directory(const fs::path& dir) {
  return fs::is_empty(dir);
}

// Every documented error row, help and version: exact bytes on both streams,
// the exit status, and nothing created on disk.
TEST(CommandLineTest, ExitStatusAndStreamsWithoutTouchingTheDisk) {
  // One command line, without the program name, and the whole text expected on each stream.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Both usage tails start with a newline, which leaves a blank line after the error text. Rows
  // whose error prints a narrower usage spell it out instead.
  const std::string top = "\nUsage: tarnwick-snippet [COMMAND]\n";
  const std::string ui = "\nUsage: tarnwick-snippet ui [OPTIONS]\n";
  // The port rows each reach a different message: 70000 is a number but past 65535, the twenty
  // nines overflow even 64 bits, `abc` has no digits, `--port=` gives an empty value and a bare
  // `--port` gives none.
  const std::vector<Case> cases = {
      {{"serch"},
       2,
       "",
       "error: unrecognized subcommand 'serch'\n\n  tip: a similar subcommand "
       "exists: 'search'\n" +
           top + kMore},
      {{"frobnicate"}, 2, "", "error: unrecognized subcommand 'frobnicate'\n" + top + kMore},
      {{"search"},
       2,
       "",
       "error: the following required arguments were not provided:\n  "
       "<QUERY>\n\n"
       "Usage: tarnwick-snippet search <QUERY>\n" +
           kMore},
      {{"add"},
       2,
       "",
       "error: the following required arguments were not provided:\n  --title "
       "<TITLE>\n\nUsage: tarnwick-snippet add --title <TITLE>\n" +
           kMore},
      {{"ui", "--port", "70000"},
       2,
       "",
       "error: invalid value '70000' for '--port <PORT>': 70000 is not in "
       "0..=65535\n" +
           kMore},
      {{"ui", "--port=abc"},
       2,
       "",
       "error: invalid value 'abc' for '--port <PORT>': invalid digit found in "
       "string\n" +
           kMore},
      {{"ui", "--port="},
       2,
       "",
       "error: invalid value '' for '--port <PORT>': cannot parse integer from "
       "empty string\n" +
           kMore},
      {{"ui", "--port", "99999999999999999999"},
       2,
       "",
       "error: invalid value '99999999999999999999' for '--port <PORT>': "
       "number too large to fit "
       "in target type\n" +
           kMore},
      {{"ui", "--port"},
       2,
       "",
       "error: a value is required for '--port <PORT>' but none was "
       "supplied\n" +
           kMore},
      {{"ui", "-p", "1", "-p", "2"},
       2,
       "",
       "error: the argument '--port <PORT>' cannot be used multiple times\n" + ui + kMore},
      {{"ui", "--prot", "8080"},
       2,
       "",
       "error: unexpected argument '--prot' found\n\n  tip: a similar argument "
       "exists: '--port'\n" +
           ui + kMore},
      {{"search", "docker", "extra"},
       2,
       "",
       "error: unexpected argument 'extra' found\n\n"
       "Usage: tarnwick-snippet search [OPTIONS] <QUERY>\n" +
           kMore},
      {{"search", "-x"},
       2,
       "",
       "error: unexpected argument '-x' found\n\n  tip: to pass '-x' as a "
       "value, use '-- -x'\n\n"
       "Usage: tarnwick-snippet search [OPTIONS] <QUERY>\n" +
           kMore},
      {{"render", "id", "--vars"},
       2,
       "",
       "error: a value is required for '--vars <NAME=VALUE>' but none was "
       "supplied\n" +
           kMore},
      {{"--version"}, 0, testing::kVersionLine, ""},
      {{"-V"}, 0, testing::kVersionLine, ""},
      {{"list", "--help"}, 0, testing::kListHelp, ""},
      {{"help", "status"}, 0, testing::kStatusHelp, ""},
      {{"help", "ui"}, 0, testing::kUiHelp, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    // Brackets keep argument boundaries visible in a failure: an empty or spaced argument would
    // otherwise vanish in the trace.
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    // A new directory for each row, so that a file left behind is blamed on the command line that
    // made it.
    TempDir home;
    const ProcessResult result = run(c.args, testing::base_env(home.path()));
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    // run() in main.cc returns a parse outcome that ends the program before it looks up or creates
    // the data directory. Moving that preparation ahead of the parsing would fail here.
    EXPECT_TRUE(is_empty_directory(home.path()));
  }
}

TEST(CommandLineTest, TopLevelHelpListsEverySubcommand) {
  TempDir home;
  // The three spellings must print the same bytes. They share one home, so the check after the
  // loop covers all of them.
  for (const std::string flag : {"--help", "-h", "help"}) {
    SCOPED_TRACE(flag);
    const ProcessResult result = run({flag}, testing::base_env(home.path()));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, testing::kTopHelp);
  }
  EXPECT_TRUE(is_empty_directory(home.path()));
}

// A renamed binary names itself in usage lines by the file name it was started
// under.
TEST(CommandLineTest, UsageShowsTheNameTheProgramWasStartedUnder) {
  TempDir home, bin;
  const fs::path renamed = bin / "snip";
  // A link gives the same binary a second file name without copying it. The usage line must show
  // `snip`, the last part of argv[0], and neither the directory nor the link's target.
  fs::create_symlink(testing::binary_path(), renamed);
  ProcessOptions options;
  // `search` without its query is used because that error prints a usage line.
  options.argv = {renamed.string(), "search"};
  options.env = testing::base_env(home.path());
  const ProcessResult result = testing::run_process(options);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err,
            "error: the following required arguments were not provided:\n  "
            "<QUERY>\n\n"
            "Usage: snip search <QUERY>\n" +
                kMore);
}

// Where the vault lives: LOCALAPPDATA, else HOME, else the temporary directory;
// a set but empty value counts as set and makes the data directory relative to
// the working directory.
TEST(VaultLocationTest, BaseDirectoryFollowsTheEnvironment) {
  // The values index `dirs` below, so both must keep the same order.
  enum Dir { kLocal, kHome, kTmp, kCwd };
  struct Case {
    std::string name;
    // Absent leaves the variable out of the environment, while an empty string sets it to nothing;
    // the two lead to different directories.
    std::optional<std::string> local;  // "<local>" / "<home>" stand for the row's directories.
    std::optional<std::string> home;
    Dir expected;
    // Where under the expected directory the data directory should appear; empty means directly in
    // it.
    std::string below = "";
  };
  const std::vector<Case> cases = {
      {"LOCALAPPDATA wins over HOME", "<local>", "<home>", kLocal},
      {"HOME without LOCALAPPDATA", std::nullopt, "<home>", kHome},
      {"neither: the temporary directory", std::nullopt, std::nullopt, kTmp},
      {"empty LOCALAPPDATA: relative", "", "<home>", kCwd},
      {"empty HOME: relative", std::nullopt, "", kCwd},
      {"missing parents are created", "<local>/a/b", "<home>", kLocal, "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local, home, tmp, cwd;
    // Replaces a token only at the start of the value: `<local>/a/b` becomes the local directory's
    // path followed by `/a/b`. An empty value comes back unchanged, which the rows for set but
    // empty variables need.
    auto expand = [&](std::string value) {
      for (auto [token, dir] : {std::pair{std::string_view("<local>"), &local},
                                std::pair{std::string_view("<home>"), &home}}) {
        if (value.starts_with(token)) value = dir->path().string() + value.substr(token.size());
      }
      return value;
    };
    // Built by hand instead of with base_env, so that HOME and LOCALAPPDATA are there only when
    // the row sets them. TMPDIR points the temporary directory at one the test owns and can
    // inspect.
    std::vector<std::string> env = {path_env(), "NO_COLOR=1", "TMPDIR=" + tmp.path().string()};
    if (c.local) env.push_back("LOCALAPPDATA=" + expand(*c.local));
    if (c.home) env.push_back("HOME=" + expand(*c.home));
    // With no vault file yet, the quick look has nothing to answer from, so `status` goes on to
    // the full load, which writes the seeded file looked for below. The working directory matters
    // to the rows with an empty variable.
    const ProcessResult result = run({"status"}, env, cwd.path());
    EXPECT_EQ(result.exit_status, 0);
    // Five is the size of the seed set, as each row starts without a vault.
    EXPECT_NE(result.out.find("  Total Snippets : 5\n"), std::string::npos);
    const TempDir* dirs[] = {&local, &home, &tmp, &cwd};
    // Checks all four places, not just the expected one, so a vault written twice or in the wrong
    // place fails too.
    for (int d = kLocal; d <= kCwd; ++d) {
      // Only the expected directory gets `below`: the last row looks for
      // local/a/b/.tarnwick_snippet_studio/vault.json, but directly under the other three.
      const fs::path vault = dirs[d]->path() / (d == c.expected ? c.below : "") /
                             ".tarnwick_snippet_studio" / "vault.json";
      EXPECT_EQ(fs::exists(vault), d == c.expected) << vault;
      // The other directories must hold nothing at all; a stray data directory without a vault
      // would pass the check above.
      if (d != c.expected) {
        EXPECT_TRUE(is_empty_directory(dirs[d]->path())) << dirs[d]->path();
      }
    }
  }
}

// A data directory that cannot be created stops the run before anything is
// read or written: a run on the seed set alone would look like an emptied vault.
TEST(VaultLocationTest, UncreatableDataDirectoryFailsTheRun) {
  TempDir home;
  // A regular file under the data directory's name makes creating the directory fail, whatever the
  // user's permissions.
  testing::write_file(home / ".tarnwick_snippet_studio", "a file in the way");
  // `list` could answer from a quick look at the vault, but the directory is prepared before that,
  // so standard output stays empty.
  const ProcessResult result = run({"list"}, testing::base_env(home.path()));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: could not prepare the data directory: " +
                            (home / ".tarnwick_snippet_studio").string() + ": Not a directory\n");
  // The file in the way must survive: the program may not remove or replace it to make room.
  EXPECT_EQ(testing::read_file(home / ".tarnwick_snippet_studio"), "a file in the way");
}

// `ui` on a port that is taken: "Error: " and the quoted failure text,
// status 1.
TEST(ExitStatusTest, BindFailureEndsWithStatusOne) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so the test cannot collide with a service already
  // running. getsockname then tells which one it was.
  address.sin_port = 0;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // sin_port is in network byte order; without ntohs a little-endian machine would pass a
  // different port to `ui`.
  const std::string port = std::to_string(ntohs(address.sin_port));

  TempDir home;
  const ProcessResult result = run({"ui", "--port", port}, testing::base_env(home.path()));
  // Closed only once the program has ended. Closing it sooner would free the port and let the bind
  // succeed.
  close(listener);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // Only the start and the end are compared, since the reason between them is the system's own
  // wording. This failure prints `Error: ` with a quoted text, unlike the `ERROR: ` of the data
  // directory failure.
  const std::string prefix = "Error: \"Failed to bind on 127.0.0.1:" + port + ": ";
  EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
  EXPECT_TRUE(result.err.ends_with("\"\n")) << result.err;
  // One newline in all: the failure is a single line, with no usage text or second message after
  // it.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

// `mcp` runs until its input ends, then exits with 0; the vault was loaded
// first.
TEST(ExitStatusTest, McpEndsWithItsInput) {
  TempDir home;
  const ProcessResult result = run({"mcp"}, testing::base_env(home.path()));
  EXPECT_EQ(result.exit_status, 0);
  // Standard output carries the protocol, so with no request made even a greeting would be wrong
  // there.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // The home started empty, so the file shows that the load ran and seeded the vault although no
  // request asked for it.
  EXPECT_TRUE(fs::exists(home / ".tarnwick_snippet_studio/vault.json"));
}

}  // namespace
}  // namespace tarnwick::main
