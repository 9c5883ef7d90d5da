#include "engine/snippet_engine.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/thread_annotations.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "engine/engine_impl.h"
#include "engine/engine_testing.h"
#include "engine/seed.h"
#include "engine/uses_file.h"
#include "engine/vault_file.h"

namespace tarnwick::engine {

namespace {

// The source a SourceScope of this thread names, if one lives.
thread_local std::optional<ChangeSource> thread_source;

// A version-4 UUID in canonical lower-case form; fails when the random source
// fails.
Result<std::string> new_uuid() {
  std::array<std::byte, 16> raw{};
  Result<void> filled = platform::random_bytes(raw);
  if (!filled.ok()) {
    return Error{"could not retrieve random bytes for uuid: " + filled.error().message,
                 filled.error().kind};
  }
  raw[6] = (raw[6] & std::byte{0x0F}) | std::byte{0x40};
  raw[8] = (raw[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    auto b = std::to_integer<unsigned>(raw[i]);
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 0xF]);
  }
  return id;
}

// Renames a refused vault (or uses) file so that nothing ever overwrites it.
Result<std::filesystem::path> move_aside(const std::filesystem::path& vault) {
  std::filesystem::path refused = vault;
  refused += ".refused-" + platform::utc_now_for_file_name();
  Result<void> renamed = platform::rename_file(vault, refused);
  if (!renamed.ok()) return renamed.error();
  return refused;
}

// The error of a step that failed, with what the engine was doing: "could not
// save the vault: <path>: <system text>".
Error failure(std::string_view doing, const Error& cause) {
  return Error{std::string(doing) + ": " + cause.message, cause.kind};
}

constexpr std::string_view kCouldNotRead = "could not read the vault";
constexpr std::string_view kCouldNotLock = "could not lock the vault";
constexpr std::string_view kCouldNotSave = "could not save the vault";
constexpr std::string_view kCouldNotMoveAside = "could not move the unreadable vault aside";
constexpr std::string_view kCouldNotMoveUsesAside = "could not move the unreadable uses file aside";

// Past this size the uses file is folded into the vault.
constexpr std::size_t kFoldUsesBytes = 64 * 1024;

constexpr std::string_view kCouldNotJournal = "could not write the journal";
constexpr std::string_view kCouldNotReadJournal = "could not read the journal";
constexpr const char* kJournalFile = "journal.jsonl";

// Whether `current` is what a journal entry left (`expected`), use counts aside:
// uses are not journaled.
bool same_but_uses(const Snippet* current, const std::optional<Snippet>& expected) {
  if (current == nullptr || !expected) return current == nullptr && !expected;
  Snippet counted = *expected;
  counted.usage_count = current->usage_count;
  return counted == *current;
}

// A journal entry for a change of snippet `id`; seq, time and source are given
// when it is appended.
JournalEntry change_entry(std::string op, std::string id, std::optional<Snippet> before,
                          std::optional<Snippet> after,
                          std::optional<std::uint64_t> undoes = std::nullopt) {
  JournalEntry entry;
  entry.op = std::move(op);
  entry.id = std::move(id);
  entry.undoes = undoes;
  entry.before = std::move(before);
  entry.after = std::move(after);
  return entry;
}

// The title a journal entry is known by.
std::string title_of(const JournalEntry& entry) {
  if (entry.after) return entry.after->title;
  if (entry.before) return entry.before->title;
  return "";
}

// Whether the vault's reader accepts every snippet that a change's journal entries leave
// behind: each change journals every snippet it adds or alters.
Result<void> check_changed(const std::vector<JournalEntry>& entries) {
  for (const JournalEntry& entry : entries) {
    if (!entry.after) continue;
    Result<void> accepted = check_snippet(*entry.after);
    if (!accepted.ok()) {
      return Error{"refused: " + accepted.error().message + " in the snippet '" +
                   utf8::decode_lossy(entry.after->title) +
                   "' (ID: " + utf8::decode_lossy(entry.id) + "); nothing was changed"};
    }
  }
  return {};
}

Error poisoned() {
  return Error{std::string(kPoisonedLock), ErrorKind::kDamaged};
}

// A refusal in the vault's present state.
Error conflict(std::string message) {
  return Error{std::move(message), ErrorKind::kConflict};
}

// A refusal because what was named is not there.
Error not_found(std::string message) {
  return Error{std::move(message), ErrorKind::kNotFound};
}

std::filesystem::path lock_path_for(const std::filesystem::path& vault) {
  std::filesystem::path lock = vault;
  lock += ".lock";
  return lock;
}

// Gives each snippet without an id a new one, and each without a creation time the present
// one; done before any lock is taken.
Result<void> fill_ids_and_times(std::vector<Snippet>& snippets) {
  const std::string now = platform::utc_now_rfc3339();
  for (Snippet& snippet : snippets) {
    if (snippet.id.empty()) {
      Result<std::string> id = new_uuid();
      if (!id.ok()) return id.error();
      snippet.id = std::move(id.value());
    }
    if (snippet.created_at.empty()) {
      snippet.created_at = now;
      snippet.updated_at = now;
    }
  }
  return {};
}

}  // namespace

SnippetEngine::Impl::Impl(std::filesystem::path vault)
    : vault_path(std::move(vault)),
      lock_path(lock_path_for(vault_path)),
      file_path(vault_path),
      journal(vault_path.parent_path() / kJournalFile),
      uses_path(uses_path_for(vault_path)) {}

std::vector<std::size_t> SnippetList::count_uses(std::span<const std::string> ids) {
  // A console search records every result it shows, possibly thousands, and a
  // server counts a few ids at a time for as long as it runs: past a few ids the
  // lookup is built, once until the list changes.
  constexpr std::size_t kFewIds = 4;
  if (!first_by_id_ready && ids.size() > kFewIds) {
    first_by_id.reserve(snippets.size());
    for (std::size_t i = 0; i < snippets.size(); ++i) first_by_id.try_emplace(snippets[i].id, i);
    first_by_id_ready = true;
  }
  auto find_first = [&](const std::string& id) -> Snippet* {
    if (first_by_id_ready) {
      auto found = first_by_id.find(id);
      return found == first_by_id.end() ? nullptr : &snippets[found->second];
    }
    for (Snippet& s : snippets) {
      if (s.id == id) return &s;
    }
    return nullptr;
  };
  std::vector<std::size_t> raised;
  for (const std::string& id : ids) {
    Snippet* s = find_first(id);
    // A count at its maximum stays there rather than wrapping to zero.
    if (s == nullptr || s->usage_count == std::numeric_limits<std::uint64_t>::max()) continue;
    ++s->usage_count;
    raised.push_back(static_cast<std::size_t>(s - snippets.data()));
    generation = fresh_generation();
  }
  return raised;
}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_vault(const std::filesystem::path& vault,
                                                                const platform::OpenFile* known) {
  FileCheck check;
  auto failed = [&](Error error) {
    check.state = FileCheck::kFailed;
    check.error = std::move(error);
    return std::move(check);
  };
  Result<std::optional<platform::FileStamp>> current = platform::stamp(vault);
  if (!current.ok()) return failed(current.error());
  if (!current->has_value()) {
    check.state = FileCheck::kMissing;
    return check;
  }
  if (known != nullptr && known->stamp() == **current) return check;
  // Contents are read through the descriptor whose stamp is recorded, so the
  // pair matches even when another process replaces the file meanwhile.
  Result<platform::OpenFile> opened = platform::OpenFile::open(vault);
  if (!opened.ok()) {
    // Gone between the two looks: another process's rename, or a deletion.
    Result<std::optional<platform::FileStamp>> again = platform::stamp(vault);
    if (again.ok() && !again->has_value()) {
      check.state = FileCheck::kMissing;
      return check;
    }
    return failed(opened.error());
  }
  check.stamp = opened->stamp();
  Result<platform::FileBytes> bytes = opened->read_bytes();
  if (!bytes.ok()) return failed(bytes.error());
  // Each snippet goes straight into the list, reserved once; its element's text is
  // kept for the next save (see Impl::as_read).
  check.snippets.reserve(max_snippets(bytes->size));
  Result<void> decoded =
      decode_vault_elements(bytes->view(), [&](Snippet& snippet, std::string_view element) {
        check.snippets.push_back(std::move(snippet));
        check.elements.push_back(element);
      });
  if (!decoded.ok()) {
    check.snippets.clear();
    check.elements.clear();
    check.state = FileCheck::kRefused;
    return check;
  }
  check.state = FileCheck::kLoaded;
  check.file = std::move(opened.value());
  check.bytes = std::move(bytes.value());
  return check;
}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_file(const std::filesystem::path& vault,
                                                               const platform::OpenFile* known,
                                                               const std::filesystem::path& uses,
                                                               std::size_t uses_from) {
  // A save writes the vault before it removes the uses it folded, and nothing
  // is read under the lock here when a read calls: uses that name another
  // version than the one read were folded into a newer vault, which is read
  // again, or were already folded into this one and count nothing.
  constexpr int kAttempts = 4;
  FileCheck check;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    check = check_vault(vault, known);
    if (check.state != FileCheck::kUnchanged && check.state != FileCheck::kLoaded) return check;
    const platform::FileStamp version =
        check.state == FileCheck::kLoaded ? check.file->stamp() : known->stamp();
    const std::size_t from = check.state == FileCheck::kLoaded ? 0 : uses_from;
    Result<platform::OpenFile> opened = platform::OpenFile::open(uses);
    if (!opened.ok()) {
      Result<std::optional<platform::FileStamp>> there = platform::stamp(uses);
      if (!there.ok() || there->has_value()) {
        check.state = FileCheck::kFailed;
        check.error = opened.error();
        return check;
      }
      if (from == 0) return check;  // No uses.
      known = nullptr;              // The uses the list holds are gone: read the vault again.
      continue;
    }
    Result<platform::FileBytes> bytes = opened->read_bytes();
    if (!bytes.ok()) {
      check.state = FileCheck::kFailed;
      check.error = bytes.error();
      return check;
    }
    check.uses = decode_uses(bytes->view(), version, from);
    check.uses_stamp = opened->stamp();
    if (check.uses.state == PendingUses::kRefused) return check;
    if (check.uses.other_version) {
      Result<std::optional<platform::FileStamp>> now = platform::stamp(vault);
      if (now.ok() && *now == version) return check;  // Already folded.
      known = nullptr;
      continue;
    }
    if (from > 0 && (check.uses.state != PendingUses::kPending || check.uses.end < from)) {
      known = nullptr;
      continue;
    }
    return check;
  }
  return check;
}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_known() {
  return check_file(file_path, known_file ? &*known_file : nullptr, uses_path, uses_applied);
}

void SnippetEngine::Impl::install(FileCheck& check) {
  if (check.state == FileCheck::kLoaded) {
    list.replace(std::move(check.snippets));
    forget_all_encoded();
    if (keep_read_bytes) {
      read_bytes = std::move(check.bytes);
      as_read = std::move(check.elements);
      as_read_checked.assign(as_read.size(), false);
    }
    remember_file(std::move(check.file));
    uses_applied = 0;
    uses_current = false;
  } else if (check.state != FileCheck::kUnchanged) {
    remember_file(std::nullopt);
    uses_applied = 0;
    uses_current = false;
    uses_stamp.reset();
    return;
  }
  uses_stamp = check.uses_stamp;
  if (check.uses.state == PendingUses::kRefused) return;  // Moved aside under the lock.
  uses_current = check.uses.state == PendingUses::kPending;
  uses_applied = uses_current ? check.uses.end : 0;
  if (!check.uses.ids.empty()) forget_encoded(list.count_uses(check.uses.ids));
}

void SnippetEngine::Impl::remember_file(std::optional<platform::OpenFile> file) {
  known_stamp = file ? std::optional(file->stamp()) : std::nullopt;
  known_file = std::move(file);
}

Result<void> SnippetEngine::Impl::save_entries() {
  // encode_vault's text, from the pieces of the snippets that did not change since
  // the last save or load and new pieces for the others, written one after another.
  std::vector<std::string_view> pieces;
  {
    ReaderLock lock(mu);
    const std::vector<Snippet>& snippets = list.snippets;
    if (encoded.size() > snippets.size()) forget_all_encoded();
    encoded.resize(snippets.size());
    if (as_read.size() > snippets.size()) as_read.clear();
    as_read.resize(snippets.size());
    as_read_checked.resize(snippets.size(), false);
    std::string scratch;
    pieces.reserve(snippets.size() * 2 + 1);
    for (std::size_t i = 0; i < snippets.size(); ++i) {
      pieces.push_back(i == 0 ? std::string_view("[\n  ") : std::string_view(",\n  "));
      if (encoded[i].empty() && !as_read[i].empty() && !as_read_checked[i]) {
        // The element as read is written as it stands only when it is the snippet's
        // pretty text byte for byte; any other spelling is encoded again.
        scratch.clear();
        append_pretty_json(scratch, snippets[i], 1);
        if (scratch != as_read[i]) {
          as_read[i] = {};
          encoded[i] = scratch;
        }
        as_read_checked[i] = true;
      }
      if (encoded[i].empty() && as_read[i].empty()) append_pretty_json(encoded[i], snippets[i], 1);
      pieces.push_back(encoded[i].empty() ? as_read[i] : std::string_view(encoded[i]));
    }
    pieces.push_back(snippets.empty() ? std::string_view("[]") : std::string_view("\n]"));
  }
  Result<platform::FileStamp> written = platform::replace_file_durably(file_path, pieces);
  if (!written.ok()) return written.error();
  // The uses are in the vault now. Should the removal not happen (a crash), the
  // file names the version before and counts nothing.
  platform::remove_file(uses_path);
  uses_applied = 0;
  uses_current = false;
  uses_to_fold = false;
  Result<platform::OpenFile> held = platform::OpenFile::open(file_path);
  std::optional<platform::OpenFile> replaced;
  {
    WriterLock lock(mu);
    uses_stamp.reset();
    // The replaced version's descriptor is closed after the lock is let go.
    replaced = std::move(known_file);
    if (held.ok() && held->stamp() == *written) {
      remember_file(std::move(held.value()));
    } else {
      remember_file(std::nullopt);  // The next look at the file reads it again.
    }
    refused_stamp.reset();
  }
  // The replaced version's descriptor closes here, outside the lock, and before
  // anything else is written: on a full disk its blocks are the room the journal's
  // append needs.
  replaced.reset();
  return {};
}

void SnippetEngine::Impl::move_encoded(const std::vector<SnippetList::PlaceEdit>& edits) {
  for (const SnippetList::PlaceEdit& edit : edits) {
    const auto at = static_cast<std::ptrdiff_t>(edit.place);
    switch (edit.kind) {
      case SnippetList::PlaceEdit::kChanged:
        forget_encoded(std::span<const std::size_t>(&edit.place, 1));
        break;
      case SnippetList::PlaceEdit::kErased:
        if (edit.place < encoded.size()) encoded.erase(encoded.begin() + at);
        if (edit.place < as_read.size()) as_read.erase(as_read.begin() + at);
        if (edit.place < as_read_checked.size())
          as_read_checked.erase(as_read_checked.begin() + at);
        break;
      case SnippetList::PlaceEdit::kInserted:
        if (edit.place <= encoded.size()) encoded.insert(encoded.begin() + at, std::string());
        if (edit.place <= as_read.size()) as_read.insert(as_read.begin() + at, std::string_view());
        if (edit.place <= as_read_checked.size()) {
          as_read_checked.insert(as_read_checked.begin() + at, false);
        }
        break;
    }
  }
}

void SnippetEngine::Impl::keep_encoded(const std::vector<std::size_t>& kept) {
  std::vector<std::string> kept_encoded(kept.size());
  std::vector<std::string_view> kept_as_read(kept.size());
  std::vector<bool> kept_checked(kept.size(), false);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t from = kept[i];
    if (from == SnippetList::kNoPlace) continue;
    if (from < encoded.size()) kept_encoded[i] = std::move(encoded[from]);
    if (from < as_read.size()) kept_as_read[i] = as_read[from];
    if (from < as_read_checked.size()) kept_checked[i] = as_read_checked[from];
  }
  encoded = std::move(kept_encoded);
  as_read = std::move(kept_as_read);
  as_read_checked = std::move(kept_checked);
}

void SnippetEngine::Impl::take_back(const Rollback& rollback) {
  forget_all_encoded();
  WriterLock lock(mu);
  try {
    if (rollback) rollback(list);
    list.forget_ids();
  } catch (...) {
    // The list may be half restored, and out of step with its caches.
    damaged = true;
    throw;
  }
}

Result<std::optional<std::filesystem::path>> SnippetEngine::Impl::sync_locked() {
  FileCheck check = check_known();
  if (check.state == FileCheck::kFailed) return failure(kCouldNotRead, check.error);
  // A file that another process left refused is moved aside like one refused at
  // load, and this process's list (the last good state it knows) is written in
  // its place.
  std::optional<std::filesystem::path> moved;
  if (check.state == FileCheck::kRefused) {
    Result<std::filesystem::path> aside = move_aside(file_path);
    if (!aside.ok()) return failure(kCouldNotMoveAside, aside.error());
    moved = std::move(aside.value());
  }
  Result<void> uses_kept = keep_refused_uses(check);
  if (!uses_kept.ok()) {
    if (moved) (void)platform::rename_file(*moved, file_path);
    return uses_kept.error();
  }
  WriterLock lock(mu);
  install(check);
  return moved;
}

Result<std::optional<std::filesystem::path>> SnippetEngine::Impl::lock_and_sync(
    std::optional<platform::FileLock>& held) {
  {
    ReaderLock lock(mu);
    if (damaged) return poisoned();
  }
  // No change runs without the lock: another process could be writing.
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  held.emplace(std::move(file_lock.value()));
  return sync_locked();
}

Result<void> SnippetEngine::Impl::keep_refused_uses(FileCheck& check) {
  if (check.uses.state != PendingUses::kRefused) return {};
  Result<std::filesystem::path> aside = move_aside(uses_path);
  if (!aside.ok()) return failure(kCouldNotMoveUsesAside, aside.error());
  // Counted as no uses from here on, as a missing file would be.
  check.uses = PendingUses{};
  check.uses_stamp.reset();
  WriterLock lock(mu);
  uses_refused_copy = std::move(aside.value());
  return {};
}

template <typename Change>
Result<bool> SnippetEngine::Impl::mutate(Change&& change) {
  MutexLock write_lock(write_mu);
  std::optional<platform::FileLock> file_lock;
  Result<std::optional<std::filesystem::path>> synced = lock_and_sync(file_lock);
  if (!synced.ok()) return synced.error();
  return apply_locked(std::move(synced.value()), std::forward<Change>(change));
}

template <typename Change>
Result<bool> SnippetEngine::Impl::apply_locked(std::optional<std::filesystem::path> moved,
                                               Change&& change) {
  bool changed = false;
  Rollback rollback;
  JournalEntries entries;
  {
    WriterLock lock(mu);
    try {
      list.only_appended = false;
      list.place_edits.reset();
      list.kept_places.reset();
      changed = change(list, rollback, entries, journal);
      if (changed) {
        list.forget_ids();
        if (list.place_edits) {
          move_encoded(*list.place_edits);
        } else if (list.kept_places) {
          keep_encoded(*list.kept_places);
        } else if (!list.only_appended) {
          forget_all_encoded();
        }
      }
      list.only_appended = false;
      list.place_edits.reset();
      list.kept_places.reset();
    } catch (...) {
      // The list may be half changed, and out of step with its caches.
      damaged = true;
      throw;
    }
  }
  if (changed) {
    // The gate of every change: what the vault's reader would refuse is never written.
    Result<void> accepted = check_changed(entries);
    if (!accepted.ok()) {
      take_back(rollback);
      if (moved) (void)platform::rename_file(*moved, file_path);
      return accepted.error();
    }
  }
  if (!changed && !moved) return false;
  Result<void> saved = save_entries();
  if (!saved.ok()) {
    // The change was not stored, so it is not kept: a later save must not bring
    // it back. A refused file goes back where it was.
    take_back(rollback);
    if (moved) (void)platform::rename_file(*moved, file_path);
    return failure(kCouldNotSave, saved.error());
  }
  if (!entries.empty()) {
    ChangeSource journaled = thread_source.value_or(source);
    for (JournalEntry& entry : entries) entry.source = std::string(source_name(journaled));
    Result<void> appended = journal.append(entries);
    if (!appended.ok()) {
      // A change that cannot be taken back is not kept either: the vault goes back
      // to what it was.
      take_back(rollback);
      Error error = failure(kCouldNotJournal, appended.error());
      Result<void> reverted = save_entries();
      if (!reverted.ok()) {
        error.message +=
            "; the change stays saved, and the vault could not be written "
            "back: " +
            reverted.error().message;
      }
      return error;
    }
  }
  if (moved) {
    WriterLock lock(mu);
    refused_copy = moved;
  }
  return changed;
}

// Reads do not take the inter-process lock: saves are atomic renames, so a read
// sees one whole version, and its uses are checked against it.
void SnippetEngine::Impl::refresh_for_read() {
  // A vanished file, or one that cannot be looked at now (no descriptor left,
  // say), changes nothing: the list is answered from memory.
  Result<std::optional<platform::FileStamp>> current = platform::stamp(file_path);
  if (!current.ok() || !current->has_value()) return;
  Result<std::optional<platform::FileStamp>> uses_now = platform::stamp(uses_path);
  if (!uses_now.ok()) return;
  {
    ReaderLock lock(mu);
    if ((known_stamp == **current || refused_stamp == **current) && uses_stamp == *uses_now) return;
  }
  // A mutation of this process is under way; it reloads the file itself.
  if (!write_mu.try_lock()) return;
  MutexLock write_lock(write_mu, std::adopt_lock);
  FileCheck check = check_known();
  if (check.state == FileCheck::kLoaded || check.state == FileCheck::kUnchanged) {
    WriterLock lock(mu);
    install(check);
    if (check.state == FileCheck::kLoaded) refused_stamp.reset();
  } else if (check.state == FileCheck::kRefused && check.stamp) {
    WriterLock lock(mu);
    refused_stamp = check.stamp;
  }
}

const Snippet* SnippetEngine::Impl::find_snippet(std::string_view id) const {
  for (const Snippet& snippet : list.snippets) {
    if (snippet.id == id) return &snippet;
  }
  return nullptr;
}

SnippetEngine::SnippetEngine(std::filesystem::path vault_path)
    : vault_path_(vault_path), impl_(std::make_unique<Impl>(std::move(vault_path))) {}

SnippetEngine::~SnippetEngine() = default;

Result<void> SnippetEngine::load() {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  Result<std::filesystem::path> resolved = platform::resolve_link(impl.vault_path);
  if (!resolved.ok()) return failure(kCouldNotRead, resolved.error());
  impl.file_path = std::move(resolved.value());
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  // Temporaries are removed only under the lock: another process may be writing
  // its own.
  platform::remove_stale_temporaries(impl.file_path);
  using FileCheck = Impl::FileCheck;
  FileCheck check = impl.check_known();
  if (check.state == FileCheck::kFailed) return failure(kCouldNotRead, check.error);
  // Whether this data directory has a history: a vault the user emptied stays empty, and
  // a vault that is gone is a missing one rather than a first start.
  Result<std::optional<platform::FileStamp>> journal_there = platform::stamp(impl.journal.path());
  if (!journal_there.ok()) return failure(kCouldNotReadJournal, journal_there.error());
  const bool has_history = journal_there->has_value() && (*journal_there)->size > 0;
  if (check.state == FileCheck::kLoaded && (!check.snippets.empty() || has_history)) {
    Result<void> uses_kept = impl.keep_refused_uses(check);
    if (!uses_kept.ok()) return uses_kept.error();
    WriterLock lock(impl.mu);
    impl.install(check);
    return {};
  }
  // Never overwrite a file that could not be read: move it aside first.
  std::optional<std::filesystem::path> moved;
  if (check.state == FileCheck::kRefused) {
    Result<std::filesystem::path> aside = move_aside(impl.file_path);
    if (!aside.ok()) return failure(kCouldNotMoveAside, aside.error());
    moved = std::move(aside.value());
  }
  std::vector<Snippet> seeds = seed_snippets();
  {
    impl.forget_all_encoded();
    WriterLock lock(impl.mu);
    impl.list.replace(std::move(seeds));
  }
  Result<void> saved = impl.save_entries();
  if (!saved.ok()) {
    if (moved) (void)platform::rename_file(*moved, impl.file_path);
    WriterLock lock(impl.mu);
    impl.list.replace({});
    return failure(kCouldNotSave, saved.error());
  }
  // The installation is recorded with its reason, for sync to tell a lost vault from a
  // user's own; a journal that cannot take it does not stop the vault.
  JournalEntry seeded = change_entry("seed", "", std::nullopt, std::nullopt);
  seeded.source = std::string(source_name(impl.source));
  seeded.reason = check.state == FileCheck::kRefused ? std::string(kSeedRefusedFile)
                  : has_history                      ? std::string(kSeedMissingFile)
                                                     : std::string(kSeedFirstStart);
  (void)impl.journal.append(std::span<JournalEntry>(&seeded, 1));
  WriterLock lock(impl.mu);
  impl.refused_copy = moved;
  return {};
}

std::optional<std::filesystem::path> SnippetEngine::refused_copy() const {
  ReaderLock lock(impl_->mu);
  return impl_->refused_copy;
}

Result<Snippet> SnippetEngine::add(std::string title, std::string code, std::string_view language,
                                   std::vector<std::string> tags, std::string description) {
  Snippet snippet;
  snippet.variables = extract_variables(code);
  snippet.is_template = !snippet.variables.empty();
  snippet.created_at = platform::utc_now_rfc3339();
  snippet.updated_at = snippet.created_at;
  Result<std::string> id = new_uuid();  // Before any lock is taken.
  if (!id.ok()) return id.error();
  snippet.id = std::move(id.value());
  snippet.title = std::move(title);
  snippet.code = std::move(code);
  snippet.language = unicode::to_lower(language);
  snippet.tags = std::move(tags);
  snippet.description = std::move(description);
  snippet.usage_count = 0;
  Snippet added = snippet;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        journal.push_back(change_entry("add", snippet.id, std::nullopt, snippet));
        list.snippets.push_back(std::move(snippet));
        list.index.append(list.snippets.back());
        list.only_appended = true;
        rollback = [](SnippetList& list) {
          list.snippets.pop_back();
          list.index.clear();
        };
        return true;
      });
  if (!done.ok()) return done.error();
  return added;
}

Result<AddedSnippets> SnippetEngine::add_snippets(std::vector<Snippet> snippets) {
  if (Result<void> filled = fill_ids_and_times(snippets); !filled.ok()) return filled.error();
  AddedSnippets outcome;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        outcome = {};
        const std::size_t old_size = list.snippets.size();
        // Both sets refer into the list, whose storage is reserved first, and into
        // `snippets`, which outlives the mutation.
        list.snippets.reserve(old_size + snippets.size());
        std::unordered_set<std::string_view> ids;
        std::set<std::pair<std::string_view, std::string_view>> titles_and_codes;
        auto title_and_code = [](const Snippet& s) {
          return std::pair<std::string_view, std::string_view>(s.title, s.code);
        };
        for (const Snippet& s : list.snippets) {
          ids.insert(s.id);
          titles_and_codes.insert(title_and_code(s));
        }
        // The examples the vault holds as installed, by id: an import of a snippet of theirs
        // (an export of another vault) takes their place.
        std::unordered_map<std::string_view, std::size_t> stock;
        {
          const std::vector<Snippet> seeds = seed_snippets();
          for (std::size_t i = 0; i < old_size; ++i) {
            const Snippet& s = list.snippets[i];
            auto seed = std::find_if(seeds.begin(), seeds.end(),
                                     [&](const Snippet& x) { return x.id == s.id; });
            if (seed != seeds.end() && same_but_uses(&s, *seed)) stock.try_emplace(s.id, i);
          }
        }
        auto replaced = std::make_shared<std::vector<std::pair<std::size_t, Snippet>>>();
        for (const Snippet& snippet : snippets) {
          auto example = stock.find(snippet.id);
          if (example != stock.end()) {
            Snippet& held = list.snippets[example->second];
            stock.erase(example);
            if (held == snippet) {
              outcome.skipped.emplace_back(snippet, SkipReason::kSameId);
              continue;
            }
            journal.push_back(change_entry("update", snippet.id, held, snippet));
            replaced->emplace_back(static_cast<std::size_t>(&held - list.snippets.data()), held);
            // The sets hold views into the list: the example's title and code leave them
            // before they change, and its id stays the buffer it is.
            titles_and_codes.erase(title_and_code(held));
            Snippet incoming = snippet;
            incoming.id = std::move(held.id);
            held = std::move(incoming);
            titles_and_codes.insert(title_and_code(held));
            outcome.replaced.push_back(snippet);
          } else if (ids.contains(snippet.id)) {
            outcome.skipped.emplace_back(snippet, SkipReason::kSameId);
          } else if (!titles_and_codes.insert(title_and_code(snippet)).second) {
            outcome.skipped.emplace_back(snippet, SkipReason::kSameTitleAndCode);
          } else {
            journal.push_back(change_entry("add", snippet.id, std::nullopt, snippet));
            list.snippets.push_back(snippet);
            ids.insert(list.snippets.back().id);
            list.index.append(list.snippets.back());
            outcome.added.push_back(snippet);
          }
        }
        if (outcome.added.empty() && outcome.replaced.empty()) return false;
        if (outcome.replaced.empty()) {
          list.only_appended = true;
        } else {
          list.index.clear();
          list.place_edits.emplace();
          for (const auto& [place, example] : *replaced) {
            list.place_edits->push_back({SnippetList::PlaceEdit::kChanged, place});
          }
          for (std::size_t place = old_size; place < list.snippets.size(); ++place) {
            list.place_edits->push_back({SnippetList::PlaceEdit::kInserted, place});
          }
        }
        rollback = [old_size, replaced](SnippetList& list) {
          list.snippets.resize(old_size);
          for (auto& [place, snippet] : *replaced) list.snippets[place] = snippet;
          list.index.clear();
        };
        return true;
      });
  if (!done.ok()) return done.error();
  return outcome;
}

Result<bool> SnippetEngine::replace_with(std::vector<Snippet> snippets) {
  std::unordered_set<std::string_view> ids;
  if (Result<void> filled = fill_ids_and_times(snippets); !filled.ok()) return filled.error();
  for (const Snippet& snippet : snippets) {
    if (!ids.insert(snippet.id).second) {
      return Error{"the id " + utf8::decode_lossy(snippet.id) +
                   " is given to more than one snippet; a vault replaced by the file would "
                   "hold it twice"};
    }
  }
  return replace_all([&](const std::vector<Snippet>&) { return snippets; });
}

std::optional<Snippet> SnippetEngine::get(std::string_view id) {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  if (impl_->damaged) return std::nullopt;
  const Snippet* found = impl_->find_snippet(id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

Result<bool> SnippetEngine::remove(std::string_view id) {
  return impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        std::vector<Snippet>& snippets = list.snippets;
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < snippets.size(); ++i) {
          if (snippets[i].id == id) places.push_back(i);
        }
        if (places.empty()) return false;
        // The removed snippets with their places, to put them back if the save
        // fails.
        auto taken = std::make_shared<std::vector<std::pair<std::size_t, Snippet>>>();
        taken->reserve(places.size());
        std::vector<Snippet> kept;
        kept.reserve(snippets.size() - places.size());
        for (std::size_t i = 0, next = 0; i < snippets.size(); ++i) {
          if (next < places.size() && places[next] == i) {
            journal.push_back(change_entry("delete", snippets[i].id, snippets[i], std::nullopt));
            journal.back().place = i;
            taken->emplace_back(i, std::move(snippets[i]));
            ++next;
          } else {
            kept.push_back(std::move(snippets[i]));
          }
        }
        snippets = std::move(kept);
        list.index.erase(places);
        list.place_edits.emplace();
        for (auto place = places.rbegin(); place != places.rend(); ++place) {
          list.place_edits->push_back({SnippetList::PlaceEdit::kErased, *place});
        }
        rollback = [taken](SnippetList& list) {
          // In rising order of place, each insert lands where the snippet was.
          for (auto& [place, snippet] : *taken) {
            list.snippets.insert(list.snippets.begin() + static_cast<std::ptrdiff_t>(place),
                                 std::move(snippet));
          }
          list.index.clear();
        };
        return true;
      });
}

Result<void> SnippetEngine::record_use(std::string_view id) {
  std::string one(id);
  return record_uses(std::span<const std::string>(&one, 1));
}

Result<void> SnippetEngine::record_uses(std::span<const std::string> ids) {
  if (ids.empty()) return {};
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  std::optional<platform::FileLock> file_lock;
  Result<std::optional<std::filesystem::path>> synced = impl.lock_and_sync(file_lock);
  if (!synced.ok()) return synced.error();
  if (*synced || !impl.known_file) {
    // The vault is written anyway (a refused one was moved aside, or it is gone):
    // the uses go into it with the list.
    Result<bool> done = impl.apply_locked(
        std::move(synced.value()),
        [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries&, Journal&) {
          auto raised = std::make_shared<std::vector<std::size_t>>(list.count_uses(ids));
          if (raised->empty()) return false;
          rollback = [raised](SnippetList& list) {
            for (std::size_t place : *raised) --list.snippets[place].usage_count;
          };
          return true;
        });
    if (!done.ok()) return done.error();
    return {};
  }
  // Uses that count nothing (unknown ids, counts at their maximum) write nothing.
  bool any = false;
  {
    ReaderLock lock(impl.mu);
    for (const std::string& id : ids) {
      const Snippet* s = impl.find_snippet(id);
      if (s != nullptr && s->usage_count != std::numeric_limits<std::uint64_t>::max()) {
        any = true;
        break;
      }
    }
  }
  if (!any) return {};
  // The uses are on disk before they count in memory, so a failed write changes
  // nothing. A uses file of this version takes one more line; any other is
  // replaced by one that names this version.
  const std::string line = encode_uses_line(ids);
  std::size_t end = 0;
  if (impl.uses_current) {
    Result<void> appended = platform::append_durably(impl.uses_path, line);
    if (!appended.ok()) return failure(kCouldNotSave, appended.error());
    end = impl.uses_applied + line.size();
  } else {
    const std::string text = encode_uses_header(impl.known_file->stamp()) + line;
    Result<platform::FileStamp> written = platform::replace_file_durably(impl.uses_path, text);
    if (!written.ok()) return failure(kCouldNotSave, written.error());
    end = text.size();
  }
  Result<std::optional<platform::FileStamp>> uses_now = platform::stamp(impl.uses_path);
  {
    WriterLock lock(impl.mu);
    impl.forget_encoded(impl.list.count_uses(ids));
    // Unknown, a later read of this process looks at the file again.
    impl.uses_stamp = uses_now.ok() ? *uses_now : std::nullopt;
  }
  impl.uses_applied = end;
  impl.uses_current = true;
  impl.uses_to_fold = true;
  // Folding keeps the file short; should it fail, the uses are on disk already
  // and the next save folds them.
  if (end > kFoldUsesBytes) (void)impl.save_entries();
  return {};
}

Result<void> SnippetEngine::fold_uses() {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  if (!impl.uses_to_fold) return {};
  std::optional<platform::FileLock> file_lock;
  Result<std::optional<std::filesystem::path>> synced = impl.lock_and_sync(file_lock);
  if (!synced.ok()) return synced.error();
  if (!*synced && !impl.uses_current) {
    // Another process folded them already.
    impl.uses_to_fold = false;
    return {};
  }
  Result<bool> done = impl.apply_locked(
      std::move(synced.value()),
      [](SnippetList& list, Impl::Rollback&, Impl::JournalEntries&, Journal&) {
        list.place_edits.emplace();  // The counts' pieces went when they were counted.
        return true;
      });
  if (!done.ok()) return done.error();
  return {};
}

std::optional<std::filesystem::path> SnippetEngine::uses_refused_copy() const {
  ReaderLock lock(impl_->mu);
  return impl_->uses_refused_copy;
}

Result<void> SnippetEngine::save(const std::vector<Snippet>& snippets) {
  // The engine's own record of the file is left as it was, so the engine reads
  // this version back at its next operation.
  MutexLock write_lock(impl_->write_mu);
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl_->lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  Result<platform::FileStamp> written =
      platform::replace_file_durably(impl_->file_path, encode_vault(snippets));
  if (!written.ok()) return written.error();
  return {};
}

Error snippet_not_found(std::string_view id) {
  return not_found("Snippet " + std::string(id) + " not found");
}

Result<std::string> resolve_id_prefix(std::string_view typed, std::span<const std::string> ids) {
  if (typed.size() < kMinIdPrefix || std::find(ids.begin(), ids.end(), typed) != ids.end())
    return std::string(typed);
  std::vector<std::string> matching;
  for (const std::string& id : ids) {
    if (id.starts_with(typed) && std::find(matching.begin(), matching.end(), id) == matching.end())
      matching.push_back(id);
  }
  if (matching.size() > 1) {
    std::string listed;
    for (const std::string& id : matching) listed += "\n  " + id;
    return Error{"the id prefix '" + std::string(typed) + "' is ambiguous; it matches:" + listed};
  }
  return matching.empty() ? std::string(typed) : std::move(matching.front());
}

Result<Snippet> SnippetEngine::update(std::string_view id, const SnippetChanges& changes) {
  std::optional<std::string> language;
  if (changes.language) language = unicode::to_lower(*changes.language);
  std::optional<std::vector<std::string>> variables;
  if (changes.code) variables = extract_variables(*changes.code);
  const std::string now = platform::utc_now_rfc3339();
  std::optional<Snippet> result;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        auto found = std::find_if(list.snippets.begin(), list.snippets.end(),
                                  [&](const Snippet& s) { return s.id == id; });
        if (found == list.snippets.end()) return false;
        Snippet& snippet = *found;
        Snippet before = snippet;
        if (changes.title) snippet.title = *changes.title;
        if (changes.code) {
          snippet.code = *changes.code;
          snippet.variables = *variables;
          snippet.is_template = !snippet.variables.empty();
        }
        if (language) snippet.language = *language;
        if (changes.tags) snippet.tags = *changes.tags;
        if (changes.description) snippet.description = *changes.description;
        if (snippet == before) {
          result = snippet;
          return false;
        }
        snippet.updated_at = now;
        result = snippet;
        list.index.clear();
        journal.push_back(change_entry("update", snippet.id, before, snippet));
        const auto place = static_cast<std::size_t>(found - list.snippets.begin());
        list.place_edits = {{SnippetList::PlaceEdit::kChanged, place}};
        rollback = [place, before = std::move(before)](SnippetList& list) {
          list.snippets[place] = before;
          list.index.clear();
        };
        return true;
      });
  if (!done.ok()) return done.error();
  if (!result) return snippet_not_found(id);
  return std::move(*result);
}

Result<std::vector<JournalEntry>> SnippetEngine::undo() {
  std::optional<Error> refusal;
  std::vector<JournalEntry> undone;
  Result<bool> done = impl_->mutate([&](SnippetList& list, Impl::Rollback& rollback,
                                        Impl::JournalEntries& journal, Journal& file) {
    // A change of several snippets made at once is taken back whole, newest entry first.
    Result<std::vector<JournalEntry>> open = file.open_change();
    if (!open.ok()) {
      refusal = failure(kCouldNotReadJournal, open.error());
      return false;
    }
    // The examples installed are where the history of this vault starts again.
    if (open->empty() || open->front().op == "seed") {
      refusal = conflict("Nothing to undo");
      return false;
    }
    undone = std::move(open.value());
    std::vector<Snippet>& snippets = list.snippets;
    // Each id's places in the list, for changes of any size; the list itself changes only
    // once every entry was found as it left the snippet.
    std::unordered_map<std::string_view, std::vector<std::size_t>> places;
    for (std::size_t i = 0; i < snippets.size(); ++i) places[snippets[i].id].push_back(i);
    std::vector<bool> removed(snippets.size(), false);
    std::vector<std::pair<std::size_t, Snippet>> replaced;      // Place, new version.
    std::vector<std::pair<std::uint64_t, Snippet>> reinserted;  // Place it had, snippet.
    std::unordered_map<std::string_view, std::size_t> put_back;
    std::unordered_set<std::size_t> claimed;
    // Taken back oldest first, so that snippets deleted together go back to their places in
    // the order they had; a snippet put back here does not count as one that was there.
    for (auto change_at = undone.rbegin(); change_at != undone.rend(); ++change_at) {
      const JournalEntry& change = *change_at;
      const std::vector<std::size_t>* held = nullptr;
      if (auto it = places.find(change.id); it != places.end()) held = &it->second;
      std::optional<std::size_t> found;
      bool present = false;
      if (held != nullptr) {
        std::size_t there = 0;
        for (std::size_t place : *held) {
          if (removed[place]) continue;
          ++there;
          if (change.after && !found && !claimed.contains(place) &&
              same_but_uses(&snippets[place], change.after))
            found = place;
        }
        present = there > put_back[change.id];
      }
      if (change.after ? !found : present) {
        list.index.clear();
        journal.clear();
        refusal = conflict("cannot undo the " + change.op + " of '" + title_of(change) +
                           "' (ID: " + change.id + "): the snippet was changed since");
        return false;
      }
      JournalEntry entry = change_entry("undo", change.id, std::nullopt, std::nullopt, change.seq);
      const Snippet* current = found ? &snippets[*found] : nullptr;
      if (current != nullptr) entry.before = *current;
      if (change.before) {
        Snippet restored = *change.before;
        // Uses counted since the change stay counted.
        if (current != nullptr) restored.usage_count = current->usage_count;
        entry.after = restored;
        if (found) {
          claimed.insert(*found);
          replaced.emplace_back(*found, std::move(restored));
        } else {
          ++put_back[change.id];
          reinserted.emplace_back(change.place.value_or(snippets.size() + reinserted.size()),
                                  std::move(restored));
        }
      } else {
        removed[*found] = true;
      }
      journal.push_back(std::move(entry));
    }
    // Every entry holds: the new list is made, with what a failed save needs to make the
    // old one again (the versions replaced, the snippets removed with their places, and the
    // places of those put back). The save's pieces follow the same steps: the changed
    // places, the erased ones from the last (so that each place still names its snippet),
    // then each one put back at the place it gets, in rising order.
    struct Reverse {
      std::vector<std::pair<std::size_t, Snippet>> replaced;  // Place, version before.
      std::vector<std::pair<std::size_t, Snippet>> removed;   // Place, in rising order.
      std::vector<std::size_t> put_back;                      // Places, in rising order.
    };
    auto reverse = std::make_shared<Reverse>();
    list.place_edits.emplace();
    for (auto& [place, restored] : replaced) {
      list.place_edits->push_back({SnippetList::PlaceEdit::kChanged, place});
      reverse->replaced.emplace_back(place, std::exchange(snippets[place], std::move(restored)));
    }
    for (std::size_t place = snippets.size(); place-- > 0;) {
      if (removed[place]) list.place_edits->push_back({SnippetList::PlaceEdit::kErased, place});
    }
    // The snippets that stay, with each one put back at the place it had: in rising order
    // of place, as inserting them one by one would.
    std::stable_sort(reinserted.begin(), reinserted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Snippet> rebuilt;
    rebuilt.reserve(snippets.size() + reinserted.size());
    std::size_t next = 0;
    auto keep_up_to = [&](std::size_t size) {
      for (; next < snippets.size() && rebuilt.size() < size; ++next) {
        if (removed[next]) {
          reverse->removed.emplace_back(next, std::move(snippets[next]));
        } else {
          rebuilt.push_back(std::move(snippets[next]));
        }
      }
    };
    for (auto& [place, restored] : reinserted) {
      keep_up_to(static_cast<std::size_t>(place));
      list.place_edits->push_back({SnippetList::PlaceEdit::kInserted, rebuilt.size()});
      reverse->put_back.push_back(rebuilt.size());
      rebuilt.push_back(std::move(restored));
    }
    keep_up_to(snippets.size() + reinserted.size());
    for (; next < snippets.size(); ++next) {
      if (removed[next]) reverse->removed.emplace_back(next, std::move(snippets[next]));
    }
    snippets = std::move(rebuilt);
    rollback = [reverse](SnippetList& list) {
      std::vector<Snippet>& snippets = list.snippets;
      for (auto place = reverse->put_back.rbegin(); place != reverse->put_back.rend(); ++place) {
        snippets.erase(snippets.begin() + static_cast<std::ptrdiff_t>(*place));
      }
      // In rising order of place, each insert lands where the snippet was.
      for (auto& [place, snippet] : reverse->removed) {
        snippets.insert(snippets.begin() + static_cast<std::ptrdiff_t>(place), snippet);
      }
      for (auto& [place, snippet] : reverse->replaced) snippets[place] = snippet;
      list.index.clear();
    };
    list.index.clear();
    return true;
  });
  if (!done.ok()) return done.error();
  if (refusal) return *refusal;
  return undone;
}

Result<Snippet> SnippetEngine::restore(std::string_view typed) {
  std::optional<Error> refusal;
  Snippet restored;
  Result<bool> done = impl_->mutate([&](SnippetList& list, Impl::Rollback& rollback,
                                        Impl::JournalEntries& journal, Journal& file) {
    Result<std::vector<JournalEntry>> entries = file.read();
    if (!entries.ok()) {
      refusal = failure(kCouldNotReadJournal, entries.error());
      return false;
    }
    // A deletion is any change after which the snippet was gone: a delete, or the undo
    // of its add.
    auto deleted = [](const JournalEntry& e) { return e.before && !e.after; };
    std::vector<std::string> deleted_ids;
    for (const JournalEntry& e : *entries) {
      if (deleted(e)) deleted_ids.push_back(e.id);
    }
    Result<std::string> resolved = resolve_id_prefix(typed, deleted_ids);
    if (!resolved.ok()) {
      refusal = resolved.error();
      return false;
    }
    const std::string& id = *resolved;
    auto newest = std::find_if(entries->rbegin(), entries->rend(),
                               [&](const JournalEntry& e) { return deleted(e) && e.id == id; });
    if (newest == entries->rend()) {
      refusal = not_found("No deleted snippet with the id " + id + " in the history");
      return false;
    }
    if (std::any_of(list.snippets.begin(), list.snippets.end(),
                    [&](const Snippet& s) { return s.id == id; })) {
      refusal = conflict("Snippet " + id + " exists; nothing to restore");
      return false;
    }
    // Every snippet of that id the same change deleted (a delete removes them all)
    // comes back, in the order they had.
    std::vector<const JournalEntry*> same_change;
    for (const JournalEntry& e : *entries) {
      if (deleted(e) && e.id == id &&
          (&e == &*newest || (newest->batch && e.batch == newest->batch)))
        same_change.push_back(&e);
    }
    const std::size_t old_size = list.snippets.size();
    for (const JournalEntry* e : same_change) {
      list.snippets.push_back(*e->before);
      journal.push_back(change_entry("restore", id, std::nullopt, *e->before));
    }
    restored = list.snippets[old_size];
    list.index.clear();
    list.only_appended = true;
    rollback = [old_size](SnippetList& list) {
      list.snippets.resize(old_size);
      list.index.clear();
    };
    return true;
  });
  if (!done.ok()) return done.error();
  if (refusal) return *refusal;
  return restored;
}

Result<std::vector<JournalEntry>> SnippetEngine::history(std::optional<std::string_view> id,
                                                         std::size_t limit) {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  // Reading may move an unreadable journal aside: that is a change of the data
  // directory, made under the lock.
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  std::optional<std::string> wanted;
  if (id) {
    // A snippet that is gone is known by its history alone.
    Result<std::vector<std::string>> ids = impl.journal.ids();
    if (!ids.ok()) return failure(kCouldNotReadJournal, ids.error());
    Result<std::string> resolved = resolve_id_prefix(*id, *ids);
    if (!resolved.ok()) return resolved.error();
    wanted = std::move(resolved.value());
  }
  // Read from the end: the newest entries cost the same however old the journal is.
  Result<std::vector<JournalEntry>> newest =
      impl.journal.newest(limit, wanted ? std::optional<std::string_view>(*wanted) : std::nullopt);
  if (!newest.ok()) return failure(kCouldNotReadJournal, newest.error());
  return newest;
}

Result<std::optional<std::string>> SnippetEngine::seeded_as_installed() {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  Result<std::optional<JournalEntry>> last = impl.journal.last();
  if (!last.ok()) return failure(kCouldNotReadJournal, last.error());
  if (!last->has_value() || (*last)->op != "seed") return std::optional<std::string>();
  return std::optional<std::string>((*last)->reason.value_or(""));
}

Result<bool> SnippetEngine::replace_all(
    const std::function<std::vector<Snippet>(const std::vector<Snippet>&)>& make) {
  return impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        std::vector<Snippet> replacement = make(list.snippets);
        if (replacement == list.snippets) return false;
        // The n-th snippet of an id in the old list meets the n-th in the new one.
        using Key = std::pair<std::string_view, std::size_t>;
        std::map<Key, const Snippet*> old_by_key;
        std::map<std::string_view, std::size_t> seen;
        for (const Snippet& s : list.snippets) old_by_key.emplace(Key{s.id, seen[s.id]++}, &s);
        seen.clear();
        // The pieces of the snippets that stay as they were are kept for the save.
        std::vector<std::size_t> kept(replacement.size(), SnippetList::kNoPlace);
        for (std::size_t place = 0; place < replacement.size(); ++place) {
          const Snippet& s = replacement[place];
          auto found = old_by_key.find(Key{s.id, seen[s.id]++});
          if (found == old_by_key.end()) {
            journal.push_back(change_entry("add", s.id, std::nullopt, s));
            continue;
          }
          if (s == *found->second) {
            kept[place] = static_cast<std::size_t>(found->second - list.snippets.data());
          }
          if (!same_but_uses(&s, *found->second)) {
            journal.push_back(change_entry("update", s.id, *found->second, s));
          }
          old_by_key.erase(found);
        }
        std::unordered_set<const Snippet*> gone;
        for (const auto& [key, old] : old_by_key) gone.insert(old);
        for (const Snippet& s : list.snippets) {
          if (gone.contains(&s)) {
            journal.push_back(change_entry("delete", s.id, s, std::nullopt));
            journal.back().place = static_cast<std::uint64_t>(&s - list.snippets.data());
          }
        }
        auto replaced = std::make_shared<std::vector<Snippet>>(
            std::exchange(list.snippets, std::move(replacement)));
        list.index.clear();
        list.kept_places = std::move(kept);
        rollback = [replaced](SnippetList& list) {
          list.snippets = std::move(*replaced);
          list.index.clear();
        };
        return true;
      });
}

std::vector<Snippet> SnippetEngine::snippets_in_vault_order() {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  if (impl_->damaged) return {};
  return impl_->list.snippets;
}

std::vector<std::string> SnippetEngine::ids_with_prefix(std::string_view prefix) {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  std::vector<std::string> ids;
  if (impl_->damaged) return ids;
  for (const Snippet& snippet : impl_->list.snippets) {
    if (snippet.id.starts_with(prefix) &&
        std::find(ids.begin(), ids.end(), snippet.id) == ids.end()) {
      ids.push_back(snippet.id);
    }
  }
  return ids;
}

SnippetEngine::SourceScope::SourceScope(ChangeSource source) : outer_(thread_source) {
  thread_source = source;
}

SnippetEngine::SourceScope::~SourceScope() {
  thread_source = outer_;
}

void SnippetEngine::set_change_source(ChangeSource source) {
  MutexLock write_lock(impl_->write_mu);
  impl_->source = source;
}

void SnippetEngine::set_keep_read_bytes(bool keep) {
  MutexLock write_lock(impl_->write_mu);
  impl_->keep_read_bytes = keep;
}

std::optional<std::filesystem::path> SnippetEngine::journal_refused_copy() {
  MutexLock write_lock(impl_->write_mu);
  return impl_->journal.refused_copy();
}

// ---- Test seams (engine_testing.h). ----

Result<bool> EngineTesting::mutate(SnippetEngine& engine, const Change& change) {
  return engine.impl_->mutate([&](SnippetList& list, SnippetEngine::Impl::Rollback& rollback,
                                  SnippetEngine::Impl::JournalEntries&,
                                  Journal&) { return change(list, rollback); });
}

void damage_for_testing(SnippetEngine& engine) {
  try {
    (void)EngineTesting::mutate(
        engine, [](SnippetList&, EngineTesting::Rollback&) -> bool { throw std::bad_alloc(); });
  } catch (const std::bad_alloc&) {
    // The engine marked itself damaged on the way out.
  }
}

}  // namespace tarnwick::engine
