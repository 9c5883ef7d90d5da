#include "sync/sync.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "engine/seed.h"
#include "engine/vault_file.h"
#include "sync/git.h"
#include "sync/sealed.h"

namespace tarnwick::sync {

using engine::Snippet;

namespace {

constexpr std::string_view kUnchanged = "\nThe local vault is unchanged.";

Error unchanged(std::string message, ErrorKind kind = ErrorKind::kInvalid) {
  message += kUnchanged;
  return Error{std::move(message), kind};
}

Error not_set_up() {
  return Error{"sync is not set up; run: tarnwick-snippet sync init <REMOTE>"};
}

// The folder that `address` names when it is a folder on this machine: "file://" and a
// path, or an absolute path (init names a folder so).
std::optional<std::filesystem::path> local_folder(std::string_view address) {
  constexpr std::string_view kFileScheme = "file://";
  if (address.starts_with(kFileScheme)) return std::filesystem::path(address.substr(7));
  if (address.find("://") != std::string_view::npos) return std::nullopt;
  std::filesystem::path path(address);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// A folder remote must be the user's alone: another user who may change it could put
// programs there for the user's git to run, or replace the vault.
Result<void> check_folder_remote(const std::filesystem::path& folder) {
  Result<void> checked = platform::check_private_folder(folder);
  if (checked.ok()) return {};
  return unchanged("the folder remote " + folder.string() + " " + checked.error().message +
                   "; a folder used as a remote must be yours and writable by you alone");
}

Result<platform::FileLock> lock_sync(const SyncPaths& paths) {
  Result<platform::FileLock> lock = platform::FileLock::acquire(paths.lock);
  if (lock.ok()) return lock;
  if (lock.error().kind == ErrorKind::kExhausted) {
    return Error{"another sync of this vault is running", ErrorKind::kExhausted};
  }
  return Error{"could not lock the sync: " + lock.error().message, lock.error().kind};
}

Result<std::vector<Snippet>> read_base(const SyncPaths& paths) {
  if (!platform::exists(paths.base)) return not_set_up();
  Result<std::string> text = platform::read_file(paths.base);
  if (!text.ok()) return Error{"could not read the synced vault: " + text.error().message};
  Result<std::vector<Snippet>> base = engine::decode_vault(*text);
  if (!base.ok()) {
    return Error{"the synced vault " + paths.base.string() +
                 " cannot be read: " + base.error().message};
  }
  return base;
}

// A build with assertions can be stopped dead at a named step of a sync, as a crash or a
// kill would stop it there: TARNWICK_SYNC_STOP_AT names the step. Release builds have no
// such stop.
void stop_point([[maybe_unused]] std::string_view step) {
#ifndef NDEBUG
  const char* at = std::getenv("TARNWICK_SYNC_STOP_AT");
  if (at != nullptr && step == at) std::raise(SIGKILL);
#endif
}

// The next base, written while the push runs and renamed over the base once the local
// save is made. Nothing reads it: a sync stopped before the rename writes the base whole.
std::filesystem::path next_base(const SyncPaths& paths) {
  return paths.directory / "synced-vault.next.json";
}

// `text`, when given, is encode_vault(base), made already.
Result<void> write_base(const SyncPaths& paths, const std::vector<Snippet>& base,
                        const std::string* text = nullptr) {
  Result<platform::FileStamp> written =
      platform::replace_file_durably(paths.base, text ? *text : engine::encode_vault(base));
  if (!written.ok()) return written.error();
  platform::remove_file(next_base(paths));
  return {};
}

Result<void> stamp_last_sync(const SyncPaths& paths) {
  Result<platform::FileStamp> written =
      platform::replace_file_durably(paths.last_sync, platform::utc_now_rfc3339() + "\n");
  if (!written.ok()) return written.error();
  return {};
}

// Puts the next base in place. The rename reaches the disk with the directory's fsync that
// ends the durable write of the time of the sync, in the same directory, before the pending
// record is cleared; a sync stopped before that writes the base again.
Result<void> place_next_base(const SyncPaths& paths) {
  if (Result<void> renamed = platform::rename_file(next_base(paths), paths.base); !renamed.ok()) {
    return renamed;
  }
  stop_point("base-renamed");
  return stamp_last_sync(paths);
}

std::string commit_message(const VaultChanges& outgoing) {
  return "Sync: " + std::to_string(outgoing.added.size()) + " added, " +
         std::to_string(outgoing.updated.size()) + " updated, " +
         std::to_string(outgoing.deleted.size()) + " deleted, " + std::to_string(outgoing.used) +
         " used";
}

// Whether the local vault is the seed set as the engine installed it for a vault that was
// missing or unreadable at load (its journal's newest entry records that), while the vault
// as last synced is something else. What the vault holds does not decide it: a user who
// deleted or undid back to the examples syncs that like any other change.
Result<bool> reseeded(engine::SnippetEngine& engine, const std::vector<Snippet>& base,
                      const std::vector<Snippet>& local) {
  if (base.empty() || local == base) return false;
  Result<std::optional<std::string>> seeded = engine.seeded_as_installed();
  if (!seeded.ok()) return seeded.error();
  return seeded->has_value();
}

// The first id that `vault` holds twice, if any.
std::optional<std::string> repeated_id(const std::vector<Snippet>& vault) {
  std::set<std::string_view> ids;
  for (const Snippet& s : vault) {
    if (!ids.insert(s.id).second) return s.id;
  }
  return std::nullopt;
}

// The key of an encrypted remote, or nothing when the remote is clear.
Result<std::optional<SyncKey>> read_key(const SyncPaths& paths) {
  if (!platform::exists(paths.key)) return std::optional<SyncKey>();
  Result<std::string> text = platform::read_file(paths.key);
  if (!text.ok()) return Error{"could not read the sync key: " + text.error().message};
  Result<SyncKey> key = decode_key(*text);
  if (!key.ok()) return Error{key.error().message + " (" + paths.key.string() + ")"};
  return std::optional<SyncKey>(key.value());
}

// The vault the remote holds at `commit`, as text, in the form this machine syncs: sealed
// when it has a key (and clear only while converting), else clear. A remote in the other
// form is refused, never overwritten.
struct RemoteVault {
  std::optional<std::string> text;  // Nothing when the remote holds no vault.
  bool in_place = false;            // Held in this machine's form: an equal text needs no push.
};

// The files that a fetch looks for at the top of the remote's branch, in this order.
const std::vector<std::string_view> kRemoteFiles = {kVaultFileName, kSealedFileName};

Result<RemoteVault> read_remote(const GitClone& clone, const FetchedBranch& fetched,
                                const std::optional<SyncKey>& key, bool convert) {
  // The text of a file only when this machine reads it.
  auto text_of = [&](std::size_t i) -> Result<std::optional<std::string>> {
    if (!fetched.files.at(i)) return std::optional<std::string>();
    Result<std::string> text = clone.file_text(*fetched.files[i], kRemoteFiles[i]);
    if (!text.ok()) return text.error();
    return std::optional<std::string>(std::move(text.value()));
  };
  const bool has_clear = fetched.files.at(0).has_value();
  const bool has_sealed = fetched.files.at(1).has_value();
  RemoteVault remote;
  if (!key) {
    if (has_sealed) {
      return unchanged(
          "the remote's vault is encrypted (" + std::string(kSealedFileName) +
          "), and this machine syncs in clear text; set up sync with the remote's key: "
          "tarnwick-snippet sync init --key FILE <REMOTE> (the key comes from `tarnwick-snippet "
          "sync key export` on a machine that syncs with it)");
    }
    Result<std::optional<std::string>> clear = text_of(0);
    if (!clear.ok()) return clear.error();
    remote.text = std::move(clear.value());
    remote.in_place = true;
    return remote;
  }
  if (has_clear && !convert) {
    return unchanged("the remote holds its vault in clear text (" + std::string(kVaultFileName) +
                     "), and this machine syncs it encrypted; an encrypted sync does not replace "
                     "a clear vault unless asked: tarnwick-snippet sync init --encrypt --convert "
                     "<REMOTE>");
  }
  if (has_sealed) {
    Result<std::optional<std::string>> sealed = text_of(1);
    if (!sealed.ok()) return sealed.error();
    Result<std::string> opened = unseal(*key, **sealed);
    if (!opened.ok()) {
      return unchanged("the remote's " + std::string(kSealedFileName) +
                       " cannot be opened: " + opened.error().message);
    }
    remote.text = std::move(opened.value());
    remote.in_place = !has_clear;
  } else if (has_clear) {
    Result<std::optional<std::string>> clear = text_of(0);
    if (!clear.ok()) return clear.error();
    remote.text = std::move(clear.value());
  }
  return remote;
}

// A sync between making its commit and finishing here. Written before the push, so that a
// sync stopped after it finds out whether the push arrived; given `before_save` (under the
// vault lock, just before the local save), so that it knows whether that save was made.
struct PendingSync {
  std::string commit;
  std::vector<Snippet> snapshot;  // The local vault that the merge read.
  std::vector<Snippet> merged;    // What the commit holds.
  /// The local vault just before the merge was saved into it, when it was not the snapshot.
  std::optional<std::vector<Snippet>> before_save;
  /// The local save had begun, and the vault just before it was the snapshot (as it is
  /// unless the vault changed during the sync).
  bool before_save_is_snapshot = false;
  /// encode_vault of `merged`, once made: the commit, and then the base, are written from it.
  std::optional<std::string> merged_text;
  /// The record's sections of the snapshot, once made: the record is written more than once.
  std::optional<std::string> snapshot_sections;

  bool save_begun() const { return before_save_is_snapshot || before_save.has_value(); }
  const std::vector<Snippet>& vault_before_save() const {
    return before_save_is_snapshot ? snapshot : *before_save;
  }

  const std::string& encoded_merged() {
    if (!merged_text) merged_text = engine::encode_vault(merged);
    return *merged_text;
  }
};

// The first form held every vault whole; the second holds the commit and, for the vaults
// beside the merge, only how they differ from it: the merge itself is read from the commit.
constexpr std::string_view kPendingHeaderWhole = "tarnwick-snippet pending sync 1\n";
constexpr std::string_view kPendingHeader = "tarnwick-snippet pending sync 2\n";

// The vault before the save when it is the snapshot, as it is unless the vault changed
// during the sync: named, not written again.
constexpr std::string_view kBeforeSaveIsSnapshot = "before-save-is-snapshot";

// `vault` as pieces of `merged`: a line "= <first> <count>" for a run of snippets that
// `merged` holds equal and in a row, "+ <count>" for the next `count` snippets of `own`,
// which is given the ones the merge does not hold as they are here. The n-th snippet of an
// id here is looked for as the n-th of that id in the merge.
std::string pieces_of(const std::vector<Snippet>& vault, const std::vector<Snippet>& merged,
                      std::vector<Snippet>& own) {
  // The places of the merge's snippets by id, the n-th of an id at [n].
  std::unordered_map<std::string_view, std::vector<std::size_t>> places;
  places.reserve(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) places[merged[i].id].push_back(i);
  std::unordered_map<std::string_view, std::size_t> seen;
  std::string text;
  char kind = 0;
  std::size_t first = 0;
  std::size_t count = 0;
  auto flush = [&] {
    if (kind == '=') text += "= " + std::to_string(first) + " " + std::to_string(count) + "\n";
    if (kind == '+') text += "+ " + std::to_string(count) + "\n";
    kind = 0;
    count = 0;
  };
  for (const Snippet& s : vault) {
    const auto found = places.find(s.id);
    const std::size_t nth = seen[s.id]++;
    const std::size_t place =
        found != places.end() && nth < found->second.size() ? found->second[nth] : merged.size();
    if (place < merged.size() && merged[place] == s) {
      if (kind != '=' || place != first + count) {
        flush();
        kind = '=';
        first = place;
      }
      ++count;
    } else {
      if (kind != '+') flush();
      kind = '+';
      ++count;
      own.push_back(s);
    }
  }
  flush();
  return text;
}

// The vault that pieces_of() described, or nothing when the pieces do not fit.
std::optional<std::vector<Snippet>> from_pieces(std::string_view pieces,
                                                const std::vector<Snippet>& merged,
                                                const std::vector<Snippet>& own) {
  std::vector<Snippet> vault;
  std::size_t next_own = 0;
  auto number = [&](std::string_view& line) -> std::optional<std::size_t> {
    std::size_t value = 0;
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && digits < 18) {
      value = value * 10 + static_cast<std::size_t>(line[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    line.remove_prefix(digits);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return value;
  };
  while (!pieces.empty()) {
    const std::size_t end = pieces.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = pieces.substr(0, end);
    pieces.remove_prefix(end + 1);
    if (line.starts_with("= ")) {
      line.remove_prefix(2);
      const std::optional<std::size_t> first = number(line);
      const std::optional<std::size_t> count = number(line);
      if (!first || !count || !line.empty() || *first > merged.size() ||
          *count > merged.size() - *first) {
        return std::nullopt;
      }
      vault.insert(vault.end(), merged.begin() + static_cast<std::ptrdiff_t>(*first),
                   merged.begin() + static_cast<std::ptrdiff_t>(*first + *count));
    } else if (line.starts_with("+ ")) {
      line.remove_prefix(2);
      const std::optional<std::size_t> count = number(line);
      if (!count || !line.empty() || *count > own.size() - next_own) return std::nullopt;
      vault.insert(vault.end(), own.begin() + static_cast<std::ptrdiff_t>(next_own),
                   own.begin() + static_cast<std::ptrdiff_t>(next_own + *count));
      next_own += *count;
    } else {
      return std::nullopt;
    }
  }
  if (next_own != own.size()) return std::nullopt;
  return vault;
}

// The header, "commit <id>", then sections "<name> <bytes>", a line feed and their text: each
// vault beside the merge as its pieces and the vault text of its own snippets.
std::string encode_pending(PendingSync& pending) {
  std::string text(kPendingHeader);
  text += "commit " + pending.commit + "\n";
  auto section = [&](std::string_view name, const std::string& body) {
    text += std::string(name) + " " + std::to_string(body.size()) + "\n" + body + "\n";
  };
  auto vault = [&](std::string_view name, const std::vector<Snippet>& snippets) {
    std::vector<Snippet> own;
    const std::string pieces = pieces_of(snippets, pending.merged, own);
    section(std::string(name) + "-pieces", pieces);
    section(std::string(name) + "-own", engine::encode_vault(own));
  };
  if (!pending.snapshot_sections) {
    const std::size_t start = text.size();
    vault("snapshot", pending.snapshot);
    pending.snapshot_sections = text.substr(start);
  } else {
    text += *pending.snapshot_sections;
  }
  if (pending.before_save_is_snapshot) {
    text += std::string(kBeforeSaveIsSnapshot) + " 0\n\n";
  } else if (pending.before_save) {
    vault("before-save", *pending.before_save);
  }
  return text;
}

// A pending record as read: its commit and its sections, the vaults in them not yet put
// together (that needs the merge, which the commit holds).
struct PendingRecord {
  std::string commit;
  bool whole = false;  // The first form: every vault is in `sections` whole.
  std::map<std::string, std::string, std::less<>> sections;
};

Result<PendingRecord> decode_pending(std::string_view text) {
  const Error torn{"the pending sync record cannot be read"};
  PendingRecord record;
  if (text.starts_with(kPendingHeaderWhole)) {
    record.whole = true;
    text.remove_prefix(kPendingHeaderWhole.size());
  } else if (text.starts_with(kPendingHeader)) {
    text.remove_prefix(kPendingHeader.size());
  } else {
    return torn;
  }
  auto line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view taken = text.substr(0, end);
    text.remove_prefix(end + 1);
    return taken;
  };
  std::optional<std::string_view> commit = line();
  if (!commit || !commit->starts_with("commit ")) return torn;
  record.commit = std::string(commit->substr(7));
  while (!text.empty()) {
    std::optional<std::string_view> head = line();
    if (!head) return torn;
    const std::size_t space = head->find(' ');
    if (space == std::string_view::npos) return torn;
    const std::string_view name = head->substr(0, space);
    std::size_t size = 0;
    for (char digit : head->substr(space + 1)) {
      if (digit < '0' || digit > '9' || size > text.size()) return torn;
      size = size * 10 + static_cast<std::size_t>(digit - '0');
    }
    if (size + 1 > text.size() || text[size] != '\n') return torn;
    if (!record.sections.emplace(std::string(name), std::string(text.substr(0, size))).second) {
      return torn;
    }
    text.remove_prefix(size + 1);
  }
  return record;
}

// The vault text of the merge that `commit` holds, in the form this machine syncs.
Result<std::vector<Snippet>> vault_of_commit(const GitClone& clone, const std::string& commit,
                                             const std::optional<SyncKey>& key) {
  Result<std::optional<std::string>> held =
      clone.file_at(commit, key ? kSealedFileName : kVaultFileName);
  if (!held.ok()) return held.error();
  if (!*held) return Error{"the commit " + commit + " holds no vault"};
  std::string text = std::move(**held);
  if (key) {
    Result<std::string> opened = unseal(*key, text);
    if (!opened.ok()) return opened.error();
    text = std::move(opened.value());
  }
  return engine::decode_vault(text);
}

// The pending sync that `record` describes, put together: with its merge read from the
// commit in `clone` for the second form.
Result<PendingSync> pending_sync(const PendingRecord& record, const GitClone& clone,
                                 const std::optional<SyncKey>& key) {
  const Error torn{"the pending sync record cannot be read"};
  PendingSync pending;
  pending.commit = record.commit;
  std::set<std::string_view> known;
  if (record.whole) {
    for (const auto& [name, text] : record.sections) {
      if (name == kBeforeSaveIsSnapshot) continue;
      Result<std::vector<Snippet>> vault = engine::decode_vault(text);
      if (!vault.ok()) return torn;
      if (name == "snapshot") {
        pending.snapshot = std::move(vault.value());
      } else if (name == "merged") {
        pending.merged = std::move(vault.value());
      } else if (name == "before-save") {
        pending.before_save = std::move(vault.value());
      } else {
        return torn;
      }
    }
  } else {
    Result<std::vector<Snippet>> merged = vault_of_commit(clone, record.commit, key);
    if (!merged.ok()) {
      return Error{"the commit of the pending sync cannot be read: " + merged.error().message};
    }
    pending.merged = std::move(merged.value());
    auto vault = [&](std::string_view name) -> std::optional<std::vector<Snippet>> {
      const auto pieces = record.sections.find(std::string(name) + "-pieces");
      const auto own = record.sections.find(std::string(name) + "-own");
      if (pieces == record.sections.end() || own == record.sections.end()) return std::nullopt;
      known.insert(pieces->first);
      known.insert(own->first);
      Result<std::vector<Snippet>> own_snippets = engine::decode_vault(own->second);
      if (!own_snippets.ok()) return std::nullopt;
      return from_pieces(pieces->second, pending.merged, *own_snippets);
    };
    std::optional<std::vector<Snippet>> snapshot = vault("snapshot");
    if (!snapshot) return torn;
    pending.snapshot = std::move(*snapshot);
    if (record.sections.contains("before-save-pieces")) {
      pending.before_save = vault("before-save");
      if (!pending.before_save) return torn;
    }
    for (const auto& [name, text] : record.sections) {
      if (name != kBeforeSaveIsSnapshot && !known.contains(name)) return torn;
    }
  }
  if (record.sections.contains(kBeforeSaveIsSnapshot)) {
    if (!record.sections.find(kBeforeSaveIsSnapshot)->second.empty() || pending.before_save) {
      return torn;
    }
    pending.before_save_is_snapshot = true;
  }
  return pending;
}

Result<void> write_pending(const SyncPaths& paths, PendingSync& pending) {
  Result<platform::FileStamp> written =
      platform::replace_file_durably(paths.pending, encode_pending(pending));
  if (!written.ok()) return written.error();
  return {};
}

// Cleared by an empty record, replaced as durably as it was written.
Result<void> clear_pending(const SyncPaths& paths) {
  Result<platform::FileStamp> written = platform::replace_file_durably(paths.pending, "");
  if (!written.ok()) return written.error();
  return {};
}

Result<std::optional<PendingRecord>> read_pending(const SyncPaths& paths) {
  if (!platform::exists(paths.pending)) return std::optional<PendingRecord>();
  Result<std::string> text = platform::read_file(paths.pending);
  if (!text.ok()) return Error{"could not read the pending sync: " + text.error().message};
  if (text->empty()) return std::optional<PendingRecord>();
  Result<PendingRecord> record = decode_pending(*text);
  if (!record.ok()) {
    return Error{record.error().message + " (" + paths.pending.string() + ")"};
  }
  return std::optional<PendingRecord>(std::move(record.value()));
}

// Puts the merge of `pending` in place here, with whatever changed since its snapshot, as
// one change journaled as coming from sync; then the merge becomes the base. The vault as
// it was is recorded first, under the vault lock: a save that a crash cut short is then told
// from one that was made (the vault is still as recorded, or not), and never made twice.
// `base_written` says the next base holds the merge's text; `stamped`, set when the time of
// the sync was written on the way.
Result<void> take_merge(engine::SnippetEngine& engine, const SyncPaths& paths, PendingSync& pending,
                        bool& changed_meanwhile, bool base_written = false,
                        bool* stamped = nullptr) {
  Result<void> marked;
  const bool resumed = pending.save_begun();
  // What is written after the save is made before it: the merge itself may then move into
  // the vault, and the record be written again without it.
  (void)pending.encoded_merged();
  if (!pending.snapshot_sections) (void)encode_pending(pending);
  Result<bool> saved = engine.replace_all([&](const std::vector<Snippet>& current) {
    if (resumed) {
      // The interrupted save was made, and the vault may have changed since.
      if (current != pending.vault_before_save()) return current;
    } else {
      // Compared once; copied only when it differs.
      if (current == pending.snapshot) {
        pending.before_save_is_snapshot = true;
      } else {
        pending.before_save = current;
      }
      marked = write_pending(paths, pending);
      if (!marked.ok()) return current;
      stop_point("before-save");
    }
    if (pending.before_save_is_snapshot) {
      return std::move(pending.merged);
    }
    changed_meanwhile = true;
    return merge_vaults(pending.snapshot, *pending.before_save, pending.merged).merged;
  });
  if (!marked.ok()) {
    pending.before_save.reset();
    pending.before_save_is_snapshot = false;
    return Error{
        "the remote holds the merged vault, but the sync could not be recorded "
        "here: " +
            marked.error().message + "; run sync again",
        marked.error().kind};
  }
  if (!saved.ok()) {
    // Nothing was saved: the record goes back to saying so, for the next sync.
    pending.before_save.reset();
    pending.before_save_is_snapshot = false;
    (void)write_pending(paths, pending);
    return Error{"the remote holds the merged vault, but the local vault could not be saved: " +
                     saved.error().message + "; run sync again",
                 saved.error().kind};
  }
  stop_point("after-save");
  Result<void> recorded = Error{};
  if (base_written) {
    recorded = place_next_base(paths);
    if (recorded.ok() && stamped != nullptr) *stamped = true;
  }
  if (!recorded.ok()) recorded = write_base(paths, pending.merged, &pending.encoded_merged());
  if (!recorded.ok()) {
    return Error{"synced, but the synced vault could not be recorded: " + recorded.error().message,
                 recorded.error().kind};
  }
  stop_point("after-base");
  (void)clear_pending(paths);
  return {};
}

// Finishes a sync that an earlier run left pending, given the remote's tip after a fetch:
// when its commit reached the remote, the merge is taken here exactly as that sync would
// have taken it; when it did not, the push never happened and the record is dropped. A
// save that had begun means the push had arrived. Returns whether a sync was finished.
Result<bool> finish_pending(engine::SnippetEngine& engine, const SyncPaths& paths,
                            const GitClone& clone, const std::optional<std::string>& tip,
                            const std::optional<SyncKey>& key) {
  Result<std::optional<PendingRecord>> record = read_pending(paths);
  if (!record.ok()) return record.error();
  if (!*record) return false;
  const std::map<std::string, std::string, std::less<>>& sections = (*record)->sections;
  const bool save_begun = sections.contains(kBeforeSaveIsSnapshot) ||
                          sections.contains("before-save") ||
                          sections.contains("before-save-pieces");
  if (!save_begun) {
    bool arrived = false;
    if (tip) {
      Result<bool> reached = clone.reached((*record)->commit, *tip);
      if (!reached.ok()) return reached.error();
      arrived = *reached;
    }
    if (!arrived) {
      if (Result<void> cleared = clear_pending(paths); !cleared.ok()) return cleared.error();
      return false;
    }
  }
  Result<PendingSync> pending = pending_sync(**record, clone, key);
  if (!pending.ok()) {
    return Error{pending.error().message + " (" + paths.pending.string() + ")"};
  }
  PendingSync& interrupted = *pending;
  bool changed_meanwhile = false;
  if (Result<void> taken = take_merge(engine, paths, interrupted, changed_meanwhile); !taken.ok()) {
    return Error{"could not finish the interrupted sync: " + taken.error().message,
                 taken.error().kind};
  }
  return true;
}

// The loop of one sync. `pushed_any` is set once the remote holds something of this
// machine's, so that a failed first sync knows whether it may be undone.
// The snippets of `merge` that go out to the remote: added or changed there.
std::vector<Snippet> going_out(const MergeResult& merge) {
  std::vector<Snippet> out = merge.outgoing.added;
  out.insert(out.end(), merge.outgoing.updated.begin(), merge.outgoing.updated.end());
  return out;
}

Result<SyncReport> synchronize(engine::SnippetEngine& engine, const SyncPaths& paths,
                               const GitClone& clone, const std::string& branch,
                               const std::string& shown, bool& pushed_any,
                               const std::optional<SyncKey>& key, const SyncOptions& options,
                               const CloneSettings& settings) {
  SyncReport report;
  report.remote = shown;
  report.encrypted = key.has_value();
  bool secrets_approved = false;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    report.attempts = attempt;
    // The base is read and decoded while git fetches.
    std::future<Result<std::vector<Snippet>>> reading =
        std::async(std::launch::async, [&paths] { return read_base(paths); });
    Result<FetchedBranch> fetched = clone.fetch_files(branch, kRemoteFiles);
    Result<std::vector<Snippet>> base = reading.get();
    if (!fetched.ok()) {
      return unchanged("could not fetch from " + shown + ": " + fetched.error().message);
    }
    if (options.vault_ready) {
      if (Result<void> ready = options.vault_ready(); !ready.ok()) return ready.error();
    }
    const std::optional<std::string>* tip = &fetched->tip;
    // A sync stopped after its push is finished first, so that the base below is the
    // vault that this machine and the remote last shared (finishing it rewrote the base).
    Result<bool> finished = finish_pending(engine, paths, clone, *tip, key);
    if (!finished.ok()) return finished.error();
    if (*finished) {
      report.finished_interrupted = true;
      base = read_base(paths);
    }
    if (!base.ok()) return unchanged(base.error().message);
    std::optional<std::string> remote_text;
    bool in_place = true;
    if (*tip) {
      Result<RemoteVault> remote = read_remote(clone, *fetched, key, options.convert);
      if (!remote.ok()) return remote.error();
      remote_text = std::move(remote->text);
      in_place = remote->in_place;
    }
    // A remote without the vault has not changed it: what this machine holds goes out.
    std::vector<Snippet> theirs;
    if (!remote_text) {
      theirs = *base;
    } else {
      Result<std::vector<Snippet>> decoded = engine::decode_vault(*remote_text);
      if (!decoded.ok()) {
        return unchanged("the remote's " + std::string(kVaultFileName) +
                         " is not a vault: " + decoded.error().message);
      }
      theirs = std::move(decoded.value());
      // Merged, the two would meet one local snippet, and every machine would take both.
      if (std::optional<std::string> twice = repeated_id(theirs)) {
        return unchanged("the remote's " + std::string(kVaultFileName) + " holds the id " + *twice +
                         " more than once; sync merges by id, so nothing was merged " +
                         "or pushed");
      }
    }
    std::vector<Snippet> snapshot = engine.snippets_in_vault_order();
    // The seed set as installed is what a vault that was missing, empty or unreadable at
    // load became: after a first sync, merged as it is, it would read as the deletion of
    // every snippet on every machine. It stands for no change since the last sync.
    Result<bool> lost = reseeded(engine, *base, snapshot);
    if (!lost.ok()) return unchanged(lost.error().message);
    report.reseeded = *lost;
    const std::vector<Snippet>& local = report.reseeded ? *base : snapshot;
    MergeResult merge = merge_vaults(*base, local, theirs);
    // Moved, not copied: the local save takes the merged list itself.
    PendingSync pending{.commit = {},
                        .snapshot = std::move(snapshot),
                        .merged = std::move(merge.merged),
                        .before_save = std::nullopt,
                        .before_save_is_snapshot = false,
                        .merged_text = std::nullopt,
                        .snapshot_sections = std::nullopt};
    const std::string& text = pending.encoded_merged();
    bool pushed = false;
    bool base_written = false;
    // The clone's branch follows the remote, for the user to look at; nothing reads it.
    bool branch_moved = *tip && fetched->local == *tip;
    const bool remote_holds_merge = *tip && in_place && remote_text == text;
    // The three vaults the merge read are freed on another thread while git works.
    std::future<void> freeing = std::async(
        std::launch::async, [gone = std::make_tuple(std::move(base.value()), std::move(theirs),
                                                    std::move(remote_text))]() mutable {
          [[maybe_unused]] const auto freed = std::move(gone);
        });
    if (remote_holds_merge) {
      pending.commit = **tip;
    } else {
      // A clear remote is read by whoever can read the repository: what looks like a
      // credential goes there only when the user lets it.
      if (!key && !secrets_approved) {
        const std::vector<Snippet> out = going_out(merge);
        std::vector<SecretFinding> findings = look_for_secrets(out, paths.directory.parent_path());
        if (!findings.empty()) {
          if (!options.approve_secrets || !options.approve_secrets(findings)) {
            return unchanged(
                std::to_string(findings.size()) +
                " finding(s) in snippets that would go out look like credentials, and the "
                "remote " +
                shown + " keeps them in clear text:\n" + describe_findings(findings) +
                "Sync them anyway with --allow-secrets (on a terminal, answer yes to mark them "
                "reviewed), or sync through an encrypted remote (sync init --encrypt).");
          }
          secrets_approved = true;
        }
      }
      Result<std::string> made = Error{};
      std::optional<std::string> sealed_text;
      if (key) {
        Result<std::string> sealed = seal(*key, text);
        if (!sealed.ok()) return unchanged(sealed.error().message);
        sealed_text = std::move(sealed.value());
      }
      const std::string_view committed = sealed_text ? std::string_view(*sealed_text) : text;
      const std::string_view file_name = key ? kSealedFileName : kVaultFileName;
      const std::string_view replaced = key ? kVaultFileName : std::string_view();
      // The commit moves the clone's branch with it.
      made = clone.commit_vault_on(branch, settings, committed, *tip,
                                   commit_message(merge.outgoing), file_name, replaced);
      branch_moved = true;
      if (!made.ok()) return unchanged(made.error().message);
      pending.commit = made.value();
      // Recorded before the push: a sync stopped after it finds out whether it arrived.
      if (Result<void> recorded = write_pending(paths, pending); !recorded.ok()) {
        return unchanged("could not record the sync: " + recorded.error().message);
      }
      stop_point("before-push");
      // The next base is written while git pushes; it is put in place after the local save.
      std::future<Result<platform::FileStamp>> writing_base = std::async(
          std::launch::async,
          [&paths, &text] { return platform::replace_file_durably(next_base(paths), text); });
      Result<PushOutcome> outcome = clone.push(*made, branch);
      base_written = writing_base.get().ok();
      if (!outcome.ok() || *outcome == PushOutcome::kBehind) {
        platform::remove_file(next_base(paths));
        base_written = false;
      }
      if (!outcome.ok()) {
        // A push can also lose the race on the remote's side, where the reason is "failed
        // to update ref": when the remote has moved on since the fetch, that is what
        // happened, and the merge is made again. Either way the record stays: the next
        // fetch tells whether the push arrived after all.
        Result<std::optional<std::string>> now = clone.fetch(branch);
        if (now.ok() && *now != *tip) continue;
        return unchanged("could not push to " + shown + ": " + outcome.error().message);
      }
      if (*outcome == PushOutcome::kBehind) continue;
      stop_point("after-push");
      pushed = true;
      pushed_any = true;
    }

    // The remote holds the merge; now the local vault takes it, together with whatever
    // changed here meanwhile (merged with the snapshot as their common version).
    bool changed_meanwhile = false;
    bool stamped = false;
    if (Result<void> taken =
            take_merge(engine, paths, pending, changed_meanwhile, base_written, &stamped);
        !taken.ok()) {
      return taken.error();
    }
    if (!branch_moved) (void)clone.record_synced(pending.commit, branch);
    if (!stamped) (void)stamp_last_sync(paths);
    report.merge = std::move(merge);
    report.pushed = pushed;
    report.changed_meanwhile = changed_meanwhile;
    return report;
  }
  return unchanged("the remote " + shown + " changed again during each of " +
                   std::to_string(kMaxAttempts) + " attempts to push");
}

}  // namespace

SyncPaths sync_paths(const std::filesystem::path& data_directory) {
  SyncPaths paths;
  paths.directory = data_directory / "sync";
  paths.clone = paths.directory / "clone";
  paths.base = paths.directory / "synced-vault.json";
  paths.last_sync = paths.directory / "last-sync";
  paths.lock = paths.directory / "sync.lock";
  paths.pending = paths.directory / "pending-sync";
  paths.key = paths.directory / "key";
  return paths;
}

Result<SyncReport> init_sync(engine::SnippetEngine& engine,
                             const std::filesystem::path& data_directory, std::string_view remote,
                             const SyncOptions& options) {
  const SyncPaths paths = sync_paths(data_directory);
  if (Result<void> git = GitClone::check_installed(); !git.ok()) {
    return unchanged(git.error().message);
  }
  // A folder on this machine: named by its absolute path, since the clone runs git in a
  // directory of its own; an empty one becomes a bare repository.
  std::string address(remote);
  bool new_folder = false;
  std::error_code error;
  if (address.find("://") == std::string::npos && !address.starts_with('-') &&
      std::filesystem::is_directory(address, error)) {
    address = std::filesystem::absolute(address).lexically_normal().string();
    if (address.size() > 1 && address.back() == '/') address.pop_back();
    new_folder = std::filesystem::is_empty(address, error) && !error;
  }
  const std::optional<std::filesystem::path> folder = local_folder(address);
  if (folder && std::filesystem::exists(*folder, error)) {
    if (Result<void> checked = check_folder_remote(*folder); !checked.ok()) return checked.error();
  }
  const std::string shown = shown_remote(address);
  if (Result<void> made = platform::ensure_private_directory(paths.directory); !made.ok()) {
    return unchanged("could not prepare " + paths.directory.string() + ": " + made.error().message);
  }
  Result<platform::FileLock> lock = lock_sync(paths);
  if (!lock.ok()) return lock.error();
  GitClone clone(paths.clone);
  if (platform::exists(paths.clone)) {
    Result<std::string> url = clone.remote_url();
    return Error{"sync is already set up" +
                 (url.ok() ? " with " + shown_remote(*url) : std::string()) +
                 "; run: tarnwick-snippet sync"};
  }
  // Whatever this first sync leaves behind when it fails before the remote got anything
  // is removed, so that init can be run again.
  bool pushed_any = false;
  auto fail = [&](Error error) -> Result<SyncReport> {
    if (!pushed_any) {
      std::error_code ignored;
      std::filesystem::remove_all(paths.clone, ignored);
      platform::remove_file(paths.base);
      platform::remove_file(paths.pending);
      platform::remove_file(paths.key);
      // The folder was empty: the repository made in it goes too.
      if (new_folder) {
        for (const auto& entry : std::filesystem::directory_iterator(address, ignored)) {
          std::filesystem::remove_all(entry.path(), ignored);
        }
      }
    }
    return error;
  };
  if (new_folder) {
    if (Result<void> made = GitClone::create_bare(address); !made.ok()) {
      return fail(unchanged(made.error().message));
    }
  }
  if (Result<void> created = clone.create(address); !created.ok()) {
    return fail(unchanged(created.error().message));
  }
  if (folder) {
    if (Result<void> ignored = clone.ignore_remote_hooks(); !ignored.ok()) {
      return fail(unchanged(ignored.error().message));
    }
    clone.set_folder_remote(true);
  }
  Result<std::string> branch = clone.remote_default_branch();
  if (!branch.ok()) {
    return fail(unchanged("could not reach " + shown + ": " + branch.error().message));
  }
  if (Result<void> set = clone.set_branch(*branch); !set.ok()) {
    return fail(unchanged(set.error().message));
  }
  // Never synced: every snippet on either side is new to the other.
  if (Result<void> recorded = write_base(paths, {}); !recorded.ok()) {
    return fail(
        unchanged("could not write " + paths.base.string() + ": " + recorded.error().message));
  }
  std::optional<SyncKey> key;
  bool made_key = false;
  if (options.key_text) {
    Result<SyncKey> given = decode_key(*options.key_text);
    if (!given.ok()) return fail(unchanged(given.error().message));
    key = given.value();
  } else if (options.encrypt) {
    Result<SyncKey> made = make_key();
    if (!made.ok()) return fail(unchanged(made.error().message));
    key = made.value();
    made_key = true;
  }
  if (made_key) {
    // A new key cannot open a remote that another machine already sealed.
    Result<std::optional<std::string>> tip = clone.fetch(*branch);
    if (!tip.ok())
      return fail(unchanged("could not fetch from " + shown + ": " + tip.error().message));
    if (*tip) {
      Result<std::optional<std::string>> sealed = clone.file_at(**tip, kSealedFileName);
      if (!sealed.ok()) return fail(unchanged(sealed.error().message));
      if (*sealed) {
        return fail(unchanged(
            "the remote's vault is encrypted with a key this machine does not have; bring it "
            "from a machine that syncs with it (tarnwick-snippet sync key export FILE there, "
            "then tarnwick-snippet sync init --key FILE <REMOTE> here)"));
      }
    }
  }
  if (key) {
    // Written before anything reaches the remote: a remote sealed with a key that no machine
    // kept could never be read again.
    Result<platform::FileStamp> written =
        platform::replace_file_durably(paths.key, encode_key(*key));
    if (!written.ok()) {
      return fail(unchanged("could not write the sync key " + paths.key.string() + ": " +
                            written.error().message));
    }
  }
  Result<CloneSettings> settings = clone.settings();
  if (!settings.ok()) return fail(unchanged(settings.error().message));
  SyncOptions first = options;
  first.convert = options.convert && key.has_value();
  Result<SyncReport> report =
      synchronize(engine, paths, clone, *branch, shown, pushed_any, key, first, *settings);
  if (!report.ok()) return fail(report.error());
  report->made_key = made_key;
  return report;
}

Result<SyncReport> run_sync(engine::SnippetEngine& engine,
                            const std::filesystem::path& data_directory,
                            const SyncOptions& options) {
  const SyncPaths paths = sync_paths(data_directory);
  if (!platform::exists(paths.clone) || !platform::exists(paths.base)) return not_set_up();
  if (Result<void> git = GitClone::check_installed(); !git.ok()) {
    return unchanged(git.error().message);
  }
  Result<platform::FileLock> lock = lock_sync(paths);
  if (!lock.ok()) return unchanged(lock.error().message, lock.error().kind);
  GitClone clone(paths.clone);
  Result<CloneSettings> settings = clone.settings();
  if (!settings.ok()) return unchanged(settings.error().message);
  const std::string& url = settings->remote_url;
  std::error_code error;
  if (const std::optional<std::filesystem::path> folder = local_folder(url);
      folder && std::filesystem::exists(*folder, error)) {
    if (Result<void> checked = check_folder_remote(*folder); !checked.ok()) return checked.error();
    // Also for a clone set up before its remote's hooks were ignored.
    if (Result<void> ignored = clone.ignore_remote_hooks(*settings); !ignored.ok()) {
      return unchanged(ignored.error().message);
    }
    clone.set_folder_remote(true);
  }
  Result<std::string> branch = clone.branch();
  if (!branch.ok()) return unchanged(branch.error().message);
  Result<std::optional<SyncKey>> key = read_key(paths);
  if (!key.ok()) return unchanged(key.error().message);
  SyncOptions later = options;
  later.convert = false;  // Only init converts a clear remote.
  bool pushed_any = false;
  return synchronize(engine, paths, clone, *branch, shown_remote(url), pushed_any, *key, later,
                     *settings);
}

Result<std::string> export_key(const std::filesystem::path& data_directory) {
  const SyncPaths paths = sync_paths(data_directory);
  if (!platform::exists(paths.clone) || !platform::exists(paths.base)) return not_set_up();
  Result<std::optional<SyncKey>> key = read_key(paths);
  if (!key.ok()) return key.error();
  if (!*key) {
    return Error{
        "this vault syncs through a clear remote, which has no key; an encrypted one "
        "is set up with: tarnwick-snippet sync init --encrypt <REMOTE>"};
  }
  return encode_key(**key);
}

Result<SyncStatus> sync_status(engine::SnippetEngine& engine,
                               const std::filesystem::path& data_directory) {
  const SyncPaths paths = sync_paths(data_directory);
  SyncStatus status;
  if (!platform::exists(paths.clone) || !platform::exists(paths.base)) return status;
  if (Result<void> git = GitClone::check_installed(); !git.ok()) return git.error();
  status.set_up = true;
  GitClone clone(paths.clone);
  Result<std::string> url = clone.remote_url();
  if (!url.ok()) return url.error();
  status.remote = shown_remote(*url);
  Result<std::string> branch = clone.branch();
  if (!branch.ok()) return branch.error();
  status.branch = std::move(branch.value());
  Result<std::optional<SyncKey>> key = read_key(paths);
  if (!key.ok()) return key.error();
  if (*key) status.key_id = key_id(**key);
  if (platform::exists(paths.last_sync)) {
    Result<std::string> when = platform::read_file(paths.last_sync);
    if (when.ok()) {
      std::string text = std::move(when.value());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      status.last_sync = std::move(text);
    }
  }
  // An interrupted sync is finished when its push is found on the remote (or dropped when
  // it is not), so that what is shown as not yet pushed is so; when that cannot be done
  // now, status says that the next sync will.
  Result<std::optional<PendingRecord>> pending = read_pending(paths);
  if (!pending.ok()) return pending.error();
  if (*pending) {
    // Held: the record is that of the sync that runs now, which finishes it itself.
    Result<platform::FileLock> lock =
        platform::FileLock::acquire(paths.lock, std::chrono::milliseconds(0));
    const bool running = !lock.ok() && lock.error().kind == ErrorKind::kExhausted;
    status.interrupted = !running;
    if (lock.ok()) {
      Result<std::optional<std::string>> tip = clone.fetch(status.branch);
      if (tip.ok() && finish_pending(engine, paths, clone, *tip, *key).ok())
        status.interrupted = false;
    }
  }
  Result<std::vector<Snippet>> base = read_base(paths);
  if (!base.ok()) return base.error();
  const std::vector<Snippet> local = engine.snippets_in_vault_order();
  Result<bool> lost = reseeded(engine, *base, local);
  if (!lost.ok()) return lost.error();
  status.reseeded = *lost;
  if (!status.reseeded) status.unpushed = compare_vaults(*base, local);
  return status;
}

}  // namespace tarnwick::sync
