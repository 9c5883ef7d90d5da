// The order of an empty query: what the engine's search lists when it has no words, and
// what the console's quick look lists from a vault summary. One rule for both lists, so the
// two can never order or filter differently.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/snippet.h"
#include "engine/vault_summary.h"

namespace tarnwick::engine {

/// The places in `snippets` an empty query lists, in its order: those of the language `language`
/// and carrying the tag `tag` (both compared without regard to ASCII case; an absent or empty
/// filter passes everything), most used first by the low 32 bits of the use count (the score
/// an empty query gives), ties in the order of `snippets`.
std::vector<std::size_t> empty_query_order(std::span<const Snippet> snippets,
                                           std::optional<std::string_view> language,
                                           std::optional<std::string_view> tag);
std::vector<std::size_t> empty_query_order(std::span<const SnippetSummary> snippets,
                                           std::optional<std::string_view> language,
                                           std::optional<std::string_view> tag);

}  // namespace tarnwick::engine
