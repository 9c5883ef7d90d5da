// The console subcommands: the status report, search, add, list and render.
// Each runs one or a few engine operations and prints a few styled lines; they
// report their own problems ("ERROR: ..." on standard error) and return the
// exit status: 0, or 1 after such a report. Called on the main thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/snippet_engine.h"
#include "engine/vault_summary.h"
#include "main/styled_text.h"

namespace tarnwick::main {

/// Where the console commands write, and whether they colour it.
struct Console {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  bool colour = false;
  /// Whether standard output and standard error are terminals. A terminal is shown the
  /// control characters of what is written to it (visible_controls()), never given them;
  /// into a pipe or a file every byte goes as it is.
  bool out_terminal = false;
  bool err_terminal = false;
};

/// Reports a failure: "ERROR: <message>" (red) on standard error. Returns 1.
int report_error(const Console& console, std::string_view message);

/// Writes `text` to standard output at once: as it is, or on a terminal with its control
/// characters shown (the styles of styled() kept). Every command's output goes through it
/// or through the same rule.
void write_out(const Console& console, std::string_view text);

/// `text` as standard output may show it: visible_controls() on a terminal, else as it is.
/// For text from the vault placed among styled pieces.
std::string shown(const Console& console, std::string_view text);

/// `text` in the colour and weight given, when the console colours; on a terminal its
/// control characters are shown (shown()).
std::string styled(const Console& console, std::string text, std::optional<Colour> colour,
                   bool bold = false, bool dimmed = false);

/// When load() moved a refused vault file aside, says so on standard error
/// (yellow).
void warn_if_vault_replaced(const engine::EngineHandle& engine, const Console& console);

/// `json`: one compact object with the vault's path, the number of snippets and of
/// templates and the number per language, and a line feed.
/// When the change journal could not be read and was moved aside, says so on standard
/// error (yellow).
void warn_if_journal_replaced(const engine::EngineHandle& engine, const Console& console);

/// Warns when the engine found the uses file unreadable and moved it aside.
void warn_if_uses_replaced(const engine::EngineHandle& engine, const Console& console);

int run_status_report(const engine::EngineHandle& engine, const Console& console,
                      bool json = false);

/// The same report from a quick look at the vault file `vault`, printing the same bytes.
int run_status_summary(const engine::VaultSummary& summary, const std::filesystem::path& vault,
                       const Console& console, bool json = false);

/// How `search` ranks and how many results it prints.
struct SearchChoices {
  /// The forgiving match of engine/fuzzy.h instead of the additive score.
  bool fuzzy = false;
  /// Print only the first this many; all when absent.
  std::optional<std::size_t> limit;
};

/// Prints every match, then records one use of each as one engine mutation. The filters
/// compare as the MCP search's do; `json`: one compact array of the snippets and a line feed.
/// When the additive search finds nothing, the closest titles are suggested on standard
/// error after the no-match line.
int run_search(const engine::EngineHandle& engine, const Console& console, std::string_view query,
               std::optional<std::string_view> language,
               std::optional<std::string_view> tag = std::nullopt, bool json = false,
               const SearchChoices& choices = {});

/// `tags`: the raw comma-separated list as typed; absent means no tags.
int run_add(const engine::EngineHandle& engine, const Console& console, std::string title,
            std::string code, std::string_view language, const std::optional<std::string>& tags,
            std::string description);

/// `limit`: print only the first this many snippets; all when absent.
int run_list(const engine::EngineHandle& engine, const Console& console,
             std::optional<std::string_view> language = std::nullopt,
             std::optional<std::string_view> tag = std::nullopt, bool json = false,
             std::optional<std::size_t> limit = std::nullopt);

/// The same list from a quick look at the vault, printing the same bytes.
int run_list_summary(const engine::VaultSummary& summary, const Console& console,
                     std::optional<std::string_view> language = std::nullopt,
                     std::optional<std::string_view> tag = std::nullopt, bool json = false,
                     std::optional<std::size_t> limit = std::nullopt);

/// `vars`: entries "name=value"; an entry without "=" is skipped, a later name
/// wins.
int run_render(const engine::EngineHandle& engine, const Console& console, std::string_view id,
               const std::vector<std::string>& vars);

/// The tag list of `add`: split at every ",", each piece trimmed, empty pieces
/// kept.
std::vector<std::string> split_tags(std::string_view tags);

/// The value map of `render` from its `--vars` entries.
engine::TemplateValues parse_vars(const std::vector<std::string>& vars);

}  // namespace tarnwick::main
