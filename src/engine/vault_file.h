// The text of "vault.json": a pretty JSON array of snippet objects, and the strict rules
// under which such a text is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/platform.h"
#include "common/result.h"
#include "engine/snippet.h"

namespace tarnwick::engine {

/// The framing of the vault text: kVaultEmpty for no snippets, else kVaultOpen, the elements
/// with kVaultSeparator between them, and kVaultClose; no final line break. Each element is
/// its snippet's pretty text (append_pretty_json) at depth kElementDepth.
inline constexpr std::string_view kVaultEmpty = "[]";
inline constexpr std::string_view kVaultOpen = "[\n  ";
inline constexpr std::string_view kVaultSeparator = ",\n  ";
inline constexpr std::string_view kVaultClose = "\n]";
inline constexpr int kElementDepth = 1;

/// Lays out the vault text of `count` elements in order: `put` takes each text of the
/// framing, and `element(i)` puts the i-th element in its place.
void frame_vault(std::size_t count, const std::function<void(std::string_view)>& put,
                 const std::function<void(std::size_t)>& element);

/// The vault text of `count` snippets, the i-th being `snippet(i)`, framed by frame_vault. The
/// accessor lets a caller that keeps its snippets inside other records encode them without copying.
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

/// Where an element stands in the file it was read from.
struct ElementPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

/// Reads the vault file `file` through `env` in chunks of `chunk` bytes when it holds, byte for
/// byte, a text that encode_vault writes (as every save leaves it), handing each snippet to `take`
/// with its element's place. What it reads, decode_vault reads to the same snippets; false
/// when the text is any other (decode_vault then has the verdict), after which the snippets
/// handed over are the caller's to discard; an error when the file cannot be read. Only a
/// chunk and the snippets are held, never the whole text.
Result<bool> read_vault_as_written(platform::Env& env, const platform::OpenFile& file,
                                   const std::function<void(Snippet&, ElementPlace)>& take,
                                   std::size_t chunk = std::size_t{1} << 20);

/// Whether the reader of the vault (decode_vault) would accept `snippet` as the file holds
/// it: every text of it, tags and variables included, valid UTF-8. Every change of the vault
/// is held to this before anything is written. The error names the field and the byte:
/// "the title is not valid UTF-8 (byte 4)", "the tag 2 is not valid UTF-8 (byte 1)".
Result<void> check_snippet(const Snippet& snippet);

/// The reader's rule for one text field called `field` ("title", "tag 2"), as check_snippet
/// applies it, for a front end that checks a value before it makes a change of it.
Result<void> check_field(std::string_view field, std::string_view text);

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
