#include "engine/vault_file.h"

#include <array>
#include <utility>

#include "common/utf8.h"
#include "engine/snippet.h"
#include "json/reader.h"

namespace tarnwick::engine {

namespace {

using json::FieldKind;

constexpr std::array<json::FieldSpec, 11> kSnippetFields = {{
    {"id", FieldKind::kString},
    {"title", FieldKind::kString},
    {"code", FieldKind::kString},
    {"language", FieldKind::kString},
    {"tags", FieldKind::kStringList},
    {"description", FieldKind::kString},
    {"is_template", FieldKind::kBool},
    {"variables", FieldKind::kStringList},
    {"usage_count", FieldKind::kUnsigned},
    {"created_at", FieldKind::kString},
    {"updated_at", FieldKind::kString},
}};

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

Result<std::vector<Snippet>> decode_vault(std::string_view bytes) {
  if (!utf8::is_valid(bytes))
    return Error{"stream did not contain valid UTF-8"};
  // A byte-order mark is not white space: the reader refuses it as it refuses
  // any other stray character before the array.
  std::vector<Snippet> snippets;
  Result<void> decoded = json::decode_record_stream(
      bytes, kSnippetRecord, [&](std::vector<json::FieldValue>& fields) {
        Snippet& s = snippets.emplace_back();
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
      });
  if (!decoded.ok()) return decoded.error();
  return snippets;
}

}  // namespace tarnwick::engine
