/*
 * Builds the program's manual page as roff source from its command tables. man_page() appends the
 * sections in order to one string, writing the fixed prose as finished markup and taking each
 * command, argument and option from its row. Text from the rows must pass through roff() exactly
 * once: synopsis() and option_line() return markup that is already escaped, while option_help()
 * returns plain text that man_page() escapes. The helpers leave off the final newline, which the
 * caller adds because roff reads requests line by line.
 */
#include "main/man_page.h"

#include <algorithm>
#include <cctype>

namespace tarnwick::main {

namespace {

// `text` as roff reads it literally: backslashes and hyphens escaped, the em dash named,
// and a line that would start with a control character guarded.
std::string roff(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be set as a typographic one, which breaks searching for an option or
      // copying it from the page.
      out += "\\-";
    } else if (text.substr(i).starts_with("\xe2\x80\x94")) {
      out += "\\(em";
      // The dash is three bytes in UTF-8; the loop's own increment skips the third.
      i += 2;
    } else {
      // The zero-width `\&` keeps a leading `.` or `'` from being read as a request, so `.env`
      // comes out as `\&.env`. The test sees only this call's output, so a fragment pasted
      // mid-line may get the guard too, where it prints nothing.
      if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
      out += c;
    }
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The tag of an option's entry, such as `-p, --port PORT`, with names in bold and the value in
// italics. A short name of 0 means there is none, and a flag shows no value.
std::string option_line(const OptionRow& option) {
  std::string line;
  if (option.short_name != 0) line += "\\fB\\-" + std::string(1, option.short_name) + "\\fR, ";
  line += "\\fB\\-\\-" + roff(option.long_name) + "\\fR";
  if (option.kind != ValueKind::kFlag) line += " \\fI" + roff(option.value_name) + "\\fR";
  return line;
}

// Joins the help and the facts of the row into sentences, adding a space only when something comes
// before. Help `Sort order` with choices a and b and default a gives `Sort order. One of: a, b.
// Default: a.`
std::string option_help(const OptionRow& option) {
  std::string help(option.help);
  if (!help.empty() && help.back() != '.') help += ".";
  if (!option.choices.empty()) {
    if (!help.empty()) help += " ";
    help += "One of: ";
    for (std::size_t i = 0; i < option.choices.size(); ++i) {
      if (i > 0) help += ", ";
      help += option.choices[i];
    }
    help += ".";
  }
  // A default that is the empty string is shown as the word `empty`; an option without a default
  // gets no sentence.
  if (option.default_value) {
    if (!help.empty()) help += " ";
    help += "Default: " +
            (option.default_value->empty() ? std::string("empty")
                                           : std::string(*option.default_value)) +
            ".";
  }
  if (option.required) help += help.empty() ? "Required." : " Required.";
  if (option.repeatable)
    help += help.empty() ? "May be given more than once." : " May be given more than once.";
  return help;
}

// Options come first, then positionals, with brackets around what may be left out. The dots of a
// repeatable option follow its bracket, as in `[--vars NAME=VALUE]...`. The result must stay on
// one line, because `.TP` takes just the next line as its tag.
std::string synopsis(std::string_view program, const CommandSyntax& command) {
  std::string line = "\\fB" + roff(program) + " " + roff(command.name) + "\\fR";
  for (const OptionRow& option : command.options) {
    std::string shown = "\\fB\\-\\-" + roff(option.long_name) + "\\fR";
    if (option.kind != ValueKind::kFlag) shown += " \\fI" + roff(option.value_name) + "\\fR";
    line += option.required ? " " + shown : " [" + shown + "]";
    if (option.repeatable) line += "...";
  }
  for (const PositionalRow& positional : command.positionals) {
    const std::string shown = "\\fI" + roff(positional.value_name) + "\\fR";
    line += positional.required ? " " + shown : " [" + shown + "]";
  }
  return line;
}

}  // namespace

// The pointers in `commands` are followed without a check, so none may be null. Commands appear in
// the order given.
std::string man_page(const ProgramInfo& program, std::span<const CommandSyntax* const> commands) {
  // Already escaped, so it is pasted as it is below; synopsis() escapes for itself and is given
  // the raw name.
  const std::string name = roff(program.name);
  std::string page;
  // The empty third argument is the page's date, so the same tables give the same bytes on any
  // day.
  page += ".TH " + upper(name) + " 1 \"\" \"" + name + " " + roff(program.version) +
          "\" \"User Commands\"\n";
  page += ".SH NAME\n" + name + " \\- " + roff(program.about) + "\n";
  page += ".SH SYNOPSIS\n.B " + name + "\n[\\fICOMMAND\\fR] [\\fIOPTIONS\\fR]\n";
  page += ".SH DESCRIPTION\n";
  // Markup written by hand that bypasses roff(): a backslash added here must already be a roff
  // escape.
  page +=
      "Keeps a private vault of code snippets, shell commands, queries and prompt templates in "
      "one JSON file, and offers it from the command line, as a dashboard served on "
      "127.0.0.1, and as an MCP server over standard input and output. A snippet whose code "
      "holds \\fB{{name}}\\fR placeholders is a template; \\fB{{name=default}}\\fR gives a "
      "variable its default. \\fBshow\\fR prints a template only when every placeholder has a "
      "value or a default (or with \\fB--allow-unfilled\\fR); \\fB-v NAME=@FILE\\fR reads a "
      "value from a file. \\fBpick\\fR asks for each value on the terminal, its default "
      "already typed; Enter takes it, Ctrl-C cancels, Ctrl-X Ctrl-E edits it in the editor. "
      "Without a subcommand the program prints the status report.\n";
  page += ".SH COMMANDS\n";
  for (const CommandSyntax* command : commands) {
    if (command->hidden) continue;
    // The period is added here without looking, so `about` has to come without one.
    page += ".TP\n" + synopsis(program.name, *command) + "\n" + roff(command->about) + ".\n";
    if (!command->aliases.empty()) {
      page += "Also run as";
      for (std::size_t i = 0; i < command->aliases.size(); ++i) {
        page += (i > 0 ? ", \\fB" : " \\fB") + roff(command->aliases[i]) + "\\fR";
      }
      page += ".\n";
    }
    // Leaves before `.RS` is opened, so each `.RS` still meets its `.RE` and the indentation of
    // later commands does not drift.
    if (command->positionals.empty() && command->options.empty()) continue;
    // Indents the arguments and options so that they read as part of the command above, not as
    // entries beside it.
    page += ".RS\n";
    for (const PositionalRow& positional : command->positionals) {
      std::string help(positional.help);
      if (!positional.choices.empty()) {
        if (!help.empty()) help += " ";
        help += "One of: ";
        for (std::size_t i = 0; i < positional.choices.size(); ++i) {
          if (i > 0) help += ", ";
          help += positional.choices[i];
        }
        help += ".";
      }
      // The choices were joined in as plain text, so this one call escapes them together with the
      // help.
      page += ".TP\n\\fI" + roff(positional.value_name) + "\\fR\n" + roff(help) + "\n";
    }
    for (const OptionRow& option : command->options) {
      page += ".TP\n" + option_line(option) + "\n" + roff(option_help(option)) + "\n";
    }
    page += ".RE\n";
  }
  page += ".TP\n\\fB" + name +
          " help\\fR [\\fICOMMAND\\fR]\nPrint the help of the program or "
          "of a subcommand.\n";
  page += ".SH OPTIONS\n";
  page += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint help (also after a subcommand).\n";
  page += ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrint the version.\n";
  page += ".SH FILES\n";
  // Repeats the lookup order of base_directory() and the names in main.cc by hand; a change there
  // has to be made here too.
  page +=
      ".TP\n\\fI$LOCALAPPDATA/.tarnwick_snippet_studio/vault.json\\fR\n"
      "The vault; under \\fI$HOME\\fR when \\fBLOCALAPPDATA\\fR is unset, else under the "
      "temporary directory.\n";
  page +=
      ".TP\n\\fIjournal.jsonl\\fR\nThe change journal beside the vault, which \\fBundo\\fR, "
      "\\fBrestore\\fR and \\fBhistory\\fR read.\n";
  page += ".SH ENVIRONMENT\n";
  page += ".TP\n\\fBLOCALAPPDATA\\fR, \\fBHOME\\fR\nWhere the data directory is.\n";
  page +=
      ".TP\n\\fBNO_COLOR\\fR, \\fBCLICOLOR\\fR, \\fBCLICOLOR_FORCE\\fR\nWhether the "
      "output is coloured.\n";
  page += ".TP\n\\fBVISUAL\\fR, \\fBEDITOR\\fR\nThe editor \\fBedit\\fR opens.\n";
  page += ".SH EXIT STATUS\n0 on success, 1 when a command fails, 2 for a command-line error.\n";
  return page;
}

}  // namespace tarnwick::main
