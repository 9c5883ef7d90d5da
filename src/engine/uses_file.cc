/*
 * Builds and reads the text of a uses file, without touching the file itself. The header writer
 * and decode_uses() render the vault's stamp through the same version_text(), so a header matches
 * only when every field in it is equal. decode_uses() settles the header first, then walks the
 * whole lines in order; the `end` it returns can serve as the next call's `from`.
 */
#include "engine/uses_file.h"

#include <string>
#include <utility>

#include "common/utf8.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarnwick::engine {

namespace {

constexpr std::string_view kVersionKey = "uses_of";

// The stamp's fields as the header spells them, in this order.
std::string version_text(const platform::FileStamp& vault) {
  // The colons keep neighbouring fields apart: without them 1, 23 and 12, 3 would both read 123.
  return std::to_string(vault.device) + ":" + std::to_string(vault.inode) + ":" +
         std::to_string(vault.size) + ":" + std::to_string(vault.mtime_ns);
}

// Starts from a fresh result, so ids gathered before a bad line are dropped and `end` stays 0.
PendingUses refused(std::string error) {
  PendingUses uses;
  uses.state = PendingUses::kRefused;
  uses.error = std::move(error);
  return uses;
}

}  // namespace

std::filesystem::path uses_path_for(const std::filesystem::path& vault) {
  std::filesystem::path uses = vault;
  uses += ".uses";
  return uses;
}

std::string encode_uses_header(const platform::FileStamp& vault) {
  std::string out = "{\"";
  out += kVersionKey;
  out += "\":";
  json::append_string(out, version_text(vault));
  out += "}\n";
  return out;
}

std::string encode_uses_line(std::span<const std::string> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string(out, ids[i]);
  }
  out += "]\n";
  return out;
}

PendingUses decode_uses(std::string_view text, const platform::FileStamp& vault, std::size_t from) {
  PendingUses uses;
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) return uses;
  const std::string_view header = text.substr(0, header_end);
  if (!utf8::is_valid(header)) return refused("line 1: not UTF-8");
  Result<json::Value> parsed = json::parse(header);
  const std::string* version =
      parsed.ok() && parsed->is_object() ? parsed->find_string(kVersionKey) : nullptr;
  if (version == nullptr) return refused("line 1: not the header of a uses file");
  if (*version != version_text(vault)) {
    uses.other_version = true;
    return uses;
  }
  uses.state = PendingUses::kPending;
  std::size_t at = header_end + 1;
  std::size_t number = 1;
  for (;;) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) break;
    ++number;
    const std::string_view line = text.substr(at, lf - at);
    if (!utf8::is_valid(line)) return refused("line " + std::to_string(number) + ": not UTF-8");
    Result<json::Value> ids = json::parse(line);
    if (!ids.ok() || !ids->is_array()) {
      return refused("line " + std::to_string(number) + ": not a list of ids");
    }
    for (const json::Value& id : ids->as_array()) {
      if (!id.is_string()) return refused("line " + std::to_string(number) + ": not an id");
    }
    // Lines before `from` are still checked, but their ids are not taken again. After a 22-byte
    // header and a 10-byte line, a `from` of 32 takes ids from the third line on.
    if (at >= from) {
      for (json::Value& id : ids->as_array()) uses.ids.push_back(std::move(id.as_string()));
    }
    at = lf + 1;
  }
  uses.end = at;
  return uses;
}

}  // namespace tarnwick::engine
