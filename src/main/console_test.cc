// The console subcommands of the real binary: every byte they print, with
// colour forced and with NO_COLOR, on the seed vault and on vaults written for
// the edge cases; the uses they record and how often they save.
#include "main/console.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "engine/engine_testing.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

// The place under HOME where the program looks for its vault. run() points HOME at the temporary
// directory, so writing this file beforehand decides what the program loads.
fs::path vault_path(const TempDir& home) {
  return home / ".tarnwick_snippet_studio/vault.json";
}

// Runs the real binary with a small environment: PATH, a HOME inside the test's directory, and
// exactly one colour variable. Standard output is captured rather than a terminal, so without
// CLICOLOR_FORCE there would be no colour to check.
ProcessResult run(const TempDir& home, std::vector<std::string> args, bool colour) {
  testing::ProcessOptions options;
  // The program's path goes first, as argv[0]; the callers pass just the subcommand and its
  // options.
  args.insert(args.begin(), testing::binary_path().string());
  options.argv = std::move(args);
  const char* path = getenv("PATH");
  options.env = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
                 "HOME=" + home.path().string(), colour ? "CLICOLOR_FORCE=1" : "NO_COLOR=1"};
  return testing::run_process(options);
}

// ESC "[" code "m" text ESC "[0m" when colour is on, else the bare text.
struct Paint {
  bool on;
  std::string operator()(std::string_view code, std::string_view text) const {
    if (!on) return std::string(text);
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
  }
};

std::string spaces(std::size_t n) {
  return std::string(n, ' ');
}

// Written out here instead of shared with console.cc, so that a change of the rule's width shows
// up as a failing test.
const std::string kRule(84, '-');

// Lines end in CR LF and the text closes with an empty line. Into a pipe these bytes must arrive
// unchanged, carriage returns included.
const std::string kCorsCode =
    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\nConnection: "
    "close\r\n\r\n";

// The code of the seed retry snippet. It has an empty line and deep indentation, which search must
// print as stored, adding its own indent before the first line alone.
const std::string kRetryCode =
    "import time, random, urllib.request\n"
    "\n"
    "def fetch_with_retry(url, max_attempts=5):\n"
    "    for attempt in range(max_attempts):\n"
    "        try:\n"
    "            req = urllib.request.Request(url, headers={'User-Agent': "
    "'TarnwickEngine/1.0'})\n"
    "            with urllib.request.urlopen(req, timeout=10) as resp:\n"
    "                return resp.read()\n"
    "        except Exception as e:\n"
    "            if attempt == max_attempts - 1:\n"
    "                raise e\n"
    "            sleep_sec = (2 ** attempt) + random.uniform(0.1, 1.0)\n"
    "            time.sleep(sleep_sec)";

// Search prints a template's code unrendered, so the placeholders stay in the expected text.
const std::string kUpsertCode =
    "INSERT INTO {{table}} ({{id_col}}, {{val_col}}, updated_at)\n"
    "VALUES ({{id_val}}, {{val_val}}, NOW())\n"
    "ON CONFLICT ({{id_col}}) DO UPDATE\n"
    "SET {{val_col}} = EXCLUDED.{{val_col}},\n"
    "    updated_at = NOW();";

// Short ids, a 36-byte id, an id whose 36th byte falls inside "é", a long
// title, a title and a language with characters of two bytes, a language longer
// than its column, a code of two lines, empty descriptions, and usage counts
// wider than their column.
const std::string kEdgeVault = R"([
  {
    "id": "abc",
    "title": "A title that is much longer than thirty characters",
    "code": "echo one\necho two",
    "language": "sh",
    "tags": [],
    "description": "",
    "is_template": false,
    "variables": [],
    "usage_count": 9,
    "created_at": "2026-01-01T00:00:00Z",
    "updated_at": "2026-01-01T00:00:00Z"
  },
  {
    "id": "0123456789abcdef0123456789abcdef0123",
    "title": "Café crème",
    "code": "brew --strong",
    "language": "straße",
    "tags": ["coffee"],
    "description": "Morning",
    "is_template": false,
    "variables": [],
    "usage_count": 7,
    "created_at": "2026-01-01T00:00:00Z",
    "updated_at": "2026-01-01T00:00:00Z"
  },
  {
    "id": "12345678901234567890123456789012345étail",
    "title": "Wide",
    "code": "x",
    "language": "javascript-extended",
    "tags": [],
    "description": "d",
    "is_template": false,
    "variables": [],
    "usage_count": 123456789,
    "created_at": "2026-01-01T00:00:00Z",
    "updated_at": "2026-01-01T00:00:00Z"
  },
  {
    "id": "1234567é-cut",
    "title": "Cut",
    "code": "y",
    "language": "Go",
    "tags": [],
    "description": "",
    "is_template": false,
    "variables": [],
    "usage_count": 0,
    "created_at": "2026-01-01T00:00:00Z",
    "updated_at": "2026-01-01T00:00:00Z"
  }
])";

// Placeholders written with and without spaces, and the empty name.
const std::string kTemplateVault = R"([
  {
    "id": "tpl",
    "title": "Template",
    "code": "{{k}} {{}} {{ k }} {{other}}",
    "language": "text",
    "tags": [],
    "description": "",
    "is_template": true,
    "variables": ["k", "other"],
    "usage_count": 0,
    "created_at": "x",
    "updated_at": "x"
  }
])";

// One run of the program with its expected result. The expected texts are functions of Paint, so
// each case is written once and checked both with colour and without.
struct Case {
  std::string name;
  std::optional<std::string> vault;  // Absent: the seed set is installed.
  std::vector<std::string> args;
  std::function<std::string(const Paint&)> out;
  // Cases that leave this out require standard error to be empty, which also proves that no
  // warning or suggestion was printed.
  std::function<std::string(const Paint&)> err = [](const Paint&) { return std::string(); };
  int status = 0;  // 1 after an "ERROR:" report.
};

// The expected texts spell out padding and escape codes by hand instead of calling the program's
// helpers, so an error in those helpers cannot hide in the expectation.
std::vector<Case> console_cases() {
  std::vector<Case> cases;
  // With no vault file the program installs its seed set, which has five snippets.
  cases.push_back({"status on the seed vault", std::nullopt, {"status"}, [](const Paint& p) {
                     return "\n" + p("1;36", "TARNWICK SNIPPET STUDIO \xe2\x80\x94 STATUS REPORT") +
                            "\n"
                            "  Engine         : Sub-Millisecond Syntax & Vector Index\n"
                            "  Total Snippets : " +
                            p("1;32", "5") +
                            "\n"
                            "  Web HUD        : http://127.0.0.1:7575\n"
                            "  Cloud Bills    : $0.00 / Month (100% On-Device Private)\n\n"
                            "Run " +
                            p("1;33", "tarnwick-snippet ui") +
                            " to launch the visual snippet manager.\n"
                            "Run " +
                            p("1;35", "tarnwick-snippet mcp") +
                            " to connect Claude Desktop / Cursor IDE.\n";
                   }});
  // An empty argument list must give the same report as "status"; the count of 4 shows that it was
  // read from the vault written for the case.
  cases.push_back({"no subcommand is the status report", kEdgeVault, {}, [](const Paint& p) {
                     return "\n" + p("1;36", "TARNWICK SNIPPET STUDIO \xe2\x80\x94 STATUS REPORT") +
                            "\n  Engine         : Sub-Millisecond Syntax & Vector Index\n"
                            "  Total Snippets : " +
                            p("1;32", "4") +
                            "\n  Web HUD        : http://127.0.0.1:7575\n"
                            "  Cloud Bills    : $0.00 / Month (100% On-Device Private)\n\n"
                            "Run " +
                            p("1;33", "tarnwick-snippet ui") +
                            " to launch the visual snippet manager.\nRun " +
                            p("1;35", "tarnwick-snippet mcp") +
                            " to connect Claude Desktop / Cursor IDE.\n";
                   }});
  // The rows come with the highest use count first: 55, 42, 31, 28, 19.
  cases.push_back(
      {"list on the seed vault", std::nullopt, {"list"}, [](const Paint& p) {
         // Builds one expected row. The title's padding needs the comparison because sizes are
         // unsigned: "Undo Last Commit (Keep Changes Staged)" has 38 characters, and 30 - 38 would
         // wrap to a huge number of spaces. The ids, languages and counts of the seed set all fit
         // their columns.
         auto row = [&](std::string_view id, std::string_view lang, std::string_view title,
                        std::string_view uses) {
           return std::string(id) + spaces(36 - id.size()) + " " +
                  p("33", std::string(lang) + spaces(10 - lang.size())) + " " +
                  p("1;37",
                    std::string(title) + spaces(title.size() < 30 ? 30 - title.size() : 0)) +
                  " " + p("32", std::string(uses) + spaces(6 - uses.size())) + "\n";
         };
         return "\n" + p("1;36", "TARNWICK SNIPPET VAULT \xe2\x80\x94 REPOSITORY") + "\nID" +
                spaces(34) + " LANG" + spaces(6) + " TITLE" + spaces(25) + " USES  \n" +
                p("2", kRule) + "\n" +
                row("seed-git-undo", "BASH", "Undo Last Commit (Keep Changes Staged)", "55") +
                row("seed-docker-kill", "BASH", "Kill Port Conflicts & Free Socket", "42") +
                row("seed-sql-upsert", "SQL", "PostgreSQL Atomic UPSERT (ON CONFLICT)", "31") +
                row("seed-cors-headers", "HTTP", "Universal CORS Response Headers", "28") +
                row("seed-py-retry", "PYTHON", "Exponential Backoff HTTP Request with Jitter",
                    "19") +
                "\n";
       }});
  // Widths are counted in characters, not bytes: "Café crème" has 10 characters in 12 bytes and
  // gets 20 spaces to reach 30. "straße" becomes "STRASSE" and gets 3 spaces. A language, title or
  // count wider than its column is printed whole.
  cases.push_back({"list on the edge-case vault", kEdgeVault, {"list"}, [](const Paint& p) {
                     return "\n" + p("1;36", "TARNWICK SNIPPET VAULT \xe2\x80\x94 REPOSITORY") +
                            "\nID" + spaces(34) + " LANG" + spaces(6) + " TITLE" + spaces(25) +
                            " USES  \n" + p("2", kRule) + "\n" +
                            // Cut before the "é" that byte 36 would split; padded to 36
                            // characters.
                            "12345678901234567890123456789012345 " + " " +
                            p("33", "JAVASCRIPT-EXTENDED") + " " + p("1;37", "Wide" + spaces(26)) +
                            " " + p("32", "123456789") + "\n" + "abc" + spaces(33) + " " +
                            p("33", "SH" + spaces(8)) + " " +
                            p("1;37", "A title that is much longer than thirty characters") + " " +
                            p("32", "9     ") + "\n" + "0123456789abcdef0123456789abcdef0123 " +
                            p("33", "STRASSE   ") + " " + p("1;37", "Café crème" + spaces(20)) +
                            " " + p("32", "7     ") + "\n" + "1234567é-cut" + spaces(24) + " " +
                            p("33", "GO        ") + " " + p("1;37", "Cut" + spaces(27)) + " " +
                            p("32", "0     ") + "\n" + "\n";
                   }});
  // The id is cut to 8 bytes and {{port}} stays as it is, since search does not render templates.
  cases.push_back({"search with one match", std::nullopt, {"search", "docker"}, [](const Paint& p) {
                     return "\n" + p("1;36", "FOUND 1 MATCHING SNIPPETS (< 0.3ms):") + "\n  1. [" +
                            p("1;33", "BASH") + "] " +
                            p("1;37", "Kill Port Conflicts & Free Socket") + " " +
                            p("2", "(ID: seed-doc)") + "\n     " +
                            p("32", "tarnwick-container kill {{port}}") + "\n     " +
                            p("2",
                              "Instantly terminates rogue zombie processes "
                              "locking dev ports (3000, 8080)") +
                            "\n\n";
                   }});
  // The second match has the word neither in its title nor in its description; it is in the code,
  // as "headers=". Both codes have several lines, and just the first line of each is indented.
  cases.push_back({"search with codes of several lines",
                   std::nullopt,
                   {"search", "headers"},
                   [](const Paint& p) {
                     return "\n" + p("1;36", "FOUND 2 MATCHING SNIPPETS (< 0.3ms):") + "\n  1. [" +
                            p("1;33", "HTTP") + "] " +
                            p("1;37", "Universal CORS Response Headers") + " " +
                            p("2", "(ID: seed-cor)") + "\n     " + p("32", kCorsCode) + "\n     " +
                            p("2",
                              "Permissive zero-friction CORS headers for web extensions "
                              "and local dev HUDs") +
                            "\n\n  2. [" + p("1;33", "PYTHON") + "] " +
                            p("1;37", "Exponential Backoff HTTP Request with Jitter") + " " +
                            p("2", "(ID: seed-py-)") + "\n     " + p("32", kRetryCode) + "\n     " +
                            p("2",
                              "Zero-dependency pure standard-library exponential retry "
                              "loop") +
                            "\n\n";
                   }});
  // An empty query with a language lists the snippets of that language, here a single one.
  cases.push_back({"search with a language filter",
                   std::nullopt,
                   {"search", "", "--language", "SQL"},
                   [](const Paint& p) {
                     return "\n" + p("1;36", "FOUND 1 MATCHING SNIPPETS (< 0.3ms):") + "\n  1. [" +
                            p("1;33", "SQL") + "] " +
                            p("1;37", "PostgreSQL Atomic UPSERT (ON CONFLICT)") + " " +
                            p("2", "(ID: seed-sql)") + "\n     " + p("32", kUpsertCode) +
                            "\n     " +
                            p("2",
                              "Atomic idempotency query avoiding race conditions and "
                              "duplicate key errors") +
                            "\n\n";
                   }});
  // A query of two spaces behaves like an empty one: all four snippets are found, in the order
  // that "list" gives them. The second and fourth have no description, so their code is followed
  // directly by the empty line.
  cases.push_back({"search lists everything on the edge-case vault",
                   kEdgeVault,
                   {"search", "  "},
                   [](const Paint& p) {
                     return "\n" + p("1;36", "FOUND 4 MATCHING SNIPPETS (< 0.3ms):") + "\n" +
                            "  1. [" + p("1;33", "JAVASCRIPT-EXTENDED") + "] " + p("1;37", "Wide") +
                            " " + p("2", "(ID: 12345678)") + "\n     " + p("32", "x") + "\n     " +
                            p("2", "d") + "\n\n" + "  2. [" + p("1;33", "SH") + "] " +
                            p("1;37", "A title that is much longer than thirty characters") + " " +
                            p("2", "(ID: abc)") + "\n     " + p("32", "echo one\necho two") +
                            "\n\n" + "  3. [" + p("1;33", "STRASSE") + "] " +
                            p("1;37", "Café crème") + " " + p("2", "(ID: 01234567)") + "\n     " +
                            p("32", "brew --strong") + "\n     " + p("2", "Morning") + "\n\n" +
                            // The 8-byte cut falls inside "é" and stops before it.
                            "  4. [" + p("1;33", "GO") + "] " + p("1;37", "Cut") + " " +
                            p("2", "(ID: 1234567)") + "\n     " + p("32", "y") + "\n\n";
                   }});
  // The message quotes the query exactly as typed, with its outer spaces and capitals. Nothing
  // comes close to it, so no suggestion follows on standard error.
  cases.push_back(
      {"search without a match", std::nullopt, {"search", " Zzz Qqq "}, [](const Paint& p) {
         return p("33", "No snippets found matching ' Zzz Qqq '") + "\n";
       }});
  // "docker" alone has a match, but the language filter holds for the suggestions too, so standard
  // error must stay empty here.
  cases.push_back(
      {"search with a language nothing has",
       std::nullopt,
       {"search", "docker", "-l", "rust"},
       [](const Paint& p) { return p("33", "No snippets found matching 'docker'") + "\n"; }});
  // Name and value are trimmed, so " port = 8080 " fills {{port}} with "8080". The entry "x" has
  // no "=" and is passed over without an error.
  cases.push_back({"render with spaces around the equals sign and an entry without one",
                   std::nullopt,
                   {"render", "seed-docker-kill", "--vars", " port = 8080 ", "-v", "x"},
                   [](const Paint& p) {
                     return "\n" + p("1;32", "RENDERED TEMPLATE OUTPUT:") +
                            "\ntarnwick-container kill 8080\n";
                   }});
  // A placeholder without a value is left in the output as it stands and is no error.
  cases.push_back(
      {"render without values", std::nullopt, {"render", "seed-docker-kill"}, [](const Paint& p) {
         return "\n" + p("1;32", "RENDERED TEMPLATE OUTPUT:") +
                "\ntarnwick-container kill {{port}}\n";
       }});
  // In order, "k=a=b" sets k to "a=b", "=v" sets the empty name to "v", "k2" is skipped and "k =
  // c" replaces the first value. So {{k}} gives "c" and {{}} gives "v", while {{ k }} with its
  // spaces and {{other}} stay.
  cases.push_back({"render: values with '=', the empty name, a later value wins",
                   kTemplateVault,
                   {"render", "tpl", "-v", "k=a=b", "-v", "=v", "-v", "k2", "-v", "k = c"},
                   [](const Paint& p) {
                     return "\n" + p("1;32", "RENDERED TEMPLATE OUTPUT:") +
                            "\nc v {{ k }} {{other}}\n";
                   }});
  // The report goes to standard error with status 1, and standard output stays empty: the
  // "RENDERED" heading must not appear before a failure.
  cases.push_back(
      {"render an unknown id",
       std::nullopt,
       {"render", "no-such-id", "-v", "a=1"},
       [](const Paint&) { return std::string(); },
       [](const Paint& p) { return p("1;31", "ERROR:") + " Snippet no-such-id not found\n"; },
       1});
  return cases;
}

TEST(ConsoleTest, ExactOutputWithAndWithoutColour) {
  for (const Case& c : console_cases()) {
    for (bool colour : {true, false}) {
      SCOPED_TRACE(c.name + (colour ? " (CLICOLOR_FORCE=1)" : " (NO_COLOR=1)"));
      // A new home for each run, because search and render record uses: with a shared one the
      // second run would start from other counts than the first.
      TempDir home;
      // Without a vault text no file is written, and the program starts from its seed set.
      if (c.vault) testing::write_file(vault_path(home), *c.vault);
      const ProcessResult result = run(home, c.args, colour);
      const Paint paint{colour};
      EXPECT_EQ(result.exit_status, c.status);
      EXPECT_EQ(result.out, c.out(paint));
      EXPECT_EQ(result.err, c.err(paint));
    }
  }
}

// The escapes exactly as written, for one line of each kind.
TEST(ConsoleTest, ForcedColourBytes) {
  // The escapes are literal here and do not come from Paint, so a mistake in Paint that matched
  // one in the program would still be caught.
  TempDir home;
  const ProcessResult result = run(home, {"search", "docker"}, true);
  EXPECT_EQ(result.out,
            "\n\x1b[1;36mFOUND 1 MATCHING SNIPPETS (< 0.3ms):\x1b[0m\n"
            "  1. [\x1b[1;33mBASH\x1b[0m] \x1b[1;37mKill Port Conflicts & Free "
            "Socket\x1b[0m "
            "\x1b[2m(ID: seed-doc)\x1b[0m\n"
            "     \x1b[32mtarnwick-container kill {{port}}\x1b[0m\n"
            "     \x1b[2mInstantly terminates rogue zombie processes locking "
            "dev ports (3000, "
            "8080)\x1b[0m\n\n");
  // Runs in the same home as the search above, which recorded one use of the match: the seed count
  // of 42 has become 43.
  const ProcessResult list = run(home, {"list"}, true);
  EXPECT_NE(list.out.find("seed-docker-kill                     \x1b[33mBASH      \x1b[0m "
                          "\x1b[1;37mKill Port Conflicts & Free Socket\x1b[0m \x1b[32m43    "
                          "\x1b[0m\n"),
            std::string::npos)
      << list.out;
}

// Which environments colour the output (standard output is a pipe here).
TEST(ConsoleTest, ColourFollowsTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    bool coloured;
  };
  // The pipe is no terminal, so colour needs CLICOLOR_FORCE. Being set is enough, even to an empty
  // value; "0" alone turns it off. It also wins over NO_COLOR, while CLICOLOR=1 does not colour a
  // pipe.
  const std::vector<Case> cases = {
      {{"CLICOLOR_FORCE=1"}, true},
      {{"CLICOLOR_FORCE="}, true},
      {{"CLICOLOR_FORCE=1", "NO_COLOR=1"}, true},
      {{"CLICOLOR_FORCE=0"}, false},
      {{"NO_COLOR="}, false},
      {{"CLICOLOR=1"}, false},
      {{}, false},
  };
  TempDir home;
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& entry : c.env) name += entry + " ";
    SCOPED_TRACE(name);
    testing::ProcessOptions options;
    // Rendering an unknown id gives one short line with a coloured and a plain part, enough to
    // tell whether colour is on.
    options.argv = {testing::binary_path().string(), "render", "missing"};
    options.env = {"HOME=" + home.path().string()};
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    const ProcessResult result = testing::run_process(options);
    EXPECT_EQ(result.err, c.coloured ? "\x1b[1;31mERROR:\x1b[0m Snippet missing not found\n"
                                     : "ERROR: Snippet missing not found\n");
  }
}

// What the program writes to a terminal (a pseudo-terminal in raw mode, so line feeds
// arrive unchanged) on standard output, or with `on_err` on standard error (standard
// output then goes to /dev/null), under the given extra environment.
std::string on_terminal(const TempDir& home, const std::vector<std::string>& extra,
                        std::vector<std::string> args = {"status"}, bool on_err = false) {
  // The master end stays with the test, which reads from it; the slave end becomes one of the
  // child's standard streams.
  int master = -1, slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  // The failure comes back as text, so the caller's comparison fails and does not pass unnoticed.
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return "openpty failed";
  std::vector<std::string> env = {"HOME=" + home.path().string()};
  env.insert(env.end(), extra.begin(), extra.end());
  // posix_spawn() takes arrays of char pointers that end in a null pointer. The pointers lead into
  // the strings of env, args and program, so these must stay unchanged until the spawn.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = testing::binary_path().string();
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the terminal on one stream alone. That lets a test check that the rule for
  // control characters follows the stream that is written.
  posix_spawn_file_actions_adddup2(&actions, slave, on_err ? STDERR_FILENO : STDOUT_FILENO);
  if (on_err) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The child has no use for the master end, which would otherwise stay open in it until it exits.
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The test must give up its own copy of the slave end. While any copy is open the terminal does
  // not count as closed, and the loop below would wait for its timeout instead of seeing the end.
  close(slave);
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    // Each wait for output lasts at most 20,000 milliseconds, so a silent child cannot hold the
    // reading loop for ever.
    pollfd fd{master, POLLIN, 0};
    // The read ends with EIO once the child has closed the terminal.
    while (poll(&fd, 1, 20000) > 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      // Covers both ways a read can end: -1 for an error such as EIO, and 0 for the end of the
      // data.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Waits after the reading, not before it: a child with more output than the terminal buffers
    // would block until someone reads. The exit status is collected so that no zombie is left, but
    // it is not checked.
    waitpid(pid, &status, 0);
  }
  close(master);
  return out;
}

std::string status_on_terminal(const TempDir& home, const std::vector<std::string>& extra) {
  return on_terminal(home, extra);
}

// On a terminal colour is on unless CLICOLOR=0 or NO_COLOR says otherwise.
TEST(ConsoleTest, ColourOnATerminal) {
  TempDir home;
  // Comparing the first two lines is enough to see whether colour is on; the complete report is
  // compared elsewhere.
  const std::string coloured_heading =
      "\n\x1b[1;36mTARNWICK SNIPPET STUDIO \xe2\x80\x94 STATUS REPORT\x1b[0m\n";
  const std::string plain_heading = "\nTARNWICK SNIPPET STUDIO \xe2\x80\x94 STATUS REPORT\n";
  // No colour variable at all: on a terminal this gives colour, where a pipe gets plain text under
  // the same environment.
  EXPECT_TRUE(status_on_terminal(home, {}).starts_with(coloured_heading));
  EXPECT_TRUE(status_on_terminal(home, {"CLICOLOR=1"}).starts_with(coloured_heading));
  EXPECT_TRUE(status_on_terminal(home, {"CLICOLOR=0"}).starts_with(plain_heading));
  EXPECT_TRUE(status_on_terminal(home, {"NO_COLOR=1"}).starts_with(plain_heading));
  // CLICOLOR_FORCE wins over NO_COLOR on a terminal just as it does into a pipe.
  EXPECT_TRUE(
      status_on_terminal(home, {"NO_COLOR=1", "CLICOLOR_FORCE=1"}).starts_with(coloured_heading));
}

// `text` with its control bytes as \xNN, for a failure message.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the test for less
    // than 0x20. As an unsigned value the bytes of "é" are left alone.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // The longest result is four characters, such as \x1b, and the closing null byte, so 8 bytes
      // are enough.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Text from the vault that a terminal would act on (an OSC 52 clipboard write, a window
// title, BEL, CR, DEL, a C1 CSI) reaches a terminal only as visible text, on every command;
// a pipe gets the bytes as they are.
TEST(ConsoleTest, TerminalsAreShownControlCharactersPipesGetThem) {
  const std::string title = "T\x1b]52;c;cHduZWQ=\x07";
  // The literal is split after \x9b because a hexadecimal escape takes every hex digit that
  // follows; in one piece the "31" would become part of it.
  const std::string code =
      "c\x1b]0;owned\x07\r\x7f\xc2\x9b"
      "31m\n\tnext";
  // The visible forms are caret notation: ESC becomes "^[", BEL "^G", CR "^M" and DEL "^?". The
  // two-byte control U+009B becomes "^[[", the spelling of the same control with ESC. Line feed
  // and tab are left as they are.
  const std::string title_shown = "T^[]52;c;cHduZWQ=^G";
  const std::string code_shown = "c^[]0;owned^G^M^?^[[31m\n\tnext";
  TempDir home;
  // The file spells the control characters as JSON escapes, so it is valid JSON and they come into
  // being when the program loads it.
  testing::write_file(
      vault_path(home),
      R"([{"id":"ctl\u001b[2J","title":"T\u001b]52;c;cHduZWQ=\u0007",)"
      R"("code":"c\u001b]0;owned\u0007\r\u007f\u009b31m\n\tnext","language":"bash",)"
      R"("tags":[],"description":"","is_template":false,"variables":[],)"
      R"("usage_count":0,"created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:00Z"}])");
  // No control character but line feed and tab, and no C1 control, whatever the colour.
  auto controls_in = [](const std::string& text) {
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      // The last condition finds the controls U+0080 to U+009F, which UTF-8 writes as C2 and a
      // byte from 80 to 9F. The mask tests that range: 9B & E0 is 80 and counts, while A0 & E0 is
      // A0, so the no-break space C2 A0 does not.
      if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F ||
          (byte == 0xC2 && i + 1 < text.size() &&
           (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80)) {
        found += printable(text.substr(i, 2));
      }
    }
    return found;
  };
  // The rows share one home and run in order: "history" at the end looks for the title that the
  // row before it added.
  const struct {
    std::vector<std::string> args;
    std::string shown;  // A part of the terminal's text.
    // True for the row whose text is an error message, which has to be read from standard error.
    bool on_err;
  } rows[] = {
      {{"list"}, title_shown, false},
      {{"search", "owned"}, code_shown, false},
      {{"show", "ctl\x1b[2J"}, code_shown, false},
      {{"show", "nothing\x1b]0;x\x07"}, "nothing^[]0;x^G not found", true},
      {{"add", "-t", title, "-c", code}, "Added snippet 'T^[]52;c;cHduZWQ=^G' [bash]", false},
      // A colour sequence of the vault's is no style of the program's.
      {{"add", "-t", "Red\x1b[31mAlert", "-c", "x"}, "Added snippet 'Red^[[31mAlert'", false},
      {{"history"}, "Red^[[31mAlert", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    // Each row runs twice, here without colour and below with it. An "add" therefore stores its
    // snippet twice, which does no harm because just a part of the output is looked for.
    const std::string plain = on_terminal(home, {"NO_COLOR=1"}, row.args, row.on_err);
    EXPECT_NE(plain.find(row.shown), std::string::npos) << printable(plain);
    // Without colour the program has no escapes of its own, so any control character found here
    // came from the vault or the arguments.
    EXPECT_EQ(controls_in(plain), "");
    // With colour, the only escapes are the program's own styles.
    const std::string coloured = on_terminal(home, {"CLICOLOR_FORCE=1"}, row.args, row.on_err);
    // controls_in() cannot be used with colour on, as it would report the program's styles. The
    // checks look for the particular sequences that came in with the texts.
    EXPECT_EQ(coloured.find("\x1b]"), std::string::npos) << printable(coloured);
    EXPECT_EQ(coloured.find("\x1b[2J"), std::string::npos) << printable(coloured);
    EXPECT_EQ(coloured.find('\x07'), std::string::npos) << printable(coloured);
    EXPECT_EQ(coloured.find("\x1b[31mAlert"), std::string::npos) << printable(coloured);
  }
  // Into a pipe the bytes are the vault's.
  EXPECT_EQ(run(home, {"show", "ctl\x1b[2J"}, false).out, code + "\n");
  EXPECT_NE(run(home, {"list"}, false).out.find(title), std::string::npos);
  // Colour is forced here but the output is still a pipe: colouring and making controls visible
  // are separate decisions, and the code arrives unchanged between its style escapes.
  EXPECT_NE(run(home, {"search", "owned"}, true).out.find(code), std::string::npos);
}

// Every match that search shows counts as one use, after the output; the order
// of the output is that of the search before the uses were counted.
TEST(ConsoleTest, SearchCountsOneUsePerMatchShown) {
  TempDir home;
  // Finds two of the seed snippets, so their counts must go from 28 to 29 and from 19 to 20, while
  // the unmatched one stays at 55.
  run(home, {"search", "headers"}, false);
  // A separate process reads the counts, which shows that the search saved its uses before it
  // ended.
  const ProcessResult list = run(home, {"list"}, false);
  EXPECT_NE(list.out.find("seed-cors-headers                    HTTP       Universal CORS "
                          "Response Headers 29    \n"),
            std::string::npos);
  EXPECT_NE(list.out.find("Exponential Backoff HTTP Request with Jitter 20    \n"),
            std::string::npos);
  EXPECT_NE(list.out.find("Undo Last Commit (Keep Changes Staged) 55    \n"), std::string::npos);
  // `render` counts one use, `list` and `status` none.
  run(home, {"render", "seed-git-undo"}, false);
  run(home, {"status"}, false);
  // 55 has become 56 through the one render. The "list" and "status" runs in between would have
  // made it higher if they counted too.
  EXPECT_NE(run(home, {"list"}, false).out.find("Undo Last Commit (Keep Changes Staged) 56    \n"),
            std::string::npos);
}

// `search` on a vault of 1,000 snippets with the empty query leaves the vault file
// as it is (no rename onto "vault.json") and records every counted use in one line
// of the uses file; the next change's save folds them all in.
TEST(ConsoleTest, SearchRecordsAllItsMatchesInOneAppend) {
  TempDir home;
  std::string vault = "[";
  // Each snippet has its own number as its use count. That fixes the order, with 999 first, and
  // lets the check at the end tell the counts apart.
  for (int i = 0; i < 1000; ++i) {
    vault += std::string(i == 0 ? "" : ",") + R"(
  {
    "id": "id-)" +
             std::to_string(i) +
             R"(",
    "title": "Snippet )" +
             std::to_string(i) +
             R"(",
    "code": "echo )" +
             std::to_string(i) +
             R"(",
    "language": "bash",
    "tags": [],
    "description": "",
    "is_template": false,
    "variables": [],
    "usage_count": )" +
             std::to_string(i) +
             R"(,
    "created_at": "t",
    "updated_at": "t"
  })";
  }
  vault += "\n]";
  testing::write_file(vault_path(home), vault);

  // Non-blocking, so that the loop below ends once the queue is empty and does not wait for
  // another event.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Has to be in place before the program runs, because earlier events are not reported.
  // IN_MOVED_TO on the directory tells of a file renamed to a name inside it, which is how a save
  // of the vault would show.
  ASSERT_GE(inotify_add_watch(watch, vault_path(home).parent_path().c_str(), IN_MOVED_TO), 0);
  const ProcessResult result = run(home, {"search", ""}, false);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(
      result.out.starts_with("\nFOUND 1000 MATCHING SNIPPETS (< 0.3ms):\n  1. [BASH] "
                             "Snippet 999 (ID: id-999)\n     echo 999\n\n  2. [BASH] "));
  int renames_onto_vault = 0;
  // Aligned because the bytes are read through a pointer to inotify_event below.
  alignas(inotify_event) char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The name is read just when the event has one; len is 0 otherwise.
      if (event->len > 0 && std::string_view(event->name) == "vault.json") ++renames_onto_vault;
      // Events differ in size: a fixed header is followed by len bytes that hold the name and its
      // padding. Stepping by the header alone would land inside the name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  EXPECT_EQ(renames_onto_vault, 0);
  // Byte for byte the text written above, so the counts were recorded without touching the vault
  // file.
  EXPECT_EQ(testing::read_file(vault_path(home)), vault);
  const std::string uses = testing::read_file(vault_path(home).string() + ".uses");
  // One of the two lines holds the uses of the search, all 1,000 together. A line for each match
  // would give at least 1,000 line feeds.
  EXPECT_EQ(std::count(uses.begin(), uses.end(), '\n'), 2) << uses.substr(0, 200);

  // Adding a snippet saves the vault. That save takes in the pending uses, after which the uses
  // file must be gone.
  ASSERT_EQ(run(home, {"add", "-t", "Fold", "-c", "echo fold"}, false).exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(vault_path(home).string() + ".uses"));
  const std::string saved = testing::read_file(vault_path(home));
  for (int i = 0; i < 1000; ++i) {
    // The closing quote and comma matter: without them "id-1" would also be found in "id-10".
    const std::string expected = "\"id\": \"id-" + std::to_string(i) + "\",";
    const std::size_t at = saved.find(expected);
    ASSERT_NE(at, std::string::npos) << i;
    // One use was added to each: id-41 started at 41 and must now have 42. The comma keeps 42 from
    // matching 420.
    const std::string count = "\"usage_count\": " + std::to_string(i + 1) + ",";
    ASSERT_NE(saved.find(count, at), std::string::npos) << i;
    // The count must come before the next closing brace, which ties it to this snippet and not to
    // a later one with the same number.
    ASSERT_LT(saved.find(count, at), saved.find("}", at)) << i;
  }
}

// `add`: the confirmation (language lower-cased by the engine), the new id, the
// template line in list notation with its escapes, and the stored tags.
TEST(ConsoleTest, AddConfirmsAndStores) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string first_line;
    std::string template_line;  // Empty: no third line.
    std::string stored;         // The stored record from "title" to "is_template".
  };
  const std::vector<Case> cases = {
      {"plain snippet with the defaults",
       {"-t", "Hello", "-c", "echo hello"},
       "SUCCESS: Added snippet 'Hello' [bash]",
       "",
       "\"title\": \"Hello\",\n    \"code\": \"echo hello\",\n    "
       "\"language\": \"bash\",\n"
       "    \"tags\": [],\n    \"description\": \"\",\n    \"is_template\": "
       "false,"},
      {"tags ',,' are three empty tags; language lower-cased",
       {"--title", "T", "--code", "c", "-l", "SQL", "--tags", ",,", "-d", "desc"},
       "SUCCESS: Added snippet 'T' [sql]",
       "",
       "\"title\": \"T\",\n    \"code\": \"c\",\n    \"language\": \"sql\",\n  "
       "  \"tags\": [\n"
       "      \"\",\n      \"\",\n      \"\"\n    ],\n    \"description\": "
       "\"desc\",\n"
       "    \"is_template\": false,"},
      {"template with trimmed tags",
       {"-t", "Free port", "-c", "kill {{port}} {{ port }} {{host}}", "--tags", " net , x\t"},
       "SUCCESS: Added snippet 'Free port' [bash]",
       "Template Variables Detected: [\"port\", \"host\"]",
       "\"title\": \"Free port\",\n    \"code\": \"kill {{port}} {{ port }} "
       "{{host}}\",\n"
       "    \"language\": \"bash\",\n    \"tags\": [\n      \"net\",\n      "
       "\"x\"\n    ],\n"
       "    \"description\": \"\",\n    \"is_template\": true,"},
      {"variable names shown with escapes",
       {"-t", "Esc", "-c", "{{a\"b}} {{c\\d}} {{e\tf}} {{g\x01h}} {{i\nj}}"},
       "SUCCESS: Added snippet 'Esc' [bash]",
       "Template Variables Detected: [\"a\\\"b\", \"c\\\\d\", \"e\\tf\", "
       "\"g\\u{1}h\", \"i\\nj\"]",
       "\"is_template\": true,"},
  };
  // The fixed 4 and the choice of 8, 9, a or b are the version and variant marks of a random UUID.
  // The id differs in every run, so its form is checked here and its value is taken from the
  // output.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const Case& c : cases) {
    for (bool colour : {false, true}) {
      SCOPED_TRACE(c.name + (colour ? " (colour)" : ""));
      TempDir home;
      std::vector<std::string> args = {"add"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProcessResult result = run(home, args, colour);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.err, "");
      const Paint p{colour};
      // With colour the prefix ends in the opening escape alone, so the 36 characters after it are
      // exactly the id. Calling p() here would add the closing escape too early.
      const std::string id_prefix = p("1;32", c.first_line) + "\nID: " + (colour ? "\x1b[33m" : "");
      ASSERT_TRUE(result.out.starts_with(id_prefix)) << result.out;
      const std::string id = result.out.substr(id_prefix.size(), 36);
      EXPECT_TRUE(std::regex_match(id, uuid)) << id;
      // The complete output is compared with the id put back in, so nothing may follow the last
      // expected line.
      EXPECT_EQ(result.out, p("1;32", c.first_line) + "\nID: " + p("33", id) + "\n" +
                                (c.template_line.empty() ? "" : c.template_line + "\n"));
      const std::string saved = testing::read_file(vault_path(home));
      // Finds the new record by its id. The search for the stored fields starts there, so a seed
      // snippet that comes earlier cannot satisfy it.
      const std::size_t at = saved.find("\"id\": \"" + id + "\",\n    ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_NE(saved.find(c.stored, at), std::string::npos) << saved.substr(at);
    }
  }
}

// A vault file that cannot be read is kept aside, and every console command
// says so before its output; `mcp` keeps standard error silent.
TEST(ConsoleTest, RefusedVaultIsReported) {
  for (const std::string command : {"status", "list", "search", "add", "render", "mcp"}) {
    for (bool colour : {false, true}) {
      SCOPED_TRACE(command + (colour ? " (colour)" : ""));
      TempDir home;
      testing::write_file(vault_path(home), "{ not a vault");
      std::vector<std::string> args = {command};
      // These three commands get the arguments they need to succeed. The render can use a seed id
      // because the seed set replaces the refused vault.
      if (command == "search") args.push_back("docker");
      if (command == "add") args.insert(args.end(), {"-t", "t", "-c", "c"});
      if (command == "render") args.push_back("seed-git-undo");
      const ProcessResult result = run(home, args, colour);
      EXPECT_EQ(result.exit_status, 0);
      std::optional<fs::path> kept;
      // The end of the kept file's name is not known beforehand, so the directory is searched for
      // the fixed start of the name.
      for (const auto& entry : fs::directory_iterator(vault_path(home).parent_path())) {
        if (entry.path().filename().string().starts_with("vault.json.refused-"))
          kept = entry.path();
      }
      ASSERT_TRUE(kept);
      // The refused file must survive with its contents unchanged, so that its owner can still
      // repair it.
      EXPECT_EQ(testing::read_file(*kept), "{ not a vault");
      if (command == "mcp") {
        EXPECT_EQ(result.err, "");
        continue;
      }
      const Paint p{colour};
      EXPECT_EQ(result.err,
                p("33", "WARNING: the vault file could not be read; it was kept as " +
                            kept->string() + " and the example snippets were installed.") +
                    "\n");
      // The warning does not replace the command's normal output, which still has to appear.
      EXPECT_FALSE(result.out.empty());
      // The next run reads the seed vault and has nothing to report.
      if (!colour) {
        // One check for each command is enough, so the second pass with colour leaves it out.
        EXPECT_EQ(run(home, {"status"}, colour).err, "");
      }
    }
  }
}

// A damaged engine lock: every command still returns normally with its
// documented text.
TEST(ConsoleTest, DamagedLockTexts) {
  // Calls the command functions directly instead of the binary, because the damage has to be done
  // to an engine inside this process.
  TempDir home;
  auto engine = std::make_shared<engine::SnippetEngine>(home / "vault.json");
  EXPECT_TRUE(engine->load().ok());
  // Comes after a successful load, so the empty results below are due to the damage and not to an
  // empty vault.
  engine::damage_for_testing(*engine);
  std::ostringstream out, err;
  // The terminal flags keep their default of false, so the streams receive the texts unchanged.
  const Console console{.out = &out, .err = &err, .colour = false};
  // Joins both streams with "|" between them and empties them for the next command. One comparison
  // then also proves that the other stream stayed silent: "|ERROR: ..." means no normal output at
  // all.
  auto take = [&] {
    std::string both = out.str() + "|" + err.str();
    out.str("");
    err.str("");
    return both;
  };
  run_status_report(engine, console);
  EXPECT_NE(take().find("  Total Snippets : 0\n"), std::string::npos);
  run_list(engine, console);
  EXPECT_EQ(take(), "\nTARNWICK SNIPPET VAULT \xe2\x80\x94 REPOSITORY\nID" + spaces(34) + " LANG" +
                        spaces(6) + " TITLE" + spaces(25) + " USES  \n" + kRule + "\n\n|");
  run_search(engine, console, "docker", std::nullopt);
  // Nothing after the "|": the forgiving search for suggestions finds nothing in a damaged engine
  // either, and it prints no error of its own.
  EXPECT_EQ(take(), "No snippets found matching 'docker'\n|");
  // Reading commands show empty results, but a change cannot be made, so "add" has to report the
  // error.
  run_add(engine, console, "t", "c", "bash", std::nullopt, "");
  EXPECT_EQ(take(), "|ERROR: poisoned lock: another task failed inside\n");
  run_render(engine, console, "seed-git-undo", {});
  EXPECT_EQ(take(), "|ERROR: Snippet seed-git-undo not found\n");
}

}  // namespace
}  // namespace tarnwick::main

namespace tarnwick::main {
namespace {

// Guards the quick look of status and list: on the same vault, with uses still pending
// beside it, titles spelt with escapes, a count past 32 bits, every filter and limit, it
// prints the bytes of the full path, and it leaves to the full load every file it must refuse.
TEST(ConsoleTest, QuickLookPrintsWhatTheFullPathPrints) {
  TempDir dir;
  const fs::path vault = dir / "vault.json";
  {
    // Lives in a block of its own, so this engine is gone before the test edits the vault file by
    // hand.
    engine::SnippetEngine writer(vault);
    ASSERT_TRUE(writer.load().ok());
    // The quotes and the tab need escapes in JSON, so the quick look must decode titles just as
    // the full load does. The capitals in "Bash" and "Ops" are there for the filters below.
    ASSERT_TRUE(writer.add("caf\xc3\xa9 \"quoted\"\ttab", "echo", "Bash", {"Ops"}, "").ok());
    ASSERT_TRUE(writer.add("big", "x", "sql", {"ops", "db"}, "").ok());
  }
  std::string text = testing::read_file(vault);
  const std::string zero = "\"usage_count\": 0,";
  // Changes the last count of zero in the file. 4294967297 is 2^32 + 1, which would come out as 1
  // if either path kept it in 32 bits.
  text.replace(text.rfind(zero), zero.size(), "\"usage_count\": 4294967297,");
  testing::write_file(vault, text);
  auto engine = std::make_shared<engine::SnippetEngine>(vault);
  ASSERT_TRUE(engine->load().ok());
  // The same id twice and another once, so the comparison covers repeated ids in one record.
  const std::vector<std::string> uses = {"seed-py-retry", "seed-py-retry", "seed-cors-headers"};
  ASSERT_TRUE(engine->record_uses(uses).ok());
  // Makes sure that the uses still lie beside the vault. If they had been folded in already, the
  // quick look would not have to add them and the test would prove less.
  ASSERT_TRUE(fs::exists(dir / "vault.json.uses"));

  // Taken after the uses were recorded, so both paths start from the same files. The outer result
  // tells of errors; the inner optional is empty when the file is left to the full load.
  Result<std::optional<engine::VaultSummary>> looked = engine::summarize_vault(vault);
  ASSERT_TRUE(looked.ok() && looked->has_value());
  const engine::VaultSummary& summary = **looked;
  struct Row {
    std::optional<std::string_view> language;
    std::optional<std::string_view> tag;
  };
  // The filters cover no filter, a difference in case, empty strings, language and tag together,
  // and a language that nothing has, which must give the same empty list on both paths.
  const Row rows[] = {{std::nullopt, std::nullopt}, {"BASH", std::nullopt}, {"", ""},
                      {std::nullopt, "OPS"},        {"sql", "db"},          {"none", std::nullopt}};
  for (bool colour : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.language.value_or("-")) + " " +
                   std::string(row.tag.value_or("-")));
      for (bool json : {false, true}) {
        // The limits are none, 0, 1 and 2. Zero must print an empty list and not be taken for no
        // limit.
        for (std::optional<std::size_t> limit : {std::optional<std::size_t>(), {0}, {1}, {2}}) {
          std::ostringstream full, quick, err;
          // The console's first three fields are set by position; the terminal flags stay false,
          // so the streams hold the unconverted bytes.
          run_list(engine, Console{&full, &err, colour}, row.language, row.tag, json, limit);
          run_list_summary(summary, Console{&quick, &err, colour}, row.language, row.tag, json,
                           limit);
          // A 99 in the failure message stands for no limit, as the list of limits does not
          // contain it.
          EXPECT_EQ(quick.str(), full.str()) << "limit " << limit.value_or(99);
        }
      }
    }
    for (bool json : {false, true}) {
      std::ostringstream full, quick, err;
      run_status_report(engine, Console{&full, &err, colour}, json);
      // The vault's path is passed in because the summary form has no engine to ask; the JSON
      // report names it, so it must be the path the engine was given.
      run_status_summary(summary, vault, Console{&quick, &err, colour}, json);
      EXPECT_EQ(quick.str(), full.str());
    }
  }

  // No text at all, an empty array, broken JSON and a record that lacks fields. In each case
  // value() must succeed and hold no summary, which is how the caller learns to do the full load.
  for (std::string_view refused : {"", "[]", "{broken", "[{\"id\":\"x\"}]"}) {
    SCOPED_TRACE(refused);
    testing::write_file(vault, std::string(refused));
    EXPECT_FALSE(engine::summarize_vault(vault).value().has_value());
  }
  // Puts the good vault back, so that the unreadable uses file is the one reason left for
  // declining.
  testing::write_file(vault, text);
  testing::write_file(dir / "vault.json.uses", "not a uses file\n");
  EXPECT_FALSE(engine::summarize_vault(vault).value().has_value());
  // A vault that does not exist is declined in the same way and is not reported as an error.
  fs::remove(vault);
  EXPECT_FALSE(engine::summarize_vault(vault).value().has_value());
}

}  // namespace
}  // namespace tarnwick::main
