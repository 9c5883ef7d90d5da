/*
 * Moves snippets between the vault and files. An import reads the file, checks its text line by
 * line, settles the format, parses it, and then either adds the snippets to the vault or replaces
 * the vault with them. An export builds its whole text in memory, has it cleared for credentials,
 * and then prints it or writes it to a file. In both directions the checks come before the change,
 * so a refusal leaves the vault or the target as it was.
 */
#include "main/transfer.h"

#include <filesystem>
#include <system_error>

#include "common/platform.h"
#include "engine/vault_file.h"
#include "interop/import.h"
#include "interop/markdown.h"
#include "main/secret_check.h"
#include "main/styled_text.h"
#include "sync/secret_look.h"

namespace tarnwick::main {

namespace {

// Zero takes the plural: "0 snippets", "1 snippet", "2 snippets".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string_view reason_text(engine::SkipReason reason) {
  switch (reason) {
    case engine::SkipReason::kSameId:
      return "the same id";
    case engine::SkipReason::kSameTitleAndCode:
      return "the same title and code";
  }
  return "";
}

// The reader's rule for a file's text, by line: "line 3: the text is not valid UTF-8
// (byte 7)", or nothing when the text holds to it.
std::optional<std::string> invalid_line(std::string_view text) {
  // Cutting at line feeds cannot split a UTF-8 character, whose later bytes are all 0x80 or above.
  // The byte in the message counts from the start of its line, so a reader finds the place by line
  // and byte together.
  std::size_t number = 1;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    Result<void> checked = engine::check_field("text", line);
    if (!checked.ok()) return "line " + std::to_string(number) + ": " + checked.error().message;
    // The last line has no line feed, and substr() above already took the rest of the text. A text
    // that ends in a line feed leaves nothing and stops at the loop's condition.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
    ++number;
  }
  return std::nullopt;
}

int replace_vault(const engine::EngineHandle& engine, const Console& console, const Import& import,
                  std::vector<engine::Snippet> snippets, interop::ImportFormat format) {
  // Counted now, because the next line moves the snippets away.
  const std::size_t count = snippets.size();
  Result<bool> replaced = engine->replace_with(std::move(snippets));
  if (!replaced.ok()) {
    return report_error(console, "could not import " + import.file + ": " +
                                     replaced.error().message + "; nothing was imported");
  }
  std::string report =
      styled(console,
             "SUCCESS: The vault now holds the " + plural(count, "snippet", "snippets") + " of " +
                 import.file + " (" + std::string(interop::format_name(format)) + ")",
             Colour::kGreen, true) +
      "\n";
  // True means the vault changed and there is something to undo; false means it already equalled
  // the file.
  report += *replaced ? "'undo' takes the whole import back.\n" : "It held them already.\n";
  write_out(console, report);
  return 0;
}

}  // namespace

int run_import(const engine::EngineHandle& engine, const Console& console, const Import& import) {
  const std::optional<interop::ImportFormat> format = interop::import_format_named(import.format);
  if (!format) return report_error(console, "unknown import format '" + import.format + "'");
  Result<std::string> text = engine->env().read_file_within(platform::path_from_utf8(import.file),
                                                            platform::kMaxReadBytes);
  if (!text.ok()) return report_error(console, "could not read " + text.error().message);
  // Checked before the format is detected or parsed, so bad bytes are reported the same way
  // whatever the format.
  if (std::optional<std::string> bad = invalid_line(*text)) {
    return report_error(console,
                        "could not import " + import.file + ": " + *bad + "; nothing was imported");
  }
  // From here on the settled format is used, so messages name what the file was read as and not
  // "auto".
  const interop::ImportFormat chosen =
      *format == interop::ImportFormat::kAuto ? interop::detect_format(*text) : *format;
  // The whole path: a file's folder may name its language (python/debug.json).
  std::error_code absolute_failed;
  // The error_code form does not throw; if the working directory cannot be found, the path is used
  // as typed.
  std::filesystem::path path = std::filesystem::absolute(import.file, absolute_failed);
  if (absolute_failed) path = import.file;
  Result<std::vector<engine::Snippet>> snippets =
      interop::read_snippets(*text, chosen, path.string());
  if (!snippets.ok()) {
    return report_error(console, "could not import " + import.file + " as " +
                                     std::string(interop::format_name(chosen)) + ": " +
                                     snippets.error().message + "; nothing was imported");
  }
  if (import.replace) {
    return replace_vault(engine, console, import, std::move(snippets.value()), chosen);
  }
  Result<engine::AddedSnippets> added = engine->add_snippets(std::move(snippets.value()));
  if (!added.ok()) {
    return report_error(console, added.error().message + "; nothing was imported");
  }
  // Whatever is not kSameId is counted below as the same title and code. That holds while these
  // are the only two reasons; a third would need its own count.
  std::size_t same_id = 0;
  for (const auto& [snippet, reason] : added->skipped) {
    if (reason == engine::SkipReason::kSameId) ++same_id;
  }
  const std::size_t same_content = added->skipped.size() - same_id;
  // Replaced examples count as imported: 1 added and 2 replaced give "Imported 3 snippets".
  std::string report =
      styled(console,
             "SUCCESS: Imported " +
                 plural(added->added.size() + added->replaced.size(), "snippet", "snippets") +
                 " from " + import.file + " (" + std::string(interop::format_name(chosen)) + ")",
             Colour::kGreen, true) +
      "\n";
  report += "Added: " + std::to_string(added->added.size());
  if (!added->replaced.empty()) {
    report += ", replaced: " + std::to_string(added->replaced.size()) +
              " (examples held as installed, taken by the file's version)";
  }
  report += ", skipped: " + std::to_string(added->skipped.size());
  std::vector<std::string> why;
  if (same_id > 0) why.push_back(std::to_string(same_id) + " with the same id");
  if (same_content > 0)
    why.push_back(std::to_string(same_content) + " with the same title and code");
  // There are at most two entries, so front and back cover them: one of the first kind and two of
  // the second give "1 with the same id, 2 with the same title and code".
  if (!why.empty()) {
    report += " (" + why.front();
    if (why.size() > 1) report += ", " + why.back();
    report += " as a snippet already in the vault or earlier in the file)";
  }
  report += "\n";
  for (const auto& [snippet, reason] : added->skipped) {
    report +=
        styled(console, "  skipped '" + snippet.title + "': " + std::string(reason_text(reason)),
               std::nullopt, false, true) +
        "\n";
  }
  // With every snippet skipped nothing changed, and an undo would take back some earlier change
  // instead.
  if (!added->added.empty() || !added->replaced.empty()) {
    report += "'undo' takes the whole import back.\n";
  }
  write_out(console, report);
  return 0;
}

int run_export(const engine::EngineHandle& engine, const Console& console, const Export& exported) {
  const std::vector<engine::Snippet> snippets = engine->snippets_in_vault_order();
  std::string text;
  if (exported.format == "markdown") {
    text = interop::markdown_document(snippets);
  } else if (exported.format == "vault") {
    text = engine::encode_vault(snippets) + "\n";
  } else {
    return report_error(console, "unknown export format '" + exported.format + "'");
  }
  // An export is a file anyone who gets it can read: what looks like a credential goes into
  // it only when the user lets it.
  const std::filesystem::path data_directory = engine->vault_path().parent_path();
  const std::vector<sync::SecretFinding> findings =
      sync::look_for_secrets(snippets, data_directory);
  // Comes before either kind of output, so a refusal prints no snippet text to standard output and
  // leaves a target file untouched.
  if (!approve_secrets(console, findings, snippets,
                       exported.file ? *exported.file : std::string("standard output"),
                       exported.allow_secrets, data_directory)) {
    return report_error(console, std::to_string(findings.size()) +
                                     " finding(s) in snippets look like credentials:\n" +
                                     sync::describe_findings(findings) +
                                     "Export them anyway with --allow-secrets (on a terminal, "
                                     "answer yes to mark them reviewed).");
  }
  if (!exported.file) {
    write_out(console, text);
    return 0;
  }
  const std::filesystem::path target(*exported.file);
  // symlink_status() looks at the link itself; status() would follow it and report the target, and
  // the link would go unnoticed.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(target, error);
  if (!error && std::filesystem::is_symlink(status)) {
    return report_error(console, *exported.file +
                                     " is a symbolic link; export writes a file only in its own "
                                     "place (name the link's target instead)");
  }
  // A name with nothing at it passes, so a new file can be made; a directory or a pipe is refused.
  if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return report_error(console, *exported.file + " is not a regular file");
  }
  Result<platform::FileStamp> written = engine->env().replace_file_durably(target, text);
  if (!written.ok()) {
    return report_error(console, "could not write the export: " + written.error().message);
  }
  write_out(console, styled(console,
                            "SUCCESS: Exported " + plural(snippets.size(), "snippet", "snippets") +
                                " to " + *exported.file + " (" + exported.format + ")",
                            Colour::kGreen, true) +
                         "\n");
  return 0;
}

}  // namespace tarnwick::main
