#include "main/arg_parser.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_printing.h"
#include "support/expected_texts.h"

namespace tarnwick::main {
namespace {

using testing::kMore;

const ProgramInfo kTool = {.name = "tool", .version = "2.3.4", .about = "A tool for tests"};

std::string joined(const std::vector<std::string>& texts) {
  std::string text = "[";
  for (const std::string& each : texts) {
    if (text.size() > 1) text += ",";
    text += each;
  }
  return text + "]";
}

// A small table with what the program's own does not use: an optional
// positional, a repeatable option with a default, an option whose name is not
// ASCII. The records are texts that show every value a build function read.
const std::vector<CommandRow<std::string>>& tool_table() {
  static const std::vector<CommandRow<std::string>> table = {
      {.syntax =
           {.name = "copy",
            .about = "Copy a file",
            .options = {{.short_name = 'n',
                         .long_name = "count",
                         .value_name = "N",
                         .help = "How many copies",
                         .default_value = "1",
                         .kind = ValueKind::kU16},
                        {.long_name = "größe", .value_name = "BLOCK-SIZE", .help = "Block size"},
                        {.short_name = 'x',
                         .long_name = "exclude",
                         .value_name = "PATTERN",
                         .default_value = "*.tmp",
                         .repeatable = true}},
            .positionals = {{.value_name = "SOURCE", .help = "The file to copy"},
                            {.value_name = "TARGET", .required = false}}},
       .build = [](const ArgValues& values) -> std::string {
         return "copy " + values.positional(0) + " to " + values.positionals[1].value_or("(none)") +
                " x" + std::to_string(values.u16(0)) +
                " size=" + values.optional_text(1).value_or("(none)") +
                " exclude=" + joined(values.texts(2));
       }},
      {.syntax = {.name = "show",
                  .about = "Show a file",
                  .options = {{.short_name = 'f',
                               .long_name = "format",
                               .value_name = "FORMAT",
                               .required = true}}},
       .build = [](const ArgValues& values) -> std::string { return "show as " + values.text(0); }},
  };
  return table;
}

std::variant<std::optional<std::string>, CliExit> parse(std::vector<std::string> args,
                                                        std::string argv0 = "/usr/bin/tool") {
  args.insert(args.begin(), std::move(argv0));
  return parse_arguments<std::string>(kTool, tool_table(), args);
}

std::string line_of(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += " [" + arg + "]";
  return line;
}

// The named row's own function builds the record, from the values of that
// row's arguments: defaults where nothing was given, a given repeatable option
// in place of its default, the integer's sign rules.
TEST(ParseArguments, TheNamedRowBuildsTheRecord) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> record;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--"}, std::nullopt},
      {{"copy", "a"}, "copy a to (none) x1 size=(none) exclude=[*.tmp]"},
      {{"copy", "a", "b", "-n", "3", "--größe=9", "-x", "*.o", "--exclude", "*.a"},
       "copy a to b x3 size=9 exclude=[*.o,*.a]"},
      {{"copy", "--count=+7", "--", "-a"}, "copy -a to (none) x7 size=(none) exclude=[*.tmp]"},
      {{"show", "-fjson"}, "show as json"},
      {{"show", "--format", "a", "--"}, "show as a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(line_of(c.args));
    const auto outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(outcome))
        << std::get<CliExit>(outcome).err;
    EXPECT_EQ(std::get<std::optional<std::string>>(outcome), c.record);
  }
}

// What the build functions read: each option's values by its row, defaults
// filled in, positionals by their row, absent when not given.
TEST(ChooseCommand, ValuesByRow) {
  std::vector<const CommandSyntax*> syntax;
  for (const auto& row : tool_table()) syntax.push_back(&row.syntax);
  const std::vector<std::string> args = {"tool", "copy", "-x", "a", "src", "-xb"};
  const auto outcome = choose_command(kTool, syntax, args);
  ASSERT_TRUE(std::holds_alternative<ChosenCommand>(outcome));
  EXPECT_EQ(std::get<ChosenCommand>(outcome),
            (ChosenCommand{.row = 0,
                           .values = {.options = {{"1"}, {}, {"a", "b"}},
                                      .positionals = {"src", std::nullopt}}}));
  const std::vector<std::string> show = {"tool", "show", "-f", "x"};
  EXPECT_EQ(std::get<ChosenCommand>(choose_command(kTool, syntax, show)),
            (ChosenCommand{.row = 1, .values = {.options = {{"x"}}, .positionals = {}}}));
}

const std::string kToolHelp =
    "A tool for tests\n"
    "\n"
    "Usage: tool [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  copy  Copy a file\n"
    "  show  Show a file\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// The left column is padded by characters, not bytes: the widest entry, which
// sets the width, has two two-byte letters.
const std::string kCopyHelp =
    "Copy a file\n"
    "\n"
    "Usage: tool copy [OPTIONS] <SOURCE> [TARGET]\n"
    "\n"
    "Arguments:\n"
    "  <SOURCE>  The file to copy\n"
    "  [TARGET]\n"
    "\n"
    "Options:\n"
    "  -n, --count <N>           How many copies [default: 1]\n"
    "      --größe <BLOCK-SIZE>  Block size\n"
    "  -x, --exclude <PATTERN>   [default: *.tmp]\n"
    "  -h, --help                Print help\n";

const std::string kShowHelp =
    "Show a file\n"
    "\n"
    "Usage: tool show --format <FORMAT>\n"
    "\n"
    "Options:\n"
    "  -f, --format <FORMAT>\n"
    "  -h, --help             Print help\n";

// The screens are made from the rows and the program's description; the
// version line names the program, not the file it was started as.
TEST(ParseArguments, HelpAndVersionScreens) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--help"}, kToolHelp},          {{"help"}, kToolHelp},
      {{"help", "copy"}, kCopyHelp},    {{"copy", "a", "b", "-h"}, kCopyHelp},
      {{"show", "--help"}, kShowHelp},  {{"--version"}, "tool 2.3.4\n"},
      {{"-V", "copy"}, "tool 2.3.4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(line_of(c.args));
    const auto outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    EXPECT_EQ(std::get<CliExit>(outcome), (CliExit{.status = 0, .out = c.out, .err = ""}));
  }
  const auto renamed = parse({"--version"}, "/opt/renamed");
  EXPECT_EQ(std::get<CliExit>(renamed).out, "tool 2.3.4\n");
  const auto renamed_help = parse({"help", "show"}, "/opt/renamed");
  EXPECT_NE(std::get<CliExit>(renamed_help).out.find("Usage: renamed show --format <FORMAT>\n"),
            std::string::npos);
}

// Errors that depend on the rows: an optional positional is neither missing
// nor surplus, a required option alone makes no [OPTIONS], a range check, and
// tips drawn from the table's names.
TEST(ParseArguments, ErrorsFollowTheRows) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string copy = "\nUsage: tool copy [OPTIONS] <SOURCE> [TARGET]\n";
  const std::vector<Case> cases = {
      {{"copy"},
       "error: the following required arguments were not provided:\n"
       "  <SOURCE>\n\nUsage: tool copy <SOURCE>\n" +
           kMore},
      {{"copy", "-n", "2"},
       "error: the following required arguments were not provided:\n"
       "  <SOURCE>\n\nUsage: tool copy --count <N> <SOURCE>\n" +
           kMore},
      {{"copy", "a", "b", "c"}, "error: unexpected argument 'c' found\n" + copy + kMore},
      {{"show"},
       "error: the following required arguments were not provided:\n"
       "  --format <FORMAT>\n\nUsage: tool show --format <FORMAT>\n" +
           kMore},
      {{"show", "x"},
       "error: unexpected argument 'x' found\n\n"
       "Usage: tool show --format <FORMAT>\n" +
           kMore},
      {{"copy", "--count", "65536", "a"},
       "error: invalid value '65536' for '--count <N>': 65536 is not in "
       "0..=65535\n" +
           kMore},
      {{"copy", "a", "--größe"},
       "error: a value is required for '--größe <BLOCK-SIZE>' but none was "
       "supplied\n" +
           kMore},
      {{"copy", "a", "--exlude", "*.o"},
       "error: unexpected argument '--exlude' found\n\n"
       "  tip: a similar argument exists: '--exclude'\n" +
           copy + kMore},
      {{"cpy"},
       "error: unrecognized subcommand 'cpy'\n\n"
       "  tip: a similar subcommand exists: 'copy'\n\n"
       "Usage: tool [COMMAND]\n" +
           kMore},
      {{"--formt", "json", "show"},
       "error: unexpected argument '--formt' found\n\n"
       "  tip: 'show --format' exists\n\n"
       "Usage: tool [COMMAND]\n" +
           kMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(line_of(c.args));
    const auto outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    EXPECT_EQ(std::get<CliExit>(outcome), (CliExit{.status = 2, .out = "", .err = c.err}));
  }
}

// A table with flags, aliases and an integer option with a range of its own.
const std::vector<CommandRow<std::string>>& move_table() {
  static const std::vector<CommandRow<std::string>> table = {
      {.syntax = {.name = "move",
                  .aliases = {"mv", "rename"},
                  .about = "Move a file",
                  .options = {{.short_name = 'f',
                               .long_name = "force",
                               .help = "Overwrite the target",
                               .kind = ValueKind::kFlag},
                              {.short_name = 'q', .long_name = "quiet", .kind = ValueKind::kFlag},
                              {.short_name = 'r',
                               .long_name = "retries",
                               .value_name = "N",
                               .default_value = "3",
                               .kind = ValueKind::kInteger,
                               .range = {.min = 1, .max = 9}}},
                  .positionals = {{.value_name = "SOURCE"}}},
       .build = [](const ArgValues& values) -> std::string {
         return "move " + values.positional(0) + " force=" + std::to_string(values.flag(0)) +
                " quiet=" + std::to_string(values.flag(1)) +
                " retries=" + std::to_string(values.integer(2));
       }},
      {.syntax = {.name = "stat", .about = "Show a file's status"},
       .build = [](const ArgValues&) -> std::string { return "stat"; }},
  };
  return table;
}

std::variant<std::optional<std::string>, CliExit> parse_move(std::vector<std::string> args) {
  args.insert(args.begin(), "tool");
  return parse_arguments<std::string>(kTool, move_table(), args);
}

// Every alias runs its row; a flag is set by its long name, or by its letter
// alone or inside a cluster, where the letters after it are options of their
// own; an option's value is the next argument whatever it starts with.
TEST(ParseArguments, FlagsAliasesAndHyphenValues) {
  struct Case {
    std::vector<std::string> args;
    std::string record;
  };
  const std::vector<Case> cases = {
      {{"move", "a"}, "move a force=0 quiet=0 retries=3"},
      {{"mv", "a", "--force"}, "move a force=1 quiet=0 retries=3"},
      {{"rename", "-qf", "a"}, "move a force=1 quiet=1 retries=3"},
      {{"mv", "-qr5", "a"}, "move a force=0 quiet=1 retries=5"},
      {{"mv", "-fr", "+9", "a"}, "move a force=1 quiet=0 retries=9"},
      {{"move", "-r", "4", "--", "-f"}, "move -f force=0 quiet=0 retries=4"},
      {{"stat"}, "stat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(line_of(c.args));
    const auto outcome = parse_move(c.args);
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(outcome))
        << std::get<CliExit>(outcome).err;
    EXPECT_EQ(std::get<std::optional<std::string>>(outcome), c.record);
  }
  // A flag that was given holds one empty text.
  std::vector<const CommandSyntax*> syntax;
  for (const auto& row : move_table()) syntax.push_back(&row.syntax);
  const std::vector<std::string> args = {"tool", "rename", "-q", "a"};
  EXPECT_EQ(
      std::get<ChosenCommand>(choose_command(kTool, syntax, args)),
      (ChosenCommand{.row = 0, .values = {.options = {{}, {""}, {"3"}}, .positionals = {"a"}}}));
}

// A flag refuses a value and a second occurrence; the integer's own range is
// checked, a negative value included; an alias is offered as a similar name and
// reports under its row's name.
TEST(ParseArguments, FlagAliasAndRangeErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string move = "\nUsage: tool move [OPTIONS] <SOURCE>\n";
  const std::vector<Case> cases = {
      {{"move", "--force=yes", "a"},
       "error: unexpected value 'yes' for '--force' found; no more were "
       "expected\n" +
           move + kMore},
      {{"mv", "a", "-qf=yes"},
       "error: unexpected value 'yes' for '--force' found; no more were "
       "expected\n" +
           move + kMore},
      {{"mv", "-f", "a", "-qf"},
       "error: the argument '--force' cannot be used multiple times\n" + move + kMore},
      {{"mv", "-r", "-0001", "a"},
       "error: invalid value '-0001' for '--retries <N>': -1 is not in "
       "1..=9\n" +
           kMore},
      {{"mv", "a", "--retries=10"},
       "error: invalid value '10' for '--retries <N>': 10 is not in 1..=9\n" + kMore},
      {{"mv", "a", "-r", "--force"},
       "error: invalid value '--force' for '--retries <N>': invalid digit "
       "found in string\n" +
           kMore},
      {{"mv", "-f"},
       "error: the following required arguments were not provided:\n"
       "  <SOURCE>\n\nUsage: tool move --force <SOURCE>\n" +
           kMore},
      {{"mvv"},
       "error: unrecognized subcommand 'mvv'\n\n"
       "  tip: a similar subcommand exists: 'mv'\n\n"
       "Usage: tool [COMMAND]\n" +
           kMore},
      {{"renmae"},
       "error: unrecognized subcommand 'renmae'\n\n"
       "  tip: a similar subcommand exists: 'rename'\n\n"
       "Usage: tool [COMMAND]\n" +
           kMore},
      {{"--forc", "mv", "a"},
       "error: unexpected argument '--forc' found\n\n"
       "  tip: 'move --force' exists\n\n"
       "Usage: tool [COMMAND]\n" +
           kMore},
      {{"--", "rename"},
       "error: unexpected argument '--' found\n\n"
       "  tip: subcommand 'rename' exists; to use it, remove the '--' before "
       "it\n\n"
       "Usage: tool [COMMAND]\n" +
           kMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(line_of(c.args));
    const auto outcome = parse_move(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    EXPECT_EQ(std::get<CliExit>(outcome), (CliExit{.status = 2, .out = "", .err = c.err}));
  }
}

// The top-level help lists aliases beside their row, not as rows of their own;
// a flag's line has no value name.
TEST(ParseArguments, HelpShowsAliasesAndFlags) {
  const std::string top =
      "A tool for tests\n"
      "\n"
      "Usage: tool [COMMAND]\n"
      "\n"
      "Commands:\n"
      "  move  Move a file (aliases: mv, rename)\n"
      "  stat  Show a file's status\n"
      "  help  Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n";
  const std::string move =
      "Move a file\n"
      "\n"
      "Usage: tool move [OPTIONS] <SOURCE>\n"
      "\n"
      "Arguments:\n"
      "  <SOURCE>\n"
      "\n"
      "Options:\n"
      "  -f, --force        Overwrite the target\n"
      "  -q, --quiet\n"
      "  -r, --retries <N>  [default: 3]\n"
      "  -h, --help         Print help\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--help"}, top},
      {{"help", "mv"}, move},
      {{"rename", "-fh"}, move},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(line_of(c.args));
    const auto outcome = parse_move(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    EXPECT_EQ(std::get<CliExit>(outcome), (CliExit{.status = 0, .out = c.out, .err = ""}));
  }
}

// Usage lines name the program by the last path component of argv[0], shown
// as valid UTF-8; the program's own name stands in for an empty one.
TEST(UsageName, LastPathComponentOrTheFallback) {
  struct Case {
    std::string argv0;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tool", "tool"}, {"./bin/snip", "snip"}, {"/opt/tools/", "tools"},
      {"", "fallback"}, {"/", "fallback"},      {"/x/caf\xe9", "caf\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(usage_name(c.argv0, "fallback"), c.expected);
  }
}

// Jaro similarity decides the tips; the 0.7 threshold sits between these rows.
TEST(JaroSimilarity, KnownValues) {
  struct Case {
    std::string a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {"", "", 1.0},
      {"a", "", 0.0},
      {"search", "search", 1.0},
      {"serch", "search", (1.0 + 5.0 / 6.0 + 1.0) / 3.0},
      {"prot", "port", (1.0 + 1.0 + 0.75) / 3.0},
      {"martha", "marhta", (1.0 + 1.0 + 5.0 / 6.0) / 3.0},
      {"dixon", "dicksonx", 0.7666666666666666},
      {"abc", "xyz", 0.0},
      {"a", "a", 1.0},
      {"ab", "ba", 0.0},
      {"é", "é", 1.0},
      {"éa", "ea", 2.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_NEAR(jaro_similarity(c.a, c.b), c.expected, 1e-12);
    EXPECT_NEAR(jaro_similarity(c.b, c.a), c.expected, 1e-12);
  }
}

}  // namespace
}  // namespace tarnwick::main
