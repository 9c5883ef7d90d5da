// A quick look at the vault for the console's status and list: the file read once into a
// buffer, checked under the vault's own rules, and seen through the few fields those
// commands print, with the pending uses counted; no Snippet is built. Anything the look
// cannot answer for is left to the engine's full load.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/platform.h"
#include "common/result.h"
#include "engine/snippet.h"
#include "json/record.h"

namespace tarnwick::engine {

/// One snippet as status and list see it. The views point into VaultSummary's buffer, or
/// into its decoded strings where the text spells them with escapes.
struct SnippetSummary {
  std::string_view id;
  std::string_view title;
  std::string_view language;
  json::ListSpan tags;
  bool is_template = false;
  std::uint64_t usage_count = 0;  // With the pending uses.
  std::string_view source;        // The element's text in the vault.
};

struct VaultSummary {
  platform::FileBytes bytes;
  std::deque<std::string> unescaped;
  std::vector<SnippetSummary> snippets;  // In vault order.
};

/// The whole snippet of `summary`, decoded from its text, with the count that includes the
/// pending uses.
Snippet snippet_of(const SnippetSummary& summary);

/// The vault at `vault_path` (a link is followed), with the uses pending beside it counted,
/// read under the vault lock after the steps of SnippetEngine::load, which fail with its
/// errors ("could not read the vault: <file>: <system text>", "could not lock the vault:
/// ..."). Nothing when the full load must handle the file: none, an empty or refused one,
/// or a uses file that cannot be read. The files are read through `env`.
Result<std::optional<VaultSummary>> summarize_vault(const std::filesystem::path& vault_path,
                                                    platform::Env& env = platform::real_env());

}  // namespace tarnwick::engine
