#include "engine/snippet_engine.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "common/thread_annotations.h"
#include "common/utf8.h"
#include "engine/change_support.h"
#include "engine/engine_impl.h"
#include "engine/engine_testing.h"
#include "engine/seed.h"
#include "engine/uses_file.h"
#include "engine/vault_file.h"
#include "engine/vault_open.h"

namespace tarnwick::engine {

namespace {

// The source a SourceScope of this thread names, if one lives.
thread_local std::optional<ChangeSource> thread_source;

// Renames a refused vault (or uses) file so that nothing ever overwrites it.
Result<std::filesystem::path> move_aside(platform::Env& env, const std::filesystem::path& vault) {
  std::filesystem::path refused = vault;
  refused += ".refused-" + env.utc_now_for_file_name();
  Result<void> renamed = env.rename_file(vault, refused);
  if (!renamed.ok()) return renamed.error();
  return refused;
}

constexpr const char* kJournalFile = "journal.jsonl";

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

}  // namespace

SnippetEngine::Impl::Impl(std::filesystem::path vault, platform::Env& env)
    : env(env),
      vault_path(std::move(vault)),
      lock_path(lock_path_for(vault_path)),
      file_path(vault_path),
      journal(vault_path.parent_path() / kJournalFile, env),
      uses_path(uses_path_for(vault_path)) {}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_vault(const std::filesystem::path& vault,
                                                                const platform::OpenFile* known) {
  FileCheck check;
  auto failed = [&](Error error) {
    check.state = FileCheck::kFailed;
    check.error = std::move(error);
    return std::move(check);
  };
  Result<std::optional<platform::FileStamp>> current = env.stamp(vault);
  if (!current.ok()) return failed(current.error());
  if (!current->has_value()) {
    check.state = FileCheck::kMissing;
    return check;
  }
  if (known != nullptr && known->stamp() == **current) return check;
  // Contents are read through the descriptor whose stamp is recorded, so the
  // pair matches even when another process replaces the file meanwhile.
  Result<platform::OpenFile> opened = env.open(vault);
  if (!opened.ok()) {
    // Gone between the two looks: another process's rename, or a deletion.
    Result<std::optional<platform::FileStamp>> again = env.stamp(vault);
    if (again.ok() && !again->has_value()) {
      check.state = FileCheck::kMissing;
      return check;
    }
    return failed(opened.error());
  }
  check.stamp = opened->stamp();
  // Each snippet goes straight into the list, reserved once.
  check.snippets.reserve(max_snippets(opened->stamp().size));
  // The text as a save leaves it is read in chunks, each element's place kept for
  // the next save (see Impl::as_read); any other by the exact reader, whose verdict
  // it is.
  Result<bool> as_written =
      read_vault_as_written(env, *opened, [&](Snippet& snippet, ElementPlace place) {
        check.snippets.push_back(std::move(snippet));
        check.places.push_back(place);
      });
  if (!as_written.ok()) return failed(as_written.error());
  if (!*as_written) {
    check.snippets.clear();
    check.places.clear();
    Result<platform::FileBytes> bytes = env.read_bytes(*opened);
    if (!bytes.ok()) return failed(bytes.error());
    Result<void> decoded = decode_vault_each(
        bytes->view(), [&](Snippet& snippet) { check.snippets.push_back(std::move(snippet)); });
    if (!decoded.ok()) {
      check.snippets.clear();
      check.state = FileCheck::kRefused;
      return check;
    }
  }
  check.state = FileCheck::kLoaded;
  check.file = std::move(opened.value());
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
    Result<std::optional<UsesRead>> read = read_uses(env, uses, version, from);
    if (!read.ok()) {
      check.state = FileCheck::kFailed;
      check.error = read.error();
      return check;
    }
    if (!read->has_value()) {
      if (from == 0) return check;  // No uses.
      known = nullptr;              // The uses the list holds are gone: read the vault again.
      continue;
    }
    check.uses = std::move((*read)->uses);
    check.uses_stamp = (*read)->stamp;
    if (check.uses.state == PendingUses::kRefused) return check;
    if (check.uses.other_version) {
      Result<std::optional<platform::FileStamp>> now = env.stamp(vault);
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
    remember_file(std::move(check.file));
    as_read = std::move(check.places);
    uses_applied = 0;
    uses_current = false;
  } else if (check.state != FileCheck::kUnchanged) {
    remember_file(std::nullopt);
    as_read.clear();  // Places in a file no longer held.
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

bool SnippetEngine::Impl::lay_out_save(std::vector<platform::FilePiece>& pieces,
                                       std::vector<ElementPlace>& places) {
  ReaderLock lock(mu);
  const std::vector<Snippet>& snippets = list.snippets;
  if (encoded.size() > snippets.size()) forget_all_encoded();
  encoded.resize(snippets.size());
  if (as_read.size() > snippets.size() || !known_file) as_read.clear();
  as_read.resize(snippets.size());
  pieces.clear();
  places.clear();
  pieces.reserve(snippets.size() * 2 + 1);
  places.reserve(snippets.size());
  // What the lambdas below reach, named here where write_mu is known to be held.
  std::string* const encoded_pieces = encoded.data();
  const ElementPlace* const read_places = as_read.data();
  const platform::OpenFile* held = known_file ? &*known_file : nullptr;
  bool copies = false;
  std::uint64_t at = 0;
  frame_vault(
      snippets.size(),
      [&](std::string_view text) {
        pieces.push_back({.bytes = text});
        at += text.size();
      },
      [&](std::size_t i) {
        const ElementPlace read = read_places[i];
        std::string& piece = encoded_pieces[i];
        std::uint64_t size = read.size;
        const std::size_t n = pieces.size();
        if (!piece.empty() || size == 0) {
          if (piece.empty()) append_pretty_json(piece, snippets[i], kElementDepth);
          pieces.push_back({.bytes = piece});
          size = piece.size();
        } else if (n >= 2 && pieces[n - 2].from != nullptr &&
                   pieces[n - 2].offset + pieces[n - 2].size + pieces[n - 1].bytes.size() ==
                       read.offset) {
          // The element right after the one before in the held file: the framing
          // between them is the file's too, and the run is copied as one.
          pieces.pop_back();
          pieces.back().size = read.offset + read.size - pieces.back().offset;
        } else {
          pieces.push_back({.from = held, .offset = read.offset, .size = read.size});
          copies = true;
        }
        places.push_back({at, size});
        at += size;
      });
  return copies;
}

Result<void> SnippetEngine::Impl::save_entries() {
  // encode_vault's text, laid out by frame_vault: the elements of the snippets that
  // did not change since the last save or load copied from the held file, new pieces
  // for the others. `places` gets each element's place in the new file.
  std::vector<platform::FilePiece> pieces;
  std::vector<ElementPlace> places;
  const bool copies = lay_out_save(pieces, places);
  Result<platform::FileStamp> written = env.replace_file_durably(file_path, pieces);
  if (!written.ok() && copies && written.error().kind == ErrorKind::kConflict) {
    // Another program wrote over the held file in place: every snippet is encoded.
    as_read.clear();
    lay_out_save(pieces, places);
    written = env.replace_file_durably(file_path, pieces);
  }
  if (!written.ok()) return written.error();
  // The uses are in the vault now. Should the removal not happen (a crash), the
  // file names the version before and counts nothing.
  env.remove_file(uses_path);
  uses_applied = 0;
  uses_current = false;
  uses_to_fold = false;
  Result<platform::OpenFile> held = env.open(file_path);
  std::optional<platform::OpenFile> replaced;
  {
    WriterLock lock(mu);
    uses_stamp.reset();
    // The replaced version's descriptor is closed after the lock is let go.
    replaced = std::move(known_file);
    if (held.ok() && held->stamp() == *written) {
      remember_file(std::move(held.value()));
      // Every element is now where the new file holds it: the encoded pieces go.
      as_read = std::move(places);
      encoded.clear();
    } else {
      remember_file(std::nullopt);  // The next look at the file reads it again.
      as_read.clear();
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
        break;
      case SnippetList::PlaceEdit::kInserted:
        if (edit.place <= encoded.size()) encoded.insert(encoded.begin() + at, std::string());
        if (edit.place <= as_read.size()) as_read.insert(as_read.begin() + at, ElementPlace());
        break;
    }
  }
}

void SnippetEngine::Impl::keep_encoded(const std::vector<std::size_t>& kept) {
  std::vector<std::string> kept_encoded(kept.size());
  std::vector<ElementPlace> kept_as_read(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t from = kept[i];
    if (from == SnippetList::kNoPlace) continue;
    if (from < encoded.size()) kept_encoded[i] = std::move(encoded[from]);
    if (from < as_read.size()) kept_as_read[i] = as_read[from];
  }
  encoded = std::move(kept_encoded);
  as_read = std::move(kept_as_read);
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

Result<std::optional<std::filesystem::path>> SnippetEngine::Impl::reload_locked() {
  FileCheck check = check_known();
  if (check.state == FileCheck::kFailed) return failure(kCouldNotRead, check.error);
  // A file that another process left refused is moved aside like one refused at
  // load, and this process's list (the last good state it knows) is written in
  // its place.
  std::optional<std::filesystem::path> moved;
  if (check.state == FileCheck::kRefused) {
    Result<std::filesystem::path> aside = move_aside(env, file_path);
    if (!aside.ok()) return failure(kCouldNotMoveAside, aside.error());
    moved = std::move(aside.value());
  }
  Result<void> uses_kept = keep_refused_uses(check);
  if (!uses_kept.ok()) {
    if (moved) (void)env.rename_file(*moved, file_path);
    return uses_kept.error();
  }
  WriterLock lock(mu);
  install(check);
  return moved;
}

Result<std::optional<std::filesystem::path>> SnippetEngine::Impl::lock_and_reload(
    std::optional<platform::FileLock>& held) {
  {
    ReaderLock lock(mu);
    if (damaged) return poisoned();
  }
  // No change runs without the lock: another process could be writing.
  Result<platform::FileLock> file_lock = env.lock(lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  held.emplace(std::move(file_lock.value()));
  return reload_locked();
}

Result<void> SnippetEngine::Impl::keep_refused_uses(FileCheck& check) {
  if (check.uses.state != PendingUses::kRefused) return {};
  Result<std::filesystem::path> aside = move_aside(env, uses_path);
  if (!aside.ok()) return failure(kCouldNotMoveUsesAside, aside.error());
  // Counted as no uses from here on, as a missing file would be.
  check.uses = PendingUses{};
  check.uses_stamp.reset();
  WriterLock lock(mu);
  uses_refused_copy = std::move(aside.value());
  return {};
}

Result<bool> SnippetEngine::Impl::mutate(const Change& change) {
  MutexLock write_lock(write_mu);
  std::optional<platform::FileLock> file_lock;
  Result<std::optional<std::filesystem::path>> reloaded = lock_and_reload(file_lock);
  if (!reloaded.ok()) return reloaded.error();
  return apply_locked(std::move(reloaded.value()), change);
}

Result<bool> SnippetEngine::Impl::apply_locked(std::optional<std::filesystem::path> moved,
                                               const Change& change) {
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
      if (moved) (void)env.rename_file(*moved, file_path);
      return accepted.error();
    }
  }
  if (!changed && !moved) return false;
  Result<void> saved = save_entries();
  if (!saved.ok()) {
    // The change was not stored, so it is not kept: a later save must not bring
    // it back. A refused file goes back where it was.
    take_back(rollback);
    if (moved) (void)env.rename_file(*moved, file_path);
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
  Result<std::optional<platform::FileStamp>> current = env.stamp(file_path);
  if (!current.ok() || !current->has_value()) return;
  Result<std::optional<platform::FileStamp>> uses_now = env.stamp(uses_path);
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

SnippetEngine::SnippetEngine(std::filesystem::path vault_path, platform::Env& env)
    : vault_path_(vault_path), impl_(std::make_unique<Impl>(std::move(vault_path), env)) {}

platform::Env& SnippetEngine::env() const {
  return impl_->env;
}

SnippetEngine::~SnippetEngine() = default;

Result<void> SnippetEngine::load() {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  Result<LockedVault> locked = lock_vault(impl.env, impl.vault_path);
  if (!locked.ok()) return locked.error();
  impl.file_path = std::move(locked->file_path);
  using FileCheck = Impl::FileCheck;
  FileCheck check = impl.check_known();
  if (check.state == FileCheck::kFailed) return failure(kCouldNotRead, check.error);
  // Whether this data directory has a history: a vault the user emptied stays empty, and
  // a vault that is gone is a missing one rather than a first start.
  Result<std::optional<platform::FileStamp>> journal_there = impl.env.stamp(impl.journal.path());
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
    Result<std::filesystem::path> aside = move_aside(impl.env, impl.file_path);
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
    if (moved) (void)impl.env.rename_file(*moved, impl.file_path);
    WriterLock lock(impl.mu);
    impl.list.replace({});
    return failure(kCouldNotSave, saved.error());
  }
  // The installation is recorded with its reason, for sync to tell a lost vault from a
  // user's own; a journal that cannot take it does not stop the vault.
  JournalEntry seeded = change_entry(JournalOp::kSeed, "", std::nullopt, std::nullopt);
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

std::optional<Snippet> SnippetEngine::get(std::string_view id) {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  if (impl_->damaged) return std::nullopt;
  const Snippet* found = impl_->find_snippet(id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<std::filesystem::path> SnippetEngine::uses_refused_copy() const {
  ReaderLock lock(impl_->mu);
  return impl_->uses_refused_copy;
}

Result<void> SnippetEngine::save(const std::vector<Snippet>& snippets) {
  // The engine's own record of the file is left as it was, so the engine reads
  // this version back at its next operation.
  MutexLock write_lock(impl_->write_mu);
  Result<platform::FileLock> file_lock = impl_->env.lock(impl_->lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  Result<platform::FileStamp> written =
      impl_->env.replace_file_durably(impl_->file_path, encode_vault(snippets));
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
