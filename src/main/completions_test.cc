/*
 * Checks the generated completion scripts, key bindings and man page as plain text, by searching
 * for the pieces they must or must not hold; no shell is started. A small fixed command table is
 * turned into the pointer rows the generators take and passed on with a made-up program name, so
 * most expected strings can be worked out from this file. The test for unfilled placeholders and
 * the last man page test also read the program's own table, and so follow its changes.
 */
#include "main/completions.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli.h"
#include "main/man_page.h"

namespace tarnwick::main {
namespace {

// Kept at namespace scope because the table's rows refer to these words and do not own them; the
// array has to outlive every use of the table.
constexpr std::string_view kColours[] = {"red", "blue"};

// A small table of its own: what the scripts and the page are made of, whatever rows the
// program's table has.
constexpr std::string_view kModes[] = {"fast", "slow"};

// Between them the rows reach each way a value is offered. `paint` has an alias, an option with
// choices, a flag, an id and a file; `fix` has a language option, a deleted id and a positional
// with suggestions only, which are offered because it has no choices. `__secret` is there to be
// left out. The vector is static since syntax() hands out pointers into it.
const std::vector<CommandSyntax>& table() {
  static const std::vector<CommandSyntax> commands = {
      {.name = "paint",
       .aliases = {"pt"},
       .about = "Paint it",
       .options = {{.short_name = 'c',
                    .long_name = "colour",
                    .value_name = "COLOUR",
                    .help = "Which one",
                    .choices = kColours},
                   {.long_name = "dry", .help = "Only say", .kind = ValueKind::kFlag}},
       .positionals = {{.value_name = "ID"}, {.value_name = "FILE", .required = false}}},
      {.name = "fix",
       .about = "Fix one",
       .options = {{.short_name = 'l', .long_name = "language", .value_name = "LANGUAGE"}},
       .positionals = {{.value_name = "ID", .completes_deleted_ids = true},
                       {.value_name = "MODE", .required = false, .suggestions = kModes}}},
      {.name = "__secret", .about = "Hidden", .hidden = true},
  };
  return commands;
}

// Hidden rows are passed along too: dropping them is the generators' task, and the tests check
// that they do.
std::vector<const CommandSyntax*> syntax() {
  std::vector<const CommandSyntax*> rows;
  for (const CommandSyntax& command : table()) rows.push_back(&command);
  return rows;
}

// The hyphen matters: shell function names turn it into an underscore, giving `_paint_tool`, while
// the command itself stays `paint-tool`.
constexpr ProgramInfo kProgram = {.name = "paint-tool", .version = "2.0", .about = "Paints"};

// Guards that each script carries every visible row, its values and its id lookup, and
// never a hidden row.
TEST(CompletionScriptTest, EachShellCarriesTheTable) {
  // Case patterns pair each name of a subcommand with the word or position after it. For the first
  // positional of `paint`, names paint and pt with index 0 give 'paint 0'|'pt 0'; `fix` has no
  // alias, so its second gives 'fix 1' alone. The strings include line breaks and indentation, so
  // a change of layout in the generator fails here as well.
  const struct {
    std::string shell;
    std::vector<std::string> wanted;
  } rows[] = {
      {"bash",
       {"complete -F _paint_tool paint-tool", "'paint pt fix help -h --help -V --version'",
        "'paint -c'|'paint --colour'|'pt -c'|'pt --colour')", "compgen -W 'red blue'",
        "'-c --colour --dry -h --help'",
        "'paint 0'|'pt 0')\n      _paint_tool_values \"$program\" ids \"$cur\"",
        "'paint 1'|'pt 1')\n      compopt -o filenames", "__complete \"$2\" --shell bash --",
        "printf -v REPLY %q", "_paint_tool_unquoted \"$3\"",
        "'fix 0')\n      _paint_tool_values \"$program\" deleted \"$cur\"",
        "'fix 1')\n      COMPREPLY=($(compgen -W 'fast slow'",
        "'fix -l'|'fix --language')\n        _paint_tool_values \"$program\" languages"}},
      {"zsh",
       {"#compdef paint-tool", "'paint:Paint it'", "'pt:Paint it'", "compadd -- red blue",
        "'--colour:Which one'", "'paint 1'|'pt 1')\n      _files", "compdef _paint_tool paint-tool",
        "_paint_tool_values languages 'language'",
        "'fix 0')\n      _paint_tool_values deleted 'deleted snippet'", "compadd -- fast slow",
        "--shell zsh -- \"${(Q)PREFIX}\""}},
      {"fish",
       {"complete -c paint-tool -n __fish_use_subcommand -a paint -d 'Paint it'",
        "-n '__fish_seen_subcommand_from paint pt' -s c -l colour -x -a 'red blue' -d 'Which one'",
        "-l dry -d 'Only say'", "-a '(_paint_tool_values ids)'", " -F\n",
        "-s l -l language -x -a '(_paint_tool_values languages)'",
        "-a '(_paint_tool_values deleted)'", "-a 'fast slow'"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shell);
    const std::optional<std::string> script = completion_script(row.shell, kProgram, syntax());
    // Has to stop the test, as the script is dereferenced below.
    ASSERT_TRUE(script);
    for (const std::string& wanted : row.wanted) {
      EXPECT_NE(script->find(wanted), std::string::npos) << wanted << "\n" << *script;
    }
    // Searches the whole script, so a hidden name fails the test wherever it turns up: in the
    // subcommand words, a case pattern or a description.
    EXPECT_EQ(script->find("__secret"), std::string::npos);
  }
  EXPECT_FALSE(completion_script("tcsh", kProgram, syntax()));
}

TEST(CompletionScriptTest, WidgetsRunPickAndBindCtrlXCtrlP) {
  // Each shell writes the same two keys in its own notation, and the bound function is the
  // program's function name with `_pick` added.
  const std::pair<std::string, std::string> rows[] = {
      {"bash", "bind -x '\"\\C-x\\C-p\": _paint_tool_pick'"},
      {"zsh", "bindkey '^X^P' _paint_tool_pick"},
      {"fish", "bind \\cx\\cp _paint_tool_pick"},
  };
  for (const auto& [shell, binding] : rows) {
    SCOPED_TRACE(shell);
    const std::optional<std::string> widget = pick_widget(shell, "paint-tool");
    ASSERT_TRUE(widget);
    EXPECT_NE(widget->find(binding), std::string::npos) << *widget;
    EXPECT_NE(widget->find("paint-tool pick"), std::string::npos) << *widget;
  }
  EXPECT_FALSE(pick_widget("tcsh", "paint-tool"));
}

// Guards the embedded templates against a part left unfilled: no script or key binding of
// any shell, for this table or the program's own, keeps an `@name@`.
TEST(CompletionScriptTest, EveryTemplatePartIsFilled) {
  // Matches the lower-case names with underscores that the generators pass as template parts, such
  // as `value_cases`.
  const std::regex placeholder("@[a-z_]+@");
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    // The scripts are dereferenced unchecked, which relies on all three shells being known to both
    // functions.
    const std::string scripts[] = {*completion_script(shell, kProgram, syntax()),
                                   *completion_script(shell, program_info(), command_syntax()),
                                   *pick_widget(shell, "paint-tool")};
    for (const std::string& script : scripts) {
      EXPECT_FALSE(std::regex_search(script, placeholder)) << script;
    }
  }
}

TEST(ManPageTest, ListsEveryVisibleCommandInRoff) {
  const std::string page = man_page(kProgram, syntax());
  EXPECT_TRUE(page.starts_with(".TH PAINT\\-TOOL 1 \"\" \"paint\\-tool 2.0\" \"User Commands\"\n"));
  // The synopsis shows the rules for brackets: options and the optional FILE stand in them, the
  // required ID does not, and the flag has no value name. Backslashes are doubled for C++, so the
  // page itself holds `\-` for a hyphen.
  for (const char* wanted :
       {".SH NAME\npaint\\-tool \\- Paints\n",
        ".TP\n\\fBpaint\\-tool paint\\fR [\\fB\\-\\-colour\\fR \\fICOLOUR\\fR] [\\fB\\-\\-dry\\fR] "
        "\\fIID\\fR [\\fIFILE\\fR]\nPaint it.\nAlso run as \\fBpt\\fR.\n",
        ".TP\n\\fB\\-c\\fR, \\fB\\-\\-colour\\fR \\fICOLOUR\\fR\nWhich one. One of: red, "
        "blue.\n"}) {
    EXPECT_NE(page.find(wanted), std::string::npos) << wanted << "\n" << page;
  }
  // Looks for the name without its underscores, so that the check does not depend on how the page
  // would write them.
  EXPECT_EQ(page.find("secret"), std::string::npos);
}

// The program's own page names every subcommand of its table.
TEST(ManPageTest, TheProgramsPageNamesEverySubcommand) {
  const std::string page = man_page(program_info(), command_syntax());
  for (const CommandSyntax* command : command_syntax()) {
    // The closing `\fR` right after the name keeps a longer name that starts with this one from
    // counting as a match.
    const std::string shown = "\\fBtarnwick\\-snippet " + std::string(command->name) + "\\fR";
    // Compares both ways: a visible command must be found, and a hidden one must not.
    EXPECT_EQ(page.find(shown) != std::string::npos, !command->hidden) << command->name;
  }
}

}  // namespace
}  // namespace tarnwick::main
