// The text of "vault.json": a pretty JSON array of snippet objects, and the strict rules
// under which such a text is accepted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/snippet.h"

namespace tarnwick::engine {

/// The vault text of `snippets`: "[]" for none, else the pretty array with no final line break.
std::string encode_vault(const std::vector<Snippet>& snippets);

/// Decodes vault bytes: valid UTF-8 without byte-order mark, one array of objects that each
/// hold the eleven keys exactly once with their exact types (unknown keys are skipped).
/// The error says why the text was refused.
Result<std::vector<Snippet>> decode_vault(std::string_view bytes);

}  // namespace tarnwick::engine
