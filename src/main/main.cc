// The process entry: parse the command line, find the vault, load the one
// engine, run one subcommand, and turn its outcome into the exit status.
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/platform.h"
#include "engine/snippet_engine.h"
#include "engine/vault_summary.h"
#include "main/cli.h"
#include "main/console.h"
#include "main/styled_text.h"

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

Console console_streams() {
  return Console{.out = &std::cout,
                 .err = &std::cerr,
                 .colour = colour_from_environment(),
                 .out_terminal = platform::stdout_is_terminal(),
                 .err_terminal = platform::stderr_is_terminal()};
}

// `loads_while_running`: the vault is loaded on another thread while the subcommand
// starts (CliRow::loads_while_running), and the warnings wait for that load.
int dispatch(const std::optional<CliCommand>& command, const engine::EngineHandle& engine,
             bool loads_while_running) {
  Invocation invocation{.engine = &engine, .console = console_streams()};
  // A front end of its own (the HUD, the MCP server) prints none of the console's warnings.
  if (command && command_row(*command).serves) {
    return command_row(*command).run(*command, invocation);
  }

  const Console& console = invocation.console;
  std::future<Result<void>> loading;
  std::optional<Result<void>> loaded;
  if (loads_while_running) {
    loading = std::async(std::launch::async, [&engine] { return engine->load(); });
    invocation.wait_for_vault = [&]() -> Result<void> {
      if (!loaded) {
        loaded = loading.get();
        if (loaded->ok()) {
          warn_if_vault_replaced(engine, console);
          warn_if_uses_replaced(engine, console);
        }
      }
      return *loaded;
    };
  } else {
    warn_if_vault_replaced(engine, console);
    warn_if_uses_replaced(engine, console);
  }
  if (!command) return run_status_report(engine, console);
  const int status = command_row(*command).run(*command, invocation);
  // Also for a run that ended before it needed the vault.
  if (!invocation.vault_ready().ok()) return status;
  warn_if_journal_replaced(engine, console);
  return status;
}

// The subcommands with a quick look (status, and so the bare program, and list) read the
// vault without loading it, when the file is one they can answer for; anything else (a
// first start, a refused file, a failure) goes through the full load, which seeds, moves
// aside and reports.
std::optional<int> answer_from_a_look(const std::optional<CliCommand>& command,
                                      const std::filesystem::path& vault) {
  const std::optional<RecordHandler<Look>>* look = command ? &command_row(*command).look : nullptr;
  if (look != nullptr && !*look) return std::nullopt;
  Result<std::optional<engine::VaultSummary>> looked = engine::summarize_vault(vault);
  const Console console = console_streams();
  if (!looked.ok()) return report_error(console, looked.error().message);
  std::optional<engine::VaultSummary>& summary = looked.value();
  if (!summary) return std::nullopt;
  if (look == nullptr) return run_status_summary(*summary, vault, console);
  return (**look)(*command, Look{.summary = *summary, .vault = vault, .console = console});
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
  const CliRow* row = cli.command ? &command_row(*cli.command) : nullptr;
  if (row != nullptr && row->without_vault) {
    return row->run(*cli.command, Invocation{.console = console_streams()});
  }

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
  engine->set_change_source(row != nullptr ? row->source : engine::ChangeSource::kConsole);
  // history reads the journal alone: the vault is loaded only for a first start, which
  // seeds it.
  bool journal_only = false;
  if (row != nullptr && row->journal_only) {
    const Result<std::optional<platform::FileStamp>> there = engine->env().stamp(vault);
    journal_only = there.ok() && there->has_value();
  }
  const bool loads_while_running = row != nullptr && row->loads_while_running;
  if (!journal_only && !loads_while_running) {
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
  return dispatch(cli.command, engine, loads_while_running);
}

}  // namespace
}  // namespace tarnwick::main

// Only running out of memory is caught (see common/result.h). Anything else thrown is a
// fault of the program: it ends the process through std::terminate, which names it on
// standard error.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  tarnwick::platform::prepare_standard_streams();
  const std::vector<std::string> args = tarnwick::platform::command_line(argc, argv);
  try {
    return tarnwick::main::run(args);
  } catch (const std::bad_alloc& failure) {
    // Out of memory; a change it interrupted was not stored.
    return tarnwick::main::report_failure(failure.what());
  }
}
