#include "main/cli.h"

#include <utility>

namespace tarnwick::main {

namespace {

constexpr ProgramInfo kProgram = {
    .name = "tarnwick-snippet",
    // From the build: the project's version, written once in CMakeLists.txt.
    .version = TARNWICK_VERSION,
    .about =
        "Tarnwick Snippet Studio \xe2\x80\x94 (Sub-ms Code Snippet & "
        "Context Engine)",
};

// The subcommands in the order the help lists them. Each build function reads
// its row's options and positionals by their position in the row.
const std::vector<CommandRow<CliCommand>>& command_table() {
  static const std::vector<CommandRow<CliCommand>> table = {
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
         return Ui{.port = values.u16(0), .allowed_origins = values.texts(1)};
       }},
      {.syntax = {.name = "search",
                  .about = "Fast sub-millisecond search across code snippets, "
                           "shell scripts, and templates",
                  .options = {{.short_name = 'l',
                               .long_name = "language",
                               .value_name = "LANGUAGE"}},
                  .positionals = {{.value_name = "QUERY",
                                   .help = "Keyword, tag, or function name"}}},
       .build = [](const ArgValues& values) -> CliCommand {
         return Search{.query = values.positional(0),
                       .language = values.optional_text(0)};
       }},
      {.syntax = {.name = "add",
                  .about = "Add a new snippet or parameterized template to the "
                           "local vault",
                  .options = {{.short_name = 't',
                               .long_name = "title",
                               .value_name = "TITLE",
                               .required = true},
                              {.short_name = 'c',
                               .long_name = "code",
                               .value_name = "CODE",
                               .required = true},
                              {.short_name = 'l',
                               .long_name = "language",
                               .value_name = "LANGUAGE",
                               .default_value = "bash"},
                              {.long_name = "tags", .value_name = "TAGS"},
                              {.short_name = 'd',
                               .long_name = "description",
                               .value_name = "DESCRIPTION",
                               .default_value = ""}}},
       .build = [](const ArgValues& values) -> CliCommand {
         return Add{.title = values.text(0),
                    .code = values.text(1),
                    .language = values.text(2),
                    .tags = values.optional_text(3),
                    .description = values.text(4)};
       }},
      {.syntax = {.name = "list",
                  .about = "List all saved code snippets and templates"},
       .build = [](const ArgValues&) -> CliCommand { return List{}; }},
      {.syntax = {.name = "render",
                  .about = "Render a parameterized template with variable "
                           "substitutions (e.g. key=val)",
                  .options = {{.short_name = 'v',
                               .long_name = "vars",
                               .value_name = "VARS",
                               .repeatable = true}},
                  .positionals = {{.value_name = "ID"}}},
       .build = [](const ArgValues& values) -> CliCommand {
         return Render{.id = values.positional(0), .vars = values.texts(0)};
       }},
      {.syntax = {.name = "mcp",
                  .about = "Start the AI Model Context Protocol (MCP) server "
                           "over stdio"},
       .build = [](const ArgValues&) -> CliCommand { return Mcp{}; }},
      {.syntax = {.name = "status", .about = "Display the storage status"},
       .build = [](const ArgValues&) -> CliCommand { return Status{}; }},
  };
  return table;
}

}  // namespace

std::string program_name(std::string_view argv0) {
  return usage_name(argv0, kProgram.name);
}

ParseOutcome parse_command_line(std::span<const std::string> argv) {
  auto outcome = parse_arguments<CliCommand>(kProgram, command_table(), argv);
  if (CliExit* exit = std::get_if<CliExit>(&outcome)) return std::move(*exit);
  return Cli{.command =
                 std::get<std::optional<CliCommand>>(std::move(outcome))};
}

}  // namespace tarnwick::main
