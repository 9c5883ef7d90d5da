// The process entry: parse the command line, find the vault, load the one
// engine, run one subcommand, and turn its outcome into the exit status.
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/platform.h"
#include "engine/snippet_engine.h"
#include "engine/vault_summary.h"
#include "main/capture.h"
#include "main/cli.h"
#include "main/completion_values.h"
#include "main/completions.h"
#include "main/console.h"
#include "main/editing.h"
#include "main/man_page.h"
#include "main/pick.h"
#include "main/styled_text.h"
#include "main/sync_command.h"
#include "main/transfer.h"
#include "mcp/mcp_server.h"
#include "ui/hud_server.h"

namespace tarnwick::main {
namespace {

constexpr const char* kDataDirectory = ".tarnwick_snippet_studio";
constexpr const char* kVaultFile = "vault.json";

// LOCALAPPDATA, else HOME, else the temporary directory; a set but empty value
// counts as set and makes the data directory relative to the working directory.
struct BaseDirectory {
  std::filesystem::path path;
  bool shared = false;  // The system's temporary directory, open to every user.
};

BaseDirectory base_directory() {
  // Made absolute at once: sync runs git in directories of its own, where a relative
  // path would name another place.
  auto absolute = [](const std::string& value) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(platform::path_from_utf8(value), error);
    return error ? platform::path_from_utf8(value) : path;
  };
  if (auto local = platform::env("LOCALAPPDATA")) return {absolute(*local)};
  if (auto home = platform::env("HOME")) return {absolute(*home)};
  return {platform::temp_directory(), true};
}

// Creates the data directory. Inside the shared temporary directory another
// user could have made it first, or made it a link: there it must be a
// directory of our own that nobody else may change.
Result<void> prepare_data_directory(const BaseDirectory& base,
                                    const std::filesystem::path& data_directory) {
  if (base.shared) return platform::ensure_private_directory(data_directory);
  return platform::create_directories(data_directory);
}

int report_failure(std::string_view text) {
  std::cerr << "Error: " << debug_quoted(text) << "\n";
  std::cerr.flush();
  return 1;
}

// Which front end this process is, for the journal.
engine::ChangeSource change_source(const std::optional<CliCommand>& command) {
  if (command && std::holds_alternative<Ui>(*command)) return engine::ChangeSource::kHud;
  if (command && std::holds_alternative<Mcp>(*command)) return engine::ChangeSource::kMcp;
  if (command && std::holds_alternative<Import>(*command)) return engine::ChangeSource::kImport;
  if (command && std::holds_alternative<Sync>(*command)) return engine::ChangeSource::kSync;
  return engine::ChangeSource::kConsole;
}

Console console_streams() {
  return Console{.out = &std::cout,
                 .err = &std::cerr,
                 .colour = colour_from_environment(),
                 .out_terminal = platform::stdout_is_terminal(),
                 .err_terminal = platform::stderr_is_terminal()};
}

int run_console_command(const CliCommand& command, const engine::EngineHandle& engine,
                        const Console& console);

int dispatch(const std::optional<CliCommand>& command, const engine::EngineHandle& engine) {
  if (command && std::holds_alternative<Ui>(*command)) {
    const Ui& ui = std::get<Ui>(*command);
    const Result<void> served =
        ui::start_web_hud(engine, ui::HudOptions{.port = ui.port,
                                                 .allowed_origins = ui.allowed_origins,
                                                 .colour = banner_colour_from_environment()});
    return served.ok() ? 0 : report_failure(served.error().message);
  }
  if (command && std::holds_alternative<Mcp>(*command)) {
    mcp::McpServer server{.engine = engine};
    mcp::run_stdio(server);
    return 0;
  }

  const Console console = console_streams();
  warn_if_vault_replaced(engine, console);
  warn_if_uses_replaced(engine, console);
  if (!command) return run_status_report(engine, console);
  const int status = run_console_command(*command, engine, console);
  warn_if_journal_replaced(engine, console);
  return status;
}

int run_console_command(const CliCommand& command, const engine::EngineHandle& engine,
                        const Console& console) {
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (text) return std::string_view(*text);
    return std::nullopt;
  };
  return std::visit(
      [&](const auto& values) -> int {
        using T = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<T, Search>) {
          return run_search(engine, console, values.query, view(values.language), view(values.tag),
                            values.json, SearchChoices{values.fuzzy, values.limit});
        } else if constexpr (std::is_same_v<T, Add>) {
          if (!values.code) return run_add_captured(engine, console, values);
          return run_add(engine, console, values.title, *values.code, values.language, values.tags,
                         values.description);
        } else if constexpr (std::is_same_v<T, List>) {
          return run_list(engine, console, view(values.language), view(values.tag), values.json,
                          values.limit);
        } else if constexpr (std::is_same_v<T, Render>) {
          return run_render(engine, console, values.id, values.vars);
        } else if constexpr (std::is_same_v<T, Status>) {
          return run_status_report(engine, console, values.json);
        } else if constexpr (std::is_same_v<T, Show>) {
          return run_show(engine, console, values);
        } else if constexpr (std::is_same_v<T, Edit>) {
          return run_edit(engine, console, values);
        } else if constexpr (std::is_same_v<T, Delete>) {
          return run_delete(engine, console, values.id);
        } else if constexpr (std::is_same_v<T, History>) {
          return run_history(engine, console, values);
        } else if constexpr (std::is_same_v<T, Undo>) {
          return run_undo(engine, console);
        } else if constexpr (std::is_same_v<T, Restore>) {
          return run_restore(engine, console, values.id);
        } else if constexpr (std::is_same_v<T, Import>) {
          return run_import(engine, console, values);
        } else if constexpr (std::is_same_v<T, Export>) {
          return run_export(engine, console, values);
        } else if constexpr (std::is_same_v<T, Pick>) {
          return run_pick(engine, console, values);
        } else if constexpr (std::is_same_v<T, CompleteIds>) {
          return run_complete_ids(engine, console, values.prefix);
        } else if constexpr (std::is_same_v<T, CompleteValues>) {
          return run_complete_values(engine, console, values);
        } else if constexpr (std::is_same_v<T, Sync>) {
          return run_sync_command(engine, console, values);
        } else {
          return 0;
        }
      },
      command);
}

// The subcommands that print what the command table says and never open the vault: the
// build runs them, and a shell's start-up file may.
std::optional<int> run_without_vault(const std::optional<CliCommand>& command) {
  std::optional<std::string> text;
  if (const auto* completions = command ? std::get_if<Completions>(&*command) : nullptr) {
    text = completions->widget
               ? pick_widget(completions->shell, program_info().name)
               : completion_script(completions->shell, program_info(), command_syntax());
    if (!text) return report_error(console_streams(), "unknown shell " + completions->shell);
  } else if (command && std::holds_alternative<ManPage>(*command)) {
    text = man_page(program_info(), command_syntax());
  } else {
    return std::nullopt;
  }
  std::cout << *text;
  std::cout.flush();
  return std::cout ? 0 : 1;
}

// status and list read the vault without loading it, when the file is
// one they can answer for; anything else (a first start, a refused file, a failure)
// goes through the full load, which seeds, moves aside and reports.
std::optional<int> answer_from_a_look(const std::optional<CliCommand>& command,
                                      const std::filesystem::path& vault) {
  const Status* status = command ? std::get_if<Status>(&*command) : nullptr;
  const List* list = command ? std::get_if<List>(&*command) : nullptr;
  if (command && status == nullptr && list == nullptr) return std::nullopt;
  Result<std::optional<engine::VaultSummary>> looked = engine::summarize_vault(vault);
  const Console console = console_streams();
  if (!looked.ok()) return report_error(console, looked.error().message);
  std::optional<engine::VaultSummary>& summary = looked.value();
  if (!summary) return std::nullopt;
  if (list != nullptr) {
    auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
      if (text) return std::string_view(*text);
      return std::nullopt;
    };
    return run_list_summary(*summary, console, view(list->language), view(list->tag), list->json,
                            list->limit);
  }
  return run_status_summary(*summary, vault, console, status != nullptr && status->json);
}

int run(const std::vector<std::string>& args) {
  ParseOutcome outcome = parse_command_line(args);
  if (const CliExit* exit = std::get_if<CliExit>(&outcome)) {
    std::cout << exit->out;
    std::cerr << exit->err;
    std::cout.flush();
    std::cerr.flush();
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(outcome);
  if (std::optional<int> status = run_without_vault(cli.command)) return *status;

  const BaseDirectory base = base_directory();
  const std::filesystem::path data_directory = base.path / kDataDirectory;
  // Nothing runs on a vault that could not be opened as it is: a subcommand
  // would answer from a list that is not the user's, and save over it.
  if (Result<void> prepared = prepare_data_directory(base, data_directory); !prepared.ok()) {
    return report_error(console_streams(),
                        "could not prepare the data directory: " + prepared.error().message);
  }
  const std::filesystem::path vault = data_directory / kVaultFile;
  if (std::optional<int> answered = answer_from_a_look(cli.command, vault)) return *answered;
  auto engine = std::make_shared<engine::SnippetEngine>(vault);
  engine->set_change_source(change_source(cli.command));
  // The HUD may serve for days without a change: it keeps no copy of the file's bytes.
  if (cli.command && std::holds_alternative<Ui>(*cli.command)) engine->set_keep_read_bytes(false);
  // history reads the journal alone: the vault is loaded only for a first start, which
  // seeds it.
  bool journal_only = false;
  if (cli.command && std::holds_alternative<History>(*cli.command)) {
    const Result<std::optional<platform::FileStamp>> there = platform::stamp(vault);
    journal_only = there.ok() && there->has_value();
  }
  if (!journal_only) {
    if (Result<void> loaded = engine->load(); !loaded.ok()) {
      return report_error(console_streams(), loaded.error().message);
    }
  }
  // The process ends right after the subcommand and every change is already
  // saved, so the vault's memory is left to the operating system rather than
  // freed snippet by snippet (tens of milliseconds on a large vault). The
  // handle stays reachable for leak checkers.
  static const engine::EngineHandle* const kept_until_exit = new engine::EngineHandle(engine);
  (void)kept_until_exit;
  // The uses this process recorded stay in the uses file, one durable append each,
  // where every reader counts them; the next save that rewrites the vault anyway, or
  // the one past the uses file's size bound, folds them in.
  return dispatch(cli.command, engine);
}

}  // namespace
}  // namespace tarnwick::main

int main(int argc, char** argv) {
  tarnwick::platform::prepare_standard_streams();
  const std::vector<std::string> args = tarnwick::platform::command_line(argc, argv);
  try {
    return tarnwick::main::run(args);
  } catch (const std::exception& failure) {
    // The only failure the engine raises is a failing random source while add
    // makes an id; nothing was stored then.
    return tarnwick::main::report_failure(failure.what());
  } catch (...) {
    return tarnwick::main::report_failure("unexpected failure");
  }
}
