/*
 * Turns a command line into either a chosen subcommand with its values or a finished exit holding
 * a status and the text to show. choose_command scans the leading arguments through a TopLevel,
 * which knows the program, its table of subcommands and the name used in usage lines. The first
 * argument that names a subcommand ends that scan, and a SubcommandParser built for that table row
 * reads what follows. Values are filed by the index of their option or positional row, so the
 * ArgValues accessors must be called with the same indexes. Help and version screens exit with
 * status 0 on standard output text, errors with status 2 on error text; nothing is printed here.
 */
#include "main/arg_parser.h"

#include <algorithm>
#include <limits>

#include "common/unicode.h"
#include "common/utf8.h"
#include "main/styled_text.h"

namespace tarnwick::main {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kMoreInformation = "For more information, try '--help'.";
// Names at least this similar (Jaro) to a mistyped one are offered as a tip.
constexpr double kSimilarityThreshold = 0.7;
// Held as a signed 64-bit number so that it compares with parse_i64 results without a
// signed/unsigned conversion.
constexpr std::int64_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();
constexpr IntegerRange kU16Range = {.min = 0, .max = kMaxU16};

using HelpRows = std::vector<std::pair<std::string, std::string>>;

// Makes raw argument bytes fit for a message: valid UTF-8 is copied unchanged and only the rest
// goes through the lossy decoder. jaro_similarity relies on it too, since it decodes the result
// character by character.
std::string shown(std::string_view raw) {
  return utf8::is_valid(raw) ? std::string(raw) : utf8::decode_lossy(raw);
}

// "-x": the flag character at `pos` of a short-option cluster, as the user
// typed it.
std::string short_flag_at(std::string_view arg, std::size_t pos) {
  // `pos` must lie inside `arg`, because the next line reads the front of the remainder. An ASCII
  // byte is a whole character by itself; anything higher starts a multi-byte one, so for "-é"
  // utf8::next moves `end` past both bytes. If the remainder is not valid as a whole, all of it is
  // shown decoded instead of one character.
  const std::string_view rest = arg.substr(pos);
  if (static_cast<unsigned char>(rest.front()) < 0x80) return "-" + std::string(1, rest.front());
  if (!utf8::is_valid(rest)) return "-" + utf8::decode_lossy(rest);
  std::size_t end = 0;
  utf8::next(rest, end);
  return "-" + std::string(rest.substr(0, end));
}

// The best candidate above the similarity threshold; among equals the later one
// wins.
std::optional<std::string> most_similar(std::string_view typed,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = kSimilarityThreshold;
  for (const std::string& candidate : candidates) {
    const double score = jaro_similarity(typed, candidate);
    // The first test is strict, so a score of exactly 0.7 earns no tip. The second uses >= so that
    // a later candidate replaces an earlier one with the same score; candidate order therefore
    // affects the messages.
    if (score > kSimilarityThreshold && score >= best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

// Whether `name` runs `command`: its own name or one of its aliases.
bool answers_to(const CommandSyntax& command, std::string_view name) {
  return command.name == name ||
         std::find(command.aliases.begin(), command.aliases.end(), name) != command.aliases.end();
}

// "Delete a snippet (alias: rm)": the about text the top-level help lists.
// "[possible values: a, b]".
std::string possible_values(std::span<const std::string_view> choices) {
  std::string text = "[possible values: ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += ", ";
    text += choices[i];
  }
  return text + "]";
}

// Builds the right column of the top-level command list. One alias gives "(alias: rm)", two give
// "(aliases: rm, del)", and none leaves the about text as it is.
std::string listed_about(const CommandSyntax& command) {
  std::string about(command.about);
  if (command.aliases.empty()) return about;
  about += command.aliases.size() == 1 ? " (alias: " : " (aliases: ";
  for (std::size_t i = 0; i < command.aliases.size(); ++i) {
    if (i > 0) about += ", ";
    about += command.aliases[i];
  }
  return about + ")";
}

// Candidates for a similar-option tip. "help" is added by hand because long_option handles it
// itself and it need not have a row in the table.
std::vector<std::string> long_names(const CommandSyntax& command) {
  std::vector<std::string> names;
  for (const OptionRow& option : command.options) names.emplace_back(option.long_name);
  names.emplace_back("help");
  return names;
}

// "--port <PORT>", or "--json" for a flag: how messages and usage lines name
// an option.
std::string option_display(const OptionRow& option) {
  std::string display = "--" + std::string(option.long_name);
  if (option.kind != ValueKind::kFlag) display += " <" + std::string(option.value_name) + ">";
  return display;
}

// Angle brackets mark a positional that must be given and square brackets one that may be left
// out: "<NAME>" against "[NAME]".
std::string positional_display(const PositionalRow& positional) {
  const std::string name(positional.value_name);
  return positional.required ? "<" + name + ">" : "[" + name + "]";
}

// False for a command without options as well as for one whose options are all required, and in
// both cases full_usage leaves out "[OPTIONS]".
bool has_optional_options(const CommandSyntax& command) {
  return std::any_of(command.options.begin(), command.options.end(),
                     [](const OptionRow& option) { return !option.required; });
}

// Required options are spelled out one by one while the optional ones are folded into "[OPTIONS]",
// as in "tool add [OPTIONS] --port <PORT> <NAME>". check_required builds its own shorter line
// instead of using this one.
std::string full_usage(const CommandSyntax& command, std::string_view bin) {
  std::string usage = std::string(bin) + " " + std::string(command.name);
  if (has_optional_options(command)) usage += " [OPTIONS]";
  for (const OptionRow& option : command.options) {
    if (option.required) usage += " " + option_display(option);
  }
  for (const PositionalRow& positional : command.positionals) {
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

// The common layout of the error texts: the message, an indented block of tips, the usage line,
// then the pointer to --help, with a blank line before each block. Empty `tips` or a missing
// `usage` drops its block together with that blank line. Callers pass tips without the "tip: "
// prefix and usage without "Usage: ".
CliExit error_exit(std::string_view message, const std::vector<std::string>& tips,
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
std::string help_rows(const HelpRows& rows) {
  std::size_t width = 0;
  // Widths are counted in characters, not bytes, so a non-ASCII name does not push the right
  // column out of line. With "-h, --help" (10) and "-V, --version" (13) the width is 13, and both
  // descriptions start after 2 + 13 + 2 = 17 columns.
  for (const auto& row : rows) width = std::max(width, utf8::char_count(row.first));
  std::string text;
  for (const auto& [left, right] : rows) {
    text += "  ";
    // A row without a description skips the padding, which would only leave trailing spaces. Its
    // left entry still counted towards the width above.
    if (right.empty()) {
      text += left;
    } else {
      text += pad_right(left, width) + "  " + right;
    }
    text += "\n";
  }
  return text;
}

// Builds the screen for one subcommand from its rows, in table order. The Arguments section
// disappears when there are no positionals, but Options is present even for a command without
// options, because the "-h, --help" row is appended to it.
std::string command_help(const CommandSyntax& command, std::string_view bin) {
  std::string text = std::string(command.about) + "\n\nUsage: " + full_usage(command, bin) + "\n";
  if (!command.positionals.empty()) {
    HelpRows arguments;
    for (const PositionalRow& positional : command.positionals) {
      std::string help(positional.help);
      if (!positional.choices.empty()) {
        if (!help.empty()) help += " ";
        help += possible_values(positional.choices);
      }
      arguments.emplace_back(positional_display(positional), std::move(help));
    }
    text += "\nArguments:\n" + help_rows(arguments);
  }
  HelpRows options;
  for (const OptionRow& option : command.options) {
    // Four spaces stand in for a missing short name, the same width as "-p, ", so that the long
    // names line up below one another.
    std::string flags = option.short_name ? std::string("-") + option.short_name + ", " : "    ";
    flags += option_display(option);
    std::string help(option.help);
    // Possible values and the default are appended to the help text in that order, each after a
    // space only when something precedes it. An option with no help text of its own thus starts
    // directly with the bracket.
    if (!option.choices.empty()) {
      if (!help.empty()) help += " ";
      help += possible_values(option.choices);
    }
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
  // The string_view alternative of the result is the failure, and it refers to a string literal,
  // so it stays valid after `text` is gone. Callers tell success from failure by which alternative
  // is held.
  if (text.empty()) return std::string_view("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    // A lone "+" or "-" has no digits to read; without this check the loop would not run and the
    // sign would parse as 0.
    if (digits.empty()) return std::string_view("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string_view("invalid digit found in string");
    const int digit = c - '0';
    // Negative numbers are built downwards, since the smallest 64-bit value has no positive
    // counterpart to negate. The limit is tested before the multiplication because signed overflow
    // is undefined. For a last digit of 8, (min + 8) / 10 is -922337203685477580, so
    // -9223372036854775808 is accepted; with a last digit of 9 the quotient truncates to
    // -922337203685477579 and the same prefix is refused.
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return std::string_view("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      // The mirror image of the negative test. With the prefix 922337203685477580, a last digit of
      // 7 gives an equal limit and passes, while 8 lowers the limit by one and fails. Overflow is
      // reported at the digit that causes it, before any later non-digit is seen.
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return std::string_view("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

// A kU16 option ignores the range in its row and gets 0 to 65535; other integer options bring
// their own bounds.
IntegerRange range_of(const OptionRow& option) {
  return option.kind == ValueKind::kU16 ? kU16Range : option.range;
}

bool is_integer(ValueKind kind) {
  return kind == ValueKind::kU16 || kind == ValueKind::kInteger;
}

// "\n  [possible values: a, b]" when `text` is not among `choices`; empty when it is, or
// when any text is a value.
std::string choice_fault(std::span<const std::string_view> choices, std::string_view text) {
  if (choices.empty() || std::find(choices.begin(), choices.end(), text) != choices.end())
    return "";
  return "\n  " + possible_values(choices);
}

// Why `text` is no value of `option`; empty when it is one.
std::string value_fault(const OptionRow& option, std::string_view text) {
  // One '=' anywhere is enough here; splitting the text into its two sides, or refusing an empty
  // side, is left to whoever uses the value.
  if (option.kind == ValueKind::kAssignment) {
    if (text.find('=') != std::string_view::npos) return "";
    return "expected " + std::string(option.value_name) + ", with an equals sign";
  }
  if (!is_integer(option.kind)) return "";
  const auto parsed = parse_i64(text);
  if (const auto* failure = std::get_if<std::string_view>(&parsed)) return std::string(*failure);
  const std::int64_t value = std::get<std::int64_t>(parsed);
  const IntegerRange range = range_of(option);
  // Both bounds are inclusive. The message prints the parsed number, not the typed text, so
  // "+70000" for a kU16 option yields "70000 is not in 0..=65535".
  if (value < range.min || value > range.max) {
    return std::to_string(value) + " is not in " + std::to_string(range.min) +
           "..=" + std::to_string(range.max);
  }
  return "";
}

// The whole command line: the top level, the `help` subcommand, and the tips
// that look across subcommands.
class TopLevel {
 public:
  TopLevel(const ProgramInfo& program, std::span<const CommandSyntax* const> commands,
           std::string bin)
      : program_(program), commands_(commands), bin_(std::move(bin)) {}

  // Returns the index into the table, which later becomes the row of the ChosenCommand. Hidden
  // commands are found here like the others; hiding affects only the command list and the
  // subcommand tips.
  std::optional<std::size_t> find(std::string_view name) const {
    for (std::size_t row = 0; row < commands_.size(); ++row) {
      if (answers_to(*commands_[row], name)) return row;
    }
    return std::nullopt;
  }

  const CommandSyntax& command(std::size_t row) const { return *commands_[row]; }
  std::span<const CommandSyntax* const> commands() const { return commands_; }
  const std::string& bin() const { return bin_; }

  // "help" is added after the table rows because choose_command handles it separately. The two
  // options listed are likewise written out here, so a new top-level option must be added both
  // here and in choose_command.
  std::string help() const {
    HelpRows rows;
    for (const CommandSyntax* command : commands_) {
      if (!command->hidden) rows.emplace_back(command->name, listed_about(*command));
    }
    rows.emplace_back("help", kHelpAbout);
    return std::string(program_.about) + "\n\nUsage: " + top_usage(bin_) + "\n\nCommands:\n" +
           help_rows(rows) + "\nOptions:\n" +
           help_rows({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
  }

  CliExit version_exit() const {
    return help_exit(std::string(program_.name) + " " + std::string(program_.version) + "\n");
  }

  // The names a tip may offer: each subcommand's own, then its aliases.
  std::vector<std::string> subcommand_names() const {
    std::vector<std::string> names;
    for (const CommandSyntax* command : commands_) {
      if (command->hidden) continue;
      names.emplace_back(command->name);
      names.insert(names.end(), command->aliases.begin(), command->aliases.end());
    }
    names.emplace_back("help");
    return names;
  }

 private:
  // The program description and the command table are referred to, not copied, so they must
  // outlive this object. Only the usage name is owned.
  const ProgramInfo& program_;
  std::span<const CommandSyntax* const> commands_;
  std::string bin_;
};

// Parses the arguments after a subcommand name against that subcommand's rows.
// An option occurrence, or a positional value, is checked when the next
// argument that is not its value arrives (or at the end), in command-line
// order: missing value, repetition, value. An option waiting for its value
// takes the next argument whatever it starts with ("-c '-- drop table'",
// "-p -1"), except a lone "--", which still ends the options.
class SubcommandParser {
 public:
  // Gives each option row a list of values and each positional row an empty slot, so the row
  // indexes are valid from the start. These initializers read command_, which must therefore stay
  // declared before the two containers. The reference to the usage name points into `top`, which
  // has to outlive the parser.
  SubcommandParser(const TopLevel& top, std::size_t row)
      : row_(row),
        command_(top.command(row)),
        bin_(top.bin()),
        given_(command_.options.size()),
        positional_values_(command_.positionals.size()) {}

  // Classifies each argument and stops at the first one that yields an exit. Required rows are
  // checked only after the last argument, once the pending occurrence has been settled. The parser
  // serves one call, because chosen() moves the collected values out.
  std::variant<ChosenCommand, CliExit> parse(std::span<const std::string> args) {
    bool trailing = false;
    for (const std::string& arg : args) {
      std::optional<CliExit> stop;
      // Tested before the pending option so that "--" is never taken as its value. In "-p -- 80"
      // the option stays without a value, and reading "80" as a positional then reports the
      // missing value. After the first "--", a further one is an ordinary positional.
      if (!trailing && arg == "--") {
        trailing = true;
        continue;
      }
      // Only stores the value; the checks run when the next argument settles it, or at the end.
      // This branch must precede the dash tests, or "-p -1" would read "-1" as a cluster of short
      // options.
      if (!trailing && pending_ && !pending_->positional && !pending_->value) {
        pending_->value = arg;
      } else if (!trailing && arg.starts_with("--")) {
        // A single "-" is too short to be an option, so it falls through to the positionals.
        stop = long_option(std::string_view(arg).substr(2));
      } else if (!trailing && arg.size() > 1 && arg[0] == '-') {
        stop = short_options(arg);
      } else {
        stop = positional(arg);
      }
      if (stop) return *std::move(stop);
    }
    if (auto stop = resolve_pending()) return *std::move(stop);
    if (auto stop = check_required()) return *std::move(stop);
    return chosen();
  }

 private:
  // The occurrence read last and not yet checked. `index` refers to the positional rows or the
  // option rows depending on `positional`. A missing value means an option still waiting for its
  // argument, which differs from an empty value such as the one from "--name=".
  struct Pending {
    bool positional = false;
    std::size_t index = 0;
    std::optional<std::string> value;
  };

  std::optional<CliExit> long_option(std::string_view body) {
    // Splits at the first '=' only, so "--set=a=b" gives the name "set" and the value "a=b".
    // Without an '=', substr with npos takes the whole body as the name.
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value = std::string(body.substr(equals + 1));
    if (name == "help") {
      if (value) {
        pending_.reset();
        return error_exit(
            "unexpected value '" + shown(*value) + "' for '--help' found; no more were expected",
            {}, full_usage(command_, bin_));
      }
      // An earlier bad value takes precedence over the help screen: "--port x --help" reports "x"
      // when the port must be a number. Missing required arguments do not prevent help, since they
      // are checked only at the end.
      if (auto stop = resolve_pending()) return stop;
      return help_exit(command_help(command_, bin_));
    }
    for (std::size_t index = 0; index < command_.options.size(); ++index) {
      if (command_.options[index].long_name != name) continue;
      if (command_.options[index].kind == ValueKind::kFlag) {
        if (value) return unexpected_flag_value(index, *value);
        return give_flag(index);
      }
      return start_option(index, std::move(value));
    }
    // The pending occurrence is dropped unchecked, so the unknown option is what gets reported.
    // "--port x --bogus" complains about --bogus, whereas in "--port=x --bogus" the value was
    // already checked when it was read and its error comes first.
    pending_.reset();
    const std::string typed = "--" + shown(name);
    std::vector<std::string> tips;
    if (auto similar = most_similar(shown(name), long_names(command_))) {
      // The advice to pass the text after "--" is offered only if no similar option exists and the
      // command takes positionals; otherwise the value would have nowhere to go.
      tips.push_back("a similar argument exists: '--" + *similar + "'");
    } else if (!command_.positionals.empty()) {
      tips.push_back("to pass '" + typed + "' as a value, use '-- " + typed + "'");
    }
    return error_exit("unexpected argument '" + typed + "' found", tips,
                      full_usage(command_, bin_));
  }

  // Reads a cluster letter by letter. Flags let the loop go on, while an option with a value uses
  // up the rest: "-jp8080" sets the flag j and gives p the value "8080". Returning nullopt after
  // the loop means that the cluster held flags only.
  std::optional<CliExit> short_options(std::string_view arg) {
    for (std::size_t pos = 1; pos < arg.size(); ++pos) {
      const char c = arg[pos];
      // Tested before the table, so a row whose short name is 'h' would never be reached.
      if (c == 'h') {
        if (auto stop = resolve_pending()) return stop;
        return help_exit(command_help(command_, bin_));
      }
      std::optional<std::size_t> named;
      for (std::size_t index = 0; index < command_.options.size(); ++index) {
        // Zero marks a row without a short name; the test keeps a NUL byte in the argument from
        // matching such a row.
        if (command_.options[index].short_name != 0 && command_.options[index].short_name == c) {
          named = index;
          break;
        }
      }
      if (named && command_.options[*named].kind == ValueKind::kFlag) {
        // A flag takes nothing from the cluster; the next letter is an option
        // of its own ("-jv"), but "-j=x" gives the flag a value.
        if (pos + 1 < arg.size() && arg[pos + 1] == '=')
          return unexpected_flag_value(*named, arg.substr(pos + 2));
        if (auto stop = give_flag(*named)) return stop;
        continue;
      }
      if (named) {
        const std::size_t index = *named;
        // The rest of the argument is the value: "-p8080" and "-p=8080".
        std::string_view rest = arg.substr(pos + 1);
        std::optional<std::string> value;
        // An empty rest leaves the value unset, so "-p" waits for the next argument, while "-p="
        // supplies an empty value and does not wait. Only one '=' is removed: "-p==x" gives "=x".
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

  // A flag's occurrence is complete at once: it is checked for repetition as
  // soon as it is read.
  std::optional<CliExit> give_flag(std::size_t index) {
    // The occurrence before the flag is settled first, which keeps errors in command-line order.
    if (auto stop = resolve_pending()) return stop;
    std::vector<std::string>& values = given_[index];
    if (!values.empty()) {
      return error_exit("the argument '" + option_display(command_.options[index]) +
                            "' cannot be used multiple times",
                        {}, full_usage(command_, bin_));
    }
    used_order_.push_back(index);
    // The empty string is only a mark of presence: ArgValues::flag looks at whether the list is
    // empty, and the repetition test above does the same.
    values.emplace_back();
    return std::nullopt;
  }

  CliExit unexpected_flag_value(std::size_t index, std::string_view value) {
    pending_.reset();
    return error_exit("unexpected value '" + shown(value) + "' for '" +
                          option_display(command_.options[index]) +
                          "' found; no more were expected",
                      {}, full_usage(command_, bin_));
  }

  std::optional<CliExit> start_option(std::size_t index, std::optional<std::string> value) {
    // pending_ holds one occurrence, so the previous one must be settled before it is overwritten.
    if (auto stop = resolve_pending()) return stop;
    pending_ = Pending{.positional = false, .index = index, .value = std::move(value)};
    // A value in the same argument completes the occurrence at once.
    if (pending_->value) return resolve_pending();
    return std::nullopt;
  }

  // Fills the positional rows in table order, advancing next_positional_ as each value is accepted
  // for checking. Once the rows are used up, a further value is an error that takes precedence
  // over the still unchecked one before it.
  std::optional<CliExit> positional(const std::string& arg) {
    if (next_positional_ < command_.positionals.size()) {
      if (auto stop = resolve_pending()) return stop;
      pending_ = Pending{.positional = true, .index = next_positional_++, .value = arg};
      return std::nullopt;
    }
    pending_.reset();
    return error_exit("unexpected argument '" + shown(arg) + "' found", {},
                      full_usage(command_, bin_));
  }

  std::optional<CliExit> resolve_pending() {
    if (!pending_) return std::nullopt;
    // The occurrence is taken out and cleared before any check, so it is settled exactly once and
    // another call with nothing new returns nullopt.
    Pending pending = std::move(*pending_);
    pending_.reset();
    if (pending.positional) {
      // Encoding is checked ahead of the choices because the message below quotes the value
      // directly, without passing it through shown.
      if (!utf8::is_valid(*pending.value)) return invalid_utf8();
      const PositionalRow& positional = command_.positionals[pending.index];
      if (std::string fault = choice_fault(positional.choices, *pending.value); !fault.empty()) {
        return error_exit("invalid value '" + *pending.value + "' for '" +
                              positional_display(positional) + "'" + fault,
                          {}, std::nullopt);
      }
      positional_values_[pending.index] = std::move(*pending.value);
      return std::nullopt;
    }
    const OptionRow& option = command_.options[pending.index];
    if (!pending.value) {
      return error_exit(
          "a value is required for '" + option_display(option) + "' but none was supplied", {},
          std::nullopt);
    }
    // Repetition is tested before the new value is examined, so a second "--port" is reported as a
    // repeat even when its value is also bad. Rows marked repeatable collect their values in the
    // order given.
    std::vector<std::string>& values = given_[pending.index];
    if (!values.empty() && !option.repeatable) {
      return error_exit(
          "the argument '" + option_display(option) + "' cannot be used multiple times", {},
          full_usage(command_, bin_));
    }
    if (!utf8::is_valid(*pending.value)) return invalid_utf8();
    const std::string fault = value_fault(option, *pending.value);
    if (!fault.empty()) {
      return error_exit(
          "invalid value '" + *pending.value + "' for '" + option_display(option) + "': " + fault,
          {}, std::nullopt);
    }
    if (std::string choice = choice_fault(option.choices, *pending.value); !choice.empty()) {
      return error_exit(
          "invalid value '" + *pending.value + "' for '" + option_display(option) + "'" + choice,
          {}, std::nullopt);
    }
    // Recorded only for the first accepted value, so a repeatable option appears once in the usage
    // line of check_required.
    if (values.empty()) used_order_.push_back(pending.index);
    values.push_back(std::move(*pending.value));
    return std::nullopt;
  }

  CliExit invalid_utf8() const {
    return error_exit("invalid UTF-8 was detected in one or more arguments", {},
                      full_usage(command_, bin_));
  }

  // Runs before chosen() fills in defaults, so a default does not satisfy a required option. All
  // gaps are collected into one message, options first and then positionals, each in table order.
  std::optional<CliExit> check_required() const {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < command_.options.size(); ++i) {
      if (command_.options[i].required && given_[i].empty()) {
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
    // A required option that was given is already in the list, hence the search. With --port
    // required and --json given, a missing <NAME> produces "tool add --port <PORT> --json <NAME>".
    for (std::size_t i : used_order_) {
      if (std::find(shown_options.begin(), shown_options.end(), i) == shown_options.end()) {
        shown_options.push_back(i);
      }
    }
    for (std::size_t i : shown_options) usage += " " + option_display(command_.options[i]);
    for (std::size_t i = 0; i < command_.positionals.size(); ++i) {
      if (command_.positionals[i].required || positional_values_[i]) {
        usage += " " + positional_display(command_.positionals[i]);
      }
    }
    return error_exit(message, {}, usage);
  }

  // The values by row, an option that was not given holding its default.
  ChosenCommand chosen() {
    ChosenCommand result{.row = row_, .values = {}};
    for (std::size_t i = 0; i < command_.options.size(); ++i) {
      const OptionRow& option = command_.options[i];
      // Defaults are stored without going through resolve_pending, so the table must supply text
      // that already fits the option's kind, range and choices. An option without a default keeps
      // an empty list, which is how optional_text recognizes it.
      if (given_[i].empty() && option.default_value) given_[i].emplace_back(*option.default_value);
    }
    result.values.options = std::move(given_);
    result.values.positionals = std::move(positional_values_);
    return result;
  }

  std::size_t row_;
  const CommandSyntax& command_;
  const std::string& bin_;
  std::optional<Pending> pending_;
  std::size_t next_positional_ = 0;
  std::vector<std::vector<std::string>> given_;
  std::vector<std::optional<std::string>> positional_values_;
  std::vector<std::size_t> used_order_;  // Options in the order of their first occurrence.
};

// `help [SUBCOMMAND]`: the help screen of the named subcommand, or of the
// program.
CliExit help_subcommand(const TopLevel& top, std::span<const std::string> names) {
  // The first name selects the target; a second one always fails the test inside the loop and is
  // reported. "help list extra" therefore shows the usage of list, and "help help extra" the usage
  // of help. With no names the program's own help is shown.
  const CommandSyntax* target = nullptr;
  bool of_help = false;
  for (const std::string& name : names) {
    if (target == nullptr && !of_help) {
      if (name == "help") {
        of_help = true;
        continue;
      }
      if (const auto row = top.find(name)) {
        target = &top.command(*row);
        continue;
      }
    }
    const std::string usage = target != nullptr ? full_usage(*target, top.bin())
                              : of_help         ? help_usage(top.bin())
                                                : top_usage(top.bin());
    return error_exit("unrecognized subcommand '" + shown(name) + "'", {}, usage);
  }
  if (of_help) return help_exit(help_of_help(top.bin()));
  return help_exit(target != nullptr ? command_help(*target, top.bin()) : top.help());
}

// A long option the program does not know: the tip names a similar top-level
// option, or else a subcommand further along the command line that has a
// similar one.
CliExit unknown_top_long(const TopLevel& top, std::string_view name,
                         std::span<const std::string> remaining) {
  // The program's own options are tried first. Only if neither resembles the name are the
  // subcommands later on the line considered, to catch an option typed before its subcommand.
  std::vector<std::string> tips;
  if (auto similar = most_similar(name, {"help", "version"})) {
    tips.push_back("a similar argument exists: '--" + *similar + "'");
  } else {
    std::optional<std::size_t> best_position;
    for (const CommandSyntax* command : top.commands()) {
      const auto at = std::find_if(remaining.begin(), remaining.end(), [&](const std::string& arg) {
        return answers_to(*command, arg);
      });
      if (at == remaining.end()) continue;
      auto similar = most_similar(name, long_names(*command));
      if (!similar) continue;
      const auto position = static_cast<std::size_t>(at - remaining.begin());
      // Commands are visited in table order, so positions are compared to make the subcommand that
      // comes first on the command line win. Assigning rather than appending keeps a single tip.
      if (!best_position || position < *best_position) {
        best_position = position;
        tips.assign({"'" + std::string(command->name) + " --" + *similar + "' exists"});
      }
    }
  }
  return error_exit("unexpected argument '--" + std::string(name) + "' found", tips,
                    top_usage(top.bin()));
}

}  // namespace

// An absent option and one given an empty value both read as "". Use optional_text where the two
// must be told apart. For a repeatable option this is the first value; texts returns them all.
std::string ArgValues::text(std::size_t option) const {
  return options[option].empty() ? std::string() : options[option].front();
}

std::optional<std::string> ArgValues::optional_text(std::size_t option) const {
  if (options[option].empty()) return std::nullopt;
  return options[option].front();
}

std::vector<std::string> ArgValues::texts(std::size_t option) const {
  return options[option];
}

// Returns 0 rather than a truncated number when the value does not fit, so a plain 70000 from a
// wider integer option reads as 0.
std::uint16_t ArgValues::u16(std::size_t option) const {
  const std::int64_t value = integer(option);
  return value >= 0 && value <= kMaxU16 ? static_cast<std::uint16_t>(value) : 0;
}

// Parses the stored text again on each call. An option without a value gives an empty text, which
// parse_i64 rejects, and so reads as 0.
std::int64_t ArgValues::integer(std::size_t option) const {
  const auto parsed = parse_i64(text(option));
  const auto* value = std::get_if<std::int64_t>(&parsed);
  return value != nullptr ? *value : 0;
}

bool ArgValues::flag(std::size_t option) const {
  return !options[option].empty();
}

// As with text, a positional left out and one given as an empty string both come back as "".
std::string ArgValues::positional(std::size_t positional) const {
  return positionals[positional].value_or("");
}

std::string usage_name(std::string_view argv0, std::string_view fallback) {
#ifdef _WIN32
  // Windows names the program by its path with either separator, and with its ".exe"; the
  // usage line names it as a user types it, as on POSIX.
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  // Trailing separators are removed first, or "bin/tool/" would have an empty last component.
  // "/usr/bin/tool" becomes "tool", while "/" and an empty argv0 end up empty and use the
  // fallback.
  while (!argv0.empty() && kSeparators.find(argv0.back()) != std::string_view::npos) {
    argv0.remove_suffix(1);
  }
  const std::size_t slash = argv0.find_last_of(kSeparators);
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
#ifdef _WIN32
  if (name.size() > 4 && unicode::ascii_equal_ignore_case(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
#endif
  if (name.empty()) return std::string(fallback);
  return shown(name);
}

std::variant<ChosenCommand, CliExit> choose_command(const ProgramInfo& program,
                                                    std::span<const CommandSyntax* const> commands,
                                                    std::span<const std::string> argv) {
  const TopLevel top(program, commands,
                     usage_name(argv.empty() ? std::string_view() : argv[0], program.name));
  // After a leading "--", no argument can start a subcommand. A name that would have matched one
  // gets a tip to remove the "--"; other text is reported as an unrecognized subcommand.
  bool trailing = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const std::span<const std::string> rest = argv.subspan(i + 1);
    if (!trailing) {
      // The table is consulted first, so a row called "help" would take precedence over the
      // built-in one. The parser receives only the arguments after the name; whatever came before
      // has been dealt with.
      if (const auto row = top.find(arg)) {
        return SubcommandParser(top, *row).parse(rest);
      }
      if (arg == "help") return help_subcommand(top, rest);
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
            return error_exit("unexpected value '" + shown(body.substr(equals + 1)) + "' for '--" +
                                  name + "' found; no more were expected",
                              {}, top_usage(top.bin()));
          }
          if (name == "help") return help_exit(top.help());
          return top.version_exit();
        }
        return unknown_top_long(top, name, rest);
      }
      if (arg.size() > 1 && arg[0] == '-') {
        const char c = arg[1];
        if (c == 'h') return help_exit(top.help());
        if (c == 'V') return top.version_exit();
        return error_exit("unexpected argument '" + short_flag_at(arg, 1) + "' found", {},
                          top_usage(top.bin()));
      }
    } else if (top.find(arg).has_value() || arg == "help") {
      return error_exit("unexpected argument '--' found",
                        {"subcommand '" + arg + "' exists; to use it, remove the '--' before it"},
                        top_usage(top.bin()));
    }
    // Reached by plain words, a lone "-", and words after "--" that name no subcommand. The tip
    // draws on visible names and aliases as well as "help".
    std::vector<std::string> tips;
    if (auto similar = most_similar(shown(arg), top.subcommand_names())) {
      tips.push_back("a similar subcommand exists: '" + *similar + "'");
    }
    return error_exit("unrecognized subcommand '" + shown(arg) + "'", tips, top_usage(top.bin()));
  }
  // Reached only when nothing follows the program name, or nothing but a single "--"; any other
  // argument returns from inside the loop.
  return ChosenCommand{};
}

// Scores likeness from 0.0 to 1.0 by counting characters that the two texts share at nearby
// positions and penalizing those out of order. "lst" against "list" shares 3 characters in order,
// giving (3/3 + 3/4 + 3/3) / 3, about 0.92, well above the tip threshold.
double jaro_similarity(std::string_view a, std::string_view b) {
  std::u32string left, right;
  // Both texts become code points first, so that an accented letter counts as one character. Going
  // through shown guarantees that utf8::next starts from valid text.
  for (auto [text, chars] : {std::pair{a, &left}, std::pair{b, &right}}) {
    const std::string valid = shown(text);
    for (std::size_t pos = 0; pos < valid.size();) chars->push_back(utf8::next(valid, pos));
  }
  // Empty texts are settled here because the final formula divides by both lengths.
  if (left.empty() && right.empty()) return 1.0;
  if (left.empty() || right.empty()) return 0.0;
  const std::size_t half = std::max(left.size(), right.size()) / 2;
  // How far apart two equal characters may stand and still match: half the longer length less one.
  // For lengths 3 and 4 that is 1. The test keeps the unsigned subtraction from wrapping when both
  // texts have a single character.
  const std::size_t window = half > 0 ? half - 1 : 0;
  std::vector<bool> left_matched(left.size()), right_matched(right.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const std::size_t low = i > window ? i - window : 0;
    const std::size_t high = std::min(right.size(), i + window + 1);
    for (std::size_t j = low; j < high; ++j) {
      // Each right-hand character can be used once, so a repeated letter on the left needs as many
      // on the right. The leftmost free one is taken.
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
    // Walks the matched characters of both sides in step. Both sides have the same number of
    // marks, so `j` finds a marked character for each marked `i` and stays in range.
    if (!left_matched[i]) continue;
    while (!right_matched[j]) ++j;
    if (left[i] != right[j]) ++transpositions;
    ++j;
  }
  // A swapped pair is seen as two mismatches, so halving counts it once. "abcd" against "abdc" has
  // 4 matches and 2 mismatches, hence 1 transposition and (1 + 1 + 3/4) / 3, about 0.92.
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(left.size()) + m / static_cast<double>(right.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace tarnwick::main
