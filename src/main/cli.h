// The program's command line: the table of its subcommands, each row with the
// function that builds the subcommand's record, the handler that runs it and
// what it needs (the vault or not, a quick look, the change source), parsed by
// the general argument parser. Parsing is a pure function of the argument list;
// the caller prints what it returns and runs the row's handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/journal.h"
#include "engine/snippet_engine.h"
#include "engine/vault_summary.h"
#include "main/arg_parser.h"
#include "main/console.h"

namespace tarnwick::main {

/// `ui`: serve the Web HUD.
struct Ui {
  std::uint16_t port = 7575;
  /// Origins besides the HUD's own whose pages may call the API, in
  /// command-line order.
  std::vector<std::string> allowed_origins;
  bool operator==(const Ui&) const = default;
};

/// `search <QUERY> [--language <LANGUAGE>] [--tag <TAG>] [--json] [--fuzzy] [--limit <N>]`.
struct Search {
  std::string query;
  std::optional<std::string> language;
  std::optional<std::string> tag;
  bool json = false;
  /// Ranked by the forgiving match (engine/fuzzy.h) instead of the additive score.
  bool fuzzy = false;
  /// How many results to print; all when absent.
  std::optional<std::size_t> limit;
  bool operator==(const Search&) const = default;
};

/// `add --title <TITLE> [--code <CODE>] ...`.
struct Add {
  std::string title;
  /// Absent without `--code`: the code comes from standard input, or from the editor.
  std::optional<std::string> code;
  std::string language = "bash";
  /// The raw comma-separated list as typed; absent without `--tags`.
  std::optional<std::string> tags;
  std::string description;
  bool operator==(const Add&) const = default;
};

/// `list [--tag <TAG>] [--language <LANGUAGE>] [--json] [--limit <N>]`.
struct List {
  std::optional<std::string> tag;
  std::optional<std::string> language;
  bool json = false;
  /// How many rows to print; all when absent.
  std::optional<std::size_t> limit;
  bool operator==(const List&) const = default;
};

/// `render <ID> [--vars <NAME=VALUE>]...`.
struct Render {
  std::string id;
  /// One entry per `--vars`, in command-line order, as typed.
  std::vector<std::string> vars;
  bool operator==(const Render&) const = default;
};

struct Mcp {
  bool operator==(const Mcp&) const = default;
};

/// `status [--json]`.
struct Status {
  bool json = false;
  bool operator==(const Status&) const = default;
};

/// `show <ID> [--vars <NAME=VALUE>]... [--json]`.
struct Show {
  std::string id;
  /// One entry per `--vars`, in command-line order, as typed.
  std::vector<std::string> vars;
  bool json = false;
  /// Print a template whose placeholders are not all filled, as it is.
  bool allow_unfilled = false;
  bool operator==(const Show&) const = default;
};

/// `edit <ID> [--title <TITLE>] [--code <CODE>] ...`: each field absent when
/// its option was not given, so that an edit without field options (the
/// snippet opened in an editor) differs from one with some.
struct Edit {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> code;
  std::optional<std::string> language;
  /// The raw comma-separated list as typed.
  std::optional<std::string> tags;
  std::optional<std::string> description;

  /// Whether any field option was given.
  bool any_field() const { return title || code || language || tags || description; }
  bool operator==(const Edit&) const = default;
};

/// `delete <ID>`, also run as `rm <ID>`.
struct Delete {
  std::string id;
  bool operator==(const Delete&) const = default;
};

/// `history [ID] [--limit <N>] [--json] [--diff]`.
struct History {
  /// Absent for the changes to every snippet.
  std::optional<std::string> id;
  /// How many changes to show, in 1..=10000.
  std::size_t limit = 20;
  bool json = false;
  /// Each change followed by the fields it changed, before and after.
  bool diff = false;
  bool operator==(const History&) const = default;
};

struct Undo {
  bool operator==(const Undo&) const = default;
};

/// `restore <ID>`.
struct Restore {
  std::string id;
  bool operator==(const Restore&) const = default;
};

/// `import <FILE> [--format <FORMAT>] [--replace]`.
struct Import {
  std::string file;
  /// One of interop::kImportFormatNames.
  std::string format = "auto";
  /// --replace: the vault becomes the file's snippets.
  bool replace = false;
  bool operator==(const Import&) const = default;
};

/// `export [FILE] [--format vault|markdown]`.
struct Export {
  /// Absent for standard output.
  std::optional<std::string> file;
  std::string format = "vault";
  /// Snippets that look like credentials are exported without asking.
  bool allow_secrets = false;
  bool operator==(const Export&) const = default;
};

/// `completions <SHELL> [--widget]`.
struct Completions {
  std::string shell;
  /// The key binding that runs `pick`, instead of the completion script.
  bool widget = false;
  bool operator==(const Completions&) const = default;
};

/// `pick [QUERY] [--copy]`.
struct Pick {
  std::optional<std::string> query;
  bool copy = false;
  /// Values given up front, NAME=VALUE or NAME=@FILE; these variables are not asked for.
  std::vector<std::string> vars;
  bool operator==(const Pick&) const = default;
};

/// `__complete-ids [PREFIX]` (hidden): the ids that start with the prefix, one a line, for
/// the completion scripts.
struct CompleteIds {
  std::string prefix;
  bool operator==(const CompleteIds&) const = default;
};

/// `__complete <KIND> [PREFIX] [--shell <SHELL>]` (hidden): the values of a kind (see
/// completion_values.h) that start with the prefix, with descriptions, for the completion
/// scripts.
struct CompleteValues {
  std::string kind;
  std::string prefix;
  /// The shell whose listing shows the descriptions; "" for none in particular.
  std::string shell;
  bool operator==(const CompleteValues&) const = default;
};

/// `__man-page` (hidden): the manual page, for the build.
struct ManPage {
  bool operator==(const ManPage&) const = default;
};

/// `sync [ACTION] [REMOTE] [FILE]`: `sync`, `sync init [--encrypt [--convert] | --key FILE]
/// <REMOTE>`, `sync status`, `sync key export [FILE]`.
struct Sync {
  std::optional<std::string> action;
  std::optional<std::string> remote;
  /// For `key export`: where the key goes; standard output when absent.
  std::optional<std::string> file = std::nullopt;
  bool encrypt = false;
  std::optional<std::string> key_file = std::nullopt;
  bool convert = false;
  bool allow_secrets = false;
  bool operator==(const Sync&) const = default;
};

/// The chosen subcommand with its values, exactly as typed (defaults filled
/// in).
using CliCommand = std::variant<Ui, Search, Add, List, Render, Mcp, Status, Show, Edit, Delete,
                                History, Undo, Restore, Import, Export, Completions, Pick,
                                CompleteIds, ManPage, Sync, CompleteValues>;

/// The parsed command line; `command` is absent when the command line names
/// none.
struct Cli {
  std::optional<CliCommand> command;
  bool operator==(const Cli&) const = default;
};

using ParseOutcome = std::variant<Cli, CliExit>;

/// What a subcommand's handler runs with: the engine with the vault loaded (null
/// for a subcommand that needs no vault) and the console's streams.
struct Invocation {
  const engine::EngineHandle* engine = nullptr;
  Console console;
  /// For a row that loads while it runs: waits for the load, then says the console's
  /// warnings about replaced files (once) and whether the vault was loaded.
  std::function<Result<void>()> wait_for_vault = nullptr;

  /// REQUIRES: the row needs the vault.
  const engine::EngineHandle& vault() const { return *engine; }
  /// Returns once the vault is loaded, with the load's failure if it failed; at once for a
  /// row whose vault was loaded before it ran.
  Result<void> vault_ready() const { return wait_for_vault ? wait_for_vault() : Result<void>{}; }
};

/// What a subcommand's quick look runs with: the look at the vault file, its path
/// and the console's streams.
struct Look {
  const engine::VaultSummary& summary;
  const std::filesystem::path& vault;
  Console console;
};

/// The record type a handler takes: the first parameter of a lambda
/// `(const Record&, const Context&) -> int`.
template <typename Method>
struct HandlerRecord;
template <typename Lambda, typename Record, typename Context>
struct HandlerRecord<int (Lambda::*)(const Record&, const Context&) const> {
  using type = Record;
};

/// A function that runs one kind of record (a lambda without captures taking
/// `(const Record&, const Context&)`), called with the command the row built.
/// It has no empty state: a row without its handler does not compile.
template <typename Context>
class RecordHandler {
 public:
  template <typename Lambda>
  RecordHandler(Lambda)  // NOLINT: implicit by design, so that a row names just the lambda.
      : record_(CliCommand(std::in_place_type<Record<Lambda>>).index()), call_(&call<Lambda>) {}

  /// REQUIRES: `command` holds the record this handler takes.
  int operator()(const CliCommand& command, const Context& context) const {
    return call_(command, context);
  }

  /// The index in CliCommand of the record this handler takes.
  std::size_t record() const { return record_; }

 private:
  template <typename Lambda>
  using Record = typename HandlerRecord<decltype(&Lambda::operator())>::type;

  template <typename Lambda>
  static int call(const CliCommand& command, const Context& context) {
    return Lambda{}(std::get<Record<Lambda>>(command), context);
  }

  std::size_t record_;
  int (*call_)(const CliCommand&, const Context&);
};

/// One row of the program's subcommand table.
struct CliRow {
  CommandSyntax syntax = {};
  CliCommand (*build)(const ArgValues&) = nullptr;
  /// Runs the record `build` made; returns the exit status.
  RecordHandler<Invocation> run;
  /// Answers from a quick look at the vault file, without loading it, when the
  /// look could read the file; else `run` runs on the loaded vault.
  std::optional<RecordHandler<Look>> look = std::nullopt;
  /// Never opens the vault: `run` prints what the command table says (the build
  /// runs it, and a shell's start-up file may).
  bool without_vault = false;
  /// The front end this process is, for the journal.
  engine::ChangeSource source = engine::ChangeSource::kConsole;
  /// A front end with its own streams (the HUD, the MCP server): the console's
  /// warnings about replaced files are not printed.
  bool serves = false;
  /// Reads the journal alone: the vault is loaded only when its file is not there yet (a
  /// first start, which seeds it).
  bool journal_only = false;
  /// Starts before the vault is loaded, which loads on another thread meanwhile: `run`
  /// waits for it (Invocation::vault_ready) before it first uses the engine. Sync starts
  /// git meanwhile.
  bool loads_while_running = false;
};

/// The row that built `command`.
const CliRow& command_row(const CliCommand& command);

/// Reports a failure that ends the program outside a console subcommand:
/// `Error: "<text>"` on standard error. Returns 1.
int report_failure(std::string_view text);

/// Parses the process arguments; argv[0] names the program in usage lines.
ParseOutcome parse_command_line(std::span<const std::string> argv);

/// The program's name, version and about line.
const ProgramInfo& program_info();

/// The program's subcommands in help order, hidden ones included.
std::vector<const CommandSyntax*> command_syntax();

/// The name usage lines show: the last path component of argv[0]
/// ("tarnwick-snippet" when that is empty).
std::string program_name(std::string_view argv0);

}  // namespace tarnwick::main
