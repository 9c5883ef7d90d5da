/*
 * Picks the reader for a text of snippets and hands the text to it. read_snippets takes the format
 * its caller states or, for kAuto, the one detect_format judges from the first byte that is
 * neither blank nor comment; the parsing itself is left to the vault's, VS Code's or pet's reader.
 * No state is kept between calls.
 */
#include "interop/import.h"

#include <filesystem>

#include "engine/vault_file.h"

namespace tarnwick::interop {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first byte of `text` that is neither white space nor inside a comment of the kinds
// VS Code files may hold; -1 when there is none.
int first_significant_byte(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
    } else if (text.substr(pos, 2) == "//") {
      // Stops on the line feed itself, which the next turn skips as white space.
      pos = text.find('\n', pos);
      if (pos == std::string_view::npos) return -1;
    } else if (text.substr(pos, 2) == "/*") {
      pos = text.find("*/", pos + 2);
      if (pos == std::string_view::npos) return -1;
      pos += 2;
    } else {
      // The cast keeps bytes from 0x80 up positive, apart from the -1 that means none.
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

}  // namespace

std::optional<ImportFormat> import_format_named(std::string_view name) {
  if (name == "auto") return ImportFormat::kAuto;
  if (name == "vault") return ImportFormat::kVault;
  if (name == "pet") return ImportFormat::kPet;
  if (name == "vscode") return ImportFormat::kVscode;
  return std::nullopt;
}

std::string_view format_name(ImportFormat format) {
  switch (format) {
    case ImportFormat::kAuto:
      return "auto";
    case ImportFormat::kVault:
      return "vault";
    case ImportFormat::kPet:
      return "pet";
    case ImportFormat::kVscode:
      return "vscode";
  }
  return "auto";
}

ImportFormat detect_format(std::string_view text) {
  const int first = first_significant_byte(text);
  if (first == '{') return ImportFormat::kVscode;
  if (first == '[') {
    // A TOML file opens with a table header, "[[snippets]]" in pet's case; a vault array
    // holds objects or nothing.
    const std::size_t open = text.find('[');
    // "[[snippets]]" gives a second `[` here and "[table]" a letter, so both are pet's; "[ {" and
    // "[]" are a vault.
    const std::size_t next = text.find_first_not_of(" \t\r\n", open + 1);
    if (next == std::string_view::npos || text[next] == '{' || text[next] == ']')
      return ImportFormat::kVault;
  }
  return ImportFormat::kPet;
}

Result<std::vector<engine::Snippet>> read_snippets(std::string_view text, ImportFormat format,
                                                   std::string_view file_name) {
  if (format == ImportFormat::kAuto) format = detect_format(text);
  switch (format) {
    case ImportFormat::kVault:
      return engine::decode_vault(text);
    case ImportFormat::kVscode:
      return read_vscode_snippets(text, vscode_file_language(std::filesystem::path(file_name)));
    case ImportFormat::kPet:
    // detect_format never returns kAuto; the label lets the switch name every format.
    case ImportFormat::kAuto:
      break;
  }
  return read_pet_snippets(text);
}

}  // namespace tarnwick::interop
