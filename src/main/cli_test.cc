/*
 * Checks the command-line parser by handing it argument lists and comparing the whole outcome:
 * either the record a subcommand builds, or an early exit with its status and exact text. Most
 * tests are tables of cases run by the same loop, which prepends a program path, parses, and first
 * makes sure which alternative came back before reading it. The last test goes one step further
 * and looks up the table row for the parsed command, to see that the row's handlers fit the record
 * and its flags are as expected. Cases share no mutable state, so rows can be added anywhere in a
 * table.
 */
#include "main/cli.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_printing.h"
#include "support/expected_texts.h"

namespace tarnwick::main {
namespace {

using testing::kListHelp;
using testing::kMore;
using testing::kStatusHelp;
using testing::kTopHelp;
using testing::kUiHelp;
using testing::kVersionLine;

// Builds the outcome a rejected command line must equal. Since the tests compare the whole record,
// a message that lands in `out`, or a status other than 2, fails as surely as a wrong text.
CliExit error(const std::string& body) {
  return CliExit{.status = 2, .out = "", .err = body};
}

// Parses as if the program had been started by its installed path. The list is taken by value
// because the path is inserted at its front, so the caller's case stays as written and can still
// be traced.
ParseOutcome parse(std::vector<std::string> args) {
  // The parser expects the program's name at index 0 and would otherwise take the first argument
  // for it. Usage lines show the last component of this path, which is why the expected texts say
  // `tarnwick-snippet` without a directory.
  args.insert(args.begin(), "/usr/local/bin/tarnwick-snippet");
  // The vector converts to the span the parser takes and dies on return. A parsed `Cli` stays
  // valid after that because its records own their strings rather than viewing the arguments.
  return parse_command_line(args);
}

// Successful command lines: every value as typed, defaults filled in,
// repeatable options in order, the familiar option spellings.
TEST(ParseCommandLine, AcceptedCommandLines) {
  // One accepted command line and the full record it must give. Fields left out of an expected
  // record take the defaults declared in the struct, so a changed default shows up here.
  struct Case {
    std::vector<std::string> args;
    // A record converts on its own into the variant inside the optional, so `Cli{Undo{}}` has a
    // command while `Cli{}` has none. The empty command line and a lone `--` both expect the
    // latter.
    Cli expected;
  };
  // The same option may be spelled several ways. In `render -v a=1 id --vars b=2 -vc=3 --vars=d`
  // the vars come out as a=1, b=2, c=3, d and the id is found between them. With a short option,
  // one `=` right after the letter is dropped, so `-p=8080` gives 8080, while the `=` inside
  // `-vc=3` belongs to the value. Numbers may carry a sign or leading zeros: `+80` gives 80,
  // `007575` gives 7575 and `-0` gives 0. In `search -- --` the first `--` ends the options and
  // the second is the query.
  const std::vector<Case> cases = {
      {{}, Cli{}},
      {{"--"}, Cli{}},
      {{"status"}, Cli{Status{}}},
      {{"list"}, Cli{List{}}},
      {{"mcp"}, Cli{Mcp{}}},
      {{"ui"}, Cli{Ui{.port = 7575, .allowed_origins = {}}}},
      {{"ui", "--port", "0"}, Cli{Ui{.port = 0, .allowed_origins = {}}}},
      {{"ui", "--port=65535"}, Cli{Ui{.port = 65535, .allowed_origins = {}}}},
      {{"ui", "-p", "8080"}, Cli{Ui{.port = 8080, .allowed_origins = {}}}},
      {{"ui", "-p8080"}, Cli{Ui{.port = 8080, .allowed_origins = {}}}},
      {{"ui", "-p=8080"}, Cli{Ui{.port = 8080, .allowed_origins = {}}}},
      {{"ui", "-p", "+80"}, Cli{Ui{.port = 80, .allowed_origins = {}}}},
      {{"ui", "--port=-0"}, Cli{Ui{.port = 0, .allowed_origins = {}}}},
      {{"ui", "-p", "007575"}, Cli{Ui{.port = 7575, .allowed_origins = {}}}},
      {{"ui", "--allow-origin", "chrome-extension://abc", "--allow-origin=http://localhost:3000"},
       Cli{Ui{.port = 7575,
              .allowed_origins = {"chrome-extension://abc", "http://localhost:3000"}}}},
      {{"search", "docker"},
       Cli{Search{.query = "docker",
                  .language = std::nullopt,
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", " Docker  Kill "},
       Cli{Search{.query = " Docker  Kill ",
                  .language = std::nullopt,
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", ""},
       Cli{Search{.query = "",
                  .language = std::nullopt,
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", "-l", "BASH", "kill"},
       Cli{Search{.query = "kill",
                  .language = "BASH",
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", "kill", "--language="},
       Cli{Search{.query = "kill",
                  .language = "",
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", "--", "-x"},
       Cli{Search{.query = "-x",
                  .language = std::nullopt,
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", "-"},
       Cli{Search{.query = "-",
                  .language = std::nullopt,
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", "--", "--"},
       Cli{Search{.query = "--",
                  .language = std::nullopt,
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", "help"},
       Cli{Search{.query = "help",
                  .language = std::nullopt,
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"search", "-l", "-", "q"},
       Cli{Search{.query = "q",
                  .language = "-",
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      {{"add", "-t", "T", "-c", "C"},
       Cli{Add{.title = "T",
               .code = "C",
               .language = "bash",
               .tags = std::nullopt,
               .description = ""}}},
      {{"add", "--code", "echo {{x}}", "--title=A=B", "--language", "Python", "--tags", ",,", "-d",
        "desc"},
       Cli{Add{.title = "A=B",
               .code = "echo {{x}}",
               .language = "Python",
               .tags = ",,",
               .description = "desc"}}},
      {{"add", "-t", "", "-c", "", "--tags="},
       Cli{Add{.title = "", .code = "", .language = "bash", .tags = "", .description = ""}}},
      {{"add", "-t", "-", "-c", "x"},
       Cli{Add{.title = "-",
               .code = "x",
               .language = "bash",
               .tags = std::nullopt,
               .description = ""}}},
      {{"render", "seed-docker-kill"}, Cli{Render{.id = "seed-docker-kill", .vars = {}}}},
      {{"render", "-v", "a=1", "id", "--vars", "b=2", "-vc=3", "--vars=d"},
       Cli{Render{.id = "id", .vars = {"a=1", "b=2", "c=3", "d"}}}},
      {{"render", "x", "-v", " port = 8080 "}, Cli{Render{.id = "x", .vars = {" port = 8080 "}}}},
      // The filters and the JSON flag on the existing subcommands.
      {{"status", "--json"}, Cli{Status{.json = true}}},
      {{"list", "--tag", "git", "-l", "sql", "--json"},
       Cli{List{.tag = "git", .language = "sql", .json = true, .limit = std::nullopt}}},
      {{"list", "--json", "--tag="},
       Cli{List{.tag = "", .language = std::nullopt, .json = true, .limit = std::nullopt}}},
      {{"search", "--tag", "docker", "kill", "--json"},
       Cli{Search{.query = "kill",
                  .language = std::nullopt,
                  .tag = "docker",
                  .json = true,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      // Without --code, the code is read from standard input or the editor.
      {{"add", "-t", "x"},
       Cli{Add{.title = "x",
               .code = std::nullopt,
               .language = "bash",
               .tags = std::nullopt,
               .description = ""}}},
      {{"search", "--fuzzy", "lrge", "-n", "3"},
       Cli{Search{.query = "lrge",
                  .language = std::nullopt,
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = true,
                  .limit = 3}}},
      {{"list", "--limit=2"},
       Cli{List{.tag = std::nullopt, .language = std::nullopt, .json = false, .limit = 2}}},
      {{"__complete", "tags", "--shell", "bash", "--", "-d"},
       Cli{CompleteValues{.kind = "tags", .prefix = "-d", .shell = "bash"}}},
      // An option's value is the next argument, whatever it starts with.
      {{"add", "-t", "x", "-c", "-rf ./build"},
       Cli{Add{.title = "x",
               .code = "-rf ./build",
               .language = "bash",
               .tags = std::nullopt,
               .description = ""}}},
      {{"add", "-l", "sql", "-c", "-- drop table t", "--title=-x", "-d", "--x"},
       Cli{Add{.title = "-x",
               .code = "-- drop table t",
               .language = "sql",
               .tags = std::nullopt,
               .description = "--x"}}},
      {{"render", "id", "-v", "-x=1", "--vars", "--help"},
       Cli{Render{.id = "id", .vars = {"-x=1", "--help"}}}},
      {{"ui", "-p", "-0"}, Cli{Ui{.port = 0, .allowed_origins = {}}}},
      {{"search", "-l", "--json", "q"},
       Cli{Search{.query = "q",
                  .language = "--json",
                  .tag = std::nullopt,
                  .json = false,
                  .fuzzy = false,
                  .limit = std::nullopt}}},
      // The editing subcommands; `rm` runs the row of `delete`.
      {{"show", "seed-git-undo"},
       Cli{Show{.id = "seed-git-undo", .vars = {}, .json = false, .allow_unfilled = false}}},
      {{"show", "-v", "a=1", "id", "--json", "--vars=b=2", "-vc=3"},
       Cli{Show{.id = "id", .vars = {"a=1", "b=2", "c=3"}, .json = true, .allow_unfilled = false}}},
      {{"show", "id", "--allow-unfilled", "-v", "=x", "-v", "d=@f"},
       Cli{Show{.id = "id", .vars = {"=x", "d=@f"}, .json = false, .allow_unfilled = true}}},
      {{"edit", "id"},
       Cli{Edit{.id = "id",
                .title = std::nullopt,
                .code = std::nullopt,
                .language = std::nullopt,
                .tags = std::nullopt,
                .description = std::nullopt}}},
      {{"edit", "-t", "T", "id", "--tags", ""},
       Cli{Edit{.id = "id",
                .title = "T",
                .code = std::nullopt,
                .language = std::nullopt,
                .tags = "",
                .description = std::nullopt}}},
      {{"edit", "id", "-c", "-- x", "-l", "sql", "--description=-d"},
       Cli{Edit{.id = "id",
                .title = std::nullopt,
                .code = "-- x",
                .language = "sql",
                .tags = std::nullopt,
                .description = "-d"}}},
      {{"delete", "id"}, Cli{Delete{.id = "id"}}},
      {{"rm", "id"}, Cli{Delete{.id = "id"}}},
      {{"history"}, Cli{History{.id = std::nullopt, .limit = 20, .json = false, .diff = false}}},
      {{"history", "id", "-n", "5", "--json"},
       Cli{History{.id = "id", .limit = 5, .json = true, .diff = false}}},
      {{"history", "--limit=+10000"},
       Cli{History{.id = std::nullopt, .limit = 10000, .json = false, .diff = false}}},
      {{"history", "-n1"},
       Cli{History{.id = std::nullopt, .limit = 1, .json = false, .diff = false}}},
      {{"undo"}, Cli{Undo{}}},
      {{"restore", "id"}, Cli{Restore{.id = "id"}}},
      {{"restore", "--", "-id"}, Cli{Restore{.id = "-id"}}},
      {{"import", "pets.toml"}, Cli{Import{.file = "pets.toml", .format = "auto"}}},
      {{"import", "-f", "vscode", "a.json"}, Cli{Import{.file = "a.json", .format = "vscode"}}},
      {{"export"}, Cli{Export{.file = std::nullopt, .format = "vault"}}},
      {{"export", "out.md", "--format=markdown"},
       Cli{Export{.file = "out.md", .format = "markdown"}}},
      {{"completions", "zsh"}, Cli{Completions{.shell = "zsh", .widget = false}}},
      {{"completions", "fish", "--widget"}, Cli{Completions{.shell = "fish", .widget = true}}},
      {{"pick"}, Cli{Pick{.query = std::nullopt, .copy = false, .vars = {}}}},
      {{"pick", "docker", "--copy", "-v", "a=@@b"},
       Cli{Pick{.query = "docker", .copy = true, .vars = {"a=@@b"}}}},
      {{"__complete-ids"}, Cli{CompleteIds{.prefix = ""}}},
      {{"__complete-ids", "--", "-se"}, Cli{CompleteIds{.prefix = "-se"}}},
      {{"__man-page"}, Cli{ManPage{}}},
      {{"sync"}, Cli{Sync{}}},
      {{"sync", "status"}, Cli{Sync{.action = "status", .remote = std::nullopt}}},
      {{"sync", "init", "git@forge.example:me/vault.git"},
       Cli{Sync{.action = "init", .remote = "git@forge.example:me/vault.git"}}},
  };
  for (const Case& c : cases) {
    std::string line;
    // Brackets around each argument keep empty ones and outer spaces visible in a failure: the
    // arguments `search` and an empty string read ` [search] []`.
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    // Adds the command line to whatever failure is reported until the end of this iteration;
    // without it a failing row could not be told from the others, as they share the same source
    // lines.
    SCOPED_TRACE(line);
    const ParseOutcome outcome = parse(c.args);
    // Must come before the `std::get<Cli>` below, which throws on the other alternative. The
    // streamed message is evaluated only when the assertion fails, and then the outcome does hold
    // a `CliExit`, so reading it there is valid. A failure leaves the test at once, and the rows
    // after it are not run.
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome))
        << std::get<CliExit>(outcome).err << std::get<CliExit>(outcome).out;
    // Equality covers which subcommand was chosen and then its fields one by one, so an absent
    // option and one given as empty differ: `search kill` has no language, `search kill
    // --language=` has an empty one.
    EXPECT_EQ(std::get<Cli>(outcome), c.expected);
  }
}

// Every error: exact text, status 2, nothing for standard output. The first
// rows are the documented cases; the others are what the familiar parsers do
// around them.
TEST(ParseCommandLine, ErrorReports) {
  // One rejected command line and the text it must produce. Tips depend on what surrounds the
  // mistake: `--port 80` alone gets none, but with `ui` after it the tip names `ui --port`. The
  // hint to pass an unknown option as a value after `--` appears for `search`, which takes a
  // positional value, and not for `list`, which takes none.
  struct Case {
    std::vector<std::string> args;
    // Only the text differs from row to row; `error()` supplies the status and the empty standard
    // output.
    std::string err;
  };
  // The leading newline makes the blank line between message and usage, since each message ends
  // with its own newline. `kMore` is appended last, after the usage line when there is one.
  const std::string top = "\nUsage: tarnwick-snippet [COMMAND]\n";
  // These full usage lines belong to unexpected or repeated arguments. A value that is rejected,
  // or missing after its option, is reported without any usage line, so those rows append `kMore`
  // straight to the message.
  const std::string ui = "\nUsage: tarnwick-snippet ui [OPTIONS]\n";
  const std::string search = "\nUsage: tarnwick-snippet search [OPTIONS] <QUERY>\n";
  // `--title` stands in the line because it is required although it is written as an option. When
  // a required argument is missing, the expected usage is a different one: it drops `[OPTIONS]`
  // and lists the required arguments with the options already given. So `add -d d -c x --tags a`
  // shows `--title`, then `--description`, `--code` and `--tags`, and a positional such as
  // `<QUERY>` comes after the options.
  const std::string add = "\nUsage: tarnwick-snippet add [OPTIONS] --title <TITLE>\n";
  const std::string render = "\nUsage: tarnwick-snippet render [OPTIONS] <ID>\n";
  const std::string list = "\nUsage: tarnwick-snippet list [OPTIONS]\n";
  const std::string show = "\nUsage: tarnwick-snippet show [OPTIONS] <ID>\n";
  // Square brackets mark the id as optional, unlike the `<ID>` of `show` and `render`; accordingly
  // `history` alone is accepted, and a second positional is the first one to be refused.
  const std::string history = "\nUsage: tarnwick-snippet history [OPTIONS] [ID]\n";
  // A number passes three checks, each with its own reason: it must be digits with an optional
  // sign, fit a signed 64-bit integer, and lie in the option's range. So 9223372036854775807, the
  // largest that fits, is "not in 0..=65535", while 99999999999999999999 is "too large to fit".
  // The range reason prints the parsed number, not the typed one: `+70000` is quoted as typed but
  // reported as 70000. In `add --title --code x` the title swallows `--code`, which leaves `x` as
  // the surplus argument.
  const std::vector<Case> cases = {
      // show and pick take no value without its "="; render skips one, as it always has.
      {{"show", "id", "-v", "dir"},
       "error: invalid value 'dir' for '--vars <NAME=VALUE>': expected NAME=VALUE, with an "
       "equals sign\n" +
           kMore},
      {{"pick", "--vars", "size"},
       "error: invalid value 'size' for '--vars <NAME=VALUE>': expected NAME=VALUE, with an "
       "equals sign\n" +
           kMore},
      {{"import", "--format", "toml", "x"},
       "error: invalid value 'toml' for '--format <FORMAT>'\n"
       "  [possible values: auto, vault, pet, vscode]\n" +
           kMore},
      {{"completions", "tcsh"},
       "error: invalid value 'tcsh' for '<SHELL>'\n  [possible values: bash, zsh, fish]\n" + kMore},
      // Hidden subcommands are never offered as a tip; a visible similar one is.
      {{"__complete-id"},
       "error: unrecognized subcommand '__complete-id'\n\n"
       "  tip: a similar subcommand exists: 'completions'\n" +
           top + kMore},
      {{"serch"},
       "error: unrecognized subcommand 'serch'\n\n  tip: a similar subcommand "
       "exists: 'search'\n" +
           top + kMore},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n" + top + kMore},
      {{"search"},
       "error: the following required arguments were not provided:\n  "
       "<QUERY>\n\n"
       "Usage: tarnwick-snippet search <QUERY>\n" +
           kMore},
      {{"add"},
       "error: the following required arguments were not provided:\n  --title "
       "<TITLE>\n\nUsage: tarnwick-snippet add --title <TITLE>\n" +
           kMore},
      {{"ui", "--port", "70000"},
       "error: invalid value '70000' for '--port <PORT>': 70000 is not in "
       "0..=65535\n" +
           kMore},
      {{"ui", "--port=abc"},
       "error: invalid value 'abc' for '--port <PORT>': invalid digit found in "
       "string\n" +
           kMore},
      {{"ui", "--port"},
       "error: a value is required for '--port <PORT>' but none was "
       "supplied\n" +
           kMore},
      {{"ui", "-p", "1", "-p", "2"},
       "error: the argument '--port <PORT>' cannot be used multiple times\n" + ui + kMore},
      {{"ui", "--prot", "8080"},
       "error: unexpected argument '--prot' found\n\n  tip: a similar argument "
       "exists: '--port'\n" +
           ui + kMore},
      {{"search", "docker", "extra"},
       "error: unexpected argument 'extra' found\n" + search + kMore},
      // The other integer-parser reasons, and the sign rules of a signed 64-bit
      // parse.
      {{"ui", "--port="},
       "error: invalid value '' for '--port <PORT>': cannot parse integer from "
       "empty string\n" +
           kMore},
      {{"ui", "-p", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--port <PORT>': "
       "number too large to fit "
       "in target type\n" +
           kMore},
      {{"ui", "-p", "9223372036854775807"},
       "error: invalid value '9223372036854775807' for '--port <PORT>': "
       "9223372036854775807 is not "
       "in 0..=65535\n" +
           kMore},
      {{"ui", "--port=-9223372036854775809"},
       "error: invalid value '-9223372036854775809' for '--port <PORT>': "
       "number too small to fit "
       "in target type\n" +
           kMore},
      {{"ui", "--port=-1"},
       "error: invalid value '-1' for '--port <PORT>': -1 is not in "
       "0..=65535\n" +
           kMore},
      {{"ui", "--port=+"},
       "error: invalid value '+' for '--port <PORT>': invalid digit found in "
       "string\n" +
           kMore},
      {{"ui", "-p", " 80"},
       "error: invalid value ' 80' for '--port <PORT>': invalid digit found in "
       "string\n" +
           kMore},
      {{"ui", "-p", "+70000"},
       "error: invalid value '+70000' for '--port <PORT>': 70000 is not in "
       "0..=65535\n" +
           kMore},
      // An option's value is the next argument whatever it starts with, so a
      // value like an option is checked as a value and the argument after it
      // is read afresh; only a lone "--" still ends the options.
      {{"ui", "-p", "-1"},
       "error: invalid value '-1' for '--port <PORT>': -1 is not in "
       "0..=65535\n" +
           kMore},
      {{"ui", "-p", "-h"},
       "error: invalid value '-h' for '--port <PORT>': invalid digit found in "
       "string\n" +
           kMore},
      {{"ui", "-p", "--port"},
       "error: invalid value '--port' for '--port <PORT>': invalid digit found "
       "in string\n" +
           kMore},
      {{"add", "--title", "--code", "x"}, "error: unexpected argument 'x' found\n" + add + kMore},
      {{"search", "-l", "-x"},
       "error: the following required arguments were not provided:\n  "
       "<QUERY>\n\n"
       "Usage: tarnwick-snippet search --language <LANGUAGE> <QUERY>\n" +
           kMore},
      {{"search", "-l", "--", "q"},
       "error: a value is required for '--language <LANGUAGE>' but none was "
       "supplied\n" +
           kMore},
      {{"render", "id", "-v", "--"},
       "error: a value is required for '--vars <NAME=VALUE>' but none was "
       "supplied\n" +
           kMore},
      // Repetition is found before the value is looked at; a bad first value
      // comes first.
      {{"ui", "-p", "1", "-p", "abc"},
       "error: the argument '--port <PORT>' cannot be used multiple times\n" + ui + kMore},
      {{"ui", "-p", "abc", "-p", "1"},
       "error: invalid value 'abc' for '--port <PORT>': invalid digit found in "
       "string\n" +
           kMore},
      {{"search", "-l", "a", "q", "--language=b"},
       "error: the argument '--language <LANGUAGE>' cannot be used multiple "
       "times\n" +
           search + kMore},
      {{"add", "-t", "a", "-c", "b", "--tags", "x", "--tags", "y"},
       "error: the argument '--tags <TAGS>' cannot be used multiple times\n" + add + kMore},
      {{"ui", "--allow-origin"},
       "error: a value is required for '--allow-origin <ORIGIN>' but none was "
       "supplied\n" +
           kMore},
      // Unknown options and surplus values.
      {{"search", "--bogus"},
       "error: unexpected argument '--bogus' found\n\n"
       "  tip: to pass '--bogus' as a value, use '-- --bogus'\n" +
           search + kMore},
      {{"search", "-x"},
       "error: unexpected argument '-x' found\n\n  tip: to pass '-x' as a "
       "value, use '-- -x'\n" +
           search + kMore},
      {{"list", "-x"}, "error: unexpected argument '-x' found\n" + list + kMore},
      {{"list", "extra"}, "error: unexpected argument 'extra' found\n" + list + kMore},
      {{"search", "--", "a", "b"}, "error: unexpected argument 'b' found\n" + search + kMore},
      {{"search", "q", "--langauge", "x"},
       "error: unexpected argument '--langauge' found\n\n"
       "  tip: a similar argument exists: '--language'\n" +
           search + kMore},
      {{"add", "--titel=x"},
       "error: unexpected argument '--titel' found\n\n  tip: a similar "
       "argument exists: '--title'\n" +
           add + kMore},
      {{"render", "id", "--var", "a=1"},
       "error: unexpected argument '--var' found\n\n  tip: a similar argument "
       "exists: '--vars'\n" +
           render + kMore},
      {{"ui", "--hepl"},
       "error: unexpected argument '--hepl' found\n\n  tip: a similar argument "
       "exists: '--help'\n" +
           ui + kMore},
      {{"ui", "-V"}, "error: unexpected argument '-V' found\n" + ui + kMore},
      {{"ui", "--version"}, "error: unexpected argument '--version' found\n" + ui + kMore},
      {{"ui", "--help=x"},
       "error: unexpected value 'x' for '--help' found; no more were "
       "expected\n" +
           ui + kMore},
      // An unknown option silences a pending bad value, as in the familiar
      // parsers.
      {{"ui", "-p", "abc", "--bogus"}, "error: unexpected argument '--bogus' found\n" + ui + kMore},
      // Top level.
      {{"-x"}, "error: unexpected argument '-x' found\n" + top + kMore},
      {{"--port", "80"}, "error: unexpected argument '--port' found\n" + top + kMore},
      {{"--port", "80", "ui"},
       "error: unexpected argument '--port' found\n\n  tip: 'ui --port' "
       "exists\n" +
           top + kMore},
      {{"--verison"},
       "error: unexpected argument '--verison' found\n\n"
       "  tip: a similar argument exists: '--version'\n" +
           top + kMore},
      {{"--", "search"},
       "error: unexpected argument '--' found\n\n"
       "  tip: subcommand 'search' exists; to use it, remove the '--' before "
       "it\n" +
           top + kMore},
      {{"lst"},
       "error: unrecognized subcommand 'lst'\n\n  tip: a similar subcommand "
       "exists: 'list'\n" +
           top + kMore},
      {{"hlep"},
       "error: unrecognized subcommand 'hlep'\n\n  tip: a similar subcommand "
       "exists: 'help'\n" +
           top + kMore},
      {{"Search"},
       "error: unrecognized subcommand 'Search'\n\n  tip: a similar subcommand "
       "exists: 'search'\n" +
           top + kMore},
      {{"help", "serch"}, "error: unrecognized subcommand 'serch'\n" + top + kMore},
      {{"help", "search", "extra"}, "error: unrecognized subcommand 'extra'\n" + search + kMore},
      {{"search", "-n", "0", "x"},
       "error: invalid value '0' for '--limit <N>': 0 is not in 1..=9223372036854775807\n" + kMore},
      // Missing arguments: the short usage names the required ones and those
      // given.
      {{"add", "-d", "d", "-c", "x", "--tags", "a"},
       "error: the following required arguments were not provided:\n  --title "
       "<TITLE>\n\n"
       "Usage: tarnwick-snippet add --title <TITLE> --description <DESCRIPTION> "
       "--code <CODE> --tags <TAGS>\n" +
           kMore},
      {{"search", "-l", "sql"},
       "error: the following required arguments were not provided:\n  "
       "<QUERY>\n\n"
       "Usage: tarnwick-snippet search --language <LANGUAGE> <QUERY>\n" +
           kMore},
      {{"render", "-v", "a=1", "-v", "b=2"},
       "error: the following required arguments were not provided:\n  <ID>\n\n"
       "Usage: tarnwick-snippet render --vars <NAME=VALUE> <ID>\n" +
           kMore},
      // Values must be UTF-8.
      {{"search", "caf\xe9"},
       "error: invalid UTF-8 was detected in one or more arguments\n" + search + kMore},
      // A flag takes no value and is given once.
      {{"show", "id", "--json=x"},
       "error: unexpected value 'x' for '--json' found; no more were "
       "expected\n" +
           show + kMore},
      {{"status", "--json=", "--bogus"},
       "error: unexpected value '' for '--json' found; no more were "
       "expected\n\n"
       "Usage: tarnwick-snippet status [OPTIONS]\n" +
           kMore},
      {{"list", "--json", "--tag", "a", "--json"},
       "error: the argument '--json' cannot be used multiple times\n" + list + kMore},
      {{"list", "--tag", "a", "--tag", "b"},
       "error: the argument '--tag <TAG>' cannot be used multiple times\n" + list + kMore},
      {{"show", "id", "--jsno"},
       "error: unexpected argument '--jsno' found\n\n  tip: a similar "
       "argument exists: '--json'\n" +
           show + kMore},
      // The limit of `history`: the integer rules of `--port`, its own range.
      {{"history", "-n", "0"},
       "error: invalid value '0' for '--limit <N>': 0 is not in 1..=10000\n" + kMore},
      {{"history", "--limit=10001"},
       "error: invalid value '10001' for '--limit <N>': 10001 is not in "
       "1..=10000\n" +
           kMore},
      {{"history", "-n", "-5"},
       "error: invalid value '-5' for '--limit <N>': -5 is not in 1..=10000\n" + kMore},
      {{"history", "id", "-n", "ten"},
       "error: invalid value 'ten' for '--limit <N>': invalid digit found in "
       "string\n" +
           kMore},
      {{"history", "-n"},
       "error: a value is required for '--limit <N>' but none was supplied\n" + kMore},
      {{"history", "-n", "1", "--limit", "2"},
       "error: the argument '--limit <N>' cannot be used multiple times\n" + history + kMore},
      {{"history", "a", "b"}, "error: unexpected argument 'b' found\n" + history + kMore},
      // Missing and surplus arguments of the editing subcommands; an alias
      // reports under the subcommand's own name.
      {{"show", "--json"},
       "error: the following required arguments were not provided:\n  "
       "<ID>\n\nUsage: tarnwick-snippet show --json <ID>\n" +
           kMore},
      {{"edit", "-t", "x"},
       "error: the following required arguments were not provided:\n  "
       "<ID>\n\nUsage: tarnwick-snippet edit --title <TITLE> <ID>\n" +
           kMore},
      {{"rm"},
       "error: the following required arguments were not provided:\n  "
       "<ID>\n\nUsage: tarnwick-snippet delete <ID>\n" +
           kMore},
      {{"rm", "a", "b"},
       "error: unexpected argument 'b' found\n\n"
       "Usage: tarnwick-snippet delete <ID>\n" +
           kMore},
      {{"restore"},
       "error: the following required arguments were not provided:\n  "
       "<ID>\n\nUsage: tarnwick-snippet restore <ID>\n" +
           kMore},
      {{"undo", "x"},
       "error: unexpected argument 'x' found\n\n"
       "Usage: tarnwick-snippet undo\n" +
           kMore},
      {{"undo", "--json"},
       "error: unexpected argument '--json' found\n\n"
       "Usage: tarnwick-snippet undo\n" +
           kMore},
      // Tips offer an alias as a name of its own, once; a subcommand further
      // along is found by its alias too.
      {{"rmm"},
       "error: unrecognized subcommand 'rmm'\n\n  tip: a similar subcommand "
       "exists: 'rm'\n" +
           top + kMore},
      {{"dlete"},
       "error: unrecognized subcommand 'dlete'\n\n  tip: a similar "
       "subcommand exists: 'delete'\n" +
           top + kMore},
      {{"--", "rm"},
       "error: unexpected argument '--' found\n\n"
       "  tip: subcommand 'rm' exists; to use it, remove the '--' before it\n" +
           top + kMore},
      {{"--jsn", "status"},
       "error: unexpected argument '--jsn' found\n\n  tip: 'status --json' "
       "exists\n" +
           top + kMore},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    // The arguments reach the parser as raw bytes. The row with `\xe9` at its end relies on that:
    // the byte opens a three-byte UTF-8 sequence that never continues, so the text cannot be
    // decoded and the whole command line is refused.
    const ParseOutcome outcome = parse(c.args);
    // A command line that is accepted by mistake stops the test here, with the arguments in the
    // trace, instead of throwing from `std::get<CliExit>` on the next line.
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    // The text is compared to the last newline, so wording, blank lines and the order of tip and
    // usage are all part of what callers can rely on. A change to any message has to be made in
    // these rows too.
    EXPECT_EQ(std::get<CliExit>(outcome), error(c.err));
  }
}

// Descriptions line up two spaces after the widest option: `-d, --description <DESCRIPTION>` with
// its indent is 33 characters wide, so the texts start after 35. Options without a short form are
// indented by four more, so that the long names line up. An option without a description ends at
// its placeholder, with no trailing spaces, and an empty default is still shown as `[default: ]`.
// The help strings here are built from literals alone, so they do not depend on the order in which
// other files initialize their globals.
const std::string kAddHelp =
    "Add a new snippet or parameterized template to the local vault\n"
    "\n"
    "Usage: tarnwick-snippet add [OPTIONS] --title <TITLE>\n"
    "\n"
    "Options:\n"
    "  -t, --title <TITLE>\n"
    "  -c, --code <CODE>                Without it: read from standard input, or from the editor "
    "on a terminal\n"
    "  -l, --language <LANGUAGE>        [default: bash]\n"
    "      --tags <TAGS>                Comma-separated list of tags\n"
    "  -d, --description <DESCRIPTION>  [default: ]\n"
    "  -h, --help                       Print help\n";

// `--language` has no description yet still sets the column, being the widest entry: 27 characters
// with the indent, so the other texts start after 29. A longer option added to `search` would
// therefore shift every description in this text.
const std::string kSearchHelp =
    "Fast sub-millisecond search across code snippets, shell scripts, and "
    "templates\n"
    "\n"
    "Usage: tarnwick-snippet search [OPTIONS] <QUERY>\n"
    "\n"
    "Arguments:\n"
    "  <QUERY>  Keyword, tag, or function name\n"
    "\n"
    "Options:\n"
    "  -l, --language <LANGUAGE>\n"
    "      --tag <TAG>            Only snippets with this tag\n"
    "      --json                 Print the result as JSON\n"
    "      --fuzzy                Rank by a forgiving match: typos, missing letters, any word "
    "order\n"
    "  -n, --limit <N>            Print only the first N\n"
    "  -h, --help                 Print help\n";

// The placeholder alone does not say that `--vars` can be repeated, though the parser collects
// each occurrence in order. Neither `<ID>` nor `--vars` has a description, so both lines end right
// after the name.
const std::string kRenderHelp =
    "Render a parameterized template with variable substitutions (e.g. "
    "key=val)\n"
    "\n"
    "Usage: tarnwick-snippet render [OPTIONS] <ID>\n"
    "\n"
    "Arguments:\n"
    "  <ID>\n"
    "\n"
    "Options:\n"
    "  -v, --vars <NAME=VALUE>\n"
    "  -h, --help               Print help\n";

// `show` uses the same placeholder as `render` but is stricter: a value without `=` is refused
// while parsing, where `render` accepts it. The `@FILE` form described here is not resolved by the
// parser, which keeps `d=@f` in the record as typed.
const std::string kShowHelp =
    "Show one snippet in full, a template with the given variables filled "
    "in\n"
    "\n"
    "Usage: tarnwick-snippet show [OPTIONS] <ID>\n"
    "\n"
    "Arguments:\n"
    "  <ID>\n"
    "\n"
    "Options:\n"
    "  -v, --vars <NAME=VALUE>  A variable's value; NAME=@FILE reads it from FILE, @@ starts "
    "it with @\n"
    "      --json               Print the result as JSON\n"
    "      --allow-unfilled     Print it even with placeholders left unfilled\n"
    "  -h, --help               Print help\n";

// Unlike `add`, this text shows no defaults for language or description. That matters: a default
// filled in by the parser would make `any_field()` true for a bare `edit <ID>`, which would then
// no longer count as an edit without fields.
const std::string kEditHelp =
    "Edit a snippet: change the fields given, or open it in an editor\n"
    "\n"
    "Usage: tarnwick-snippet edit [OPTIONS] <ID>\n"
    "\n"
    "Arguments:\n"
    "  <ID>\n"
    "\n"
    "Options:\n"
    "  -t, --title <TITLE>              New title\n"
    "  -c, --code <CODE>                New code\n"
    "  -l, --language <LANGUAGE>        New language\n"
    "      --tags <TAGS>                New comma-separated list of tags\n"
    "  -d, --description <DESCRIPTION>  New description\n"
    "  -h, --help                       Print help\n";

// The usage line has no `[OPTIONS]` because `--help` is the only option. The alias `rm` is not
// mentioned, although asking for help through it must give exactly this text.
const std::string kDeleteHelp =
    "Delete a snippet\n"
    "\n"
    "Usage: tarnwick-snippet delete <ID>\n"
    "\n"
    "Arguments:\n"
    "  <ID>\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// The default shown must agree with the initial value of `History::limit`, which the accepted rows
// expect as 20. The allowed range, 1 to 10000, is not part of the help; a user meets it only in
// the error for a value such as 0 or 10001.
const std::string kHistoryHelp =
    "Show the latest changes to the vault\n"
    "\n"
    "Usage: tarnwick-snippet history [OPTIONS] [ID]\n"
    "\n"
    "Arguments:\n"
    "  [ID]  Only the changes to this snippet\n"
    "\n"
    "Options:\n"
    "  -n, --limit <N>  How many changes to show [default: 20]\n"
    "      --json       Print the result as JSON\n"
    "      --diff       Show the fields each change changed, before and after\n"
    "  -h, --help       Print help\n";

// Help and version: standard output, status 0, wherever the flag stands.
TEST(ParseCommandLine, HelpAndVersion) {
  // One command line that ends in printed text rather than a command, with the complete text
  // expected on standard output.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The flag met first decides and ends the parsing: `-hV` prints the help and `-Vh` the version.
  // What follows is not examined, so `search docker --help --bogus` succeeds despite the unknown
  // option, and `add --help` does not ask for the required title. The flag must be read as an
  // option, though: after `-p`, a `-h` would be that option's value. The help of `help` itself has
  // no options section.
  const std::vector<Case> cases = {
      {{"--help"}, kTopHelp},
      {{"-h"}, kTopHelp},
      {{"help"}, kTopHelp},
      {{"-h", "bogus"}, kTopHelp},
      {{"-hV"}, kTopHelp},
      {{"--version"}, kVersionLine},
      {{"-V"}, kVersionLine},
      {{"-Vh"}, kVersionLine},
      {{"-V", "search"}, kVersionLine},
      {{"add", "--help"}, kAddHelp},
      {{"add", "-t", "x", "-h"}, kAddHelp},
      {{"help", "add"}, kAddHelp},
      {{"search", "-h"}, kSearchHelp},
      {{"search", "docker", "--help", "--bogus"}, kSearchHelp},
      {{"help", "search"}, kSearchHelp},
      {{"ui", "-h"}, kUiHelp},
      {{"render", "--help"}, kRenderHelp},
      {{"list", "-h"}, kListHelp},
      {{"help", "list"}, kListHelp},
      {{"status", "--help"}, kStatusHelp},
      {{"status", "--json", "-h"}, kStatusHelp},
      {{"show", "-h"}, kShowHelp},
      {{"help", "edit"}, kEditHelp},
      {{"delete", "--help"}, kDeleteHelp},
      {{"rm", "-h"}, kDeleteHelp},
      {{"help", "rm"}, kDeleteHelp},
      {{"history", "-h"}, kHistoryHelp},
      {{"undo", "--help"},
       "Undo the last change to the vault\n\nUsage: tarnwick-snippet undo\n\n"
       "Options:\n  -h, --help  Print help\n"},
      {{"restore", "-h"},
       "Bring back a deleted snippet\n\nUsage: tarnwick-snippet restore "
       "<ID>\n\nArguments:\n  <ID>\n\nOptions:\n  -h, --help  Print help\n"},
      {{"mcp", "-h"},
       "Start the AI Model Context Protocol (MCP) server over stdio\n\n"
       "Usage: tarnwick-snippet mcp\n\nOptions:\n  -h, --help  Print help\n"},
      {{"help", "help"},
       "Print this message or the help of the given subcommand(s)\n\n"
       "Usage: tarnwick-snippet help [COMMAND]...\n\n"
       "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    const ParseOutcome outcome = parse(c.args);
    // Help and errors come back as the same type, so this only rules out a parsed command; the
    // status and the two texts in the comparison below tell help from an error.
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    // The parentheses around the braces are needed: the preprocessor does not treat braces as
    // grouping, so the commas between the fields would otherwise split the macro's arguments.
    EXPECT_EQ(std::get<CliExit>(outcome), (CliExit{.status = 0, .out = c.out, .err = ""}));
  }
}

// An edit names its fields only when their options were given, an empty value
// included; without any the snippet is edited in an editor.
TEST(ParseCommandLine, EditToldWhetherFieldsWereGiven) {
  // Pairs an `edit` command line with the expected answer of `any_field()`, which tests whether
  // the optionals are set and not whether their strings are empty.
  struct Case {
    std::vector<std::string> args;
    bool any_field;
  };
  // `--tags=` and `-d` with an empty argument both store an empty string in a set optional, so
  // they count as given; this is how a field can be cleared. Testing the strings for emptiness
  // instead would turn these two rows to false.
  const std::vector<Case> cases = {
      {{"edit", "id"}, false},
      {{"edit", "id", "--tags="}, true},
      {{"edit", "id", "-d", ""}, true},
      {{"edit", "-c", "x", "id"}, true},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    const ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
    // Refers into `outcome`, so it is valid only within this iteration.
    const Cli& cli = std::get<Cli>(outcome);
    // The optional is tested before it is dereferenced, since reading an empty one is undefined
    // behavior; the short-circuit of `&&` keeps that order. Only then is it certain that the
    // `std::get<Edit>` below finds its record.
    ASSERT_TRUE(cli.command && std::holds_alternative<Edit>(*cli.command));
    EXPECT_EQ(std::get<Edit>(*cli.command).any_field(), c.any_field);
  }
}

// A renamed or relatively started binary names itself by its own file name.
TEST(ParseCommandLine, UsageNamesTheProgramByArgvZero) {
  // Calls the parser directly, because `parse()` would put its own path in front and `./bin/snip`
  // would become an ordinary argument.
  const std::vector<std::string> args = {"./bin/snip", "search"};
  const ParseOutcome outcome = parse_command_line(args);
  ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
  EXPECT_EQ(std::get<CliExit>(outcome).err,
            "error: the following required arguments were not provided:\n  "
            "<QUERY>\n\n"
            "Usage: snip search <QUERY>\n" +
                kMore);
  EXPECT_EQ(program_name("snip"), "snip");
  // An empty name leaves nothing to show, so the fixed program name takes its place and a usage
  // line never starts with a blank.
  EXPECT_EQ(program_name(""), "tarnwick-snippet");
  // A trailing slash does not count as an empty last component: the name before it is used, not
  // the fallback.
  EXPECT_EQ(program_name("/opt/tools/"), "tools");
  const std::vector<std::string> help = {"/x/y/ts", "help", "list"};
  // Comparing the position checks two things at once: the usage line names `ts`, and it begins
  // exactly after the about line and one blank line. If the line is absent, `find` returns `npos`,
  // which cannot equal that length.
  EXPECT_EQ(std::get<CliExit>(parse_command_line(help)).out.find("Usage: ts list [OPTIONS]\n"),
            std::string("List all saved code snippets and templates\n\n").size());
}

// A failing comparison shows the records by name and field.
TEST(ParseCommandLine, RecordsPrintByTheirFields) {
  // The leading `::` picks GoogleTest's own namespace, whatever `testing` namespace the enclosing
  // scopes contain. An absent command prints as an empty pair of braces, which sets it apart from
  // `Cli{Undo{}}`, a command without fields.
  EXPECT_EQ(::testing::PrintToString(Cli{}), "Cli{}");
  // Optionals print in parentheses, so an absent tag, `(nullopt)`, cannot be mistaken for a tag
  // with that text, which would be quoted: `("nullopt")`. The query is a plain string and has
  // quotes but no parentheses.
  EXPECT_EQ(::testing::PrintToString(Cli{Search{.query = "docker",
                                                .language = std::nullopt,
                                                .tag = "ops",
                                                .json = false,
                                                .fuzzy = false,
                                                .limit = 5}}),
            "Cli{Search{.query = \"docker\", .language = (nullopt), .tag = (\"ops\"), "
            ".json = false, .fuzzy = false, .limit = (5)}}");
  EXPECT_EQ(::testing::PrintToString(Cli{Undo{}}), "Cli{Undo{}}");
  // The newline in the text is printed as an escape, so a record stays on one line and a
  // difference in line ends is visible in a failed comparison.
  EXPECT_EQ(::testing::PrintToString(error("bad\n")),
            "CliExit{.status = 2, .out = \"\", .err = \"bad\\n\"}");
}

// Each row's handler takes the record its build function makes, and its needs are the
// subcommand's: the front end it is for the journal, the quick look, no vault, no copy of
// the bytes read, the journal alone.
TEST(CommandTable, EachRowRunsTheRecordItBuilds) {
  // A command line and what its table row must declare. The defaults repeat those of `CliRow`, so
  // a case names only what sets its subcommand apart, and a flag set on a row by accident fails
  // against the default.
  struct Case {
    std::vector<std::string> args;
    engine::ChangeSource source = engine::ChangeSource::kConsole;
    // Whether the row has a quick look at all; which record that look takes is checked separately
    // against the parsed command.
    bool look = false;
    bool without_vault = false;
    bool serves = false;
    bool journal_only = false;
    bool loads_while_running = false;
  };
  // The arguments are the least each subcommand accepts, such as a query for `search`, since a
  // command line that does not parse yields no record to look up. The designated fields must
  // follow the order of their declaration. The first argument is also compared with the row's
  // name, so it has to be the subcommand itself.
  const std::vector<Case> cases = {
      {.args = {"ui"}, .source = engine::ChangeSource::kHud, .serves = true},
      {.args = {"search", "q"}},
      {.args = {"add", "-t", "T", "-c", "C"}},
      {.args = {"list"}, .look = true},
      {.args = {"render", "id"}},
      {.args = {"mcp"}, .source = engine::ChangeSource::kMcp, .serves = true},
      {.args = {"status"}, .look = true},
      {.args = {"show", "id"}},
      {.args = {"edit", "id"}},
      {.args = {"rm", "id"}},
      {.args = {"history"}, .journal_only = true},
      {.args = {"undo"}},
      {.args = {"restore", "id"}},
      {.args = {"import", "f"}, .source = engine::ChangeSource::kImport},
      {.args = {"export"}},
      {.args = {"completions", "bash"}, .without_vault = true},
      {.args = {"pick"}},
      {.args = {"__complete-ids"}},
      {.args = {"__complete", "ids"}},
      {.args = {"__man-page"}, .without_vault = true},
      {.args = {"sync"}, .source = engine::ChangeSource::kSync, .loads_while_running = true},
  };
  // Makes a new subcommand fail here until it gets a case. Hidden ones count as well, while
  // `help`, which is no row of the table, does not. Only the numbers are compared, so the list
  // must keep to one case per subcommand.
  ASSERT_EQ(cases.size(), command_syntax().size()) << "a subcommand without a case here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
    // Dereferencing is valid because every case names a subcommand, and only a command line that
    // names none leaves the command absent.
    const CliCommand& command = *std::get<Cli>(outcome).command;
    const CliRow& row = command_row(command);
    // An alias leads to the row of the subcommand it stands for: `rm` builds a `Delete` record,
    // whose row carries the name in its alias list rather than as its own name.
    const bool named = row.syntax.name == c.args[0] ||
                       std::find(row.syntax.aliases.begin(), row.syntax.aliases.end(), c.args[0]) !=
                           row.syntax.aliases.end();
    EXPECT_TRUE(named) << row.syntax.name;
    // The compiler cannot catch a row whose `build` and `run` disagree, because `RecordHandler`
    // hides the record type behind a common signature. Calling such a handler would throw from its
    // `std::get`. Comparing the index of the handler's record with that of the command built finds
    // the mismatch without running the handler, so no vault or console is needed.
    EXPECT_EQ(row.run.record(), command.index());
    EXPECT_EQ(row.look.has_value(), c.look);
    // The look is optional, so its record can be read only where there is one. It must take the
    // same record as `run`, since both are called with the same command.
    if (row.look) {
      EXPECT_EQ(row.look->record(), command.index());
    }
    EXPECT_EQ(row.source, c.source);
    EXPECT_EQ(row.without_vault, c.without_vault);
    EXPECT_EQ(row.serves, c.serves);
    EXPECT_EQ(row.journal_only, c.journal_only);
    EXPECT_EQ(row.loads_while_running, c.loads_while_running);
  }
}

}  // namespace
}  // namespace tarnwick::main
