// The text of "vault.json": a pretty JSON array of snippet objects, and the strict rules
// under which such a text is accepted.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/snippet.h"

namespace tarnwick::engine {

/// The vault text of `count` snippets, the i-th being `snippet(i)`: "[]" for none, else the
/// pretty array with no final line break. The accessor lets a caller that keeps its snippets
/// inside other records encode them without copying.
std::string encode_vault(std::size_t count,
                         const std::function<const Snippet&(std::size_t)>& snippet);

/// The vault text of `snippets`, as above.
std::string encode_vault(const std::vector<Snippet>& snippets);

/// Decodes vault bytes: valid UTF-8 without byte-order mark, one array of objects that each
/// hold every key of kSnippetFields exactly once with its exact type (unknown keys are
/// skipped). The error says why the text was refused.
Result<std::vector<Snippet>> decode_vault(std::string_view bytes);

/// Decodes vault bytes as decode_vault does, with the same verdicts, handing each snippet
/// to `take` as soon as it has been read; `take` may move it out. After a refusal, the
/// snippets already handed over are the caller's to discard.
Result<void> decode_vault_each(std::string_view bytes, const std::function<void(Snippet&)>& take);

/// decode_vault_each(), handing each snippet to `take` with its element's text in `bytes`
/// (from its "{" to its "}").
Result<void> decode_vault_elements(std::string_view bytes,
                                   const std::function<void(Snippet&, std::string_view)>& take);

/// One element of a vault text read without building its Snippet, as views of the text.
using SnippetSpans = json::RecordSpans<std::size(kSnippetFields)>;

/// The place of the field called `name` in kSnippetFields, for SnippetSpans.
consteval std::size_t snippet_field(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kSnippetFields); ++i) {
    if (kSnippetFields[i].name == name) return i;
  }
  throw "no such field";
}

/// Reads vault bytes with the verdicts of decode_vault, handing each element to `take` as
/// views of `bytes` instead of as a Snippet.
Result<void> scan_vault(std::string_view bytes,
                        const std::function<void(const SnippetSpans&)>& take);

/// The most snippets that a vault text of `size` bytes can hold.
std::size_t max_snippets(std::size_t size);

}  // namespace tarnwick::engine
