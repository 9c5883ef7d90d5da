// Texts that several test files expect byte for byte: the program's help and
// version screens, the line that ends every command-line error, a seed snippet
// as pretty JSON and the MCP server's description. Each is written once here,
// so a changed text is changed in one place.
#pragma once

#include <string>

namespace tarnwick::testing {

/// `--help`, `-h` and `help`.
inline const std::string kTopHelp =
    "Tarnwick Snippet Studio \xe2\x80\x94 (Sub-ms Code Snippet & Context Engine)\n"
    "\n"
    "Usage: tarnwick-snippet [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  ui           Launch the zero-electron Web HUD dashboard\n"
    "  search       Fast sub-millisecond search across code snippets, shell scripts, and "
    "templates\n"
    "  add          Add a new snippet or parameterized template to the local vault\n"
    "  list         List all saved code snippets and templates\n"
    "  render       Render a parameterized template with variable substitutions (e.g. key=val)\n"
    "  mcp          Start the AI Model Context Protocol (MCP) server over stdio\n"
    "  status       Display the storage status\n"
    "  show         Show one snippet in full, a template with the given variables filled in\n"
    "  edit         Edit a snippet: change the fields given, or open it in an editor\n"
    "  delete       Delete a snippet (alias: rm)\n"
    "  history      Show the latest changes to the vault\n"
    "  undo         Undo the last change to the vault\n"
    "  restore      Bring back a deleted snippet\n"
    "  import       Import snippets from a vault file, pet's TOML or a VS Code snippet file\n"
    "  export       Export the vault as a vault file or a Markdown document\n"
    "  completions  Print a shell's completion script, or with --widget its pick key binding\n"
    "  pick         Pick a snippet (fzf when installed), fill in its variables and print it\n"
    "  sync         Sync the vault through a git remote, merging by snippet\n"
    "  help         Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

/// `--version` and `-V`.
inline const std::string kVersionLine = "tarnwick-snippet 1.0.0\n";

/// `ui --help`.
inline const std::string kUiHelp =
    "Launch the zero-electron Web HUD dashboard\n"
    "\n"
    "Usage: tarnwick-snippet ui [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -p, --port <PORT>            [default: 7575]\n"
    "      --allow-origin <ORIGIN>  Also let pages from this origin call the "
    "API (repeatable)\n"
    "  -h, --help                   Print help\n";

/// `list --help`.
inline const std::string kListHelp =
    "List all saved code snippets and templates\n"
    "\n"
    "Usage: tarnwick-snippet list [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --tag <TAG>            Only snippets with this tag\n"
    "  -l, --language <LANGUAGE>  Only snippets in this language\n"
    "      --json                 Print the result as JSON\n"
    "  -n, --limit <N>            Print only the first N\n"
    "  -h, --help                 Print help\n";

/// `status --help`.
inline const std::string kStatusHelp =
    "Display the storage status\n"
    "\n"
    "Usage: tarnwick-snippet status [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --json  Print the result as JSON\n"
    "  -h, --help  Print help\n";

/// The end of every command-line error report.
inline const std::string kMore = "\nFor more information, try '--help'.\n";

/// The seed snippet seed-git-undo as pretty JSON (two-space indent), as
/// get_snippet shows it.
inline const std::string kGitUndoPretty =
    "{\n"
    "  \"id\": \"seed-git-undo\",\n"
    "  \"title\": \"Undo Last Commit (Keep Changes Staged)\",\n"
    "  \"code\": \"git reset --soft HEAD~1\",\n"
    "  \"language\": \"bash\",\n"
    "  \"tags\": [\n"
    "    \"git\",\n"
    "    \"undo\",\n"
    "    \"commit\"\n"
    "  ],\n"
    "  \"description\": \"Safely uncommits the last git commit while keeping "
    "all edits staged in workspace\",\n"
    "  \"is_template\": false,\n"
    "  \"variables\": [],\n"
    "  \"usage_count\": 55,\n"
    "  \"created_at\": \"2026-11-05T00:00:00Z\",\n"
    "  \"updated_at\": \"2026-11-05T00:00:00Z\"\n"
    "}";

/// The result of the MCP `initialize` method, compact.
inline const std::string kInitializeResult =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"tarnwick-snippet-studio-mcp","version":"1.0.0"}})";

}  // namespace tarnwick::testing
