// The look before snippets leave the machine in clear text (a push to a clear sync remote,
// an export): the snippets that look like credentials are listed, and the user decides.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/snippet.h"
#include "main/console.h"
#include "sync/secret_look.h"

namespace tarnwick::main {

/// Whether `findings` among `snippets` may go to `destination`: yes with `allow`; else, when
/// standard input is a terminal, the list is shown on standard error and the user asked,
/// and a yes marks them reviewed; without a terminal, no.
bool approve_secrets(const Console& console, const std::vector<sync::SecretFinding>& findings,
                     const std::vector<engine::Snippet>& snippets, std::string_view destination,
                     bool allow, const std::filesystem::path& data_directory);

}  // namespace tarnwick::main
