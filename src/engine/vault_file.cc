#include "engine/vault_file.h"

#include <utility>

#include "common/utf8.h"
#include "engine/snippet.h"
#include "json/record.h"

namespace tarnwick::engine {

namespace {

// Fewer bytes than any element can take: each name quoted and followed by a
// colon and a one-byte value, with the commas between them. Every element
// spells every name, so the size of a text bounds the number of snippets.
constexpr std::size_t kMinSnippetBytes = [] {
  std::size_t bytes = 2;  // The braces.
  for (const json::FieldType<Snippet>& field : kSnippetFields)
    bytes += field.name.size() + 3 + 1;          // Quotes, colon, a one-byte value.
  return bytes + std::size(kSnippetFields) - 1;  // Commas.
}();

}  // namespace

std::string encode_vault(std::size_t count,
                         const std::function<const Snippet&(std::size_t)>& snippet) {
  if (count == 0) return "[]";
  std::size_t estimate = 16;
  for (std::size_t i = 0; i < count; ++i) {
    const Snippet& s = snippet(i);
    estimate += 400 + s.code.size() + s.title.size() + s.description.size();
  }
  std::string out;
  out.reserve(estimate);
  out += "[\n";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",\n";
    out += "  ";
    append_pretty_json(out, snippet(i), 1);
  }
  out += "\n]";
  return out;
}

std::string encode_vault(const std::vector<Snippet>& snippets) {
  return encode_vault(snippets.size(),
                      [&](std::size_t i) -> const Snippet& { return snippets[i]; });
}

Result<void> decode_vault_each(std::string_view bytes, const std::function<void(Snippet&)>& take) {
  if (!utf8::is_valid(bytes)) return Error{"stream did not contain valid UTF-8"};
  // A byte-order mark is not white space: the reader refuses it as it refuses
  // any other stray character before the array.
  return json::decode_record_stream(bytes, kSnippetRecord, take);
}

Result<void> decode_vault_elements(std::string_view bytes,
                                   const std::function<void(Snippet&, std::string_view)>& take) {
  if (!utf8::is_valid(bytes)) return Error{"stream did not contain valid UTF-8"};
  Snippet record{};
  const std::vector<json::internal::FieldTarget> targets =
      json::internal::targets_of(record, kSnippetRecord);
  std::string_view element;
  return json::internal::decode_each_into(
      bytes, {kSnippetRecord.name, targets, kSnippetRecord.accepts_array_form},
      [&] { take(record, element); }, &element);
}

Result<void> scan_vault(std::string_view bytes,
                        const std::function<void(const SnippetSpans&)>& take) {
  if (!utf8::is_valid(bytes)) return Error{"stream did not contain valid UTF-8"};
  SnippetSpans spans;
  return json::scan_record_stream(bytes, kSnippetRecord, spans, take);
}

std::size_t max_snippets(std::size_t size) {
  return size / kMinSnippetBytes + 1;
}

Result<std::vector<Snippet>> decode_vault(std::string_view bytes) {
  // Reserving the bound once spares the regrowth of a large list; the pages
  // never used are never touched.
  std::vector<Snippet> snippets;
  snippets.reserve(max_snippets(bytes.size()));
  Result<void> decoded =
      decode_vault_each(bytes, [&](Snippet& s) { snippets.push_back(std::move(s)); });
  if (!decoded.ok()) return decoded.error();
  return snippets;
}

}  // namespace tarnwick::engine
