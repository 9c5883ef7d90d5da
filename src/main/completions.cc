#include "main/completions.h"

#include <vector>

#include "main/completion_templates.h"

namespace tarnwick::main {

namespace {

// Appends each part to `out`, with no temporaries between them.
template <typename... Parts>
void append(std::string& out, const Parts&... parts) {
  (out.append(parts), ...);
}

// What the shell offers for the value of an argument: listed words, a file, or values
// asked of the program (snippet ids, deleted ids, the vault's languages or tags).
enum class ValueCompletion { kNothing, kChoices, kFile, kId, kDeletedId, kLanguage, kTag };

ValueCompletion completion_of(std::string_view value_name,
                              std::span<const std::string_view> choices) {
  if (!choices.empty()) return ValueCompletion::kChoices;
  if (value_name == "FILE") return ValueCompletion::kFile;
  if (value_name == "ID") return ValueCompletion::kId;
  if (value_name == "LANGUAGE") return ValueCompletion::kLanguage;
  if (value_name == "TAG" || value_name == "TAGS") return ValueCompletion::kTag;
  return ValueCompletion::kNothing;
}

// The words a positional argument is offered: its choices, else its suggestions.
std::span<const std::string_view> offered_words(const PositionalRow& positional) {
  return positional.choices.empty() ? positional.suggestions : positional.choices;
}

ValueCompletion completion_of(const PositionalRow& positional) {
  if (positional.completes_deleted_ids) return ValueCompletion::kDeletedId;
  return completion_of(positional.value_name, offered_words(positional));
}

// The kind `__complete` lists for a completion asked of the program; empty for the others.
std::string_view asked_kind(ValueCompletion completion) {
  switch (completion) {
    case ValueCompletion::kId:
      return "ids";
    case ValueCompletion::kDeletedId:
      return "deleted";
    case ValueCompletion::kLanguage:
      return "languages";
    case ValueCompletion::kTag:
      return "tags";
    default:
      return "";
  }
}

// How each shell labels the values of a kind in its listing.
std::string_view kind_label(ValueCompletion completion) {
  switch (completion) {
    case ValueCompletion::kDeletedId:
      return "deleted snippet";
    case ValueCompletion::kLanguage:
      return "language";
    case ValueCompletion::kTag:
      return "tag";
    default:
      return "snippet";
  }
}

// Keeps the table's order, which is also the order in the scripts. The result holds pointers to
// the caller's rows and not copies, so those rows must outlive it.
std::vector<const CommandSyntax*> shown_commands(std::span<const CommandSyntax* const> commands) {
  std::vector<const CommandSyntax*> shown;
  for (const CommandSyntax* command : commands) {
    if (!command->hidden) shown.push_back(command);
  }
  return shown;
}

// A shell function name from the program's: "_tarnwick_snippet".
std::string function_name(std::string_view program) {
  std::string name = "_";
  for (char c : program) {
    // The test is on ASCII bytes, whatever the locale. Each other byte becomes one underscore:
    // "paint-tool" gives "_paint_tool", and a two-byte UTF-8 letter gives two underscores. Names
    // that differ just in such bytes share a function name.
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += word ? c : '_';
  }
  return name;
}

// `text` in single quotes for bash and zsh.
std::string sh_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes in these shells, so the quoted run is closed,
      // an escaped quote is written and a new run is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `text` in single quotes for fish, where a backslash escapes a quote or a backslash.
std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Fish keeps the quoted run open, so a backslash before the character is enough: it's becomes
    // 'it\'s' and a\b becomes 'a\\b'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string joined(std::span<const std::string_view> words, std::string_view separator = " ") {
  std::string out;
  for (std::string_view word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// The names a subcommand answers to, as a case pattern: "delete|rm".
std::string name_pattern(const CommandSyntax& command) {
  // The names stay unquoted, because the bars between them must act as pattern separators in the
  // `case` arm.
  std::string pattern(command.name);
  for (std::string_view alias : command.aliases) pattern += "|" + std::string(alias);
  return pattern;
}

// A case pattern for `<subcommand> <word>` under each name of the subcommand:
// "'delete 0'|'rm 0'".
std::string command_word_pattern(const CommandSyntax& command,
                                 const std::vector<std::string>& words) {
  std::vector<std::string_view> names{command.name};
  names.insert(names.end(), command.aliases.begin(), command.aliases.end());
  std::string pattern;
  for (std::string_view name : names) {
    // Pairs each name with each word: names paint and pt with words -c and --colour give four
    // patterns, from 'paint -c' to 'pt --colour'. An alias therefore completes just as the main
    // name does.
    for (const std::string& word : words) {
      if (!pattern.empty()) pattern += "|";
      // Each pair is quoted because it holds a space, which would otherwise break the pattern.
      // Quoting also makes the shell match the text literally and not as a glob.
      pattern += sh_quoted(std::string(name) + " " + word);
    }
  }
  return pattern;
}

// Every name of the subcommands, and `help`.
std::vector<std::string_view> subcommand_words(std::span<const CommandSyntax* const> commands) {
  std::vector<std::string_view> words;
  for (const CommandSyntax* command : commands) {
    words.push_back(command->name);
    words.insert(words.end(), command->aliases.begin(), command->aliases.end());
  }
  // `help` is not taken from the table, so it is added here, after the table's names. The views in
  // the result point into the table's rows, which must stay alive while it is used.
  words.emplace_back("help");
  return words;
}

// "-l --language", the spellings of an option.
std::vector<std::string> spellings(const OptionRow& option) {
  std::vector<std::string> names;
  // A short name of 0 means that the option has none. The long spelling is added in either case,
  // so the result has one or two entries, the short one first.
  if (option.short_name != 0) names.push_back(std::string("-") + option.short_name);
  names.push_back("--" + std::string(option.long_name));
  return names;
}

// A subcommand's names and one word after them, as a case pattern over "$command $word".
std::string command_word_pattern(const CommandSyntax& command, std::size_t position) {
  return command_word_pattern(command, std::vector<std::string>{std::to_string(position)});
}

// How bash or zsh spells the case bodies the command table fills in. The two scripts walk the
// command line alike; they differ in how they offer words.
struct ShellDialect {
  // What offers the listed `words`, a file name, or values asked of the program.
  std::string (*choices)(std::span<const std::string_view> words);
  std::string_view file;
  std::string (*asked)(const std::string& fn, ValueCompletion completion);
  // The whole case entry that lists the options of a subcommand.
  std::string (*options)(const CommandSyntax& command);
};

std::string bash_choices(std::span<const std::string_view> words) {
  return "COMPREPLY=($(compgen -W " + sh_quoted(joined(words)) + " -- \"$cur\")) ;;";
}

std::string bash_asked(const std::string& fn, ValueCompletion completion) {
  std::string body;
  append(body, fn, "_values \"$program\" ", asked_kind(completion), " \"$cur\" ;;");
  return body;
}

std::string bash_options(const CommandSyntax& command) {
  std::string options;
  for (const OptionRow& option : command.options) {
    for (const std::string& name : spellings(option)) options += name + " ";
  }
  std::string entry;
  append(entry, "      ", name_pattern(command), ") COMPREPLY=($(compgen -W '", options,
         "-h --help' -- \"$cur\")) ;;\n");
  return entry;
}

// Brackets and colons end a description or a field in zsh's completion specs.
std::string zsh_described(std::string_view name, std::string_view about) {
  std::string entry;
  for (char c : name) {
    // Just the name is escaped, since the first bare colon is what separates it from the
    // description. A name "a:b" with the text "Do: it" gives 'a\:b:Do: it'.
    if (c == ':') entry += '\\';
    entry += c;
  }
  entry += ':';
  entry += about;
  return sh_quoted(entry);
}

std::string zsh_choices(std::span<const std::string_view> words) {
  return "compadd -- " + joined(words) + " ;;";
}

std::string zsh_asked(const std::string& fn, ValueCompletion completion) {
  std::string body;
  append(body, fn, "_values ", asked_kind(completion), " ", sh_quoted(kind_label(completion)),
         " ;;");
  return body;
}

std::string zsh_options(const CommandSyntax& command) {
  std::string entries;
  for (const OptionRow& option : command.options) {
    const std::string_view about = option.help.empty() ? option.value_name : option.help;
    for (const std::string& name : spellings(option)) {
      entries += "        " + zsh_described(name, about) + "\n";
    }
  }
  entries += "        " + zsh_described("--help", "Print help") + "\n";
  entries += "        " + zsh_described("-h", "Print help") + "\n";
  std::string entry;
  append(entry, "      ", name_pattern(command), ")\n        options=(\n", entries,
         "        ) ;;\n");
  return entry;
}

constexpr ShellDialect kBash = {bash_choices,
                                "compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\")) ;;",
                                bash_asked, bash_options};
constexpr ShellDialect kZsh = {zsh_choices, "_files ;;", zsh_asked, zsh_options};

// What the shell runs to offer the values of an argument; empty when it offers nothing.
std::string offer(const ShellDialect& dialect, const std::string& fn, ValueCompletion completion,
                  std::span<const std::string_view> words) {
  switch (completion) {
    case ValueCompletion::kNothing:
      return "";
    case ValueCompletion::kChoices:
      return dialect.choices(words);
    case ValueCompletion::kFile:
      return std::string(dialect.file);
    default:
      return dialect.asked(fn, completion);
  }
}

// The parts of the bash and zsh templates that come from the command table, each a run of
// case entries.
struct CaseEntries {
  std::string values;       // The options of each subcommand that take a value.
  std::string value_cases;  // What the value after such an option is offered.
  std::string options;      // The options of each subcommand.
  std::string positionals;  // What each positional argument is offered.
};

CaseEntries case_entries(const ShellDialect& dialect, const std::string& fn,
                         std::span<const CommandSyntax* const> commands) {
  CaseEntries entries;
  for (const CommandSyntax* command : commands) {
    std::string takes_value = "|";
    for (const OptionRow& option : command->options) {
      if (option.kind == ValueKind::kFlag) continue;
      for (const std::string& name : spellings(option)) takes_value += name + "|";
      const std::string body =
          offer(dialect, fn, completion_of(option.value_name, option.choices), option.choices);
      if (body.empty()) continue;
      append(entries.value_cases, "      ", command_word_pattern(*command, spellings(option)),
             ")\n        ", body, "\n");
    }
    if (takes_value != "|")
      append(entries.values, "    ", name_pattern(*command), ") values='", takes_value, "' ;;\n");
    entries.options += dialect.options(*command);
    for (std::size_t i = 0; i < command->positionals.size(); ++i) {
      const PositionalRow& positional = command->positionals[i];
      const std::string body =
          offer(dialect, fn, completion_of(positional), offered_words(positional));
      if (body.empty()) continue;
      append(entries.positionals, "    ", command_word_pattern(*command, i), ")\n      ", body,
             "\n");
    }
  }
  return entries;
}

// The bash template. A candidate is quoted in a function of its own (`printf %q`): bash puts
// a candidate on the line as it stands, so `a$(b)` must arrive as `a\$\(b\)`. bash has no
// column for descriptions: when several but few values asked of the program are left, each
// is offered with its description after it, which the listing shows; bash then puts on the
// line only what they have in common, the start of the ids. The program makes those
// descriptions plain words (listing_text()).
std::string bash_script(const ProgramInfo& program,
                        std::span<const CommandSyntax* const> commands) {
  const std::string fn = function_name(program.name);
  const std::vector<std::string_view> subcommands = subcommand_words(commands);
  std::vector<std::string_view> top_words = subcommands;
  for (std::string_view flag : {"-h", "--help", "-V", "--version"}) top_words.push_back(flag);
  const std::string top = joined(top_words);
  const std::string help_words = joined(subcommands);
  const CaseEntries entries = case_entries(kBash, fn, commands);
  const TemplatePart parts[] = {{"program", program.name},
                                {"fn", fn},
                                {"top_words", top},
                                {"subcommands", help_words},
                                {"values_cases", entries.values},
                                {"value_cases", entries.value_cases},
                                {"option_cases", entries.options},
                                {"positional_cases", entries.positionals}};
  return fill_template(templates::kBashCompletion, parts);
}

std::string zsh_script(const ProgramInfo& program, std::span<const CommandSyntax* const> commands) {
  const std::string fn = function_name(program.name);
  std::string subcommand_entries;
  for (const CommandSyntax* command : commands) {
    subcommand_entries += "    " + zsh_described(command->name, command->about) + "\n";
    for (std::string_view alias : command->aliases) {
      subcommand_entries += "    " + zsh_described(alias, command->about) + "\n";
    }
  }
  const CaseEntries entries = case_entries(kZsh, fn, commands);
  const TemplatePart parts[] = {{"program", program.name},
                                {"fn", fn},
                                {"subcommand_entries", subcommand_entries},
                                {"values_cases", entries.values},
                                {"value_cases", entries.value_cases},
                                {"option_cases", entries.options},
                                {"positional_cases", entries.positionals}};
  return fill_template(templates::kZshCompletion, parts);
}

// The `complete` lines of one subcommand for fish.
std::string fish_command_lines(std::string_view program, const std::string& fn,
                               const CommandSyntax& command) {
  const std::string name(program);
  std::vector<std::string_view> names{command.name};
  names.insert(names.end(), command.aliases.begin(), command.aliases.end());
  std::string lines;
  for (std::string_view one : names) {
    append(lines, "complete -c ", name, " -n __fish_use_subcommand -a ", one, " -d ",
           fish_quoted(command.about), "\n");
  }
  std::string seen = "__fish_seen_subcommand_from";
  for (std::string_view one : names) append(seen, " ", one);
  const std::string when = " -n " + fish_quoted(seen);
  for (const OptionRow& option : command.options) {
    append(lines, "complete -c ", name, when);
    if (option.short_name != 0) lines += std::string(" -s ") + option.short_name;
    append(lines, " -l ", option.long_name);
    if (option.kind != ValueKind::kFlag) {
      const ValueCompletion completion = completion_of(option.value_name, option.choices);
      switch (completion) {
        case ValueCompletion::kChoices:
          lines += " -x -a " + fish_quoted(joined(option.choices));
          break;
        case ValueCompletion::kFile:
          lines += " -r -F";
          break;
        case ValueCompletion::kNothing:
          lines += " -x";
          break;
        default:
          append(lines, " -x -a '(", fn, "_values ", asked_kind(completion), ")'");
          break;
      }
    }
    if (!option.help.empty()) lines += " -d " + fish_quoted(option.help);
    lines += "\n";
  }
  append(lines, "complete -c ", name, when, " -s h -l help -d 'Print help'\n");
  // Positional arguments: fish offers them wherever an argument may stand.
  for (const PositionalRow& positional : command.positionals) {
    const ValueCompletion completion = completion_of(positional);
    switch (completion) {
      case ValueCompletion::kChoices:
        append(lines, "complete -c ", name, when, " -a ",
               fish_quoted(joined(offered_words(positional))), "\n");
        break;
      case ValueCompletion::kFile:
        append(lines, "complete -c ", name, when, " -F\n");
        break;
      case ValueCompletion::kNothing:
        break;
      default:
        append(lines, "complete -c ", name, when, " -a '(", fn, "_values ", asked_kind(completion),
               ")'\n");
        break;
    }
  }
  return lines;
}

std::string fish_script(const ProgramInfo& program,
                        std::span<const CommandSyntax* const> commands) {
  const std::string fn = function_name(program.name);
  std::string command_lines;
  for (const CommandSyntax* command : commands) {
    command_lines += fish_command_lines(program.name, fn, *command);
  }
  const std::string help_words = fish_quoted(joined(subcommand_words(commands)));
  const TemplatePart parts[] = {{"program", program.name},
                                {"fn", fn},
                                {"commands", command_lines},
                                {"help_words", help_words}};
  return fill_template(templates::kFishCompletion, parts);
}

}  // namespace

// Each script ends with `<program>-prev [ADD OPTIONS]`, which saves the command line run
// before it as a snippet with the title it asks for; its arguments go to `add` (-l, --tags,
// -d). The command goes to `add` on standard input, so that nothing in it is read by a shell
// again.
std::optional<std::string> completion_script(std::string_view shell, const ProgramInfo& program,
                                             std::span<const CommandSyntax* const> commands) {
  const std::vector<const CommandSyntax*> shown = shown_commands(commands);
  std::optional<std::string> script;
  if (shell == "bash") script = bash_script(program, shown);
  if (shell == "zsh") script = zsh_script(program, shown);
  if (shell == "fish") script = fish_script(program, shown);
  return script;
}

std::optional<std::string> pick_widget(std::string_view shell, std::string_view program) {
  // pick asks on the terminal itself and prints the text and one line feed; the bindings
  // keep every other byte, trailing line breaks included ("x" stops $(...) from cutting
  // them), and insert nothing when pick fails or is cancelled.
  std::string_view widget;
  if (shell == "bash") widget = templates::kBashPick;
  if (shell == "zsh") widget = templates::kZshPick;
  if (shell == "fish") widget = templates::kFishPick;
  if (widget.empty()) return std::nullopt;
  const std::string fn = function_name(program);
  const TemplatePart parts[] = {{"program", program}, {"fn", fn}};
  return fill_template(widget, parts);
}

}  // namespace tarnwick::main
