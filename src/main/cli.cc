/*
 * Declares every subcommand in one table and turns an argument vector into a record of one of
 * them. A row joins the syntax to a build function, which fills the record from the parsed values,
 * and to a run handler, which receives that record. parse_command_line gives the table to
 * parse_arguments and returns either an early exit or the record; command_row then finds the row
 * again from the record's type. The completion script and the manual page are made from the same
 * rows, so a change to a row's syntax reaches them as well.
 */
#include "main/cli.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "interop/import.h"
#include "main/capture.h"
#include "main/completion_values.h"
#include "main/completions.h"
#include "main/editing.h"
#include "main/man_page.h"
#include "main/pick.h"
#include "main/styled_text.h"
#include "main/sync_command.h"
#include "main/transfer.h"
#include "mcp/mcp_server.h"
#include "ui/hud_server.h"

namespace tarnwick::main {

namespace {

// The three escaped bytes are the UTF-8 form of an em dash. The space after the last one matters:
// a hex escape takes in as many hex digits as follow it, so a letter from a to f placed there
// would become part of the escape.
constexpr ProgramInfo kProgram = {
    .name = "tarnwick-snippet",
    // From the build: the project's version, written once in CMakeLists.txt.
    .version = TARNWICK_VERSION,
    .about =
        "Tarnwick Snippet Studio \xe2\x80\x94 (Sub-ms Code Snippet & "
        "Context Engine)",
};

// Rows that several subcommands share.
constexpr OptionRow kVars = {
    .short_name = 'v', .long_name = "vars", .value_name = "NAME=VALUE", .repeatable = true};
// show and pick: every value needs its "=", and may come from a file.
constexpr OptionRow kValueVars = {
    .short_name = 'v',
    .long_name = "vars",
    .value_name = "NAME=VALUE",
    .help = "A variable's value; NAME=@FILE reads it from FILE, @@ starts it with @",
    .repeatable = true,
    .kind = ValueKind::kAssignment};
// Sharing a row does not share its position. The tag is option 1 in search but option 0 in list,
// so each build function has to count within its own list of options.
constexpr OptionRow kTag = {
    .long_name = "tag", .value_name = "TAG", .help = "Only snippets with this tag"};
// A flag without a value, read with flag() at the position it has in each subcommand: 2 in search
// and list, 0 in status, 1 in show and history.
constexpr OptionRow kJson = {
    .long_name = "json", .help = "Print the result as JSON", .kind = ValueKind::kFlag};
constexpr PositionalRow kId = {.value_name = "ID"};
constexpr std::string_view kExportFormats[] = {"vault", "markdown"};
constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};
// Offered for sync's first positional as suggestions, not as choices like the shells and export
// formats above, so the check of the action belongs to the code that runs sync.
constexpr std::string_view kSyncActions[] = {"init", "status", "key"};
// The numbers of changes `history` may be asked to show.
constexpr IntegerRange kHistoryLimits = {.min = 1, .max = 10000};
// `-n <N>` of search and list: how many results to print.
constexpr OptionRow kResultLimit = {.short_name = 'n',
                                    .long_name = "limit",
                                    .value_name = "N",
                                    .help = "Print only the first N",
                                    .kind = ValueKind::kInteger,
                                    .range = {.min = 1, .max = INT64_MAX}};

// Keeps "not given" apart from a number, so that no limit is not mistaken for a limit of some
// size. The cast relies on the option's range having kept negatives out: -1 would turn into the
// largest size_t. Both callers pass the position of kResultLimit, whose range starts at 1.
std::optional<std::size_t> optional_count(const ArgValues& values, std::size_t option) {
  if (!values.optional_text(option)) return std::nullopt;
  return static_cast<std::size_t>(values.integer(option));
}

// The result points into the caller's string and owns nothing, so the optional passed in must
// outlive it. The handlers pass fields of their record, which lives through the whole call; a
// temporary would leave the view dangling. A string that is present but empty stays present.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

// Prints what a subcommand without the vault makes, at once.
int print_text(const Console& console, std::string_view text) {
  *console.out << text;
  // The flush has to come before the stream is tested. Text still in the buffer has not failed
  // yet, so a write error such as a full disk could otherwise show up only after 0 had been
  // returned.
  console.out->flush();
  return *console.out ? 0 : 1;
}

// The subcommands in the order the help lists them. Each build function reads
// its row's options and positionals by their position in the row; each handler
// takes the record its build function makes.
const std::vector<CliRow>& command_table() {
  // Built on the first call and kept until the program ends. command_row returns references to its
  // rows and command_syntax returns pointers into them, so the vector must stay static and must
  // not grow or be rebuilt after that first call.
  static const std::vector<CliRow> table = {
      {.syntax = {.name = "ui",
                  .about = "Launch the zero-electron Web HUD dashboard",
                  .options = {{.short_name = 'p',
                               .long_name = "port",
                               .value_name = "PORT",
                               .default_value = "7575",
                               .kind = ValueKind::kU16},
                              {.long_name = "allow-origin",
                               .value_name = "ORIGIN",
                               .help = "Also let pages from this origin call "
                                       "the API (repeatable)",
                               .repeatable = true}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // The port can be read without a check for absence because its row has a default. The
         // origins are repeatable and so come back as a list, from option 1.
         return Ui{.port = values.u16(0), .allowed_origins = values.texts(1)};
       },
       .run =
           [](const Ui& ui, const Invocation& at) {
             // The handler's exit status comes from the Result: 0 when start_web_hud ends well,
             // otherwise the 1 that report_failure returns after printing the message to
             // std::cerr. The console in the invocation is not used here.
             const Result<void> served = ui::start_web_hud(
                 at.vault(), ui::HudOptions{.port = ui.port,
                                            .allowed_origins = ui.allowed_origins,
                                            .colour = banner_colour_from_environment()});
             return served.ok() ? 0 : report_failure(served.error().message);
           },
       .source = engine::ChangeSource::kHud,
       .serves = true},
      {.syntax =
           {.name = "search",
            .about = "Fast sub-millisecond search across code snippets, "
                     "shell scripts, and templates",
            .options = {{.short_name = 'l', .long_name = "language", .value_name = "LANGUAGE"},
                        kTag,
                        kJson,
                        {.long_name = "fuzzy",
                         .help =
                             "Rank by a forgiving match: typos, missing letters, any word order",
                         .kind = ValueKind::kFlag},
                        kResultLimit},
            .positionals = {{.value_name = "QUERY", .help = "Keyword, tag, or function name"}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // Positionals and options are numbered separately, each from 0, so both positional(0) and
         // optional_text(0) are right here. For "search -l bash tar", the query is "tar" and the
         // language is "bash". Inserting an option in the middle of the row shifts the numbers of
         // all those after it, and they have to be changed here too.
         return Search{.query = values.positional(0),
                       .language = values.optional_text(0),
                       .tag = values.optional_text(1),
                       .json = values.flag(2),
                       .fuzzy = values.flag(3),
                       .limit = optional_count(values, 4)};
       },
       .run =
           [](const Search& search, const Invocation& at) {
             // Language and tag have the same type, so swapping these two arguments would still
             // compile and would filter by the wrong field.
             return run_search(at.vault(), at.console, search.query, view(search.language),
                               view(search.tag), search.json,
                               SearchChoices{.fuzzy = search.fuzzy, .limit = search.limit});
           }},
      {.syntax =
           {.name = "add",
            .about = "Add a new snippet or parameterized template to the "
                     "local vault",
            .options =
                {{.short_name = 't', .long_name = "title", .value_name = "TITLE", .required = true},
                 {.short_name = 'c',
                  .long_name = "code",
                  .value_name = "CODE",
                  .help = "Without it: read from standard input, or from the editor on a terminal"},
                 {.short_name = 'l',
                  .long_name = "language",
                  .value_name = "LANGUAGE",
                  .default_value = "bash"},
                 {.long_name = "tags",
                  .value_name = "TAGS",
                  .help = "Comma-separated list of tags"},
                 {.short_name = 'd',
                  .long_name = "description",
                  .value_name = "DESCRIPTION",
                  .default_value = ""}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // Title, language and description are read as plain text because the title is required
         // and the other two have defaults. Code and tags have neither, so they stay optional, and
         // an absent code is what the handler uses to choose another source for it.
         return Add{.title = values.text(0),
                    .code = values.optional_text(1),
                    .language = values.text(2),
                    .tags = values.optional_text(3),
                    .description = values.text(4)};
       },
       .run =
           [](const Add& add, const Invocation& at) {
             // Without --code the code comes from standard input or the editor.
             if (!add.code) return run_add_captured(at.vault(), at.console, add);
             // The dereference depends on the return just above: from here on the code is known to
             // be present. That test asks whether a code was given, not whether it has any
             // characters.
             return run_add(at.vault(), at.console, add.title, *add.code, add.language, add.tags,
                            add.description);
           }},
      {.syntax = {.name = "list",
                  .about = "List all saved code snippets and templates",
                  .options = {kTag,
                              {.short_name = 'l',
                               .long_name = "language",
                               .value_name = "LANGUAGE",
                               .help = "Only snippets in this language"},
                              kJson,
                              kResultLimit}},
       .build = [](const ArgValues& values) -> CliCommand {
         // Here the tag comes first, at 0, and the language second, at 1, the reverse of their
         // order in search. The numbers follow this row's own list of options.
         return List{.tag = values.optional_text(0),
                     .language = values.optional_text(1),
                     .json = values.flag(2),
                     .limit = optional_count(values, 3)};
       },
       .run =
           [](const List& list, const Invocation& at) {
             // run_list wants the language before the tag, although the row and the record have
             // the tag first. The arguments are matched by name for that reason and should not be
             // reordered to look like the record.
             return run_list(at.vault(), at.console, view(list.language), view(list.tag), list.json,
                             list.limit);
           },
       .look =
           [](const List& list, const Look& look) {
             // The counterpart of run that answers from a summary and is given no engine. It
             // passes on the same filters, JSON flag and limit as run does, so a new option for
             // list has to be added in both places or the two answers will differ.
             return run_list_summary(look.summary, look.console, view(list.language),
                                     view(list.tag), list.json, list.limit);
           }},
      {.syntax = {.name = "render",
                  .about = "Render a parameterized template with variable "
                           "substitutions (e.g. key=val)",
                  .options = {kVars},
                  .positionals = {kId}},
       .build = [](const ArgValues& values) -> CliCommand {
         // Both numbers are 0 because the id is the first positional and the variables are the
         // first option. The variables here use kVars, which does not ask for the assignment kind
         // that show and pick get from kValueVars.
         return Render{.id = values.positional(0), .vars = values.texts(0)};
       },
       .run =
           [](const Render& render, const Invocation& at) {
             return run_render(at.vault(), at.console, render.id, render.vars);
           }},
      {.syntax = {.name = "mcp",
                  .about = "Start the AI Model Context Protocol (MCP) server "
                           "over stdio"},
       .build = [](const ArgValues&) -> CliCommand { return Mcp{}; },
       .run =
           [](const Mcp&, const Invocation& at) {
             // The server is a local object, so it lives exactly as long as run_stdio runs.
             // Nothing comes back from that call, which is why the exit status is 0 whenever it
             // returns.
             mcp::McpServer server{.engine = at.vault()};
             mcp::run_stdio(server);
             return 0;
           },
       .source = engine::ChangeSource::kMcp,
       .serves = true},
      {.syntax = {.name = "status", .about = "Display the storage status", .options = {kJson}},
       .build = [](const ArgValues& values) -> CliCommand {
         return Status{.json = values.flag(0)};
       },
       .run =
           [](const Status& status, const Invocation& at) {
             return run_status_report(at.vault(), at.console, status.json);
           },
       .look =
           [](const Status& status, const Look& look) {
             // Unlike the summary handler of list, this one also passes on look.vault, since the
             // report needs more than the summary alone.
             return run_status_summary(look.summary, look.vault, look.console, status.json);
           }},
      {.syntax = {.name = "show",
                  .about = "Show one snippet in full, a template with the "
                           "given variables filled in",
                  .options = {kValueVars,
                              kJson,
                              {.long_name = "allow-unfilled",
                               .help = "Print it even with placeholders left unfilled",
                               .kind = ValueKind::kFlag}},
                  .positionals = {kId}},
       .build = [](const ArgValues& values) -> CliCommand {
         // Options in row order: the variables at 0, the shared JSON flag at 1 and allow-unfilled
         // at 2. The whole record goes to run_show, so a field added here reaches it without a
         // change to the handler.
         return Show{.id = values.positional(0),
                     .vars = values.texts(0),
                     .json = values.flag(1),
                     .allow_unfilled = values.flag(2)};
       },
       .run = [](const Show& show,
                 const Invocation& at) { return run_show(at.vault(), at.console, show); }},
      {.syntax = {.name = "edit",
                  .about = "Edit a snippet: change the fields given, or open "
                           "it in an editor",
                  .options = {{.short_name = 't',
                               .long_name = "title",
                               .value_name = "TITLE",
                               .help = "New title"},
                              {.short_name = 'c',
                               .long_name = "code",
                               .value_name = "CODE",
                               .help = "New code"},
                              {.short_name = 'l',
                               .long_name = "language",
                               .value_name = "LANGUAGE",
                               .help = "New language"},
                              {.long_name = "tags",
                               .value_name = "TAGS",
                               .help = "New comma-separated list of tags"},
                              {.short_name = 'd',
                               .long_name = "description",
                               .value_name = "DESCRIPTION",
                               .help = "New description"}},
                  .positionals = {kId}},
       .build = [](const ArgValues& values) -> CliCommand {
         // No option of this row has a default, unlike those of add. An absent field must stay
         // absent, since that is how a field to leave alone differs from one to change: with only
         // "-t New", the title is set and the other four are empty optionals. Giving the language
         // a default of "bash", as add does, would lose that difference.
         return Edit{.id = values.positional(0),
                     .title = values.optional_text(0),
                     .code = values.optional_text(1),
                     .language = values.optional_text(2),
                     .tags = values.optional_text(3),
                     .description = values.optional_text(4)};
       },
       .run = [](const Edit& edit,
                 const Invocation& at) { return run_edit(at.vault(), at.console, edit); }},
      {.syntax =
           {.name = "delete", .aliases = {"rm"}, .about = "Delete a snippet", .positionals = {kId}},
       .build = [](const ArgValues& values) -> CliCommand {
         // The alias rm belongs to the syntax alone. Either name gives the same Delete record, so
         // command_row finds this row for both.
         return Delete{.id = values.positional(0)};
       },
       .run = [](const Delete& remove,
                 const Invocation& at) { return run_delete(at.vault(), at.console, remove.id); }},
      {.syntax = {.name = "history",
                  .about = "Show the latest changes to the vault",
                  .options = {{.short_name = 'n',
                               .long_name = "limit",
                               .value_name = "N",
                               .help = "How many changes to show",
                               .default_value = "20",
                               .kind = ValueKind::kInteger,
                               .range = kHistoryLimits},
                              kJson,
                              {.long_name = "diff",
                               .help = "Show the fields each change changed, before and after",
                               .kind = ValueKind::kFlag}},
                  .positionals = {{.value_name = "ID",
                                   .help = "Only the changes to this snippet",
                                   .required = false}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // The id may be left out, so the optional itself is taken from positionals[0] instead of
         // calling positional(0), as the rows with a mandatory id do. Indexing like this needs a
         // slot for each declared positional, also for one that was not given. The limit has a
         // default of 20 and a range of 1 to 10000, so it needs no optional, and the cast to an
         // unsigned type loses nothing within that range.
         return History{.id = values.positionals[0],
                        .limit = static_cast<std::size_t>(values.integer(0)),
                        .json = values.flag(1),
                        .diff = values.flag(2)};
       },
       .run = [](const History& history,
                 const Invocation& at) { return run_history(at.vault(), at.console, history); },
       .journal_only = true},
      {.syntax = {.name = "undo", .about = "Undo the last change to the vault"},
       .build = [](const ArgValues&) -> CliCommand { return Undo{}; },
       .run = [](const Undo&, const Invocation& at) { return run_undo(at.vault(), at.console); }},
      {.syntax = {.name = "restore",
                  .about = "Bring back a deleted snippet",
                  .positionals = {{.value_name = "ID", .completes_deleted_ids = true}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // The positional is written out instead of reusing kId because it completes the ids of
         // deleted snippets, the ones that can be brought back, and kId does not set that.
         return Restore{.id = values.positional(0)};
       },
       .run = [](const Restore& restore,
                 const Invocation& at) { return run_restore(at.vault(), at.console, restore.id); }},
      // Moving snippets in and out, and fitting in with the shell.
      {.syntax = {.name = "import",
                  .about = "Import snippets from a vault file, pet's TOML or a VS Code snippet "
                           "file",
                  .options = {{.short_name = 'f',
                               .long_name = "format",
                               .value_name = "FORMAT",
                               .help = "The file's format; auto decides by its content",
                               .default_value = "auto",
                               .choices = interop::kImportFormatNames},
                              {.long_name = "replace",
                               .help = "Make the vault hold exactly the file's snippets, as one "
                                       "change that undo takes back",
                               .kind = ValueKind::kFlag}},
                  .positionals = {{.value_name = "FILE", .help = "The file to import"}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // The format always has a text, "auto" when none is given, so it is read without an
         // optional. The replace flag is option 1, after the format.
         return Import{
             .file = values.positional(0), .format = values.text(0), .replace = values.flag(1)};
       },
       .run = [](const Import& import,
                 const Invocation& at) { return run_import(at.vault(), at.console, import); },
       .source = engine::ChangeSource::kImport},
      {.syntax = {.name = "export",
                  .about = "Export the vault as a vault file or a Markdown document",
                  .options = {{.short_name = 'f',
                               .long_name = "format",
                               .value_name = "FORMAT",
                               .default_value = "vault",
                               .choices = kExportFormats},
                              {.long_name = "allow-secrets",
                               .help = "Export snippets that look like credentials without "
                                       "asking",
                               .kind = ValueKind::kFlag}},
                  .positionals = {{.value_name = "FILE",
                                   .help = "Where to write it; standard output when absent",
                                   .required = false}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // The file stays optional on purpose: its absence is what asks for standard output. The
         // format falls back to "vault", which has to remain one of kExportFormats.
         return Export{.file = values.positionals[0],
                       .format = values.text(0),
                       .allow_secrets = values.flag(1)};
       },
       .run = [](const Export& exported,
                 const Invocation& at) { return run_export(at.vault(), at.console, exported); }},
      {.syntax = {.name = "completions",
                  .about = "Print a shell's completion script, or with --widget its pick key "
                           "binding",
                  .options = {{.long_name = "widget",
                               .help = "Print a key binding (Ctrl-X Ctrl-P) that inserts a "
                                       "picked snippet into the command line",
                               .kind = ValueKind::kFlag}},
                  .positionals = {{.value_name = "SHELL", .choices = kShells}}},
       .build = [](const ArgValues& values) -> CliCommand {
         return Completions{.shell = values.positional(0), .widget = values.flag(0)};
       },
       .run =
           [](const Completions& completions, const Invocation& at) {
             // Both branches give an optional script for the shell, and only the second needs the
             // syntax of all subcommands. It calls command_table again from inside a handler,
             // which works because handlers run after the table is complete. The same call in a
             // row's initializer would enter the static's initialization a second time, which is
             // undefined behaviour.
             std::optional<std::string> script =
                 completions.widget
                     ? pick_widget(completions.shell, program_info().name)
                     : completion_script(completions.shell, program_info(), command_syntax());
             // This test has to precede the dereference below, for the widget as much as for the
             // completion script, since either can come back empty.
             if (!script) return report_error(at.console, "unknown shell " + completions.shell);
             return print_text(at.console, *script);
           },
       .without_vault = true},
      {.syntax = {.name = "pick",
                  .about = "Pick a snippet (fzf when installed), fill in its variables and "
                           "print it",
                  .options = {{.long_name = "copy",
                               .help = "Also put it on the clipboard",
                               .kind = ValueKind::kFlag},
                              kValueVars},
                  .positionals = {{.value_name = "QUERY",
                                   .help = "Only snippets that match this search",
                                   .required = false}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // The copy flag is option 0 and the variables are option 1, so this row reads its
         // variables at a different number from render and show, which have them at 0.
         return Pick{
             .query = values.positionals[0], .copy = values.flag(0), .vars = values.texts(1)};
       },
       .run = [](const Pick& pick,
                 const Invocation& at) { return run_pick(at.vault(), at.console, pick); }},
      {.syntax = {.name = "__complete-ids",
                  .about = "Print the ids that start with the prefix",
                  .positionals = {{.value_name = "PREFIX", .required = false}},
                  .hidden = true},
       .build = [](const ArgValues& values) -> CliCommand {
         // A missing prefix becomes an empty string, so the handler has a single case to deal with
         // and the record needs no optional.
         return CompleteIds{.prefix = values.positionals[0].value_or("")};
       },
       .run =
           [](const CompleteIds& complete, const Invocation& at) {
             return run_complete_ids(at.vault(), at.console, complete.prefix);
           }},
      {.syntax = {.name = "__complete",
                  .about = "Print the values of a kind that start with the prefix",
                  .options = {{.long_name = "shell", .value_name = "SHELL", .choices = kShells}},
                  .positionals = {{.value_name = "KIND", .choices = kCompletionKinds},
                                  {.value_name = "PREFIX", .required = false}},
                  .hidden = true},
       .build = [](const ArgValues& values) -> CliCommand {
         // The kind is mandatory and read with positional(0), while the prefix is the second
         // positional and may be missing. The shell has no default in its row, so an absent one
         // becomes an empty string here.
         return CompleteValues{.kind = values.positional(0),
                               .prefix = values.positionals[1].value_or(""),
                               .shell = values.optional_text(0).value_or("")};
       },
       .run =
           [](const CompleteValues& complete, const Invocation& at) {
             return run_complete_values(at.vault(), at.console, complete);
           }},
      {.syntax = {.name = "__man-page", .about = "Print the manual page", .hidden = true},
       .build = [](const ArgValues&) -> CliCommand { return ManPage{}; },
       .run =
           [](const ManPage&, const Invocation& at) {
             // The syntax passed on includes the hidden rows, this one among them. Each carries
             // its hidden flag, so leaving them out of the page is up to man_page.
             return print_text(at.console, man_page(program_info(), command_syntax()));
           },
       .without_vault = true},
      {.syntax = {.name = "sync",
                  .about = "Sync the vault through a git remote, merging by snippet",
                  .options = {{.long_name = "encrypt",
                               .help = "For init: the remote holds the vault encrypted, with a "
                                       "key made here",
                               .kind = ValueKind::kFlag},
                              {.long_name = "key",
                               .value_name = "FILE",
                               .help = "For init: the key of an encrypted remote, as sync key "
                                       "export wrote it"},
                              {.long_name = "convert",
                               .help = "For init --encrypt: a remote that holds a clear vault "
                                       "takes the encrypted one in its place",
                               .kind = ValueKind::kFlag},
                              {.long_name = "allow-secrets",
                               .help = "Push to a clear remote snippets that look like "
                                       "credentials",
                               .kind = ValueKind::kFlag}},
                  .positionals = {{.value_name = "ACTION",
                                   .help = "none: fetch, merge, push; init: set up sync with "
                                           "REMOTE; status: what is not yet pushed; key export "
                                           "[FILE]: the key of an encrypted remote",
                                   .required = false,
                                   .suggestions = kSyncActions},
                                  {.value_name = "REMOTE",
                                   .help = "For init: any URL or path that git accepts",
                                   .required = false},
                                  {.value_name = "FILE",
                                   .help = "For key export: where to write the key (standard "
                                           "output when absent)",
                                   .required = false}}},
       .build = [](const ArgValues& values) -> CliCommand {
         // The three positionals are filled strictly in order, whatever the action. For "sync init
         // URL" the second word is the remote, but for "sync key export out.key" the action is
         // "key", the remote field holds the word "export" and the file is "out.key". Code that
         // reads the record has to look at the action before it takes the remote as a location.
         return Sync{.action = values.positionals[0],
                     .remote = values.positionals[1],
                     .file = values.positionals[2],
                     .encrypt = values.flag(0),
                     .key_file = values.optional_text(1),
                     .convert = values.flag(2),
                     .allow_secrets = values.flag(3)};
       },
       .run =
           [](const Sync& sync, const Invocation& at) {
             // Readiness is passed as a function, so vault_ready is called when the sync code asks
             // for it and not before the sync starts. The lambda holds the invocation by reference
             // and must not be kept after this handler returns.
             return run_sync_command(at.vault(), at.console, sync,
                                     [&at] { return at.vault_ready(); });
           },
       .source = engine::ChangeSource::kSync,
       .loads_while_running = true},
  };
  return table;
}

}  // namespace

const ProgramInfo& program_info() {
  return kProgram;
}

// Lists the syntax of every row in table order, hidden ones included. The pointers refer to the
// static table, so callers may keep them but must not delete them.
std::vector<const CommandSyntax*> command_syntax() {
  std::vector<const CommandSyntax*> syntax;
  // The loop variable has to be a reference. With a copy of the row, each pointer stored would
  // refer to an object that is gone at the end of its turn.
  for (const CliRow& row : command_table()) syntax.push_back(&row.syntax);
  return syntax;
}

const CliRow& command_row(const CliCommand& command) {
  for (const CliRow& row : command_table()) {
    // record() is compared with the index of the alternative the variant holds, so the match is by
    // record type and not by subcommand name. Each record type therefore needs a row of its own:
    // if two rows took the same one, the first would be returned for both. A new alternative in
    // CliCommand without a row would end in the abort below.
    if (row.run.record() == command.index()) return row;
  }
  // Every record comes from a row's build function, which a row's handler takes.
  std::abort();
}

// Prints straight to std::cerr, so it can be used where no Console is at hand. It returns 1 every
// time, which lets a caller report and set the exit status in one return statement.
int report_failure(std::string_view text) {
  std::cerr << "Error: " << debug_quoted(text) << "\n";
  std::cerr.flush();
  return 1;
}

std::string program_name(std::string_view argv0) {
  return usage_name(argv0, kProgram.name);
}

// The outcome holds either a CliExit, when parsing already settles how the program ends, or an
// optional command. An empty optional is passed on as it is, so the caller has to check that a
// command is present before it calls command_row.
ParseOutcome parse_command_line(std::span<const std::string> argv) {
  auto outcome = parse_arguments<CliCommand, CliRow>(kProgram, command_table(), argv);
  // The explicit move is needed because exit is a pointer into outcome; returning *exit alone
  // would copy the value.
  if (CliExit* exit = std::get_if<CliExit>(&outcome)) return std::move(*exit);
  return Cli{.command = std::get<std::optional<CliCommand>>(std::move(outcome))};
}

}  // namespace tarnwick::main
