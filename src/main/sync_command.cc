/*
 * Carries out the console's sync subcommand. run_sync_command() sorts the arguments: status and
 * key export go to their own helpers, while init and the plain sync share one set of options and
 * end in one report. The sync library does the work on the engine and on the folder that holds the
 * vault; the code here checks the arguments, words the outcome and picks the exit status. A plain
 * sync may start while the vault still loads; the other forms wait for it first. Snippet titles
 * and ids pass through shown() before they are printed.
 */
#include "main/sync_command.h"

#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "main/secret_check.h"
#include "main/styled_text.h"
#include "sync/sync.h"

namespace tarnwick::main {

namespace {

// Vault text on a terminal shows its control characters, colour sequences included.
std::string named(const Console& console, const engine::Snippet& snippet) {
  return "'" + shown(console, snippet.title) + "' (ID: " + shown(console, snippet.id) + ")";
}

// "<heading>: 1 added, 0 updated, 2 deleted, 3 used" and a line for each snippet.
std::string changes_report(const Console& console, std::string_view heading,
                           const sync::VaultChanges& changes) {
  std::string text = styled(console, std::string(heading) + ":", Colour::kCyan, true) + " ";
  if (changes.empty()) return text + "nothing\n";
  // Uses are a bare count with no list behind it: one added snippet and three uses give "1 added,
  // 0 updated, 0 deleted, 3 used" and a single "+" line below.
  text += std::to_string(changes.added.size()) + " added, " +
          std::to_string(changes.updated.size()) + " updated, " +
          std::to_string(changes.deleted.size()) + " deleted, " + std::to_string(changes.used) +
          " used\n";
  for (const engine::Snippet& s : changes.added) text += "  + " + named(console, s) + "\n";
  for (const engine::Snippet& s : changes.updated) text += "  ~ " + named(console, s) + "\n";
  for (const engine::Snippet& s : changes.deleted) text += "  - " + named(console, s) + "\n";
  return text;
}

// The headline depends on the merge alone. Conflicts and the notes after them are tested one by
// one, so they also appear below "Already in sync".
std::string sync_report(const Console& console, const sync::SyncReport& report) {
  const sync::MergeResult& merge = report.merge;
  std::string text;
  // One side with changes is enough for the full report; the other side then reads "nothing".
  if (merge.incoming.empty() && merge.outgoing.empty()) {
    text =
        styled(console, "Already in sync with " + report.remote + ".", Colour::kGreen, true) + "\n";
  } else {
    text = styled(console, "Synced with " + report.remote + ".", Colour::kGreen, true) + "\n" +
           changes_report(console, "Came in", merge.incoming) +
           changes_report(console, "Went out", merge.outgoing);
  }
  for (const sync::MergeConflict& conflict : merge.conflicts) {
    std::string fields;
    // A comma goes before each field but the first: title and code give "title, code".
    for (const std::string& field : conflict.fields) fields += (fields.empty() ? "" : ", ") + field;
    text += styled(console, "CONFLICT:", Colour::kYellow, true) + " '" +
            shown(console, conflict.title) + "' (ID: " + shown(console, conflict.id) +
            ") was changed on both sides (" + fields + "); the other version is kept as '" +
            shown(console, conflict.copy_title) + "' (ID: " + shown(console, conflict.copy_id) +
            ")\n";
  }
  if (report.finished_interrupted) {
    text += "An earlier sync had stopped after its push; it was finished first.\n";
  }
  // The count includes the first try, so 1 prints nothing and 2 prints "(2 attempts)".
  if (report.attempts > 1) {
    text += "Another machine pushed meanwhile; merged again (" + std::to_string(report.attempts) +
            " attempts).\n";
  }
  if (report.reseeded) {
    text +=
        "The vault held only the example snippets (it was missing or could not be read); "
        "it was rebuilt from the last sync and the remote.\n";
  }
  if (report.changed_meanwhile) {
    text +=
        "The vault changed here while it synced; those changes are kept, and the next "
        "sync sends them.\n";
  }
  return text;
}

int run_status(const engine::EngineHandle& engine, const Console& console) {
  Result<sync::SyncStatus> status = sync::sync_status(*engine, engine->vault_path().parent_path());
  if (!status.ok()) return report_error(console, status.error().message);
  // Not being set up is an answer, not a failure: it goes to standard output with status 0, and
  // the fields below are not read.
  if (!status->set_up) {
    write_out(console, "Sync is not set up. Set it up with: tarnwick-snippet sync init <REMOTE>\n");
    return 0;
  }
  // Parts that do not apply become empty strings, so the whole status goes out in one write.
  write_out(console,
            styled(console, "Remote:", Colour::kCyan, true) + " " + shown(console, status->remote) +
                " (branch " + shown(console, status->branch) + ")\n" +
                (status->key_id.empty() ? std::string()
                                        : styled(console, "Encrypted:", Colour::kCyan, true) +
                                              " yes (key " + status->key_id + ")\n") +
                styled(console, "Last sync:", Colour::kCyan, true) + " " +
                status->last_sync.value_or("never") + "\n" +
                changes_report(console, "Not yet pushed", status->unpushed) +
                (status->reseeded ? "The vault holds only the example snippets; the "
                                    "next sync rebuilds it from the last sync and "
                                    "the remote.\n"
                                  : "") +
                (status->interrupted ? "A sync was interrupted and could not be "
                                       "finished now; the next sync finishes it.\n"
                                     : ""));
  return 0;
}

// `sync key export [FILE]`: the key on standard output, or in FILE (made 0600).
int run_key_export(const engine::EngineHandle& engine, const Console& console, const Sync& sync) {
  Result<std::string> key = sync::export_key(engine->vault_path().parent_path());
  if (!key.ok()) return report_error(console, key.error().message);
  // The key goes out with no label or added line break, so redirected output holds just what
  // export_key() gave.
  if (!sync.file) {
    write_out(console, *key);
    return 0;
  }
  // The write below replaces what is at the path, so a name already taken is refused first;
  // otherwise the key would take the place of the user's file.
  if (platform::exists(*sync.file)) {
    return report_error(console, *sync.file + " exists; the key is written only to a new file");
  }
  Result<platform::FileStamp> written = platform::replace_file_durably(*sync.file, *key);
  if (!written.ok()) {
    return report_error(console, "could not write the key: " + written.error().message);
  }
  write_out(console, "The sync key is in " + *sync.file +
                         " (readable by you alone). On another machine: tarnwick-snippet sync "
                         "init --key " +
                         *sync.file + " <REMOTE>; then delete the file.\n");
  return 0;
}

}  // namespace

// Tests run from the special cases to the general: status and key return early, then the options
// are checked against the action, and what is left is init, a plain sync or a usage error. A merge
// with conflicts still counts as success and returns 0.
int run_sync_command(const engine::EngineHandle& engine, const Console& console, const Sync& sync,
                     const std::function<Result<void>()>& vault_ready) {
  const std::string action = sync.action.value_or("");
  const std::filesystem::path data_directory = engine->vault_path().parent_path();
  // A sync runs git while the vault loads; everything else waits for the vault first. A
  // vault that could not be loaded is the one error said, as for every subcommand.
  const bool plain_sync =
      action.empty() && !sync.remote && !sync.encrypt && !sync.key_file && !sync.convert;
  if (!plain_sync) {
    if (Result<void> ready = vault_ready(); !ready.ok()) {
      return report_error(console, ready.error().message);
    }
  }
  // With a remote given, status falls through to the chain below, which answers that it takes
  // none.
  if (action == "status" && !sync.remote) return run_status(engine, console);
  // The words after the action land in the fields named for init: "sync key export k.txt" has
  // "export" in remote and "k.txt" in file. A bare "sync key" has no remote and gets the usage
  // error.
  if (action == "key") {
    if (sync.remote == "export") return run_key_export(engine, console, sync);
    return report_error(console, "the key actions are: sync key export [FILE]");
  }
  if (action != "init" && (sync.encrypt || sync.key_file || sync.convert)) {
    return report_error(console, "--encrypt, --key and --convert go with sync init");
  }
  if (sync.convert && !sync.encrypt && !sync.key_file) {
    return report_error(console, "--convert goes with --encrypt or --key");
  }
  sync::SyncOptions options;
  // Giving a key file implies encryption, so --key works without --encrypt.
  options.encrypt = sync.encrypt || sync.key_file.has_value();
  options.convert = sync.convert;
  // The key is read before the sync library is called, so an unreadable key file ends the command
  // with nothing set up.
  if (sync.key_file) {
    Result<std::string> key = platform::read_file(*sync.key_file);
    if (!key.ok()) {
      return report_error(console,
                          "could not read the key " + *sync.key_file + ": " + key.error().message);
    }
    options.key_text = std::move(key.value());
  }
  // The snippets are fetched when the callback runs, not here, because the vault may still be
  // loading at this point. It captures locals by reference, so it must not be kept beyond this
  // call.
  options.approve_secrets = [&](const std::vector<sync::SecretFinding>& findings) {
    return approve_secrets(console, findings, engine->snippets_in_vault_order(), "the remote",
                           sync.allow_secrets, data_directory);
  };
  // A placeholder, since a Result needs a value or an error from the start. Each branch below
  // either replaces it or returns; a new branch must do the same.
  Result<sync::SyncReport> report = Error{};
  if (action == "init" && sync.remote && !sync.file) {
    report = sync::init_sync(*engine, data_directory, *sync.remote, options);
  } else if (action.empty() && !sync.remote) {
    // The vault was not waited for above in this case, so the sync is handed the means to wait.
    // Asking again after it, before the report is looked at, lets a load failure take the place of
    // whatever the sync returned.
    options.vault_ready = vault_ready;
    report = sync::run_sync(*engine, data_directory, options);
    if (Result<void> ready = vault_ready(); !ready.ok()) {
      return report_error(console, ready.error().message);
    }
  } else if (action == "init" && sync.file) {
    return report_error(console, "sync init takes one remote");
  } else if (action == "init") {
    return report_error(console, "sync init needs the remote: tarnwick-snippet sync init <REMOTE>");
  } else if (action == "status") {
    return report_error(console, "sync status takes no remote");
  } else {
    return report_error(
        console, "unknown sync action '" + action + "'; the actions are init <REMOTE> and status");
  }
  if (!report.ok()) return report_error(console, report.error().message);
  std::string text = sync_report(console, *report);
  // Prints where the key file is, not the key itself, so the key does not end up in the terminal's
  // history.
  if (report->made_key) {
    text += "The remote holds the vault encrypted. Its key is in " +
            sync::sync_paths(data_directory).key.string() +
            "; take it to your other machines with: tarnwick-snippet sync key export FILE\n";
  }
  write_out(console, text);
  return 0;
}

}  // namespace tarnwick::main
