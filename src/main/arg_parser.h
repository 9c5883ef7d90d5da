// A command-line parser over a table of subcommands: options with values,
// flags, positionals, aliases, the help and version screens, error reports in
// one layout and tips that name a similar argument. Parsing is a pure function
// of the argument list and the table; the caller prints what it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::main {

/// How an option's value is checked when it is read.
enum class ValueKind {
  kText,        ///< Any UTF-8 text.
  kU16,         ///< A decimal integer, optionally signed, in 0..=65535.
  kInteger,     ///< A decimal integer, optionally signed, in the row's `range`.
  kFlag,        ///< No value: the option is given or not, at most once.
  kAssignment,  ///< A text holding "=": a name, an equals sign and a value.
};

/// The integers a ValueKind::kInteger option accepts, both ends included.
struct IntegerRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
};

/// One option of a subcommand, shown as `-p, --port <PORT>` (a flag as
/// `--json`). The value of an option is the argument after it, whatever that
/// starts with, except a lone `--`.
struct OptionRow {
  char short_name = 0;  ///< 0 when the option has only its long name.
  std::string_view long_name = {};
  std::string_view value_name = {};
  std::string_view help = {};
  std::optional<std::string_view> default_value = {};
  bool required = false;
  bool repeatable = false;
  ValueKind kind = ValueKind::kText;
  IntegerRange range = {};
  /// The only values a text option takes; any text when empty.
  std::span<const std::string_view> choices = {};
};

/// One positional argument of a subcommand, shown as `<QUERY>`.
struct PositionalRow {
  std::string_view value_name = {};
  std::string_view help = {};
  bool required = true;
  /// The only values it takes; any text when empty.
  std::span<const std::string_view> choices = {};
  /// Values the shell completions offer for it, though it takes others too.
  std::span<const std::string_view> suggestions = {};
  /// An `ID` that the shell completions take from the deleted snippets, not the vault's.
  bool completes_deleted_ids = false;
};

/// The values a subcommand was given, addressed by the position of their row
/// in the subcommand's options or positionals. An option that was not given
/// holds its default, when it has one; a flag that was given holds one empty
/// text.
struct ArgValues {
  /// Every occurrence of each option, in command-line order.
  std::vector<std::vector<std::string>> options;
  std::vector<std::optional<std::string>> positionals;

  /// The first value of a required option or one with a default.
  std::string text(std::size_t option) const;
  /// The first value; absent when the option was not given and has no default.
  std::optional<std::string> optional_text(std::size_t option) const;
  /// Every value of a repeatable option, in command-line order.
  std::vector<std::string> texts(std::size_t option) const;
  /// The value of a ValueKind::kU16 option, checked by the parser.
  std::uint16_t u16(std::size_t option) const;
  /// The value of a ValueKind::kInteger option, checked by the parser; 0 when
  /// it has none.
  std::int64_t integer(std::size_t option) const;
  /// Whether a ValueKind::kFlag option was given.
  bool flag(std::size_t option) const;
  /// The value of a required positional argument.
  std::string positional(std::size_t positional) const;

  bool operator==(const ArgValues&) const = default;
};

/// One subcommand as the parser reads it: its name and the other names that
/// run it, the line its help opens with, and its arguments. Every subcommand
/// also takes -h/--help.
struct CommandSyntax {
  std::string_view name = {};
  std::vector<std::string_view> aliases = {};
  std::string_view about = {};
  std::vector<OptionRow> options = {};
  std::vector<PositionalRow> positionals = {};
  /// Left out of the help, the tips and what is generated from the table: a subcommand
  /// that the program's own scripts call.
  bool hidden = false;
};

/// One row of a program's subcommand table: the subcommand, and the function
/// that builds the program's record of it from the values given. The
/// subcommand's fields sit in a plain struct of their own because GCC 12 stops
/// with an internal error on vector members with default initializers in a
/// class template.
template <typename Command>
struct CommandRow {
  CommandSyntax syntax = {};
  Command (*build)(const ArgValues&) = nullptr;
};

/// The program around its subcommands: the name `--version` prints (and usage
/// lines show when argv[0] names nothing), its version, and the line the
/// top-level help opens with.
struct ProgramInfo {
  std::string_view name = {};
  std::string_view version = {};
  std::string_view about = {};
};

/// What the process does instead of running a subcommand: print `out` on
/// standard output and `err` on standard error, then exit with `status` (0 for
/// help and version, 2 for a command-line error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
  bool operator==(const CliExit&) const = default;
};

/// The subcommand named, by its position in the table, with its values; no
/// row when the command line names no subcommand.
struct ChosenCommand {
  std::optional<std::size_t> row;
  ArgValues values;
  bool operator==(const ChosenCommand&) const = default;
};

/// Parses the process arguments against the subcommands in `commands`, listed
/// in help order; argv[0] names the program in usage lines.
std::variant<ChosenCommand, CliExit> choose_command(const ProgramInfo& program,
                                                    std::span<const CommandSyntax* const> commands,
                                                    std::span<const std::string> argv);

/// choose_command() over a table whose rows build the program's records: the
/// record of the subcommand named (absent when none is), or the exit to take. A
/// row is a CommandRow<Command>, or a program's own row with the same `syntax`
/// and `build` members beside what else the program keeps in it.
template <typename Command, typename Row = CommandRow<Command>>
std::variant<std::optional<Command>, CliExit> parse_arguments(const ProgramInfo& program,
                                                              const std::vector<Row>& commands,
                                                              std::span<const std::string> argv) {
  std::vector<const CommandSyntax*> syntax;
  syntax.reserve(commands.size());
  for (const Row& command : commands) syntax.push_back(&command.syntax);
  auto outcome = choose_command(program, syntax, argv);
  if (CliExit* exit = std::get_if<CliExit>(&outcome)) return std::move(*exit);
  const ChosenCommand& chosen = std::get<ChosenCommand>(outcome);
  if (!chosen.row) return std::optional<Command>();
  return std::optional<Command>(commands[*chosen.row].build(chosen.values));
}

/// The name usage lines show: the last path component of argv[0], or
/// `fallback` when that is empty.
std::string usage_name(std::string_view argv0, std::string_view fallback);

/// Jaro similarity of two texts, compared by characters: 1 for equal texts, 0
/// when nothing matches.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace tarnwick::main
