#include "main/sync_command.h"

#include <string>
#include <string_view>
#include <vector>

#include "main/styled_text.h"
#include "sync/sync.h"

namespace tarnwick::main {

namespace {

std::string named(const engine::Snippet& snippet) {
  return "'" + snippet.title + "' (ID: " + snippet.id + ")";
}

// "<heading>: 1 added, 0 updated, 2 deleted, 3 used" and a line for each snippet.
std::string changes_report(const Console& console, std::string_view heading,
                           const sync::VaultChanges& changes) {
  std::string text = styled(console, std::string(heading) + ":", Colour::kCyan, true) + " ";
  if (changes.empty()) return text + "nothing\n";
  text += std::to_string(changes.added.size()) + " added, " +
          std::to_string(changes.updated.size()) + " updated, " +
          std::to_string(changes.deleted.size()) + " deleted, " + std::to_string(changes.used) +
          " used\n";
  for (const engine::Snippet& s : changes.added) text += "  + " + named(s) + "\n";
  for (const engine::Snippet& s : changes.updated) text += "  ~ " + named(s) + "\n";
  for (const engine::Snippet& s : changes.deleted) text += "  - " + named(s) + "\n";
  return text;
}

std::string sync_report(const Console& console, const sync::SyncReport& report) {
  const sync::MergeResult& merge = report.merge;
  std::string text;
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
    for (const std::string& field : conflict.fields) fields += (fields.empty() ? "" : ", ") + field;
    text += styled(console, "CONFLICT:", Colour::kYellow, true) + " '" + conflict.title +
            "' (ID: " + conflict.id + ") was changed on both sides (" + fields +
            "); the other version is kept as '" + conflict.copy_title +
            "' (ID: " + conflict.copy_id + ")\n";
  }
  if (report.finished_interrupted) {
    text += "An earlier sync had stopped after its push; it was finished first.\n";
  }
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
  if (!status->set_up) {
    write_out(console, "Sync is not set up. Set it up with: tarnwick-snippet sync init <REMOTE>\n");
    return 0;
  }
  write_out(console, styled(console, "Remote:", Colour::kCyan, true) + " " + status->remote +
                         " (branch " + status->branch + ")\n" +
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

}  // namespace

int run_sync_command(const engine::EngineHandle& engine, const Console& console, const Sync& sync) {
  const std::string action = sync.action.value_or("");
  if (action == "status" && !sync.remote) return run_status(engine, console);
  Result<sync::SyncReport> report = Error{};
  if (action == "init" && sync.remote) {
    report = sync::init_sync(*engine, engine->vault_path().parent_path(), *sync.remote);
  } else if (action.empty()) {
    report = sync::run_sync(*engine, engine->vault_path().parent_path());
  } else if (action == "init") {
    return report_error(console, "sync init needs the remote: tarnwick-snippet sync init <REMOTE>");
  } else if (action == "status") {
    return report_error(console, "sync status takes no remote");
  } else {
    return report_error(
        console, "unknown sync action '" + action + "'; the actions are init <REMOTE> and status");
  }
  if (!report.ok()) return report_error(console, report.error().message);
  write_out(console, sync_report(console, *report));
  return 0;
}

}  // namespace tarnwick::main
