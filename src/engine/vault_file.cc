#include "engine/vault_file.h"

#include <string>
#include <utility>
#include <variant>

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

Result<void> check_field(std::string_view field, std::string_view text) {
  if (utf8::is_valid(text)) return {};
  // The first character that is not UTF-8: each is whole by the length its lead byte gives.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (pos + length > text.size() || !utf8::is_valid(text.substr(pos, length))) break;
    pos += length;
  }
  return Error{"the " + std::string(field) + " is not valid UTF-8 (byte " +
               std::to_string(pos + 1) + ")"};
}

Result<void> check_snippet(const Snippet& snippet) {
  // Driven by the table the decoder reads with, so that a field added there is checked too.
  for (const json::FieldType<Snippet>& field : kSnippetFields) {
    if (const auto* text = std::get_if<std::string Snippet::*>(&field.member)) {
      Result<void> checked = check_field(field.name, snippet.*(*text));
      if (!checked.ok()) return checked;
    } else if (const auto* list = std::get_if<std::vector<std::string> Snippet::*>(&field.member)) {
      const std::vector<std::string>& items = snippet.*(*list);
      // "tag 2", "variable 1": the list's name in the singular, the place counted from 1.
      const std::string_view singular = field.name.substr(0, field.name.size() - 1);
      for (std::size_t i = 0; i < items.size(); ++i) {
        Result<void> checked =
            check_field(std::string(singular) + " " + std::to_string(i + 1), items[i]);
        if (!checked.ok()) return checked;
      }
    }
  }
  return {};
}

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
