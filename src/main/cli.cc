#include "main/cli.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "common/utf8.h"
#include "main/styled_text.h"

namespace tarnwick::main {

namespace {

constexpr std::string_view kProgram = "tarnwick-snippet";
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kAbout =
    "Tarnwick Snippet Studio \xe2\x80\x94 (Sub-ms Code Snippet & Context "
    "Engine)";
constexpr std::string_view kHelpAbout =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kMoreInformation =
    "For more information, try '--help'.";
// Names at least this similar (Jaro) to a mistyped one are offered as a tip.
constexpr double kSimilarityThreshold = 0.7;
constexpr std::int64_t kMaxPort = std::numeric_limits<std::uint16_t>::max();

enum class ValueKind { kText, kPort };

struct OptionSpec {
  std::string_view id = {};
  char short_name = 0;
  std::string_view long_name = {};
  std::string_view value_name = {};
  std::string_view help = {};
  std::optional<std::string_view> default_value = {};
  bool required = false;
  bool repeatable = false;
  ValueKind kind = ValueKind::kText;
};

struct PositionalSpec {
  std::string_view id = {};
  std::string_view value_name = {};
  std::string_view help = {};
  bool required = true;
};

struct CommandSpec {
  std::string_view name = {};
  std::string_view about = {};
  std::vector<OptionSpec> options = {};  // -h/--help is added to every command.
  std::vector<PositionalSpec> positionals = {};
};

// The subcommands in the order the help lists them.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {.name = "ui",
       .about = "Launch the zero-electron Web HUD dashboard",
       .options =
           {{.id = "port",
             .short_name = 'p',
             .long_name = "port",
             .value_name = "PORT",
             .default_value = "7575",
             .kind = ValueKind::kPort},
            {.id = "allowed_origins",
             .long_name = "allow-origin",
             .value_name = "ORIGIN",
             .help =
                 "Also let pages from this origin call the API (repeatable)",
             .repeatable = true}}},
      {.name = "search",
       .about = "Fast sub-millisecond search across code snippets, shell "
                "scripts, and templates",
       .options = {{.id = "language",
                    .short_name = 'l',
                    .long_name = "language",
                    .value_name = "LANGUAGE"}},
       .positionals = {{.id = "query",
                        .value_name = "QUERY",
                        .help = "Keyword, tag, or function name"}}},
      {.name = "add",
       .about =
           "Add a new snippet or parameterized template to the local vault",
       .options = {{.id = "title",
                    .short_name = 't',
                    .long_name = "title",
                    .value_name = "TITLE",
                    .required = true},
                   {.id = "code",
                    .short_name = 'c',
                    .long_name = "code",
                    .value_name = "CODE",
                    .required = true},
                   {.id = "language",
                    .short_name = 'l',
                    .long_name = "language",
                    .value_name = "LANGUAGE",
                    .default_value = "bash"},
                   {.id = "tags", .long_name = "tags", .value_name = "TAGS"},
                   {.id = "description",
                    .short_name = 'd',
                    .long_name = "description",
                    .value_name = "DESCRIPTION",
                    .default_value = ""}}},
      {.name = "list", .about = "List all saved code snippets and templates"},
      {.name = "render",
       .about = "Render a parameterized template with variable substitutions "
                "(e.g. key=val)",
       .options = {{.id = "vars",
                    .short_name = 'v',
                    .long_name = "vars",
                    .value_name = "VARS",
                    .repeatable = true}},
       .positionals = {{.id = "id", .value_name = "ID"}}},
      {.name = "mcp",
       .about = "Start the AI Model Context Protocol (MCP) server over stdio"},
      {.name = "status", .about = "Display the storage status"},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string shown(std::string_view raw) {
  return utf8::is_valid(raw) ? std::string(raw) : utf8::decode_lossy(raw);
}

// "-x": the flag character at `pos` of a short-option cluster, as the user
// typed it.
std::string short_flag_at(std::string_view arg, std::size_t pos) {
  const std::string_view rest = arg.substr(pos);
  if (static_cast<unsigned char>(rest.front()) < 0x80)
    return "-" + std::string(1, rest.front());
  if (!utf8::is_valid(rest)) return "-" + utf8::decode_lossy(rest);
  std::size_t end = 0;
  utf8::next(rest, end);
  return "-" + std::string(rest.substr(0, end));
}

// The best candidate above the similarity threshold; among equals the later one
// wins.
std::optional<std::string> most_similar(
    std::string_view typed, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = kSimilarityThreshold;
  for (const std::string& candidate : candidates) {
    const double score = jaro_similarity(typed, candidate);
    if (score > kSimilarityThreshold && score >= best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

std::vector<std::string> subcommand_names() {
  std::vector<std::string> names;
  for (const CommandSpec& command : command_table())
    names.emplace_back(command.name);
  names.emplace_back("help");
  return names;
}

std::vector<std::string> long_names(const CommandSpec& command) {
  std::vector<std::string> names;
  for (const OptionSpec& option : command.options)
    names.emplace_back(option.long_name);
  names.emplace_back("help");
  return names;
}

// "--port <PORT>": how messages and usage lines name an option.
std::string option_display(const OptionSpec& option) {
  return "--" + std::string(option.long_name) + " <" +
         std::string(option.value_name) + ">";
}

std::string positional_display(const PositionalSpec& positional) {
  const std::string name(positional.value_name);
  return positional.required ? "<" + name + ">" : "[" + name + "]";
}

bool has_optional_options(const CommandSpec& command) {
  return std::any_of(command.options.begin(), command.options.end(),
                     [](const OptionSpec& option) { return !option.required; });
}

std::string full_usage(const CommandSpec& command, std::string_view bin) {
  std::string usage = std::string(bin) + " " + std::string(command.name);
  if (has_optional_options(command)) usage += " [OPTIONS]";
  for (const OptionSpec& option : command.options) {
    if (option.required) usage += " " + option_display(option);
  }
  for (const PositionalSpec& positional : command.positionals) {
    usage += " " + positional_display(positional);
  }
  return usage;
}

std::string top_usage(std::string_view bin) {
  return std::string(bin) + " [COMMAND]";
}
std::string help_usage(std::string_view bin) {
  return std::string(bin) + " help [COMMAND]...";
}

CliExit error_exit(std::string_view message,
                   const std::vector<std::string>& tips,
                   const std::optional<std::string>& usage) {
  std::string text = "error: " + std::string(message) + "\n";
  if (!tips.empty()) {
    text += "\n";
    for (const std::string& tip : tips) text += "  tip: " + tip + "\n";
  }
  if (usage) text += "\nUsage: " + *usage + "\n";
  text += "\n" + std::string(kMoreInformation) + "\n";
  return CliExit{.status = 2, .out = "", .err = std::move(text)};
}

// One help section: two-space indent, the left column padded to its widest
// entry, two spaces, then the right column (nothing after an empty one).
std::string help_rows(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows)
    width = std::max(width, utf8::char_count(row.first));
  std::string text;
  for (const auto& [left, right] : rows) {
    text += "  ";
    if (right.empty()) {
      text += left;
    } else {
      text += pad_right(left, width) + "  " + right;
    }
    text += "\n";
  }
  return text;
}

std::string top_help(std::string_view bin) {
  std::vector<std::pair<std::string, std::string>> commands;
  for (const CommandSpec& command : command_table()) {
    commands.emplace_back(command.name, command.about);
  }
  commands.emplace_back("help", kHelpAbout);
  return std::string(kAbout) + "\n\nUsage: " + top_usage(bin) +
         "\n\nCommands:\n" + help_rows(commands) + "\nOptions:\n" +
         help_rows({{"-h, --help", "Print help"},
                    {"-V, --version", "Print version"}});
}

std::string command_help(const CommandSpec& command, std::string_view bin) {
  std::string text = std::string(command.about) +
                     "\n\nUsage: " + full_usage(command, bin) + "\n";
  if (!command.positionals.empty()) {
    std::vector<std::pair<std::string, std::string>> arguments;
    for (const PositionalSpec& positional : command.positionals) {
      arguments.emplace_back(positional_display(positional), positional.help);
    }
    text += "\nArguments:\n" + help_rows(arguments);
  }
  std::vector<std::pair<std::string, std::string>> options;
  for (const OptionSpec& option : command.options) {
    std::string flags = option.short_name
                            ? std::string("-") + option.short_name + ", "
                            : "    ";
    flags += option_display(option);
    std::string help(option.help);
    if (option.default_value) {
      if (!help.empty()) help += " ";
      help += "[default: " + std::string(*option.default_value) + "]";
    }
    options.emplace_back(std::move(flags), std::move(help));
  }
  options.emplace_back("-h, --help", "Print help");
  text += "\nOptions:\n" + help_rows(options);
  return text;
}

std::string help_of_help(std::string_view bin) {
  return std::string(kHelpAbout) + "\n\nUsage: " + help_usage(bin) +
         "\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

CliExit help_exit(std::string text) {
  return CliExit{.status = 0, .out = std::move(text), .err = ""};
}

// The integer parser's verdict on a signed 64-bit decimal: an optional sign,
// then digits.
std::variant<std::int64_t, std::string_view> parse_i64(std::string_view text) {
  if (text.empty())
    return std::string_view("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty())
      return std::string_view("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::string_view("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return std::string_view("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return std::string_view("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

// Parses the arguments after a subcommand name against that subcommand's table.
// An option occurrence, or a positional value, is checked when the next
// argument that is not its value arrives (or at the end), in command-line
// order: missing value, repetition, value.
class SubcommandParser {
 public:
  SubcommandParser(const CommandSpec& command, std::string bin)
      : command_(command),
        bin_(std::move(bin)),
        option_values_(command.options.size()),
        positional_values_(command.positionals.size()) {}

  ParseOutcome parse(std::span<const std::string> args) {
    bool trailing = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      std::optional<CliExit> stop;
      if (!trailing && arg == "--") {
        trailing = true;
        continue;
      }
      if (!trailing && arg.starts_with("--")) {
        stop = long_option(std::string_view(arg).substr(2));
      } else if (!trailing && arg.size() > 1 && arg[0] == '-') {
        stop = short_options(arg);
      } else if (!trailing && pending_ && !pending_->positional &&
                 !pending_->value) {
        pending_->value = arg;
      } else {
        stop = positional(arg);
      }
      if (stop) return *stop;
    }
    if (auto stop = resolve_pending()) return *stop;
    if (auto stop = check_required()) return *stop;
    return extract();
  }

 private:
  struct Pending {
    bool positional = false;
    std::size_t index = 0;
    std::optional<std::string> value;
  };

  std::optional<CliExit> long_option(std::string_view body) {
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string_view::npos)
      value = std::string(body.substr(equals + 1));
    if (name == "help") {
      if (value) {
        pending_.reset();
        return error_exit("unexpected value '" + shown(*value) +
                              "' for '--help' found; no more were expected",
                          {}, full_usage(command_, bin_));
      }
      if (auto stop = resolve_pending()) return stop;
      return help_exit(command_help(command_, bin_));
    }
    for (std::size_t index = 0; index < command_.options.size(); ++index) {
      if (command_.options[index].long_name != name) continue;
      return start_option(index, std::move(value));
    }
    pending_.reset();
    const std::string typed = "--" + shown(name);
    std::vector<std::string> tips;
    if (auto similar = most_similar(shown(name), long_names(command_))) {
      tips.push_back("a similar argument exists: '--" + *similar + "'");
    } else if (!command_.positionals.empty()) {
      tips.push_back("to pass '" + typed + "' as a value, use '-- " + typed +
                     "'");
    }
    return error_exit("unexpected argument '" + typed + "' found", tips,
                      full_usage(command_, bin_));
  }

  std::optional<CliExit> short_options(std::string_view arg) {
    for (std::size_t pos = 1; pos < arg.size(); ++pos) {
      const char c = arg[pos];
      if (c == 'h') {
        if (auto stop = resolve_pending()) return stop;
        return help_exit(command_help(command_, bin_));
      }
      for (std::size_t index = 0; index < command_.options.size(); ++index) {
        if (command_.options[index].short_name == 0 ||
            command_.options[index].short_name != c) {
          continue;
        }
        // The rest of the argument is the value: "-p8080" and "-p=8080".
        std::string_view rest = arg.substr(pos + 1);
        std::optional<std::string> value;
        if (!rest.empty()) {
          if (rest.front() == '=') rest.remove_prefix(1);
          value = std::string(rest);
        }
        return start_option(index, std::move(value));
      }
      pending_.reset();
      const std::string typed = short_flag_at(arg, pos);
      std::vector<std::string> tips;
      if (!command_.positionals.empty()) {
        std::string tip = "to pass '";
        tip.append(typed).append("' as a value, use '-- ").append(typed).append("'");
        tips.push_back(std::move(tip));
      }
      return error_exit("unexpected argument '" + typed + "' found", tips,
                        full_usage(command_, bin_));
    }
    return std::nullopt;
  }

  std::optional<CliExit> start_option(std::size_t index,
                                      std::optional<std::string> value) {
    if (auto stop = resolve_pending()) return stop;
    pending_ =
        Pending{.positional = false, .index = index, .value = std::move(value)};
    // A value in the same argument completes the occurrence at once.
    if (pending_->value) return resolve_pending();
    return std::nullopt;
  }

  std::optional<CliExit> positional(const std::string& arg) {
    if (next_positional_ < command_.positionals.size()) {
      if (auto stop = resolve_pending()) return stop;
      pending_ = Pending{
          .positional = true, .index = next_positional_++, .value = arg};
      return std::nullopt;
    }
    pending_.reset();
    return error_exit("unexpected argument '" + shown(arg) + "' found", {},
                      full_usage(command_, bin_));
  }

  std::optional<CliExit> resolve_pending() {
    if (!pending_) return std::nullopt;
    Pending pending = std::move(*pending_);
    pending_.reset();
    if (pending.positional) {
      if (!utf8::is_valid(*pending.value)) return invalid_utf8();
      positional_values_[pending.index] = std::move(*pending.value);
      return std::nullopt;
    }
    const OptionSpec& option = command_.options[pending.index];
    if (!pending.value) {
      return error_exit("a value is required for '" + option_display(option) +
                            "' but none was supplied",
                        {}, std::nullopt);
    }
    std::vector<std::string>& values = option_values_[pending.index];
    if (!values.empty() && !option.repeatable) {
      return error_exit("the argument '" + option_display(option) +
                            "' cannot be used multiple times",
                        {}, full_usage(command_, bin_));
    }
    if (!utf8::is_valid(*pending.value)) return invalid_utf8();
    if (option.kind == ValueKind::kPort) {
      const auto parsed = parse_i64(*pending.value);
      std::string reason;
      if (const auto* failure = std::get_if<std::string_view>(&parsed)) {
        reason = std::string(*failure);
      } else if (std::get<std::int64_t>(parsed) < 0 ||
                 std::get<std::int64_t>(parsed) > kMaxPort) {
        reason = std::to_string(std::get<std::int64_t>(parsed)) +
                 " is not in 0..=" + std::to_string(kMaxPort);
      }
      if (!reason.empty()) {
        return error_exit("invalid value '" + *pending.value + "' for '" +
                              option_display(option) + "': " + reason,
                          {}, std::nullopt);
      }
    }
    if (values.empty()) used_order_.push_back(pending.index);
    values.push_back(std::move(*pending.value));
    return std::nullopt;
  }

  CliExit invalid_utf8() const {
    return error_exit("invalid UTF-8 was detected in one or more arguments", {},
                      full_usage(command_, bin_));
  }

  std::optional<CliExit> check_required() const {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < command_.options.size(); ++i) {
      if (command_.options[i].required && option_values_[i].empty()) {
        missing.push_back(option_display(command_.options[i]));
      }
    }
    for (std::size_t i = 0; i < command_.positionals.size(); ++i) {
      if (command_.positionals[i].required && !positional_values_[i]) {
        missing.push_back(positional_display(command_.positionals[i]));
      }
    }
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    for (const std::string& name : missing) message += "\n  " + name;
    // The short usage: the required options, then those given, then the
    // positionals.
    std::string usage = bin_ + " " + std::string(command_.name);
    std::vector<std::size_t> shown_options;
    for (std::size_t i = 0; i < command_.options.size(); ++i) {
      if (command_.options[i].required) shown_options.push_back(i);
    }
    for (std::size_t i : used_order_) {
      if (std::find(shown_options.begin(), shown_options.end(), i) ==
          shown_options.end()) {
        shown_options.push_back(i);
      }
    }
    for (std::size_t i : shown_options)
      usage += " " + option_display(command_.options[i]);
    for (std::size_t i = 0; i < command_.positionals.size(); ++i) {
      if (command_.positionals[i].required || positional_values_[i]) {
        usage += " " + positional_display(command_.positionals[i]);
      }
    }
    return error_exit(message, {}, usage);
  }

  std::optional<std::string> single(std::string_view id) const {
    for (std::size_t i = 0; i < command_.options.size(); ++i) {
      if (command_.options[i].id != id) continue;
      if (!option_values_[i].empty()) return option_values_[i].front();
      if (command_.options[i].default_value)
        return std::string(*command_.options[i].default_value);
      return std::nullopt;
    }
    for (std::size_t i = 0; i < command_.positionals.size(); ++i) {
      if (command_.positionals[i].id == id) return positional_values_[i];
    }
    return std::nullopt;
  }

  std::vector<std::string> all(std::string_view id) const {
    for (std::size_t i = 0; i < command_.options.size(); ++i) {
      if (command_.options[i].id == id) return option_values_[i];
    }
    return {};
  }

  // Takes the values out into the command record. The table guarantees every
  // value read here; a gap is reported the way the parser reports a missing
  // argument.
  ParseOutcome extract() const {
    std::optional<std::string_view> gap;
    auto required = [&](std::string_view id) {
      std::optional<std::string> value = single(id);
      if (!value && !gap) gap = id;
      return value.value_or("");
    };
    CliCommand result;
    const std::string_view name = command_.name;
    if (name == "ui") {
      const auto port = parse_i64(required("port"));
      result = Ui{.port = static_cast<std::uint16_t>(
                      std::holds_alternative<std::int64_t>(port)
                          ? std::get<std::int64_t>(port)
                          : 0),
                  .allowed_origins = all("allowed_origins")};
    } else if (name == "search") {
      result =
          Search{.query = required("query"), .language = single("language")};
    } else if (name == "add") {
      result = Add{.title = required("title"),
                   .code = required("code"),
                   .language = required("language"),
                   .tags = single("tags"),
                   .description = required("description")};
    } else if (name == "list") {
      result = List{};
    } else if (name == "render") {
      result = Render{.id = required("id"), .vars = all("vars")};
    } else if (name == "mcp") {
      result = Mcp{};
    } else if (name == "status") {
      result = Status{};
    } else {
      return error_exit(
          "the subcommand '" + std::string(name) + "' wasn't recognized", {},
          top_usage(bin_));
    }
    if (gap) {
      return error_exit("the following required argument was not provided: " +
                            std::string(*gap),
                        {}, full_usage(command_, bin_));
    }
    return Cli{.command = std::move(result)};
  }

  const CommandSpec& command_;
  std::string bin_;
  std::optional<Pending> pending_;
  std::size_t next_positional_ = 0;
  std::vector<std::vector<std::string>> option_values_;
  std::vector<std::optional<std::string>> positional_values_;
  std::vector<std::size_t>
      used_order_;  // Options in the order of their first occurrence.
};

// `help [SUBCOMMAND]`: the help screen of the named subcommand, or of the
// program.
ParseOutcome help_subcommand(std::span<const std::string> names,
                             const std::string& bin) {
  const CommandSpec* target = nullptr;
  bool of_help = false;
  for (const std::string& name : names) {
    if (target == nullptr && !of_help) {
      if (name == "help") {
        of_help = true;
        continue;
      }
      target = find_command(name);
      if (target != nullptr) continue;
    }
    const std::string usage = target != nullptr ? full_usage(*target, bin)
                              : of_help         ? help_usage(bin)
                                                : top_usage(bin);
    return error_exit("unrecognized subcommand '" + shown(name) + "'", {},
                      usage);
  }
  if (of_help) return help_exit(help_of_help(bin));
  return help_exit(target != nullptr ? command_help(*target, bin)
                                     : top_help(bin));
}

// A long option the program does not know: the tip names a similar top-level
// option, or else a subcommand further along the command line that has a
// similar one.
CliExit unknown_top_long(std::string_view name,
                         std::span<const std::string> remaining,
                         const std::string& bin) {
  std::vector<std::string> tips;
  if (auto similar = most_similar(name, {"help", "version"})) {
    tips.push_back("a similar argument exists: '--" + *similar + "'");
  } else {
    std::optional<std::size_t> best_position;
    for (const CommandSpec& command : command_table()) {
      const auto at =
          std::find(remaining.begin(), remaining.end(), command.name);
      if (at == remaining.end()) continue;
      auto similar = most_similar(name, long_names(command));
      if (!similar) continue;
      const auto position = static_cast<std::size_t>(at - remaining.begin());
      if (!best_position || position < *best_position) {
        best_position = position;
        tips.assign(
            {"'" + std::string(command.name) + " --" + *similar + "' exists"});
      }
    }
  }
  return error_exit("unexpected argument '--" + std::string(name) + "' found",
                    tips, top_usage(bin));
}

}  // namespace

std::string program_name(std::string_view argv0) {
  while (!argv0.empty() && argv0.back() == '/') argv0.remove_suffix(1);
  const std::size_t slash = argv0.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (name.empty()) return std::string(kProgram);
  return shown(name);
}

ParseOutcome parse_command_line(std::span<const std::string> argv) {
  const std::string bin =
      program_name(argv.empty() ? std::string_view() : argv[0]);
  bool trailing = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const std::span<const std::string> rest = argv.subspan(i + 1);
    if (!trailing) {
      if (const CommandSpec* command = find_command(arg)) {
        return SubcommandParser(*command, bin).parse(rest);
      }
      if (arg == "help") return help_subcommand(rest, bin);
      if (arg == "--") {
        trailing = true;
        continue;
      }
      if (arg.starts_with("--")) {
        const std::string_view body = std::string_view(arg).substr(2);
        const std::size_t equals = body.find('=');
        const std::string name = shown(body.substr(0, equals));
        if (name == "help" || name == "version") {
          if (equals != std::string_view::npos) {
            return error_exit("unexpected value '" +
                                  shown(body.substr(equals + 1)) + "' for '--" +
                                  name + "' found; no more were expected",
                              {}, top_usage(bin));
          }
          if (name == "help") return help_exit(top_help(bin));
          return help_exit(std::string(kProgram) + " " + std::string(kVersion) +
                           "\n");
        }
        return unknown_top_long(name, rest, bin);
      }
      if (arg.size() > 1 && arg[0] == '-') {
        const char c = arg[1];
        if (c == 'h') return help_exit(top_help(bin));
        if (c == 'V')
          return help_exit(std::string(kProgram) + " " + std::string(kVersion) +
                           "\n");
        return error_exit(
            "unexpected argument '" + short_flag_at(arg, 1) + "' found", {},
            top_usage(bin));
      }
    } else if (find_command(arg) != nullptr || arg == "help") {
      return error_exit("unexpected argument '--' found",
                        {"subcommand '" + arg +
                         "' exists; to use it, remove the '--' before it"},
                        top_usage(bin));
    }
    std::vector<std::string> tips;
    if (auto similar = most_similar(shown(arg), subcommand_names())) {
      tips.push_back("a similar subcommand exists: '" + *similar + "'");
    }
    return error_exit("unrecognized subcommand '" + shown(arg) + "'", tips,
                      top_usage(bin));
  }
  return Cli{};
}

double jaro_similarity(std::string_view a, std::string_view b) {
  std::u32string left, right;
  for (auto [text, chars] : {std::pair{a, &left}, std::pair{b, &right}}) {
    const std::string valid = shown(text);
    for (std::size_t pos = 0; pos < valid.size();)
      chars->push_back(utf8::next(valid, pos));
  }
  if (left.empty() && right.empty()) return 1.0;
  if (left.empty() || right.empty()) return 0.0;
  const std::size_t half = std::max(left.size(), right.size()) / 2;
  const std::size_t window = half > 0 ? half - 1 : 0;
  std::vector<bool> left_matched(left.size()), right_matched(right.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const std::size_t low = i > window ? i - window : 0;
    const std::size_t high = std::min(right.size(), i + window + 1);
    for (std::size_t j = low; j < high; ++j) {
      if (!right_matched[j] && left[i] == right[j]) {
        left_matched[i] = right_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!left_matched[i]) continue;
    while (!right_matched[j]) ++j;
    if (left[i] != right[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(left.size()) +
          m / static_cast<double>(right.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace tarnwick::main
