// The text of "vault.json": a pretty JSON array of snippet objects, and the strict rules
// under which such a text is accepted.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/snippet.h"
#include "json/reader.h"

namespace tarnwick::engine {

/// The eleven keys of a vault element with their types, in field order.
inline constexpr std::array<json::FieldSpec, 11> kSnippetFields = {{
    {"id", json::FieldKind::kString},
    {"title", json::FieldKind::kString},
    {"code", json::FieldKind::kString},
    {"language", json::FieldKind::kString},
    {"tags", json::FieldKind::kStringList},
    {"description", json::FieldKind::kString},
    {"is_template", json::FieldKind::kBool},
    {"variables", json::FieldKind::kStringList},
    {"usage_count", json::FieldKind::kUnsigned},
    {"created_at", json::FieldKind::kString},
    {"updated_at", json::FieldKind::kString},
}};

/// The vault text of `snippets`: "[]" for none, else the pretty array with no final line break.
std::string encode_vault(const std::vector<Snippet>& snippets);

/// Decodes vault bytes: valid UTF-8 without byte-order mark, one array of objects that each
/// hold the eleven keys exactly once with their exact types (unknown keys are skipped).
/// The error says why the text was refused.
Result<std::vector<Snippet>> decode_vault(std::string_view bytes);

/// Decodes vault bytes as decode_vault does, with the same verdicts, handing each snippet
/// to `take` as soon as it has been read; `take` may move it out. After a refusal, the
/// snippets already handed over are the caller's to discard.
Result<void> decode_vault_each(std::string_view bytes, const std::function<void(Snippet&)>& take);

/// The most snippets that a vault text of `size` bytes can hold.
std::size_t max_snippets(std::size_t size);

}  // namespace tarnwick::engine
