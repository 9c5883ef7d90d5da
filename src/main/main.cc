// The process entry: parse the command line, find the vault, load the one
// engine, run one subcommand, and turn its outcome into the exit status.
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/platform.h"
#include "engine/snippet_engine.h"
#include "main/cli.h"
#include "main/console.h"
#include "main/styled_text.h"
#include "mcp/mcp_server.h"
#include "ui/hud_server.h"

namespace tarnwick::main {
namespace {

constexpr const char* kDataDirectory = ".tarnwick_snippet_studio";
constexpr const char* kVaultFile = "vault.json";

// LOCALAPPDATA, else HOME, else the temporary directory; a set but empty value
// counts as set and makes the data directory relative to the working directory.
std::filesystem::path base_directory() {
  if (auto local = platform::env("LOCALAPPDATA")) return *local;
  if (auto home = platform::env("HOME")) return *home;
  return platform::temp_directory();
}

int report_failure(std::string_view text) {
  std::cerr << "Error: " << debug_quoted(text) << "\n";
  std::cerr.flush();
  return 1;
}

int dispatch(const std::optional<CliCommand>& command,
             const engine::EngineHandle& engine) {
  if (command && std::holds_alternative<Ui>(*command)) {
    const Ui& ui = std::get<Ui>(*command);
    const Result<void> served = ui::start_web_hud(
        engine,
        ui::HudOptions{.port = ui.port, .allowed_origins = ui.allowed_origins});
    return served.ok() ? 0 : report_failure(served.error().message);
  }
  if (command && std::holds_alternative<Mcp>(*command)) {
    mcp::McpServer server{.engine = engine};
    mcp::run_stdio(server);
    return 0;
  }

  const Console console{.out = &std::cout,
                        .err = &std::cerr,
                        .colour = colour_from_environment()};
  warn_if_vault_replaced(engine, console);
  if (!command) {
    run_status_report(engine, console);
    return 0;
  }
  std::visit(
      [&](const auto& values) {
        using T = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<T, Search>) {
          run_search(engine, console, values.query,
                     values.language
                         ? std::optional<std::string_view>(*values.language)
                         : std::nullopt);
        } else if constexpr (std::is_same_v<T, Add>) {
          run_add(engine, console, values.title, values.code, values.language,
                  values.tags, values.description);
        } else if constexpr (std::is_same_v<T, List>) {
          run_list(engine, console);
        } else if constexpr (std::is_same_v<T, Render>) {
          run_render(engine, console, values.id, values.vars);
        } else if constexpr (std::is_same_v<T, Status>) {
          run_status_report(engine, console);
        }
      },
      *command);
  return 0;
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

  const std::filesystem::path data_directory =
      base_directory() / kDataDirectory;
  // Without the directory the run goes on with the seed set in memory; saves
  // then fail quietly inside the engine.
  (void)platform::create_directories(data_directory);
  auto engine =
      std::make_shared<engine::SnippetEngine>(data_directory / kVaultFile);
  engine->load();
  // The process ends right after the subcommand and every change is already
  // saved, so the vault's memory is left to the operating system rather than
  // freed snippet by snippet (tens of milliseconds on a large vault). The
  // handle stays reachable for leak checkers.
  static const engine::EngineHandle* const kept_until_exit =
      new engine::EngineHandle(engine);
  (void)kept_until_exit;
  return dispatch(cli.command, engine);
}

}  // namespace
}  // namespace tarnwick::main

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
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
