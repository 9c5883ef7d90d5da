// Snippets from files of other tools and of our own: the vault file, pet's TOML and VS Code's
// snippet files, read into snippets ready for SnippetEngine::add_snippets. Pure functions of
// the text; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/snippet.h"

namespace tarnwick::interop {

enum class ImportFormat { kAuto, kVault, kPet, kVscode };

/// "auto", "vault", "pet", "vscode": the values of `import --format`.
inline constexpr std::string_view kImportFormatNames[] = {"auto", "vault", "pet", "vscode"};

/// The format named by one of kImportFormatNames; absent for any other text.
std::optional<ImportFormat> import_format_named(std::string_view name);

/// "vault", "pet", "vscode".
std::string_view format_name(ImportFormat format);

/// The format of `text` by its content: a JSON array is a vault, a JSON object (comments
/// and a byte-order mark allowed before it) a VS Code file, anything else pet's TOML.
ImportFormat detect_format(std::string_view text);

/// The snippets of a file. `file_name` is the file's path, from which a VS Code file of one
/// language ("python.json") takes its language. A text that cannot be read fails with the
/// reason and, where there is one, "at line L column C"; then nothing is imported. Snippets
/// of pet and VS Code files have no id and no times (add_snippets gives them); a vault's
/// keep theirs.
Result<std::vector<engine::Snippet>> read_snippets(std::string_view text, ImportFormat format,
                                                   std::string_view file_name = {});

/// pet's snippet file: `[[snippets]]` tables with `description`, `command`, `tag` and
/// `output`. A `<name>` or `<name=default>` parameter of the command becomes `{{name}}` or
/// `{{name=default}}`.
Result<std::vector<engine::Snippet>> read_pet_snippets(std::string_view text);

/// VS Code's snippet file: an object of named snippets with `prefix`, `body` (a text or its
/// lines), `description` and `scope`. Comments and trailing commas, which VS Code accepts
/// in these files, are accepted too. `language` is used for a snippet without a scope.
Result<std::vector<engine::Snippet>> read_vscode_snippets(std::string_view text,
                                                          std::string_view language);

/// The language of a VS Code snippet file by its name: the language its stem names
/// ("python.json", "js.json"), else the one its folder names ("python/debug.json"), else
/// "text" (the name of no language: "snippets.json", "debug.json").
std::string vscode_file_language(const std::filesystem::path& file);

/// A VS Code snippet body in our placeholders, and notes on what the editor does that a
/// template does not (choices, transforms), for the description.
struct VscodeBody {
  std::string code;
  std::vector<std::string> notes;
};

/// A tab stop and its mirrors are one variable: named by its label when the label is plain
/// text fit for a name (one line, no "=" or braces), else by its number, the label (or a
/// choice's first item) its default: `${1:MACRO} $1` becomes `{{MACRO=MACRO}} {{MACRO}}`. A
/// label that holds placeholders is written out with them wherever the stop occurs
/// (`${2:for $1}` gives `for {{1}}`); a transform writes its stop's variable. Editor
/// variables stay variables (`${TM_FILENAME}`, `${USER:me}` as `{{USER=me}}`); the final
/// stop `$0` gives its label or nothing; an escaped `\$`, `\}` or `\\` is the character.
VscodeBody convert_vscode_body(std::string_view body);

/// A pet command in our placeholders, with the defaults it gave (name=default, in order):
/// `<name=default>` becomes `{{name=default}}` where a name is first given a default, and a
/// choice `<name=|_a_||_b_|>` takes its first value, the others noted.
struct PetCommand {
  std::string code;
  std::vector<std::pair<std::string, std::string>> defaults;
  std::vector<std::string> notes;
};
PetCommand convert_pet_command(std::string_view command);

}  // namespace tarnwick::interop
