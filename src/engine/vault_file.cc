#include "engine/vault_file.h"

#include <array>
#include <utility>

#include "common/utf8.h"
#include "engine/snippet.h"
#include "json/reader.h"

namespace tarnwick::engine {

namespace {

// Fewer bytes than any element can take: each name quoted and followed by a
// colon and a one-byte value, with the commas between them. Every element
// spells every name, so the size of a text bounds the number of snippets.
constexpr std::size_t kMinSnippetBytes = [] {
  std::size_t bytes = 2;  // The braces.
  for (const json::FieldSpec& field : kSnippetFields)
    bytes += field.name.size() + 3 + 1;  // Quotes, colon, a one-byte value.
  return bytes + kSnippetFields.size() - 1;  // Commas.
}();

// Every element must be an object: the array form of a record is not a vault
// element.
constexpr json::RecordSpec kSnippetRecord{"Snippet", kSnippetFields, false};

std::string take_string(json::FieldValue& value) {
  return std::move(std::get<std::string>(value));
}

std::vector<std::string> take_list(json::FieldValue& value) {
  return std::move(std::get<std::vector<std::string>>(value));
}

}  // namespace

std::string encode_vault(const std::vector<Snippet>& snippets) {
  if (snippets.empty()) return "[]";
  std::string out;
  std::size_t estimate = 16;
  for (const Snippet& s : snippets)
    estimate += 400 + s.code.size() + s.title.size() + s.description.size();
  out.reserve(estimate);
  out += "[\n";
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    if (i > 0) out += ",\n";
    out += "  ";
    append_pretty_json(out, snippets[i], 1);
  }
  out += "\n]";
  return out;
}

Result<void> decode_vault_each(std::string_view bytes,
                               const std::function<void(Snippet&)>& take) {
  if (!utf8::is_valid(bytes))
    return Error{"stream did not contain valid UTF-8"};
  // A byte-order mark is not white space: the reader refuses it as it refuses
  // any other stray character before the array.
  Snippet s;
  return json::decode_record_stream(
      bytes, kSnippetRecord, [&](std::vector<json::FieldValue>& fields) {
        s.id = take_string(fields[0]);
        s.title = take_string(fields[1]);
        s.code = take_string(fields[2]);
        s.language = take_string(fields[3]);
        s.tags = take_list(fields[4]);
        s.description = take_string(fields[5]);
        s.is_template = std::get<bool>(fields[6]);
        s.variables = take_list(fields[7]);
        s.usage_count = std::get<std::uint64_t>(fields[8]);
        s.created_at = take_string(fields[9]);
        s.updated_at = take_string(fields[10]);
        take(s);
      });
}

std::size_t max_snippets(std::size_t size) {
  return size / kMinSnippetBytes + 1;
}

Result<std::vector<Snippet>> decode_vault(std::string_view bytes) {
  // Reserving the bound once spares the regrowth of a large list; the pages
  // never used are never touched.
  std::vector<Snippet> snippets;
  snippets.reserve(max_snippets(bytes.size()));
  Result<void> decoded = decode_vault_each(
      bytes, [&](Snippet& s) { snippets.push_back(std::move(s)); });
  if (!decoded.ok()) return decoded.error();
  return snippets;
}

}  // namespace tarnwick::engine
