#include "main/completions.h"

#include <vector>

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
    for (const std::string& word : words) {
      if (!pattern.empty()) pattern += "|";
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
  words.emplace_back("help");
  return words;
}

// "-l --language", the spellings of an option.
std::vector<std::string> spellings(const OptionRow& option) {
  std::vector<std::string> names;
  if (option.short_name != 0) names.push_back(std::string("-") + option.short_name);
  names.push_back("--" + std::string(option.long_name));
  return names;
}

// The quoting of one candidate for the bash command line, in a function of its own: bash puts
// a candidate on the line as it stands, so `a$(b)` must arrive as `a\$\(b\)`.
std::string bash_quote_function(const std::string& fn) {
  return "# $1 quoted as one word for the command line, in REPLY.\n" + fn +
         "_quote_word() {\n"
         "  printf -v REPLY %q \"$1\"\n"
         "}\n\n"
         "# $1 as the shell reads it: without a leading quote and with backslashes taken off.\n" +
         fn +
         "_unquoted() {\n"
         "  local word=$1 out= i\n"
         "  if [[ $word == [\\\"\\']* ]]; then printf '%s' \"${word:1}\"; return; fi\n"
         "  for ((i = 0; i < ${#word}; i++)); do\n"
         "    [[ ${word:i:1} == \\\\ ]] && ((i++))\n"
         "    out+=${word:i:1}\n"
         "  done\n"
         "  printf '%s' \"$out\"\n"
         "}\n\n";
}

// The values asked of the program. bash has no column for descriptions: when several but
// few values are left, each is offered with its description after it, which the listing
// shows; bash then puts on the line only what they have in common, the start of the ids.
// The program makes those descriptions plain words (listing_text()).
std::string bash_value_functions(const std::string& fn) {
  return bash_quote_function(fn) +
         "# The values of kind $2 that start with the word $3, asked of the program $1.\n" + fn +
         "_values() {\n"
         "  local line\n"
         "  local -a values=() described=()\n"
         "  while IFS= read -r line; do\n"
         "    " +
         fn +
         "_quote_word \"${line%%$'\\t'*}\"\n"
         "    values+=(\"$REPLY\")\n"
         "    described+=(\"$REPLY  -- ${line#*$'\\t'}\")\n"
         "  done < <(\"$1\" __complete \"$2\" --shell bash -- \"$(" +
         fn +
         "_unquoted \"$3\")\" 2>/dev/null)\n"
         "  if ((${#values[@]} > 1 && ${#values[@]} <= 20)); then\n"
         "    COMPREPLY=(\"${described[@]}\")\n"
         "  else\n"
         "    COMPREPLY=(\"${values[@]}\")\n"
         "  fi\n"
         "}\n\n";
}

std::string zsh_value_function(const std::string& fn) {
  return "# The values of kind $1 that start with the word being completed, asked of the "
         "program,\n"
         "# each with its description (labelled $2); zsh quotes each one where it inserts it.\n" +
         fn +
         "_values() {\n"
         "  local line\n"
         "  local -a entries\n"
         "  for line in ${(f)\"$(\"$" +
         fn +
         "_program\" __complete \"$1\" --shell zsh -- \"${(Q)PREFIX}\" 2>/dev/null)\"}; do\n"
         "    entries+=(\"${${line%%$'\\t'*}//:/\\\\:}:${line#*$'\\t'}\")\n"
         "  done\n"
         "  _describe -t \"$1\" \"$2\" entries\n"
         "}\n\n";
}

std::string fish_value_function(const std::string& fn) {
  return "# The values of kind $argv[1] that start with the token being completed, asked of "
         "the\n"
         "# program: a value, a tab and its description on each line; fish quotes the value.\n"
         "function " +
         fn +
         "_values\n"
         "    set -l program (commandline -opc)[1]\n"
         "    set -l typed (commandline -ct | string unescape; or commandline -ct)\n"
         "    command $program __complete $argv[1] --shell fish -- $typed[1] 2>/dev/null\n"
         "end\n\n";
}

std::string bash_script(const ProgramInfo& program,
                        std::span<const CommandSyntax* const> commands) {
  const std::string fn = function_name(program.name);
  std::vector<std::string_view> top_words = subcommand_words(commands);
  for (std::string_view flag : {"-h", "--help", "-V", "--version"}) top_words.push_back(flag);
  std::string subcommands;
  for (std::string_view word : subcommand_words(commands)) {
    if (!subcommands.empty()) subcommands += ' ';
    subcommands += word;
  }

  std::string values_cases;
  std::string option_cases;
  std::string value_cases;
  std::string positional_cases;
  for (const CommandSyntax* command : commands) {
    const std::string pattern = name_pattern(*command);
    std::string takes_value = "|";
    std::string options;
    for (const OptionRow& option : command->options) {
      for (const std::string& name : spellings(option)) {
        options += name + " ";
        if (option.kind != ValueKind::kFlag) takes_value += name + "|";
      }
      if (option.kind == ValueKind::kFlag) continue;
      const ValueCompletion completion = completion_of(option.value_name, option.choices);
      if (completion == ValueCompletion::kNothing) continue;
      value_cases += "      " + command_word_pattern(*command, spellings(option)) + ")\n";
      if (completion == ValueCompletion::kChoices) {
        value_cases += "        COMPREPLY=($(compgen -W " + sh_quoted(joined(option.choices)) +
                       " -- \"$cur\")) ;;\n";
      } else if (completion == ValueCompletion::kFile) {
        value_cases += "        compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
      } else {
        append(value_cases, "        ", fn, "_values \"$program\" ", asked_kind(completion),
               " \"$cur\" ;;\n");
      }
    }
    options += "-h --help";
    if (takes_value != "|")
      append(values_cases, "    ", pattern, ") values='", takes_value, "' ;;\n");
    append(option_cases, "      ", pattern, ") COMPREPLY=($(compgen -W '", options,
           "' -- \"$cur\")) ;;\n");
    for (std::size_t i = 0; i < command->positionals.size(); ++i) {
      const PositionalRow& positional = command->positionals[i];
      const ValueCompletion completion = completion_of(positional);
      if (completion == ValueCompletion::kNothing) continue;
      positional_cases += "    " + command_word_pattern(*command, {std::to_string(i)}) + ")\n";
      if (completion == ValueCompletion::kChoices) {
        positional_cases += "      COMPREPLY=($(compgen -W " +
                            sh_quoted(joined(offered_words(positional))) + " -- \"$cur\")) ;;\n";
      } else if (completion == ValueCompletion::kFile) {
        positional_cases +=
            "      compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
      } else {
        append(positional_cases, "      ", fn, "_values \"$program\" ", asked_kind(completion),
               " \"$cur\" ;;\n");
      }
    }
  }
  positional_cases +=
      "    'help 0')\n      COMPREPLY=($(compgen -W '" + subcommands + "' -- \"$cur\")) ;;\n";

  std::string script;
  script += "# bash completion for " + std::string(program.name) +
            "; generated from its command table.\n";
  script += "# Load it with: source <(" + std::string(program.name) + " completions bash)\n\n";
  script += bash_value_functions(fn);
  script += fn + "() {\n";
  script += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  script += "  local program=${COMP_WORDS[0]} command= word i\n";
  script += "  COMPREPLY=()\n";
  script += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  script += "    word=${COMP_WORDS[i]}\n";
  script += "    if [[ $word != -* ]]; then command=$word; break; fi\n";
  script += "  done\n";
  script += "  if [[ -z $command ]]; then\n";
  script += "    COMPREPLY=($(compgen -W '" + joined(top_words) + "' -- \"$cur\"))\n";
  script += "    return 0\n";
  script += "  fi\n";
  script += "  # The options of the subcommand that take a value, as |-a|--bee|.\n";
  script += "  local values='|'\n";
  script += "  case $command in\n" + values_cases + "  esac\n";
  script += "  # Positional arguments before the word being completed; options and their values\n";
  script += "  # do not count.\n";
  script += "  local positional=0 expects_value=\n";
  script += "  for ((i = i + 1; i < COMP_CWORD; i++)); do\n";
  script += "    word=${COMP_WORDS[i]}\n";
  script += "    if [[ -n $expects_value ]]; then expects_value=; continue; fi\n";
  script += "    case $word in\n";
  script += "      --*=*) ;;\n";
  script += "      -*) [[ $values == *\"|$word|\"* ]] && expects_value=1 ;;\n";
  script += "      *) ((positional++)) ;;\n";
  script += "    esac\n";
  script += "  done\n";
  script += "  if [[ -n $expects_value ]]; then\n";
  script += "    case \"$command $prev\" in\n" + value_cases + "    esac\n";
  script += "    return 0\n";
  script += "  fi\n";
  script += "  if [[ $cur == -* ]]; then\n";
  script += "    case $command in\n" + option_cases + "    esac\n";
  script += "    return 0\n";
  script += "  fi\n";
  script += "  case \"$command $positional\" in\n" + positional_cases + "  esac\n";
  script += "  return 0\n";
  script += "}\n\n";
  script += "complete -F " + fn + " " + std::string(program.name) + "\n";
  return script;
}

// Brackets and colons end a description or a field in zsh's completion specs.
std::string zsh_described(std::string_view name, std::string_view about) {
  std::string entry;
  for (char c : name) {
    if (c == ':') entry += '\\';
    entry += c;
  }
  entry += ':';
  entry += about;
  return sh_quoted(entry);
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
  subcommand_entries +=
      "    " + zsh_described("help", "Print this message or the help of the given subcommand(s)") +
      "\n";

  std::string values_cases;
  std::string option_cases;
  std::string value_cases;
  std::string positional_cases;
  for (const CommandSyntax* command : commands) {
    const std::string pattern = name_pattern(*command);
    std::string takes_value = "|";
    std::string entries;
    for (const OptionRow& option : command->options) {
      std::string about(option.help);
      if (about.empty()) about = std::string(option.value_name);
      for (const std::string& name : spellings(option)) {
        entries += "        " + zsh_described(name, about) + "\n";
        if (option.kind != ValueKind::kFlag) takes_value += name + "|";
      }
      if (option.kind == ValueKind::kFlag) continue;
      const ValueCompletion completion = completion_of(option.value_name, option.choices);
      if (completion == ValueCompletion::kNothing) continue;
      value_cases += "      " + command_word_pattern(*command, spellings(option)) + ")\n";
      if (completion == ValueCompletion::kChoices) {
        value_cases += "        compadd -- " + joined(option.choices) + " ;;\n";
      } else if (completion == ValueCompletion::kFile) {
        value_cases += "        _files ;;\n";
      } else {
        append(value_cases, "        ", fn, "_values ", asked_kind(completion), " ",
               sh_quoted(kind_label(completion)), " ;;\n");
      }
    }
    entries += "        " + zsh_described("--help", "Print help") + "\n";
    entries += "        " + zsh_described("-h", "Print help") + "\n";
    if (takes_value != "|")
      append(values_cases, "    ", pattern, ") values='", takes_value, "' ;;\n");
    append(option_cases, "      ", pattern, ")\n        options=(\n", entries, "        ) ;;\n");
    for (std::size_t i = 0; i < command->positionals.size(); ++i) {
      const PositionalRow& positional = command->positionals[i];
      const ValueCompletion completion = completion_of(positional);
      if (completion == ValueCompletion::kNothing) continue;
      positional_cases += "    " + command_word_pattern(*command, {std::to_string(i)}) + ")\n";
      if (completion == ValueCompletion::kChoices) {
        positional_cases += "      compadd -- " + joined(offered_words(positional)) + " ;;\n";
      } else if (completion == ValueCompletion::kFile) {
        positional_cases += "      _files ;;\n";
      } else {
        append(positional_cases, "      ", fn, "_values ", asked_kind(completion), " ",
               sh_quoted(kind_label(completion)), " ;;\n");
      }
    }
  }
  positional_cases += "    'help 0')\n      _describe -t commands 'command' subcommands ;;\n";

  std::string script;
  script += "#compdef " + std::string(program.name) + "\n";
  script += "# zsh completion for " + std::string(program.name) +
            "; generated from its command table.\n\n";
  script += zsh_value_function(fn);
  script += fn + "() {\n";
  script += "  local " + fn + "_program=${words[1]} command= word i\n";
  script += "  local -a subcommands options\n";
  script += "  subcommands=(\n" + subcommand_entries + "  )\n";
  script += "  for ((i = 2; i < CURRENT; i++)); do\n";
  script += "    word=${words[i]}\n";
  script += "    if [[ $word != -* ]]; then command=$word; break; fi\n";
  script += "  done\n";
  script += "  if [[ -z $command ]]; then\n";
  script += "    if [[ $PREFIX == -* ]]; then\n";
  script += "      options=(" + zsh_described("--help", "Print help") + " " +
            zsh_described("--version", "Print version") + ")\n";
  script += "      _describe -t options 'option' options\n";
  script += "    else\n";
  script += "      _describe -t commands 'command' subcommands\n";
  script += "    fi\n";
  script += "    return\n";
  script += "  fi\n";
  script += "  local values='|'\n";
  script += "  case $command in\n" + values_cases + "  esac\n";
  script += "  local positional=0 expects_value=\n";
  script += "  for ((i = i + 1; i < CURRENT; i++)); do\n";
  script += "    word=${words[i]}\n";
  script += "    if [[ -n $expects_value ]]; then expects_value=; continue; fi\n";
  script += "    case $word in\n";
  script += "      --*=*) ;;\n";
  script += "      -*) [[ $values == *\"|$word|\"* ]] && expects_value=1 ;;\n";
  script += "      *) ((positional++)) ;;\n";
  script += "    esac\n";
  script += "  done\n";
  script += "  if [[ -n $expects_value ]]; then\n";
  script += "    case \"$command ${words[CURRENT-1]}\" in\n" + value_cases + "    esac\n";
  script += "    return\n";
  script += "  fi\n";
  script += "  if [[ $PREFIX == -* ]]; then\n";
  script += "    case $command in\n" + option_cases + "    esac\n";
  script += "    (( ${#options} )) && _describe -t options 'option' options\n";
  script += "    return\n";
  script += "  fi\n";
  script += "  case \"$command $positional\" in\n" + positional_cases + "  esac\n";
  script += "}\n\n";
  script += "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n";
  script += "  " + fn + " \"$@\"\n";
  script += "else\n";
  script += "  compdef " + fn + " " + std::string(program.name) + "\n";
  script += "fi\n";
  return script;
}

std::string fish_script(const ProgramInfo& program,
                        std::span<const CommandSyntax* const> commands) {
  const std::string name(program.name);
  const std::string fn = function_name(program.name);
  std::string all_names;
  for (std::string_view word : subcommand_words(commands)) {
    if (!all_names.empty()) all_names += ' ';
    all_names += word;
  }
  std::string script;
  script += "# fish completion for " + name + "; generated from its command table.\n\n";
  script += fish_value_function(fn);
  script += "complete -c " + name + " -f\n";
  script += "complete -c " + name + " -n __fish_use_subcommand -s h -l help -d 'Print help'\n";
  script +=
      "complete -c " + name + " -n __fish_use_subcommand -s V -l version -d 'Print version'\n";
  for (const CommandSyntax* command : commands) {
    std::vector<std::string_view> names{command->name};
    names.insert(names.end(), command->aliases.begin(), command->aliases.end());
    for (std::string_view one : names) {
      script += "complete -c " + name + " -n __fish_use_subcommand -a " + std::string(one) +
                " -d " + fish_quoted(command->about) + "\n";
    }
    std::string seen = "__fish_seen_subcommand_from";
    for (std::string_view one : names) seen += " " + std::string(one);
    const std::string when = " -n " + fish_quoted(seen);
    for (const OptionRow& option : command->options) {
      std::string line = "complete -c ";
      append(line, name, when);
      if (option.short_name != 0) line += std::string(" -s ") + option.short_name;
      line += " -l " + std::string(option.long_name);
      if (option.kind != ValueKind::kFlag) {
        const ValueCompletion completion = completion_of(option.value_name, option.choices);
        switch (completion) {
          case ValueCompletion::kChoices:
            line += " -x -a " + fish_quoted(joined(option.choices));
            break;
          case ValueCompletion::kFile:
            line += " -r -F";
            break;
          case ValueCompletion::kNothing:
            line += " -x";
            break;
          default:
            append(line, " -x -a '(", fn, "_values ", asked_kind(completion), ")'");
            break;
        }
      }
      if (!option.help.empty()) line += " -d " + fish_quoted(option.help);
      script += line + "\n";
    }
    append(script, "complete -c ", name, when, " -s h -l help -d 'Print help'\n");
    // Positional arguments: fish offers them wherever an argument may stand.
    for (const PositionalRow& positional : command->positionals) {
      const ValueCompletion completion = completion_of(positional);
      switch (completion) {
        case ValueCompletion::kChoices:
          append(script, "complete -c ", name, when, " -a ",
                 fish_quoted(joined(offered_words(positional))), "\n");
          break;
        case ValueCompletion::kFile:
          append(script, "complete -c ", name, when, " -F\n");
          break;
        case ValueCompletion::kNothing:
          break;
        default:
          append(script, "complete -c ", name, when, " -a '(", fn, "_values ",
                 asked_kind(completion), ")'\n");
          break;
      }
    }
  }
  script += "complete -c " + name + " -n '__fish_seen_subcommand_from help' -a " +
            fish_quoted(all_names) + "\n";
  return script;
}

// `<program>-prev [ADD OPTIONS]`: saves the command line run before it as a snippet, with
// the title it asks for; its arguments go to `add` (-l, --tags, -d). The command goes to
// `add` on standard input, so that nothing in it is read by a shell again.
std::string prev_function(std::string_view shell, std::string_view program) {
  const std::string name(program);
  const std::string intro = "\n# " + name +
                            "-prev [OPTIONS]: save the command run before it as a snippet, "
                            "asking for its title;\n# the options go to '" +
                            name + " add' (-l, --tags, -d).\n";
  if (shell == "fish") {
    return intro + "function " + name +
           "-prev\n"
           "    set -l last $history[1]\n"
           "    if test -z \"$last\"\n"
           "        echo 'No command in the history to save.' >&2\n"
           "        return 1\n"
           "    end\n"
           "    printf '%s\\n' \"$last\" >&2\n"
           "    read -P 'Title: ' title; or return 1\n"
           "    if test -z \"$title\"\n"
           "        echo 'No title given; nothing was saved.' >&2\n"
           "        return 1\n"
           "    end\n"
           "    printf '%s\\n' \"$last\" | command " +
           name +
           " add --title \"$title\" $argv\n"
           "end\n";
  }
  const std::string ask =
      shell == "bash" ? "read -r -p 'Title: ' title" : "read -r 'title?Title: '";
  // Where the shell has already put the running command in its history, the one before.
  return intro + name +
         "-prev() {\n"
         "  local last title\n"
         "  last=$(fc -ln -1 2>/dev/null)\n"
         "  last=${last#\"${last%%[![:space:]]*}\"}\n"
         "  if [[ $last == " +
         name +
         "-prev* ]]; then\n"
         "    last=$(fc -ln -2 -2 2>/dev/null)\n"
         "    last=${last#\"${last%%[![:space:]]*}\"}\n"
         "  fi\n"
         "  if [[ -z $last ]]; then\n"
         "    echo 'No command in the history to save.' >&2\n"
         "    return 1\n"
         "  fi\n"
         "  printf '%s\\n' \"$last\" >&2\n"
         "  " +
         ask +
         " || return 1\n"
         "  if [[ -z $title ]]; then\n"
         "    echo 'No title given; nothing was saved.' >&2\n"
         "    return 1\n"
         "  fi\n"
         "  printf '%s\\n' \"$last\" | command " +
         name +
         " add --title \"$title\" \"$@\"\n"
         "}\n";
}

}  // namespace

std::optional<std::string> completion_script(std::string_view shell, const ProgramInfo& program,
                                             std::span<const CommandSyntax* const> commands) {
  const std::vector<const CommandSyntax*> shown = shown_commands(commands);
  std::optional<std::string> script;
  if (shell == "bash") script = bash_script(program, shown);
  if (shell == "zsh") script = zsh_script(program, shown);
  if (shell == "fish") script = fish_script(program, shown);
  if (script) *script += prev_function(shell, program.name);
  return script;
}

std::optional<std::string> pick_widget(std::string_view shell, std::string_view program) {
  const std::string fn = function_name(program) + "_pick";
  const std::string name(program);
  // pick asks on the terminal itself and prints the text and one line feed; the bindings
  // keep every other byte, trailing line breaks included ("x" stops $(...) from cutting
  // them), and insert nothing when pick fails or is cancelled.
  if (shell == "bash") {
    return "# Ctrl-X Ctrl-P: pick a snippet with " + name +
           " and insert it at the cursor.\n"
           "# Load it with: source <(" +
           name + " completions bash --widget)\n" + fn +
           "() {\n"
           "  local picked\n"
           "  picked=$(" +
           name +
           " pick && printf x) || return\n"
           "  picked=${picked%x}\n"
           "  picked=${picked%$'\\n'}\n"
           "  "
           "READLINE_LINE=${READLINE_LINE:0:READLINE_POINT}$picked${READLINE_LINE:READLINE_POINT}\n"
           "  READLINE_POINT=$((READLINE_POINT + ${#picked}))\n"
           "}\n"
           "bind -x '\"\\C-x\\C-p\": " +
           fn + "'\n";
  }
  if (shell == "zsh") {
    return "# Ctrl-X Ctrl-P: pick a snippet with " + name +
           " and insert it at the cursor.\n"
           "# Load it with: source <(" +
           name + " completions zsh --widget)\n" + fn +
           "() {\n"
           "  local picked\n"
           "  picked=$(" +
           name +
           " pick </dev/tty && printf x)\n"
           "  local picked_status=$?\n"
           "  if (( picked_status == 0 )); then\n"
           "    picked=${picked%x}\n"
           "    LBUFFER+=${picked%$'\\n'}\n"
           "  fi\n"
           "  zle reset-prompt\n"
           "  return picked_status\n"
           "}\n"
           "zle -N " +
           fn + "\nbindkey '^X^P' " + fn + "\n";
  }
  if (shell == "fish") {
    return "# Ctrl-X Ctrl-P: pick a snippet with " + name +
           " and insert it at the cursor.\n"
           "# Load it with: " +
           name + " completions fish --widget | source\n" + "function " + fn +
           "\n"
           "    set -l picked (" +
           name +
           " pick | string split0)\n"
           "    if test $pipestatus[1] -eq 0\n"
           "        # The text with its line feed, which the queued delete takes away again.\n"
           "        commandline -i -- $picked\n"
           "        commandline -f backward-delete-char\n"
           "    end\n"
           "    commandline -f repaint\n"
           "end\n"
           "bind \\cx\\cp " +
           fn + "\n";
  }
  return std::nullopt;
}

}  // namespace tarnwick::main
