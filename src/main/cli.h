// The program's command line: the table of its subcommands, each row with the
// function that builds the subcommand's record, parsed by the general argument
// parser. Parsing is a pure function of the argument list; the caller prints
// what it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/arg_parser.h"

namespace tarnwick::main {

/// `ui`: serve the Web HUD.
struct Ui {
  std::uint16_t port = 7575;
  /// Origins besides the HUD's own whose pages may call the API, in
  /// command-line order.
  std::vector<std::string> allowed_origins;
  bool operator==(const Ui&) const = default;
};

/// `search <QUERY> [--language <LANGUAGE>]`.
struct Search {
  std::string query;
  std::optional<std::string> language;
  bool operator==(const Search&) const = default;
};

/// `add --title <TITLE> --code <CODE> ...`.
struct Add {
  std::string title;
  std::string code;
  std::string language = "bash";
  /// The raw comma-separated list as typed; absent without `--tags`.
  std::optional<std::string> tags;
  std::string description;
  bool operator==(const Add&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};

/// `render <ID> [--vars <VARS>]...`.
struct Render {
  std::string id;
  /// One entry per `--vars`, in command-line order, as typed.
  std::vector<std::string> vars;
  bool operator==(const Render&) const = default;
};

struct Mcp {
  bool operator==(const Mcp&) const = default;
};

struct Status {
  bool operator==(const Status&) const = default;
};

/// The chosen subcommand with its values, exactly as typed (defaults filled
/// in).
using CliCommand = std::variant<Ui, Search, Add, List, Render, Mcp, Status>;

/// The parsed command line; `command` is absent when the command line names
/// none.
struct Cli {
  std::optional<CliCommand> command;
  bool operator==(const Cli&) const = default;
};

using ParseOutcome = std::variant<Cli, CliExit>;

/// Parses the process arguments; argv[0] names the program in usage lines.
ParseOutcome parse_command_line(std::span<const std::string> argv);

/// The name usage lines show: the last path component of argv[0]
/// ("tarnwick-snippet" when that is empty).
std::string program_name(std::string_view argv0);

}  // namespace tarnwick::main
